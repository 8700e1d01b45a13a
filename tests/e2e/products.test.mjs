// The account's products through the real app: the list in the backend's order with the macOS
// download size, the profile, and the library view.

import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";

import { App, tempHome, waitFor } from "./lib/app.mjs";

const DEMO = { email: "demo@kavrolabs.test", password: "kavro-demo-2026" };

describe("products", () => {
  let app;
  let listed;
  before(async () => {
    app = await App.launch({ home: tempHome() });
    await app.find("input[type=email]");
    const signedIn = await app.invoke("sign_in", DEMO);
    assert.equal(signedIn.ok, true, JSON.stringify(signedIn.v));
  });
  after(async () => app?.close());

  it("lists the account's products with the macOS size, in the backend's order", async () => {
    listed = await app.invoke("list_products");
    assert.equal(listed.ok, true, JSON.stringify(listed.v));
    const slugs = listed.v.map((p) => p.product_slug);
    assert.ok(slugs.includes("kavro") && slugs.includes("merlox"), slugs.join());
    assert.ok(slugs.includes("dust_tapes"), "the pending purchase was claimed");
    const names = listed.v.map((p) => p.product_name);
    assert.deepEqual(names, [...names].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0)), "the backend orders by name");
    for (const product of listed.v) {
      assert.deepEqual(Object.keys(product), [
        "product_slug", "product_name", "kind", "latest_version", "latest_released_at",
        "release_notes_md", "latest_download_sizes", "download_size",
      ]);
      const macos = product.latest_download_sizes?.macos;
      assert.equal(product.download_size, macos === undefined ? null : macos, product.product_slug);
    }
  });

  it("answers the profile", async () => {
    assert.deepEqual(await app.invoke("profile"), {
      ok: true,
      v: { email: DEMO.email, full_name: "Dana Demo" },
    });
  });

  it("shows the library in the same order", async () => {
    await app.execute("location.reload()");
    await app.find(".sidebar");
    await waitFor(async () => (await app.findAll(".cover-card")).length === listed.v.length, { message: "a card per product" });
    const titles = await app.execute(
      "return Array.from(document.querySelectorAll('.cover-card')).map((c) => c.querySelector('h2').textContent)",
    );
    assert.deepEqual(titles, listed.v.map((p) => p.product_name));
    await app.screenshot("library-light");
  });
});
