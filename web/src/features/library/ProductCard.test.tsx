import { act, fireEvent, render } from "@testing-library/react";
import { useState } from "react";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { DownloadsContext, type DownloadJob } from "../../shared/downloads";
import type { Installed, InstallState, Product, UpdateState } from "../../shared/types";
import { deferred, installFakeBridge, type FakeBridge } from "../../test/fakeBridge";
import { installDialogPolyfill } from "./dialogPolyfill.testing";
import { ProductCard } from "./ProductCard";

beforeAll(installDialogPolyfill);
let bridge: FakeBridge;
afterEach(() => bridge?.remove());

const product = (change: Partial<Product> = {}): Product => ({
  product_slug: "kavro",
  product_name: "Kavro",
  kind: "instrument",
  latest_version: "1.3.0",
  latest_released_at: null,
  release_notes_md: "Fixes.",
  latest_download_sizes: { macos: 12_345_678 },
  download_size: 12_345_678,
  ...change,
});

const record = (version: string, change: Partial<Installed> = {}): Installed => ({
  product_slug: "kavro",
  kind: "plugin",
  bundles: [],
  files: [],
  version,
  path: "/Plug-Ins",
  ...change,
});

const installState = (installed: Installed | null, change: Partial<InstallState> = {}): InstallState => ({
  product_slug: "kavro",
  installed,
  system_wide_copies: [],
  factory: null,
  ...change,
});

const updateState = (status: UpdateState["status"], installed: string | null, latest: string | null): UpdateState => ({
  product_slug: "kavro",
  installed_version: installed,
  latest_version: latest,
  status,
});

const refusedFolder =
  "/home/demo/Library/Application Support/com.kavrolabs.hub can be changed by other accounts on this computer, so the Hub " +
  "does not trust the records it keeps there. Nothing was changed. To go on, take away the other accounts' write " +
  "permission on that folder.";

const expired = { kind: "session_expired", message: "Your session has ended. Please sign in again." };

/** A command's handler that gives each of `answers` in turn, one per call. */
const inTurn = (...answers: Array<() => unknown>) => () => answers.shift()!();

// A stand-in for the downloads provider whose job map and install counter a test sets.
let setDownloads: (change: { jobs?: DownloadJob[]; installed?: number }) => void;
const start = vi.fn(async () => undefined);

function Harness({ item, onSessionEnded }: { item: Product; onSessionEnded: () => void }) {
  const [state, setState] = useState<{ jobs: DownloadJob[]; installed: number }>({ jobs: [], installed: 0 });
  setDownloads = (change) => setState((current) => ({ ...current, ...change }));
  const value = {
    jobs: state.jobs,
    byslug: new Map(state.jobs.map((job) => [job.slug, job])),
    start,
    clearFinished: () => undefined,
    installed: state.installed,
  };
  return (
    <DownloadsContext.Provider value={value}>
      <ul>
        <ProductCard product={item} onSessionEnded={onSessionEnded} />
      </ul>
    </DownloadsContext.Provider>
  );
}

async function mountCard(item: Product = product()) {
  const onSessionEnded = vi.fn();
  await act(async () => {
    render(<Harness item={item} onSessionEnded={onSessionEnded} />);
  });
  return onSessionEnded;
}

const card = () => document.querySelector(".cover-card")!;
const text = (selector: string) => card().querySelector(selector)?.textContent ?? null;
const primary = () => card().querySelector<HTMLButtonElement>("button.primary");
const entries = () => [...card().querySelectorAll<HTMLButtonElement>(".menu-item")];
const entry = (name: string) => entries().find((button) => button.textContent === name)!;
const details = () => [...card().querySelectorAll(".installation-details > *")].map((el) => el.textContent);
const attentionShown = () => {
  const mark = card().querySelector(".menu-attention") !== null;
  const named = card().querySelector("summary")?.getAttribute("aria-label") === "More actions for Kavro — attention needed";
  const entryNamed = entries()[0].textContent === "Installation details · Attention";
  // The three signs of attention come and go together.
  expect([named, entryNamed]).toEqual([mark, mark]);
  return mark;
};
const detailsDialog = () => card().querySelector<HTMLDialogElement>("dialog.installation-dialog")!;

