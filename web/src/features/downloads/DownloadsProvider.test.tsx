import { Component, StrictMode, useEffect, type ReactNode } from "react";
import { act, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useDownloads, type DownloadJob, type DownloadsContextValue } from "../../shared/downloads";
import type { Product, Staged } from "../../shared/types";
import { productRecord, stagedRecord } from "../../test/records";
import { deferred, installFakeBridge, type FakeBridge } from "../../test/fakeBridge";
import { DownloadsProvider, PROGRESS_INTERVAL_MS } from "./DownloadsProvider";
import { FACTORY_NOT_RETURNED } from "./runInstall";

let bridge: FakeBridge;
afterEach(() => bridge?.remove());

const product = (slug: string, kind = "instrument"): Product => productRecord(slug, kind);
const staged = stagedRecord;

const PLUGIN_SHA = "a".repeat(64);
const FACTORY_SHA = "f".repeat(64);
const expired = { kind: "session_expired", message: "Your session has ended. Please sign in again." };

let context: DownloadsContextValue;
// How often a view of the jobs has been drawn anew.
let commits = 0;
function Probe() {
  context = useDownloads();
  useEffect(() => void (commits += 1));
  return null;
}

// The root view's count of sign-ins; every provider mounted here belongs to a new one.
const session = { current: 0 };

async function mountProvider(onSessionEnded: () => void = vi.fn()) {
  session.current += 1;
  let unmount!: () => void;
  await act(async () => {
    ({ unmount } = render(
      <StrictMode>
        <DownloadsProvider onSessionEnded={onSessionEnded} session={session}>
          <Probe />
        </DownloadsProvider>
      </StrictMode>,
    ));
  });
  return { onSessionEnded, unmount };
}

const job = (slug: string) => context.byslug.get(slug);
const stageOf = (slug: string) => {
  const found = job(slug);
  return found && [found.stage, found.component, found.received, found.total, found.finished];
};
/** Delivers one progress event and waits until the page has taken it in. */
async function progress(product_slug: string, received: number, total: number, component?: string) {
  await act(async () => bridge.emit("download://progress", { product_slug, received, total, component }));
  await act(() => new Promise((resolve) => setTimeout(resolve, PROGRESS_INTERVAL_MS)));
}

/** Starts a run without waiting for it; hands back its promise, boxed so that awaiting the start does not await the run. */
async function begin(p: Product) {
  let run!: Promise<void>;
  await act(async () => {
    run = context.start(p, true);
  });
  return { run };
}

