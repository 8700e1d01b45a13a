import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { DownloadsContext, useDownloads, type DownloadJob, type DownloadsContextValue } from "../../shared/downloads";
import { installFakeBridge } from "../../test/fakeBridge";
import { productRecord, stagedRecord } from "../../test/records";
import { DownloadsProvider } from "./DownloadsProvider";
import { DownloadsView } from "./DownloadsView";

const job = (slug: string, change: Partial<DownloadJob> = {}): DownloadJob => ({
  slug,
  name: slug.toUpperCase(),
  stage: "downloading",
  component: "plugin",
  received: 0,
  total: 0,
  finished: false,
  ...change,
});

// The view reads only the context, so a fixed list stands in for the provider.
function Fixture({ initial }: { initial: DownloadJob[] }) {
  const value = {
    jobs: initial,
    byslug: new Map(initial.map((j) => [j.slug, j])),
    start: async () => undefined,
    clearFinished: () => undefined,
    installed: 0,
  };
  return (
    <DownloadsContext.Provider value={value}>
      <DownloadsView />
    </DownloadsContext.Provider>
  );
}

const lists = () => screen.queryAllByRole("list");
const rows = (list: HTMLElement) => within(list).getAllByRole("listitem");

describe("DownloadsView", () => {
  it("shows only the header and the empty card without jobs", () => {
    render(<Fixture initial={[]} />);
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Downloads");
    expect(document.querySelector(".subtitle")?.textContent).toBe(
      "Anything being fetched right now. Every download is checked against the KAVRO Labs signing certificate before it is kept — anything that fails is deleted.",
    );
    expect(screen.getByText("Nothing downloading.")).toBeTruthy();
    expect(screen.getByText("Start one from My Products and it appears here.")).toBeTruthy();
    expect(lists()).toHaveLength(0);
    expect(screen.queryByText("Recent")).toBeNull();
  });

  it("shows running jobs with their bars, then finished ones under Recent, each in list order", () => {
    render(
      <Fixture
        initial={[
          job("alpha", { received: 1_234_567, total: 45_600_000 }),
          job("beta", { stage: "failed", finished: true, error: { kind: "server", message: "The download link stopped working. Try again." } }),
          job("gamma"),
          job("delta", { stage: "verifying", received: 10, total: 10 }),
          job("eps", { stage: "done", finished: true }),
          job("zeta", { stage: "installing", component: "factory_library", received: 2_000_000_000, total: 2_000_000_000 }),
        ]}
      />,
    );
    expect(screen.queryByText("Nothing downloading.")).toBeNull();
    const [running, finished] = lists();
    const shown = (item: HTMLElement) => {
      const bar = item.querySelector("progress");
      return [
        item.querySelector("h2")?.textContent,
        item.querySelector(".label")?.textContent,
        item.querySelector("[data-numeric]")?.textContent,
        bar?.getAttribute("value") ?? null,
        bar?.getAttribute("max"),
      ];
    };
    expect(rows(running).map(shown)).toEqual([
      ["ALPHA", "downloading", "1.2 MB of 45.6 MB", "1234567", "45600000"],
      ["GAMMA", "downloading", "Starting…", "0", "1"],
      ["DELTA", "verifying", "Checking that it is signed by KAVRO Labs", null, "10"],
      ["ZETA", "installing", "Putting it in place", null, "2000000000"],
    ]);

    const [failed, done] = rows(finished);
    expect(failed.querySelector(".label")?.textContent).toBe("failed");
    expect(within(failed).getByRole("alert").textContent).toBe("The download link stopped working. Try again.");
    expect(done.querySelector(".label")?.textContent).toBe("done");
    expect(done.querySelector("p.pending")?.textContent).toBe("Finished");
    expect(within(done).queryByRole("alert")).toBeNull();
    expect(screen.getByText("Recent")).toBeTruthy();
  });

  it("clears only the finished jobs", async () => {
    // Through the real provider, so that "Clear" runs the filter the page uses.
    const bridge = installFakeBridge({
      download_product: (args) => (args.productSlug === "done" ? stagedRecord("done", "d".repeat(64)) : new Promise(() => {})),
      install_product: () => ({}),
    });
    try {
      let start!: DownloadsContextValue["start"];
      function Starter() {
        start = useDownloads().start;
        return null;
      }
      await act(async () => {
        render(
          <DownloadsProvider onSessionEnded={() => undefined} session={{ current: 1 }}>
            <Starter />
            <DownloadsView />
          </DownloadsProvider>,
        );
      });
      await act(async () => start(productRecord("done", "instrument", "DONE"), true));
      await act(async () => void start(productRecord("alpha", "instrument", "ALPHA"), true));
      expect(screen.getByText("Recent")).toBeTruthy();
      await act(async () => fireEvent.click(screen.getByRole("button", { name: "Clear" })));
      expect(screen.queryByText("Recent")).toBeNull();
      expect(lists()).toHaveLength(1);
      expect(rows(lists()[0]).map((item) => item.querySelector("h2")?.textContent)).toEqual(["ALPHA"]);
      expect(screen.queryByText("Nothing downloading.")).toBeNull();
    } finally {
      bridge.remove();
    }
  });

  it("lists only finished jobs without the empty card or a running list", () => {
    render(<Fixture initial={[job("done", { stage: "done", finished: true })]} />);
    expect(screen.queryByText("Nothing downloading.")).toBeNull();
    expect(lists()).toHaveLength(1);
    expect(screen.getByRole("button", { name: "Clear" })).toBeTruthy();
  });
});
