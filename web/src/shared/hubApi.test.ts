import { afterEach, describe, expect, it, vi } from "vitest";
import { deferred, installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { invoke } from "./bridge";
import { FALLBACK_MESSAGE, formatLabels, hubApi, onDownloadProgress, toHubError, uiLog } from "./hubApi";

let bridge: FakeBridge | undefined;
afterEach(() => {
  bridge?.remove();
  bridge = undefined;
});

describe("toHubError", () => {
  it("returns a value with kind and message as the very same object", () => {
    const native = { kind: "offline", message: "Could not reach KAVRO Labs." };
    expect(toHubError(native)).toBe(native);
    const odd = { kind: 7, message: null };
    expect(toHubError(odd)).toBe(odd);
    const inherited = Object.create({ kind: "server", message: "from the prototype" });
    expect(toHubError(inherited)).toBe(inherited);
  });

  it("turns a shell refusal text into an internal error with that text", () => {
    expect(toHubError("Command nope not found")).toEqual({ kind: "internal", message: "Command nope not found" });
  });

  it.each([
    ["an empty text", ""],
    ["null", null],
    ["undefined", undefined],
    ["a number", 42],
    ["a boolean", false],
    ["an array", ["kind", "message"]],
    ["a script error, whose own message is dropped", new Error("secret detail")],
    ["an object without message", { kind: "server" }],
    ["an object without kind", { message: "half" }],
  ])("gives the fallback for %s", (_case, reason) => {
    expect(toHubError(reason)).toEqual({ kind: "internal", message: FALLBACK_MESSAGE });
  });
});

describe("hubApi wrappers", () => {
  const table: Array<[string, () => Promise<unknown>, string, Record<string, unknown>]> = [
    ["restoreSession", () => hubApi.restoreSession(), "restore_session", {}],
    ["signIn", () => hubApi.signIn("a@b.co", "pw"), "sign_in", { email: "a@b.co", password: "pw" }],
    ["signOut", () => hubApi.signOut(), "sign_out", {}],
    ["listProducts", () => hubApi.listProducts(), "list_products", {}],
    ["downloadProduct", () => hubApi.downloadProduct("kavro"), "download_product", { productSlug: "kavro" }],
    [
      "downloadFactory",
      () => hubApi.downloadFactory("merlox", false),
      "download_factory",
      { productSlug: "merlox", reuseInstalled: false },
    ],
    [
      "installProduct",
      () => hubApi.installProduct("kavro", "instrument", "ab".repeat(32)),
      "install_product",
      { productSlug: "kavro", productKind: "instrument", sha256: "ab".repeat(32) },
    ],
    ["uninstallProduct", () => hubApi.uninstallProduct("kavro"), "uninstall_product", { productSlug: "kavro" }],
    ["profile", () => hubApi.profile(), "profile", {}],
    ["getSettings", () => hubApi.getSettings(), "get_settings", {}],
    ["setTheme", () => hubApi.setTheme("light"), "set_theme", { theme: "light" }],
    ["chooseLocation", () => hubApi.chooseLocation("plugin"), "choose_location", { location: "plugin" }],
    ["restoreDefaultLocations", () => hubApi.restoreDefaultLocations(), "restore_default_locations", {}],
    ["revealLocation", () => hubApi.revealLocation("content"), "reveal_location", { location: "content" }],
    [
      "updateState",
      () => hubApi.updateState("kavro", "1.3.0"),
      "update_state",
      { productSlug: "kavro", latestVersion: "1.3.0" },
    ],
    [
      "updateState with no release",
      () => hubApi.updateState("kavro", null),
      "update_state",
      { productSlug: "kavro", latestVersion: null },
    ],
    ["checkHubUpdate", () => hubApi.checkHubUpdate(), "check_hub_update", {}],
    ["installHubUpdate", () => hubApi.installHubUpdate(), "install_hub_update", {}],
    ["installState", () => hubApi.installState("kavro"), "install_state", { productSlug: "kavro" }],
    ["revealStaged", () => hubApi.revealStaged("0".repeat(64)), "reveal_staged", { sha256: "0".repeat(64) }],
    ["openPage", () => hubApi.openPage("sign-up"), "open_page", { page: "sign-up" }],
  ];

  it("has one wrapper per command", () => {
    expect(Object.keys(hubApi)).toHaveLength(20);
  });

  it.each(table)("%s sends exactly its argument keys", async (_name, call, cmd, sent) => {
    bridge = installFakeBridge({ [cmd]: () => "answer" });
    await expect(call()).resolves.toBe("answer");
    expect(bridge.calls).toEqual([{ cmd, args: sent }]);
    expect(Object.keys(bridge.calls[0].args)).toEqual(Object.keys(sent));
  });

  it("leaves out an argument that was not given, and passes the rejection on unchanged", async () => {
    const refusal = "invalid args `productSlug` for command `install_state`: command install_state missing required key productSlug";
    bridge = installFakeBridge({ install_state: () => Promise.reject(refusal) });
    const call = (hubApi.installState as (slug?: string) => Promise<unknown>)();
    await expect(call).rejects.toBe(refusal);
    expect(bridge.calls[0].args).toEqual({});
    expect("productSlug" in bridge.calls[0].args).toBe(false);
  });

  it("rejects with a script error, never throws, when the page runs outside the shell", async () => {
    let pending: Promise<unknown> | undefined;
    expect(() => (pending = hubApi.profile())).not.toThrow();
    const reason = await pending!.catch((r: unknown) => r);
    expect(reason).toBeInstanceOf(Error);
    expect(toHubError(reason)).toEqual({ kind: "internal", message: FALLBACK_MESSAGE });
  });

  it("rejects when the bridge itself throws", async () => {
    window.__HUB_BRIDGE__ = {
      invoke: () => {
        throw new TypeError("boom");
      },
      transformCallback: () => 0,
      unregisterCallback: () => undefined,
    };
    await expect(invoke("profile")).rejects.toBeInstanceOf(TypeError);
    delete window.__HUB_BRIDGE__;
  });

  it("labels the two plug-in formats", () => {
    expect(formatLabels).toEqual({ vst3: "VST3", au: "AU" });
  });
});

// Node's own report of unhandled rejections, which vitest runs the page code under.
const nodeProcess = (globalThis as unknown as {
  process: { on(event: string, fn: () => void): void; off(event: string, fn: () => void): void };
}).process;

describe("uiLog", () => {
  async function settle() {
    await new Promise((resolve) => setTimeout(resolve, 0));
  }

  it.each([
    ["the bridge is missing", () => undefined],
    ["the shell refuses the call", () => installFakeBridge({ ui_log: () => Promise.reject("Command ui_log not allowed by ACL") })],
    [
      "the bridge throws",
      () => {
        window.__HUB_BRIDGE__ = {
          invoke: () => {
            throw new Error("gone");
          },
          transformCallback: () => 0,
          unregisterCallback: () => undefined,
        };
        return { remove: () => void delete window.__HUB_BRIDGE__ } as FakeBridge;
      },
    ],
  ])("returns quietly and leaves no unhandled rejection when %s", async (_case, setup) => {
    bridge = setup();
    const unhandled = vi.fn();
    nodeProcess.on("unhandledRejection", unhandled);
    try {
      expect(uiLog("error", "something broke")).toBeUndefined();
      await settle();
      await settle();
      expect(unhandled).not.toHaveBeenCalled();
    } finally {
      nodeProcess.off("unhandledRejection", unhandled);
    }
  });

  it("sends the level and the message", () => {
    bridge = installFakeBridge();
    uiLog("boot", "render called");
    expect(bridge.callsOf("ui_log")).toEqual([{ cmd: "ui_log", args: { level: "boot", message: "render called" } }]);
  });
});

describe("onDownloadProgress", () => {
  const payload = { product_slug: "kavro", received: 262144, total: 1000000, component: "plugin" };

  it("hands the callback the payload itself and stops at once on unsubscribe", async () => {
    bridge = installFakeBridge();
    const unlisten = deferred<null>();
    bridge.on("plugin:event|unlisten", () => unlisten.promise);
    const seen = vi.fn();
    const unsubscribe = await onDownloadProgress(seen);

    const listen = bridge.callsOf("plugin:event|listen")[0];
    expect(listen.args).toEqual({ event: "download://progress", target: { kind: "Any" }, handler: expect.any(Number) });

    bridge.emit("download://progress", payload);
    expect(seen).toHaveBeenCalledTimes(1);
    expect(seen.mock.calls[0][0]).toBe(payload);

    const done = unsubscribe();
    // The shell has not answered the unlisten yet; the callback is already silent.
    bridge.emit("download://progress", payload);
    expect(seen).toHaveBeenCalledTimes(1);
    expect(bridge.callsOf("plugin:event|unlisten")[0].args).toEqual({ event: "download://progress", eventId: 2 });
    unlisten.resolve(null);
    await expect(done).resolves.toBeUndefined();
  });

  it("rejects with the shell's refusal and never calls the callback when listening is refused", async () => {
    bridge = installFakeBridge({ "plugin:event|listen": () => Promise.reject("Command plugin:event|listen not allowed by ACL") });
    const seen = vi.fn();
    await expect(onDownloadProgress(seen)).rejects.toBe("Command plugin:event|listen not allowed by ACL");
    expect(bridge.liveCallbacks()).toBe(0);
  });

  it("keeps the handler silent even when the shell refuses to unlisten", async () => {
    bridge = installFakeBridge({ "plugin:event|unlisten": () => Promise.reject("Command plugin:event|unlisten not found") });
    const seen = vi.fn();
    const unsubscribe = await onDownloadProgress(seen);
    await expect(unsubscribe()).rejects.toBe("Command plugin:event|unlisten not found");
    bridge.emit("download://progress", payload);
    expect(seen).not.toHaveBeenCalled();
  });
});