const job = (change: Partial<DownloadJob>): DownloadJob => ({
  slug: "kavro",
  name: "Kavro",
  stage: "downloading",
  component: "plugin",
  received: 0,
  total: 0,
  finished: false,
  ...change,
});

describe("what the card shows", () => {
  it("shows a product without a release as not installed, with a disabled Install", async () => {
    bridge = installFakeBridge({ install_state: () => installState(null), update_state: () => updateState("not_installed", null, null) });
    await mountCard(product({ latest_version: null, download_size: null }));
    expect(text(".cover-title h2")).toBe("Kavro");
    expect(text(".cover-title .label")).toBe("v1.0.0");
    expect(text(".card-size")).toBe("\u00a0");
    expect(primary()?.textContent).toBe("Install");
    expect(primary()?.disabled).toBe(true);
    expect(bridge.callsOf("update_state")[0].args).toEqual({ productSlug: "kavro", latestVersion: null });
    expect(entries().map((e) => e.textContent)).toEqual(["Installation details", "Release notes"]);
  });

  it.each([
    ["an update", "update_available", "Update to 1.3.0"],
    ["the latest version", "up_to_date", "Reinstall"],
    ["a version it cannot compare", "unknown", "Reinstall"],
  ] as const)("offers the right action for %s", async (_case, status, label) => {
    bridge = installFakeBridge({
      install_state: () => installState(record("1.2.0")),
      update_state: () => updateState(status, "1.2.0", "1.3.0"),
    });
    await mountCard();
    expect(text(".cover-title .label")).toBe("v1.2.0");
    expect(text(".card-size")).toBe("12.3 MB");
    expect(primary()?.textContent).toBe(label);
    expect(primary()?.disabled).toBe(false);
    expect(text(".notes-dialog:not(.installation-dialog) h3")).toBe("Kavro v1.2.0");
    fireEvent.click(primary()!);
    expect(start).toHaveBeenLastCalledWith(expect.objectContaining({ product_slug: "kavro" }), true);
  });

  it("gives a kind it cannot install no button, but keeps the menu and the details", async () => {
    bridge = installFakeBridge({
      install_state: () =>
        installState(
          record("2.0.0", {
            bundles: [
              { name: "Kavro.vst3", id: "com.kavro.vst3", path: "/VST3/Kavro.vst3", format: "vst3" },
              { name: "Kavro.component", id: "com.kavro.au", path: "/Components/Kavro.component", format: "au" },
            ],
          }),
          { system_wide_copies: ["/Library/Audio/Plug-Ins/VST3/Kavro.vst3", "/Library/Audio/Plug-Ins/Components/Kavro.component"] },
        ),
      update_state: () => updateState("up_to_date", "2.0.0", "1.3.0"),
    });
    await mountCard(product({ kind: "bundle", release_notes_md: null }));
    expect(primary()).toBeNull();
    expect(entries().map((e) => [e.textContent, e.disabled])).toEqual([
      ["Installation details", false],
      ["Release notes", true],
      ["Uninstall", false],
    ]);
    expect(details()).toEqual([
      "Installed version: 2.0.0",
      "VST3/VST3/Kavro.vst3AU/Components/Kavro.component",
      "There is also a machine-wide copy your DAW will show alongside this one: /Library/Audio/Plug-Ins/VST3/Kavro.vst3, /Library/Audio/Plug-Ins/Components/Kavro.component. The Hub did not put it there and will not remove it.",
    ]);
  });

  it("shows a running job's progress in place of the button, and attention once it fails", async () => {
    bridge = installFakeBridge({ install_state: () => installState(null), update_state: () => updateState("not_installed", null, "1.3.0") });
    await mountCard();
    await act(async () => setDownloads({ jobs: [job({})] }));
    expect(primary()).toBeNull();
    const bar = card().querySelector("progress")!;
    expect([bar.getAttribute("value"), bar.getAttribute("max")]).toEqual(["0", "1"]);
    expect(text(".progress-wrap .pending")).toBe("0.0 MB of 0.0 MB");

    await act(async () => setDownloads({ jobs: [job({ component: "factory_library", received: 150_000, total: 2_000_000_000 })] }));
    expect(text(".progress-wrap .pending")).toBe("Factory library — 0.2 MB of 2000.0 MB");
    await act(async () => setDownloads({ jobs: [job({ stage: "verifying", received: 5, total: 5 })] }));
    expect(text(".progress-wrap .pending")).toBe("Checking the signature…");
    await act(async () => setDownloads({ jobs: [job({ stage: "installing", component: "factory_library" })] }));
    expect(text(".progress-wrap .pending")).toBe("Factory library — Installing…");

    const failure = { kind: "untrusted", message: "The download does not match the authenticated release hash." };
    await act(async () => setDownloads({ jobs: [job({ stage: "failed", finished: true, error: failure })] }));
    expect(card().querySelector(".progress-wrap")).toBeNull();
    expect(primary()?.textContent).toBe("Install");
    expect(card().querySelector("summary")?.getAttribute("aria-label")).toBe("More actions for Kavro — attention needed");
    expect(card().querySelector(".menu-attention")).not.toBeNull();
    expect(entries()[0].textContent).toBe("Installation details · Attention");
    expect(details().at(-1)).toBe(failure.message);
  });
});

