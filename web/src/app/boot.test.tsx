import { version as reactVersion } from "react";
import { act } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { boot, describeReason } from "./boot";

let bridge: FakeBridge;
afterEach(() => {
  bridge?.remove();
  document.body.innerHTML = "";
});

const reports = () => bridge.callsOf("ui_log").map((call) => [call.args.level, call.args.message]);

// A window stand-in that only receives events, so the reporters can be fired by hand.
function fakeWindow() {
  return new EventTarget() as unknown as Window & EventTarget;
}

describe("boot", () => {
  it("reports the start and the missing root element, and mounts nothing", () => {
    bridge = installFakeBridge();
    const doc = document.implementation.createHTMLDocument("no root");
    boot(doc, fakeWindow());
    expect(reports()).toEqual([
      ["boot", `script running, react ${reactVersion}`],
      ["error", "no #root element in the document"],
    ]);
  });

  it("reports the start and the render, then the root view asks for the session", async () => {
    bridge = installFakeBridge({
      restore_session: () => null,
      get_settings: () => Promise.reject({ kind: "internal", message: "Something went wrong: no home directory" }),
      "plugin:app|version": () => "0.1.11",
    });
    const root = document.createElement("div");
    root.id = "root";
    document.body.append(root);
    await act(async () => boot(document, fakeWindow()));
    expect(reports()).toEqual([
      ["boot", `script running, react ${reactVersion}`],
      ["boot", "render called"],
    ]);
    expect(bridge.callsOf("restore_session")).toHaveLength(1);
    expect(root.querySelector("h1")?.textContent).toBe("Sign in");
  });

  it("reports uncaught errors with their place and unhandled rejections as readable text", () => {
    bridge = installFakeBridge();
    const win = fakeWindow();
    boot(document.implementation.createHTMLDocument(""), win);
    win.dispatchEvent(
      new ErrorEvent("error", { message: "Uncaught TypeError: x is undefined", filename: "app.js", lineno: 3, colno: 14 }),
    );
    const rejection = (reason: unknown) => Object.assign(new Event("unhandledrejection"), { reason });
    win.dispatchEvent(rejection({ kind: "keychain", message: "Could not use the system keychain: locked" }));
    win.dispatchEvent(rejection("Command nope not found"));
    win.dispatchEvent(rejection(new Error("broken")));
    expect(reports().slice(2)).toEqual([
      ["error", "Uncaught TypeError: x is undefined (app.js:3:14)"],
      ["error", 'unhandled rejection: {"kind":"keychain","message":"Could not use the system keychain: locked"}'],
      ["error", "unhandled rejection: Command nope not found"],
      ["error", "unhandled rejection: Error: broken"],
    ]);
  });
});

describe("describeReason", () => {
  it("falls back to the text form for values JSON cannot carry", () => {
    const cyclic: Record<string, unknown> = {};
    cyclic.self = cyclic;
    expect(describeReason(cyclic)).toBe("[object Object]");
    expect(describeReason(undefined)).toBe("undefined");
    expect(describeReason(null)).toBe("null");
  });

  const bare = Object.assign(Object.create(null) as Record<string, unknown>, { kind: "server" });
  const bareCyclic = Object.create(null) as Record<string, unknown>;
  bareCyclic.self = bareCyclic;
  class Refusal {
    code = 7;
  }
  it.each([
    ["an array", [1, 2], "1,2"],
    ["an empty array", [], ""],
    ["an array of objects", [{ a: 1 }], "[object Object]"],
    ["a map", new Map([["a", 1]]), "[object Map]"],
    ["a class instance", new Refusal(), "[object Object]"],
    ["a plain object", { kind: "server", message: "x" }, '{"kind":"server","message":"x"}'],
    ["an object without a prototype", bare, '{"kind":"server"}'],
    ["a cyclic object without a prototype", bareCyclic, "[object Object]"],
    ["an array holding a symbol", [Symbol("s")], "[object Array]"],
    ["a number", 42, "42"],
  ])("writes %s as its own text, JSON only for plain objects", (_case, reason, text) => {
    expect(describeReason(reason)).toBe(text);
  });
});
