import { act, render, screen } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { DownloadsContext } from "../../shared/downloads";
import type { Product } from "../../shared/types";
import { deferred, installFakeBridge, type FakeBridge } from "../../test/fakeBridge";
import { installDialogPolyfill } from "./dialogPolyfill.testing";
import { ProductsView } from "./ProductsView";

beforeAll(installDialogPolyfill);
let bridge: FakeBridge;
afterEach(() => bridge?.remove());

const product = (slug: string, name: string): Product => ({
  product_slug: slug,
  product_name: name,
  kind: "instrument",
  latest_version: "1.0.0",
  latest_released_at: null,
  release_notes_md: null,
  latest_download_sizes: {},
  download_size: null,
});

const downloads = { jobs: [], byslug: new Map(), start: async () => undefined, clearFinished: () => undefined, installed: 0 };

async function mountView(onSessionEnded = vi.fn()) {
  let unmount!: () => void;
  await act(async () => {
    ({ unmount } = render(
      <DownloadsContext.Provider value={downloads}>
        <ProductsView onSessionEnded={onSessionEnded} />
      </DownloadsContext.Provider>,
    ));
  });
  return { onSessionEnded, unmount };
}

describe("ProductsView", () => {
  it("shows the loading line, then the cards in the order received", async () => {
    const list = deferred<Product[]>();
    bridge = installFakeBridge({ list_products: () => list.promise });
    await mountView();
    expect(screen.getByText("Loading…").className).toBe("label");
    expect(screen.queryByRole("heading")).toBeNull();
    await act(async () => list.resolve([product("zeta", "Zeta"), product("kavro", "Kavro"), product("merlox", "Merlox")]));
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("My Products");
    expect(screen.getAllByRole("heading", { level: 2 }).map((h) => h.textContent)).toEqual(["Zeta", "Kavro", "Merlox"]);
    expect(bridge.callsOf("install_state").map((c) => c.args.productSlug)).toEqual(["zeta", "kavro", "merlox"]);
  });

  it("shows the empty card for an empty list", async () => {
    bridge = installFakeBridge({ list_products: () => [] });
    await mountView();
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("My Products");
    expect(screen.getByText("Nothing here yet.")).toBeTruthy();
    expect(screen.queryByText("Loading…")).toBeNull();
  });

  it("shows a failure in place of the whole view", async () => {
    bridge = installFakeBridge({
      list_products: () => Promise.reject({ kind: "offline", message: "Could not reach KAVRO Labs. Check your connection." }),
    });
    const { onSessionEnded } = await mountView();
    expect(screen.getByRole("alert").textContent).toBe("Could not reach KAVRO Labs. Check your connection.");
    expect(screen.queryByRole("heading")).toBeNull();
    expect(onSessionEnded).not.toHaveBeenCalled();
  });

  it("ends the session on an expired one, but not once the view is gone", async () => {
    const expired = { kind: "session_expired", message: "Your session has ended. Please sign in again." };
    bridge = installFakeBridge({ list_products: () => Promise.reject(expired) });
    const shown = await mountView();
    expect(shown.onSessionEnded).toHaveBeenCalledTimes(1);
    expect(screen.queryByRole("alert")).toBeNull();
    shown.unmount();

    const late = deferred<Product[]>();
    bridge.on("list_products", () => late.promise);
    const left = await mountView();
    left.unmount();
    await act(async () => late.reject(expired));
    expect(left.onSessionEnded).not.toHaveBeenCalled();
  });
});