describe("loading the state", () => {
  it("keeps the new install state when the update state fails, and never signs out", async () => {
    bridge = installFakeBridge({ install_state: () => installState(record("1.2.0")), update_state: () => Promise.reject(expired) });
    const onSessionEnded = await mountCard();
    expect(text(".cover-title .label")).toBe("v1.2.0");
    expect(primary()?.textContent).toBe("Reinstall");
    expect(details()[0]).toBe("Installed version: 1.2.0");
    expect(onSessionEnded).not.toHaveBeenCalled();
  });

  it("offers no action, keeping its label, while its first read is out or after it failed; then is as before", async () => {
    const first = deferred<InstallState>();
    const states = [() => first.promise, () => installState(record("1.2.0"))];
    bridge = installFakeBridge({
      install_state: () => states.shift()!(),
      update_state: () => updateState("update_available", "1.2.0", "1.3.0"),
    });
    start.mockClear();
    await mountCard();
    expect([primary()?.textContent, primary()?.disabled]).toEqual(["Install", true]);
    fireEvent.click(primary()!);
    expect(start).not.toHaveBeenCalled();
    expect(entries().map((e) => e.textContent)).toEqual(["Installation details", "Release notes"]);
    expect(attentionShown()).toBe(false);
    // Nothing has been read, so the details claim neither that it is installed nor that it is not.
    expect(details()).toEqual([]);

    await act(async () => first.reject({ kind: "untrusted", message: refusedFolder }));
    expect([primary()?.textContent, primary()?.disabled]).toEqual(["Install", true]);
    fireEvent.click(primary()!);
    expect(start).not.toHaveBeenCalled();
    expect(entries().map((e) => e.textContent)).toEqual(["Installation details · Attention", "Release notes"]);
    expect(details()).toEqual([refusedFolder]);

    await act(async () => setDownloads({ installed: 1 }));
    expect([primary()?.textContent, primary()?.disabled]).toEqual(["Update to 1.3.0", false]);
    expect(entry("Uninstall").disabled).toBe(false);
    expect(attentionShown()).toBe(false);
    fireEvent.click(primary()!);
    expect(start).toHaveBeenCalledTimes(1);
  });

  it("keeps what it offered while a later read is out; once one fails it keeps the labels but offers neither", async () => {
    const later = deferred<InstallState>();
    const states = [() => installState(record("1.2.0")), () => later.promise, () => installState(record("1.2.0"))];
    bridge = installFakeBridge({
      install_state: () => states.shift()!(),
      update_state: () => updateState("update_available", "1.2.0", "1.3.0"),
    });
    await mountCard();
    // Every card reloads after any install; one that is merely under way changes nothing.
    await act(async () => setDownloads({ installed: 1 }));
    expect([primary()?.textContent, primary()?.disabled]).toEqual(["Update to 1.3.0", false]);
    expect(entry("Uninstall").disabled).toBe(false);

    await act(async () => later.reject({ kind: "internal", message: "Something went wrong: Command install_state not found" }));
    expect(bridge.callsOf("install_state")).toHaveLength(2);
    expect(bridge.callsOf("update_state")).toHaveLength(1);
    expect([primary()?.textContent, primary()?.disabled]).toEqual(["Update to 1.3.0", true]);
    expect(entry("Uninstall").disabled).toBe(true);
    expect(text(".cover-title .label")).toBe("v1.2.0");
    expect(details()[0]).toBe("Something went wrong: Command install_state not found");
    expect(attentionShown()).toBe(true);

    await act(async () => setDownloads({ installed: 2 }));
    expect([primary()?.textContent, primary()?.disabled]).toEqual(["Update to 1.3.0", false]);
    expect(entry("Uninstall").disabled).toBe(false);
  });

  it.each([
    ["a refused data folder", { kind: "untrusted", message: refusedFolder }, refusedFolder],
    ["a shell without the command", "Command install_state not found", "Command install_state not found"],
    ["an ended session", expired, expired.message],
  ])(
    "shows %s in the details instead of 'Not installed', marks the card, and never signs out",
    async (_case, reason, message) => {
      bridge = installFakeBridge({ install_state: () => Promise.reject(reason) });
      const onSessionEnded = await mountCard();
      expect([primary()?.textContent, primary()?.disabled]).toEqual(["Install", true]);
      expect(entries().map((e) => e.textContent)).not.toContain("Uninstall");
      expect(text(".cover-title .label")).toBe("v1.3.0");
      expect(details()).toEqual([message]);
      expect(card().querySelector(".installation-details [role=alert]")?.textContent).toBe(message);
      expect(attentionShown()).toBe(true);
      expect(onSessionEnded).not.toHaveBeenCalled();
    },
  );

  it("shows the true state, without the mark or the message, once the folder is put right", async () => {
    const states = [() => Promise.reject({ kind: "untrusted", message: refusedFolder }), () => installState(record("1.2.0"))];
    bridge = installFakeBridge({
      install_state: () => states.shift()!(),
      update_state: () => updateState("update_available", "1.2.0", "1.3.0"),
    });
    await mountCard();
    expect(details()).toEqual([refusedFolder]);
    await act(async () => setDownloads({ installed: 1 }));
    expect(details()).toEqual(["Installed version: 1.2.0"]);
    expect(attentionShown()).toBe(false);
    expect(card().querySelector(".notice")).toBeNull();
    expect(primary()?.textContent).toBe("Update to 1.3.0");
    expect(text(".cover-title .label")).toBe("v1.2.0");
  });

  it("shows a refusal that also failed the install only once", async () => {
    bridge = installFakeBridge({ install_state: () => Promise.reject({ kind: "untrusted", message: refusedFolder }) });
    await mountCard();
    const refusal = { kind: "untrusted", message: refusedFolder };
    await act(async () => setDownloads({ jobs: [job({ stage: "failed", finished: true, error: refusal })] }));
    expect(details()).toEqual([refusedFolder]);
    expect(attentionShown()).toBe(true);
  });

  it("reloads after every install anywhere, and stores the answer that arrives last", async () => {
    const first = deferred<InstallState>();
    const second = deferred<InstallState>();
    const answers = [() => installState(null), () => first.promise, () => second.promise];
    bridge = installFakeBridge({
      install_state: () => answers.shift()!(),
      update_state: () => updateState("up_to_date", "1.3.0", "1.3.0"),
    });
    await mountCard();
    await act(async () => setDownloads({ installed: 1 }));
    await act(async () => setDownloads({ installed: 2 }));
    await act(async () => second.resolve(installState(record("1.3.0"))));
    await act(async () => first.resolve(installState(record("1.2.9"))));
    expect(text(".cover-title .label")).toBe("v1.2.9");
  });
});