describe("a product's run", () => {
  it("follows the download, the check and the install, and counts the install", async () => {
    const download = deferred<Staged>();
    const install = deferred<unknown>();
    bridge = installFakeBridge({ download_product: () => download.promise, install_product: () => install.promise });
    await mountProvider();

    const { run } = await begin(product("kavro"));
    expect(stageOf("kavro")).toEqual(["downloading", "plugin", 0, 0, false]);
    await progress("kavro", 262_144, 1_000_000, "plugin");
    expect(stageOf("kavro")).toEqual(["downloading", "plugin", 262_144, 1_000_000, false]);
    await progress("kavro", 1_000_000, 1_000_000, "plugin");
    expect(stageOf("kavro")).toEqual(["verifying", "plugin", 1_000_000, 1_000_000, false]);

    await act(async () => download.resolve(staged("kavro", PLUGIN_SHA)));
    expect(stageOf("kavro")).toEqual(["installing", "plugin", 1_000_000, 1_000_000, false]);
    expect(bridge.callsOf("install_product")[0].args).toEqual({
      productSlug: "kavro",
      productKind: "instrument",
      sha256: PLUGIN_SHA,
    });
    expect(context.installed).toBe(0);

    await act(async () => install.resolve({}));
    await run;
    expect(stageOf("kavro")).toEqual(["done", "plugin", 1_000_000, 1_000_000, true]);
    expect(context.installed).toBe(1);
    expect(bridge.callsOf("download_product")).toHaveLength(1);
  });

  it("installs a staged factory library before the product, counting each install", async () => {
    const factory = deferred<unknown>();
    const installs: string[] = [];
    bridge = installFakeBridge({
      download_product: () => staged("merlox", PLUGIN_SHA),
      download_factory: () => factory.promise,
      install_product: (args) => {
        installs.push(`${String(args.productSlug)} ${String(args.productKind)} ${String(args.sha256).slice(0, 1)}`);
        return {};
      },
    });
    await mountProvider();
    const { run } = await begin(product("merlox"));
    expect(stageOf("merlox")).toEqual(["downloading", "factory_library", 0, 0, false]);
    expect(bridge.callsOf("download_factory")[0].args).toEqual({ productSlug: "merlox", reuseInstalled: true });

    // A late event of the product's own installer no longer moves the counts.
    await progress("merlox", 900, 1000, "plugin");
    expect(stageOf("merlox")).toEqual(["downloading", "factory_library", 0, 0, false]);
    await progress("merlox", 2_000_000_000, 2_000_000_000, "factory_library");
    expect(stageOf("merlox")).toEqual(["verifying", "factory_library", 2_000_000_000, 2_000_000_000, false]);

    await act(async () => factory.resolve({ status: "staged", installer: staged("merlox_factory", FACTORY_SHA) }));
    await run;
    expect(installs).toEqual(["merlox_factory sample_library f", "merlox instrument a"]);
    expect(context.installed).toBe(2);
    expect(job("merlox")?.stage).toBe("done");
  });

  it("waits at the factory step while a current library needs nothing, then installs only the product", async () => {
    const install = deferred<unknown>();
    bridge = installFakeBridge({
      download_product: () => staged("merlox", PLUGIN_SHA),
      download_factory: () => ({ status: "current", product_slug: "merlox_factory", version: "2.1.0" }),
      install_product: () => install.promise,
    });
    await mountProvider();
    const { run } = await begin(product("merlox"));
    expect(stageOf("merlox")).toEqual(["installing", "plugin", 0, 0, false]);
    await act(async () => install.resolve({}));
    await run;
    expect(bridge.callsOf("install_product").map((c) => c.args.productSlug)).toEqual(["merlox"]);
    expect(context.installed).toBe(1);
  });

  it("moves a reused staged installer to the check only when the download answers", async () => {
    const download = deferred<Staged>();
    bridge = installFakeBridge({ download_product: () => download.promise, install_product: () => new Promise(() => {}) });
    await mountProvider();
    await begin(product("kavro"));
    expect(stageOf("kavro")).toEqual(["downloading", "plugin", 0, 0, false]);
    // A small file sends only its final event.
    await progress("kavro", 1000, 1000, "plugin");
    expect(job("kavro")?.stage).toBe("verifying");
    await act(async () => download.resolve(staged("kavro", PLUGIN_SHA)));
    expect(job("kavro")?.stage).toBe("installing");
    // The same counts arriving again during the install leave the stage alone.
    await progress("kavro", 1000, 1000, "plugin");
    expect(stageOf("kavro")).toEqual(["installing", "plugin", 1000, 1000, false]);
  });
});

