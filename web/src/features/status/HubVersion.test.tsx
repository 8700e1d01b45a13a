import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { deferred, installFakeBridge, type FakeBridge } from "../../test/fakeBridge";
import type { HubUpdate } from "../../shared/types";
import { HubVersion } from "./HubVersion";

let bridge: FakeBridge;
afterEach(() => bridge?.remove());

const offered: HubUpdate = { available: true, current_version: "0.1.11", new_version: "0.2.0", notes: null };
const current: HubUpdate = { available: false, current_version: "0.1.11", new_version: null, notes: null };
const button = () => screen.getByRole<HTMLButtonElement>("button");

async function click() {
  await act(async () => fireEvent.click(button()));
}

describe("HubVersion", () => {
  it("shows the product name before the version has arrived, and checks only when asked", async () => {
    bridge = installFakeBridge({ check_hub_update: () => current });
    render(<HubVersion version="" />);
    expect(screen.getByText((_, el) => el?.tagName === "SPAN" && el.textContent === "KAVRO Hub ")).toBeTruthy();
    expect(bridge.callsOf("check_hub_update")).toHaveLength(0);
    expect(button().textContent).toBe("Check for updates");
    await click();
    expect(button().textContent).toBe("Up to date");
    expect(button().disabled).toBe(false);
  });

  // A failed check changes nothing but the message, whatever the control read before it.
  it.each([
    ["before any answer", [], "Check for updates"],
    ["after Up to date", [() => current], "Up to date"],
  ] as const)("keeps its state when a check fails %s, shows the message, and clears it on the next click", async (_case, earlier, label) => {
    const message = "Could not check for a newer Hub (timeout).";
    const next = deferred<HubUpdate>();
    const answers = [...earlier, () => Promise.reject({ kind: "offline", message }), () => next.promise];
    bridge = installFakeBridge({ check_hub_update: () => answers.shift()!() });
    render(<HubVersion version="0.1.11" />);
    for (let i = 0; i <= earlier.length; i += 1) await click();
    expect(button().textContent).toBe(label);
    expect(button().disabled).toBe(false);
    expect(screen.getByText(message)).toBeTruthy();
    await click();
    expect(button().textContent).toBe("Checking…");
    expect(button().disabled).toBe(true);
    expect(screen.queryByText(message)).toBeNull();
  });

  it("offers the update, ignores a second install click, and offers it again after a failed install", async () => {
    const install = deferred<null>();
    bridge = installFakeBridge({ check_hub_update: () => offered, install_hub_update: () => install.promise });
    render(<HubVersion version="0.1.11" />);
    await click();
    expect(button().textContent).toBe("Update to 0.2.0");
    await click();
    expect(button().textContent).toBe("Updating…");
    expect(button().disabled).toBe(true);
    await click();
    expect(bridge.callsOf("install_hub_update")).toHaveLength(1);
    await act(async () => install.reject({ kind: "server", message: "The update could not be installed (bad signature)." }));
    expect(button().textContent).toBe("Update to 0.2.0");
    expect(button().disabled).toBe(false);
    expect(screen.getByText("The update could not be installed (bad signature).")).toBeTruthy();

    // The next click clears the message before the new attempt runs.
    bridge.on("install_hub_update", () => new Promise(() => {}));
    await click();
    expect(button().textContent).toBe("Updating…");
    expect(screen.queryByText("The update could not be installed (bad signature).")).toBeNull();
  });

  it("returns to the checked state when the install answers that there is no update any more", async () => {
    bridge = installFakeBridge({ check_hub_update: () => offered, install_hub_update: () => null });
    render(<HubVersion version="0.1.11" />);
    await click();
    await click();
    expect(button().textContent).toBe("Up to date");
    expect(button().disabled).toBe(false);
    bridge.on("check_hub_update", () => current);
    await click();
    expect(bridge.callsOf("check_hub_update")).toHaveLength(2);
  });
});