describe("after the card's own job", () => {
  const running = job({ stage: "installing" });
  const ended = job({ stage: "done", finished: true });

  it.each([
    ["an install", installState(null), updateState("not_installed", null, "1.3.0"), "Install"],
    ["a reinstall", installState(record("1.3.0")), updateState("up_to_date", "1.3.0", "1.3.0"), "Reinstall"],
    ["an update", installState(record("1.2.0")), updateState("update_available", "1.2.0", "1.3.0"), "Update to 1.3.0"],
  ])(
    "offers nothing after %s until the read after it has answered in full",
    async (_case, stateBefore, updateBefore, labelBefore) => {
      const stateAfter = deferred<InstallState>();
      const updateAfter = deferred<UpdateState>();
      bridge = installFakeBridge({
        install_state: inTurn(() => stateBefore, () => stateAfter.promise),
        update_state: inTurn(() => updateBefore, () => updateAfter.promise),
      });
      await mountCard();
      await act(async () => setDownloads({ jobs: [running] }));
      // The provider counts the install, then marks the job done.
      await act(async () => setDownloads({ jobs: [ended], installed: 1 }));
      start.mockClear();
      expect([primary()?.textContent, primary()?.disabled]).toEqual([labelBefore, true]);
      fireEvent.click(primary()!);
      expect(start).not.toHaveBeenCalled();
      if (stateBefore.installed) expect(entry("Uninstall").disabled).toBe(true);

      // Until the update state answers too, the label may still offer what was just installed.
      await act(async () => stateAfter.resolve(installState(record("1.3.0"))));
      expect(text(".cover-title .label")).toBe("v1.3.0");
      expect(primary()?.disabled).toBe(true);
      expect(entry("Uninstall").disabled).toBe(true);

      await act(async () => updateAfter.resolve(updateState("up_to_date", "1.3.0", "1.3.0")));
      expect([primary()?.textContent, primary()?.disabled]).toEqual(["Reinstall", false]);
      expect(entry("Uninstall").disabled).toBe(false);
      fireEvent.click(primary()!);
      expect(start).toHaveBeenCalledTimes(1);
    },
  );

  it("waits for the read that began after the job's last install, not an earlier one that answers late", async () => {
    // Merlox installs its factory library and then itself, and every card reloads after each.
    const afterLibrary = deferred<InstallState>();
    const afterProduct = deferred<InstallState>();
    bridge = installFakeBridge({
      install_state: inTurn(() => installState(null), () => afterLibrary.promise, () => afterProduct.promise),
      update_state: () => updateState("up_to_date", "1.3.0", "1.3.0"),
    });
    await mountCard();
    await act(async () => setDownloads({ jobs: [running], installed: 1 }));
    await act(async () => setDownloads({ jobs: [ended], installed: 2 }));
    await act(async () => afterLibrary.resolve(installState(null)));
    expect([primary()?.textContent, primary()?.disabled]).toEqual(["Install", true]);
    await act(async () => afterProduct.resolve(installState(record("1.3.0"))));
    expect([primary()?.textContent, primary()?.disabled]).toEqual(["Reinstall", false]);
  });

  it("waits for nothing after a job that failed before it installed anything", async () => {
    bridge = installFakeBridge({
      install_state: () => installState(null),
      update_state: () => updateState("not_installed", null, "1.3.0"),
    });
    await mountCard();
    const offline = { kind: "offline", message: "You appear to be offline." };
    await act(async () => setDownloads({ jobs: [job({})] }));
    await act(async () => setDownloads({ jobs: [job({ stage: "failed", finished: true, error: offline })] }));
    expect([primary()?.textContent, primary()?.disabled]).toEqual(["Install", false]);
    expect(bridge.callsOf("install_state")).toHaveLength(1);
  });
});