describe("failures", () => {
  const stagedFactory = { status: "staged", installer: staged("merlox_factory", FACTORY_SHA) };
  const refusal = { kind: "untrusted", message: "The download does not match the authenticated release hash." };

  it.each([
    ["the product's download", { download_product: refusal }, "plugin", 0, 0],
    ["the factory download", { download_factory: refusal }, "factory_library", 0, 0],
    ["the factory library's install", { factory_install: refusal }, "factory_library", 0, 1],
    ["the product's install", { product_install: refusal }, "plugin", 1, 2],
    ["a refused command", { product_install: "Command install_product not found" }, "plugin", 1, 2],
  ] as const)(
    "of %s mark the job failed and stop the run there",
    async (_case, failAt, component, counted, installCalls) => {
      const fail = (step: string) => (step in failAt ? Promise.reject(failAt[step as keyof typeof failAt]) : undefined);
      bridge = installFakeBridge({
        download_product: () => fail("download_product") ?? staged("merlox", PLUGIN_SHA),
        download_factory: () => fail("download_factory") ?? stagedFactory,
        install_product: (args) =>
          fail(args.productSlug === "merlox_factory" ? "factory_install" : "product_install") ?? {},
      });
      const { onSessionEnded } = await mountProvider();
      await act(async () => context.start(product("merlox"), true));
      const failed = job("merlox")!;
      const expected = Object.values(failAt)[0];
      expect(failed.stage).toBe("failed");
      expect(failed.finished).toBe(true);
      expect(failed.component).toBe(component);
      expect(failed.error).toEqual(typeof expected === "string" ? { kind: "internal", message: expected } : expected);
      expect(context.installed).toBe(counted);
      expect(bridge.callsOf("install_product")).toHaveLength(installCalls);
      expect(onSessionEnded).not.toHaveBeenCalled();
    },
  );

  it("fails with its own sentence when no factory library comes back", async () => {
    bridge = installFakeBridge({ download_product: () => staged("merlox", PLUGIN_SHA), download_factory: () => null });
    await mountProvider();
    await act(async () => context.start(product("merlox"), true));
    expect(job("merlox")?.error).toEqual({ kind: "internal", message: FACTORY_NOT_RETURNED });
    expect(bridge.callsOf("install_product")).toHaveLength(0);
  });

  it("ends the session on an expired one, leaving the job unfinished and the product free to start again", async () => {
    bridge = installFakeBridge({
      download_product: () => staged("merlox", PLUGIN_SHA),
      download_factory: () => Promise.reject(expired),
    });
    const { onSessionEnded } = await mountProvider();
    await act(async () => context.start(product("merlox"), true));
    expect(onSessionEnded).toHaveBeenCalledTimes(1);
    expect(stageOf("merlox")).toEqual(["downloading", "factory_library", 0, 0, false]);
    expect(job("merlox")?.error).toBeUndefined();
    expect(bridge.callsOf("install_product")).toHaveLength(0);

    // The unfinished job is kept as it stands when the run starts again.
    bridge.on("download_factory", () => new Promise(() => {}));
    await begin(product("merlox"));
    expect(bridge.callsOf("download_product")).toHaveLength(2);
  });

  it("ignores an expired session of a run begun under a provider that is gone", async () => {
    const download = deferred<Staged>();
    bridge = installFakeBridge({ download_product: () => download.promise });
    const first = await mountProvider();
    const { run } = await begin(product("kavro"));
    first.unmount();
    const second = await mountProvider();
    expect(context.jobs).toEqual([]);
    await act(async () => download.reject(expired));
    await run;
    expect(first.onSessionEnded).not.toHaveBeenCalled();
    expect(second.onSessionEnded).not.toHaveBeenCalled();
  });

  it("still ends the session for a run whose provider is gone while no newer provider exists", async () => {
    const download = deferred<Staged>();
    bridge = installFakeBridge({ download_product: () => download.promise });
    const { onSessionEnded, unmount } = await mountProvider();
    const { run } = await begin(product("kavro"));
    unmount();
    await act(async () => download.reject(expired));
    await run;
    expect(onSessionEnded).toHaveBeenCalledTimes(1);
  });
});

