// download_product through the real app: a staged, verified package and progress events.

import assert from "node:assert/strict";
import { existsSync, statSync } from "node:fs";
import { after, before, describe, it } from "node:test";

import { admin, App, tempHome } from "./lib/app.mjs";

const DEMO = { email: "demo@kavrolabs.test", password: "kavro-demo-2026" };

describe("download_product", () => {
  let app;
  before(async () => {
    app = await App.launch({ home: tempHome() });
    await app.find("input[type=email]");
    assert.equal((await app.invoke("sign_in", DEMO)).ok, true);
  });
  after(async () => app?.close());

  it("stages and verifies a package, with progress events to the page", async () => {
    const result = await app.run(`async () => {
      const bridge = window.__HUB_BRIDGE__;
      const events = [];
      const handler = bridge.transformCallback((e) => events.push(e.payload));
      const id = await bridge.invoke("plugin:event|listen", { event: "download://progress", target: { kind: "Any" }, handler });
      const staged = await bridge.invoke("download_product", { productSlug: "kavro" });
      // Events are delivered in batches, but every event sent before the answer arrives before it.
      const eventsAtAnswer = events.length;
      await bridge.invoke("plugin:event|unlisten", { event: "download://progress", eventId: id });
      return JSON.stringify({ staged, events, eventsAtAnswer });
    }`);
    assert.equal(result.ok, true, JSON.stringify(result.v));
    const { staged, events, eventsAtAnswer } = JSON.parse(result.v);
    assert.deepEqual(Object.keys(staged), ["product_slug", "version", "file_name", "sha256", "byte_size", "path", "team_id", "origin"]);
    assert.equal(staged.product_slug, "kavro");
    assert.match(staged.sha256, /^[0-9a-f]{64}$/);
    assert.ok(staged.path.endsWith(`/staging/${staged.sha256}.pkg`));
    assert.ok(existsSync(staged.path));
    assert.equal(statSync(staged.path).size, staged.byte_size);
    assert.equal(staged.team_id, "KVR7LABS42");
    assert.ok(events.length >= 1);
    assert.equal(eventsAtAnswer, events.length, "every progress event arrived before the answer");
    const last = events.at(-1);
    assert.deepEqual(last, { product_slug: "kavro", received: staged.byte_size, total: staged.byte_size, component: "plugin" });
  });

  it("answers a ticket it cannot read with the unreadable-reply message and goes on answering", async () => {
    const ticket = '{"url":"https://api.kavrohub.test/x","file_name":"k.pkg","byte_size":1,"version":"1.0.0"}';
    const bodies = [
      ticket.replace('"byte_size":1', '"byte_size":1e400'),
      `${ticket}\u0000 x`,
      `\uFEFF${ticket}`,
    ];
    for (const body of bodies) {
      await admin("/answers", { path: "/functions/v1/download", status: 200, body });
      assert.deepEqual(
        await app.invoke("download_product", { productSlug: "kavro" }),
        { ok: false, v: { kind: "server", message: "The download server sent a reply we could not read." } },
        JSON.stringify(body),
      );
      assert.equal((await app.invoke("get_settings")).ok, true);
    }
  });

  it("refuses a slug outside the rule before anything is asked", async () => {
    assert.deepEqual(await app.invoke("download_product", { productSlug: "../etc" }), {
      ok: false,
      v: { kind: "internal", message: "Something went wrong: that product cannot be downloaded" },
    });
  });
});