describe("the factory line of the second product", () => {
  it("appears only once the install state has arrived and while no job runs", async () => {
    const state = deferred<InstallState>();
    bridge = installFakeBridge({
      install_state: () => state.promise,
      update_state: () => updateState("not_installed", null, "1.3.0"),
    });
    await mountCard(product({ product_slug: "merlox", product_name: "Merlox" }));
    expect(details()).toEqual([]);
    await act(async () =>
      state.resolve(installState(null, { product_slug: "merlox", factory: record("1.0", { path: "/Content/merlox_factory" }) })),
    );
    expect(details()).toEqual(["Not installed on this computer.", "Factory library: /Content/merlox_factory"]);
    await act(async () => setDownloads({ jobs: [job({ slug: "merlox" })] }));
    expect(details()).toEqual(["Not installed on this computer."]);
  });

  it("says when the library is missing", async () => {
    bridge = installFakeBridge({
      install_state: () => installState(record("1.0.0"), { product_slug: "merlox" }),
      update_state: () => updateState("up_to_date", "1.0.0", "1.0.0"),
    });
    await mountCard(product({ product_slug: "merlox", product_name: "Merlox" }));
    expect(card().querySelector("[role=status]")?.textContent).toBe(
      "Factory library missing or incomplete. Install/Reinstall includes it.",
    );
  });
});