describe("starting and clearing", () => {
  it("ignores a second start of a running product, even in the same instant", async () => {
    const download = deferred<Staged>();
    bridge = installFakeBridge({ download_product: () => download.promise });
    await mountProvider();
    let first!: Promise<void>;
    let second!: Promise<void>;
    await act(async () => {
      first = context.start(product("kavro"), true);
      second = context.start(product("kavro"), true);
    });
    await progress("kavro", 10, 100, "plugin");
    const settled = vi.fn();
    void second.then(settled);
    await act(async () => undefined);
    expect(settled).toHaveBeenCalled();
    await begin(product("kavro"));
    expect(bridge.callsOf("download_product")).toHaveLength(1);
    expect(stageOf("kavro")).toEqual(["downloading", "plugin", 10, 100, false]);
    await act(async () => download.reject({ kind: "server", message: "The download ended early." }));
    await first;
  });

  it("puts a new run of a failed product in the failed job's place, and clears only finished jobs", async () => {
    const pending = () => new Promise(() => {});
    let failNext = true;
    bridge = installFakeBridge({
      download_product: (args) => {
        if (args.productSlug === "alpha" && failNext) {
          failNext = false;
          return Promise.reject({ kind: "offline", message: "Could not reach KAVRO Labs." });
        }
        return args.productSlug === "gamma" ? staged("gamma", PLUGIN_SHA) : pending();
      },
      install_product: () => ({}),
    });
    await mountProvider();
    await act(async () => context.start(product("alpha"), true));
    await begin(product("beta"));
    await act(async () => context.start(product("gamma"), true));
    const names = () => context.jobs.map((j) => `${j.slug}:${j.stage}`);
    expect(names()).toEqual(["alpha:failed", "beta:downloading", "gamma:done"]);

    const before = context;
    await begin(product("zeta"));
    await begin(product("alpha"));
    expect(names()).toEqual(["alpha:downloading", "beta:downloading", "gamma:done", "zeta:downloading"]);
    expect(job("alpha")?.error).toBeUndefined();
    expect(before.start).toBe(context.start);
    expect(before.clearFinished).toBe(context.clearFinished);

    await act(async () => context.clearFinished());
    expect(names()).toEqual(["alpha:downloading", "beta:downloading", "zeta:downloading"]);
    const unchanged = context;
    await act(async () => context.clearFinished());
    expect(context).toBe(unchanged);
  });
});

describe("progress events", () => {
  it("touch only the job they name, and only for its current component", async () => {
    bridge = installFakeBridge({ download_product: () => new Promise(() => {}) });
    await mountProvider();
    await begin(product("alpha"));
    await begin(product("beta"));
    const beta = job("beta");

    await progress("nobody", 5, 10, "plugin");
    await progress("alpha", 5, 10, "factory_library");
    expect(stageOf("alpha")).toEqual(["downloading", "plugin", 0, 0, false]);
    expect(context.byslug.has("nobody")).toBe(false);

    await progress("alpha", 7, 10, "");
    expect(stageOf("alpha")).toEqual(["downloading", "plugin", 7, 10, false]);
    await progress("alpha", 8, 10);
    expect(job("alpha")?.received).toBe(8);
    // Other products' records stay the same objects, so their views need not redraw.
    expect(job("beta")).toBe(beta as DownloadJob);
  });

  it.each([
    [999_999, 1_000_000, "downloading"],
    [1_000_000, 1_000_000, "verifying"],
    [1_000_001, 1_000_000, "downloading"],
    [0, 0, "downloading"],
  ])("of %i of %i bytes leave a downloading job %s", async (received, total, stage) => {
    bridge = installFakeBridge({ download_product: () => new Promise(() => {}) });
    await mountProvider();
    await begin(product("kavro"));
    await progress("kavro", received, total, "plugin");
    expect(stageOf("kavro")).toEqual([stage, "plugin", received, total, false]);
  });

  it("stop when the provider unmounts", async () => {
    bridge = installFakeBridge();
    const { unmount } = await mountProvider();
    expect(bridge.callsOf("plugin:event|listen")[0].args).toMatchObject({ event: "download://progress", target: { kind: "Any" } });
    await act(async () => unmount());
    expect(bridge.liveCallbacks()).toBe(0);
    expect(bridge.callsOf("plugin:event|unlisten").length).toBe(bridge.callsOf("plugin:event|listen").length);
  });
});

it("refuses to be read outside a provider", () => {
  // React reports a render error instead of throwing it, so a boundary catches it here.
  const caught: unknown[] = [];
  class Boundary extends Component<{ children: ReactNode }, { failed: boolean }> {
    state = { failed: false };
    static getDerivedStateFromError() {
      return { failed: true };
    }
    componentDidCatch(error: unknown) {
      caught.push(error);
    }
    render() {
      return this.state.failed ? null : this.props.children;
    }
  }
  vi.spyOn(console, "error").mockImplementation(() => undefined);
  render(
    <Boundary>
      <Probe />
    </Boundary>,
  );
  expect(caught).toEqual([new Error("useDownloads outside DownloadsProvider")]);
});

