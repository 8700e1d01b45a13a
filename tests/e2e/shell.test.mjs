// The window shell: boot, policy, the bridge's refusals, the version query, single instance.

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { after, before, describe, it } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";

import { App, APP_BINARY, appEnvironment, tempHome, waitFor } from "./lib/app.mjs";

// The watchdog looks six seconds after the setup hook, which runs before the page can boot.
const WATCHDOG_MS = 6000;
// Time for the watchdog's thread to wake and write once its moment has come.
const WATCHDOG_MARGIN_MS = 1500;

describe("the window shell", () => {
  let app;
  let bootSeenAt;
  before(async () => {
    app = await App.launch();
    await app.waitForOutput("[ui/boot]");
    bootSeenAt = Date.now();
  });
  after(async () => app?.close());

  it("boots the page without a watchdog warning", async () => {
    assert.equal(await app.execute("return document.title"), "KAVRO Hub");
    // The boot line came after the setup hook; six seconds and a margin after it was seen, the
    // watchdog has had its moment.
    await sleep(Math.max(0, bootSeenAt + WATCHDOG_MS + WATCHDOG_MARGIN_MS - Date.now()));
    assert.ok(app.output.has("[ui/boot]"));
    assert.ok(!app.output.has("[hub] The interface has not loaded"), app.output.text);
  });

  it("serves the page under the release policy and refuses inline script", async () => {
    const policy = await app.run(`async () => (await fetch("/index.html")).headers.get("content-security-policy")`);
    assert.equal(policy.ok, true);
    assert.match(policy.v, /^default-src 'self'; script-src 'self' 'sha256-[A-Za-z0-9+/]{43}='; style-src 'self';/);
    assert.match(policy.v, /form-action 'none'; frame-ancestors 'none'$/);
    const inline = await app.run(`async () => {
      const s = document.createElement("script");
      s.textContent = "window.__inlineRan = true";
      document.body.appendChild(s);
      await new Promise((r) => setTimeout(r, 100));
      return window.__inlineRan === true;
    }`);
    assert.deepEqual(inline, { ok: true, v: false });
  });

  it("refuses bad calls with the shell's texts", async () => {
    const cases = [
      ["no_such_command", {}, "Command no_such_command not found"],
      ["set_theme", { theme: "Dark" }, "invalid args `theme` for command `set_theme`: unknown variant `Dark`, expected one of `dark`, `light` or `system`"],
      ["ui_log", { message: "m" }, "invalid args `level` for command `ui_log`: command ui_log missing required key level"],
      ["plugin:window|close", {}, "Command plugin:window|close not allowed by ACL"],
      ["plugin:dialog|open", {}, "Command plugin:dialog|open not allowed by ACL"],
    ];
    for (const [command, args, text] of cases) {
      assert.deepEqual(await app.invoke(command, args), { ok: false, v: text }, command);
    }
  });

  it("refuses a raw message it cannot read and answers the next call", async () => {
    // What any script in the page can post, bypassing the bridge's own serialisation.
    const replies = await app.run(`async () => {
      const channel = window.webkit.messageHandlers.hub;
      const messages = [
        '{"cmd":"get_settings","args":{"a":1e400}}',
        '{"cmd":"get_settings","args":{}}\\u0000 x',
        '{"cmd":"get_settings","cmd":"get_settings","args":{}}',
      ];
      const out = [];
      for (const m of messages) out.push(await channel.postMessage(m));
      out.push(await window.__HUB_BRIDGE__.invoke("plugin:app|version"));
      return out;
    }`);
    const refusal = JSON.stringify({ ok: false, value: "invalid message from the page" });
    assert.deepEqual(replies, { ok: true, v: [refusal, refusal, refusal, "0.1.11"] });
  });

  it("answers the version query", async () => {
    assert.deepEqual(await app.invoke("plugin:app|version"), { ok: true, v: "0.1.11" });
  });
});

describe("single instance", () => {
  it("hands a second launch to the running app, which stays up", async () => {
    const home = tempHome();
    const env = appEnvironment(home);
    const first = spawn(APP_BINARY, [], { env, stdio: ["ignore", "ignore", "pipe"] });
    let firstErr = "";
    first.stderr.on("data", (d) => (firstErr += d));
    try {
      await waitFor(() => firstErr.includes("[ui/boot]"), { message: "the first instance" });
      const second = spawn(APP_BINARY, [], { env, stdio: "ignore" });
      const code = await new Promise((resolve) => second.on("exit", resolve));
      assert.equal(code, 0);
      assert.equal(first.exitCode, null, "the first instance is still running");
    } finally {
      first.kill("SIGTERM");
    }
  });
});