describe("uninstalling", () => {
  const installed = () => installState(record("1.2.0"));

  it("reloads after a removal, so the entry goes", async () => {
    const states = [installed, () => installState(null)];
    bridge = installFakeBridge({
      install_state: () => states.shift()!(),
      update_state: () => updateState("not_installed", null, "1.3.0"),
      uninstall_product: () => null,
    });
    await mountCard();
    await act(async () => fireEvent.click(entry("Uninstall")));
    expect(bridge.callsOf("uninstall_product")[0].args).toEqual({ productSlug: "kavro" });
    expect(entries().map((e) => e.textContent)).toEqual(["Installation details", "Release notes"]);
    expect(primary()?.textContent).toBe("Install");
  });

  it("offers nothing after a removal until the read after it has answered", async () => {
    const after = deferred<InstallState>();
    bridge = installFakeBridge({
      install_state: inTurn(installed, () => after.promise),
      update_state: () => updateState("not_installed", null, "1.3.0"),
      uninstall_product: () => null,
    });
    await mountCard();
    await act(async () => fireEvent.click(entry("Uninstall")));
    expect(bridge.callsOf("install_state")).toHaveLength(2);
    expect([primary()?.textContent, primary()?.disabled]).toEqual(["Reinstall", true]);
    expect(entry("Uninstall").disabled).toBe(true);
    await act(async () => after.resolve(installState(null)));
    expect([primary()?.textContent, primary()?.disabled]).toEqual(["Install", false]);
  });

  it("shows a failure in the opened details until the next attempt, and ignores a second press meanwhile", async () => {
    const refusal = { kind: "internal", message: "Something went wrong: /VST3/Kavro.vst3 could not be removed: busy." };
    const attempts = [() => Promise.reject(refusal), () => retry.promise];
    const retry = deferred<null>();
    bridge = installFakeBridge({
      install_state: installed,
      update_state: () => updateState("up_to_date", "1.2.0", "1.3.0"),
      uninstall_product: () => attempts.shift()!(),
    });
    const onSessionEnded = await mountCard();
    await act(async () => fireEvent.click(entry("Uninstall")));
    expect(detailsDialog().open).toBe(true);
    expect(details().at(-1)).toBe(refusal.message);
    expect(card().querySelector("summary")?.getAttribute("aria-label")).toBe("More actions for Kavro — attention needed");
    expect(onSessionEnded).not.toHaveBeenCalled();

    await act(async () => fireEvent.click(entry("Uninstall")));
    expect(card().querySelector(".notice-error")).toBeNull();
    expect(entry("Uninstall").disabled).toBe(true);
    expect(primary()?.disabled).toBe(true);
    await act(async () => fireEvent.click(entry("Uninstall")));
    expect(bridge.callsOf("uninstall_product")).toHaveLength(2);
    await act(async () => retry.resolve(null));
    expect(entry("Uninstall").disabled).toBe(false);
  });

  it("reloads after a failed removal, so the label and the details show what it left", async () => {
    const bundles = [
      { name: "Kavro.vst3", id: "com.kavro.vst3", path: "/VST3/Kavro.vst3", format: "vst3" as const },
      { name: "Kavro.component", id: "com.kavro.au", path: "/Components/Kavro.component", format: "au" as const },
    ];
    const states = [() => installState(record("2.4.1", { bundles })), () => installState(null)];
    const updates = [() => updateState("update_available", "2.4.1", "2.5.0"), () => updateState("not_installed", null, "2.5.0")];
    const leftAlone = {
      kind: "internal",
      message:
        "Something went wrong: /VST3/Kavro.vst3 belongs to another account, so it is no longer the plug-in the Hub " +
        "installed and was left alone.",
    };
    bridge = installFakeBridge({
      install_state: () => states.shift()!(),
      update_state: () => updates.shift()!(),
      uninstall_product: () => Promise.reject(leftAlone),
    });
    await mountCard(product({ latest_version: "2.5.0" }));
    expect(primary()?.textContent).toBe("Update to 2.5.0");
    expect(details()[1]).toBe("VST3/VST3/Kavro.vst3AU/Components/Kavro.component");

    await act(async () => fireEvent.click(entry("Uninstall")));
    expect(primary()?.textContent).toBe("Install");
    expect(entries().map((e) => e.textContent)).toEqual(["Installation details · Attention", "Release notes"]);
    expect(detailsDialog().open).toBe(true);
    expect(details()).toEqual(["Not installed on this computer.", leftAlone.message]);
  });

  describe("shows one failure, the latest, never a stack of them", () => {
    const failure = (message: string) => ({ kind: "internal", message: `Something went wrong: ${message}` });
    const failedJob = (message: string) => job({ stage: "failed", finished: true, error: failure(message) });

    it("after a failed install and then a failed removal", async () => {
      bridge = installFakeBridge({
        install_state: installed,
        update_state: () => updateState("up_to_date", "1.2.0", "1.3.0"),
        uninstall_product: () => Promise.reject(failure("the removal")),
      });
      await mountCard();
      await act(async () => setDownloads({ jobs: [failedJob("the install")] }));
      await act(async () => fireEvent.click(entry("Uninstall")));
      expect(details()).toEqual(["Installed version: 1.2.0", "Something went wrong: the removal"]);
      expect(attentionShown()).toBe(true);

      // A job that fails later than the removal takes its place in turn.
      await act(async () => setDownloads({ jobs: [job({})] }));
      await act(async () => setDownloads({ jobs: [failedJob("the second install")] }));
      expect(details()).toEqual(["Installed version: 1.2.0", "Something went wrong: the second install"]);
    });

    it("none once an install after a failed removal succeeded", async () => {
      bridge = installFakeBridge({
        install_state: installed,
        update_state: () => updateState("up_to_date", "1.2.0", "1.3.0"),
        uninstall_product: () => Promise.reject(failure("the removal")),
      });
      await mountCard();
      await act(async () => setDownloads({ jobs: [failedJob("an earlier install")] }));
      await act(async () => fireEvent.click(entry("Uninstall")));
      expect(details()).toEqual(["Installed version: 1.2.0", "Something went wrong: the removal"]);

      // Clearing the finished jobs from the downloads view changes nothing.
      await act(async () => setDownloads({ jobs: [] }));
      expect(details()).toEqual(["Installed version: 1.2.0", "Something went wrong: the removal"]);
      expect(attentionShown()).toBe(true);

      await act(async () => setDownloads({ jobs: [job({})] }));
      await act(async () => setDownloads({ jobs: [job({ stage: "done", finished: true })], installed: 1 }));
      expect(details()).toEqual(["Installed version: 1.2.0"]);
      expect(attentionShown()).toBe(false);
    });

    it("after two failed removals", async () => {
      const attempts = ["the first removal", "the second removal"];
      bridge = installFakeBridge({
        install_state: installed,
        update_state: () => updateState("up_to_date", "1.2.0", "1.3.0"),
        uninstall_product: () => Promise.reject(failure(attempts.shift()!)),
      });
      await mountCard();
      await act(async () => fireEvent.click(entry("Uninstall")));
      await act(async () => fireEvent.click(entry("Uninstall")));
      expect(details()).toEqual(["Installed version: 1.2.0", "Something went wrong: the second removal"]);
    });

    it("after a removal and the read after it both refused the data folder", async () => {
      const refusal = { kind: "untrusted", message: refusedFolder };
      const states = [installed, () => Promise.reject(refusal)];
      bridge = installFakeBridge({
        install_state: () => states.shift()!(),
        update_state: () => updateState("up_to_date", "1.2.0", "1.3.0"),
        uninstall_product: () => Promise.reject(refusal),
      });
      await mountCard();
      await act(async () => fireEvent.click(entry("Uninstall")));
      expect(details()).toEqual([refusedFolder]);
      expect(detailsDialog().open).toBe(true);
      // What the removal left cannot be read, so neither it nor an install is offered again.
      expect(entry("Uninstall").disabled).toBe(true);
      expect([primary()?.textContent, primary()?.disabled]).toEqual(["Reinstall", true]);
    });
  });

  it("ends the session on an expired one without a card error", async () => {
    bridge = installFakeBridge({
      install_state: installed,
      update_state: () => updateState("up_to_date", "1.2.0", "1.3.0"),
      uninstall_product: () => Promise.reject(expired),
    });
    const onSessionEnded = await mountCard();
    await act(async () => fireEvent.click(entry("Uninstall")));
    expect(onSessionEnded).toHaveBeenCalledTimes(1);
    expect(card().querySelector(".notice-error")).toBeNull();
    expect(detailsDialog().open).toBe(false);
  });
});