describe("progress between two updates", () => {
  // The page takes progress in only when a test runs the update it has asked for.
  let updates: (() => void)[];
  beforeEach(() => {
    updates = [];
    const [realSet, realClear] = [globalThis.setTimeout, globalThis.clearTimeout];
    // The held updates get negative ids, which no real timer has.
    vi.spyOn(globalThis, "setTimeout").mockImplementation(((callback: () => void, ms?: number) => {
      if (ms !== PROGRESS_INTERVAL_MS) return realSet(callback, ms);
      return -updates.push(callback);
    }) as typeof setTimeout);
    vi.spyOn(globalThis, "clearTimeout").mockImplementation((id) => {
      if (typeof id === "number" && id < 0) updates[-id - 1] = () => undefined;
      else realClear(id);
    });
  });
  const runUpdates = () =>
    act(async () => {
      const due = updates;
      updates = [];
      for (const callback of due) callback();
    });
  // Each event as the shell delivers it: a script of its own, after which React may draw.
  const deliver = (received: number, total: number, product_slug = "kavro") =>
    act(async () => bridge.emit("download://progress", { product_slug, received, total, component: "plugin" }));

  it("takes a burst of events of two downloads into the jobs in one update, ending on each one's last figures", async () => {
    bridge = installFakeBridge({ download_product: () => new Promise(() => {}) });
    await mountProvider();
    await begin(product("kavro"));
    await begin(product("merlox"));
    const before = commits;
    for (let chunk = 1; chunk <= 100; chunk += 1) {
      await deliver(chunk * 262_144, 100 * 262_144);
      if (chunk <= 50) await deliver(chunk * 262_144, 200 * 262_144, "merlox");
    }
    expect(commits).toBe(before);
    expect(stageOf("kavro")).toEqual(["downloading", "plugin", 0, 0, false]);
    expect(updates).toHaveLength(1);
    await runUpdates();
    expect(commits).toBe(before + 1);
    expect(stageOf("kavro")).toEqual(["verifying", "plugin", 100 * 262_144, 100 * 262_144, false]);
    expect(stageOf("merlox")).toEqual(["downloading", "plugin", 50 * 262_144, 200 * 262_144, false]);
  });

  it("never loses the events still waiting for an update when the run moves on", async () => {
    const download = deferred<Staged>();
    bridge = installFakeBridge({ download_product: () => download.promise, install_product: () => new Promise(() => {}) });
    await mountProvider();
    await begin(product("kavro"));
    await deliver(262_144, 1_000_000);
    await deliver(1_000_000, 1_000_000);
    await act(async () => download.resolve(staged("kavro", PLUGIN_SHA)));
    expect(stageOf("kavro")).toEqual(["installing", "plugin", 1_000_000, 1_000_000, false]);
    // The update the events asked for has nothing left to do.
    const settled = context;
    await runUpdates();
    expect(context).toBe(settled);
  });

  it("asks for a fresh update for events that arrive after another product's start took the waiting ones in", async () => {
    bridge = installFakeBridge({ download_product: () => new Promise(() => {}) });
    await mountProvider();
    await begin(product("kavro"));
    await deliver(262_144, 1_000_000);
    // The start takes the waiting event in and drops the update it had asked for.
    await begin(product("merlox"));
    expect(stageOf("kavro")).toEqual(["downloading", "plugin", 262_144, 1_000_000, false]);
    await deliver(524_288, 1_000_000);
    await runUpdates();
    expect(stageOf("kavro")).toEqual(["downloading", "plugin", 524_288, 1_000_000, false]);
    // And so on for every later batch.
    await deliver(786_432, 1_000_000);
    await runUpdates();
    expect(stageOf("kavro")).toEqual(["downloading", "plugin", 786_432, 1_000_000, false]);
  });
});
