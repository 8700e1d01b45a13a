// Settings through the real app: the theme round-trips through settings.json, and
// locations.json is published at start and again when the default folders are restored.

import assert from "node:assert/strict";
import { chmodSync, existsSync, mkdirSync, readFileSync, statSync, unlinkSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, describe, it } from "node:test";

import { App, tempHome } from "./lib/app.mjs";

describe("settings", () => {
  const home = tempHome();
  const dataDir = path.join(home, "Library/Application Support/com.kavrolabs.hub");
  const locations = path.join(home, "Library/Application Support/KAVRO Labs/locations.json");
  let app;
  before(async () => {
    app = await App.launch({ home });
    await app.waitForOutput("[ui/boot]");
  });
  after(async () => app?.close());

  it("publishes locations.json at start, owner-only", () => {
    assert.ok(existsSync(locations));
    assert.equal(statSync(locations).mode & 0o777, 0o600);
    const published = JSON.parse(readFileSync(locations, "utf8"));
    assert.equal(published.content_dir, path.join(home, "Library/Application Support/KAVRO Labs/Content"));
    assert.equal(published.plugin_dir, path.join(home, "Library/Audio/Plug-Ins/VST3"));
    assert.equal(published.v, 1);
  });

  it("round-trips the theme through settings.json", async () => {
    const set = await app.invoke("set_theme", { theme: "dark" });
    assert.equal(set.ok, true);
    assert.equal(set.v.theme, "dark");
    const text = readFileSync(path.join(dataDir, "settings.json"), "utf8");
    assert.equal(text, '{\n  "theme": "dark",\n  "download_dir": null,\n  "plugin_dir": null,\n  "content_dir": null\n}');
    // Key order as the page receives it (WebDriver's own serialisation does not keep it).
    const keys = await app.run(`async () => Object.keys(await window.__HUB_BRIDGE__.invoke("get_settings", {}))`);
    assert.deepEqual(keys.v, ["theme", "download_dir", "plugin_dir", "content_dir", "locations_are_default"]);
    const got = await app.invoke("get_settings");
    assert.equal(got.v.theme, "dark");
    assert.equal(got.v.download_dir, path.join(home, "Library/Caches/com.kavrolabs.hub/staging"));
    assert.equal(got.v.locations_are_default, true);
  });

  it("republishes locations.json when the defaults are restored", async () => {
    unlinkSync(locations);
    const restored = await app.invoke("restore_default_locations");
    assert.equal(restored.ok, true);
    assert.equal(restored.v.locations_are_default, true);
    assert.equal(restored.v.theme, "dark");
    assert.ok(existsSync(locations));
  });

  it("refuses an unknown account page with its quoted name", async () => {
    assert.deepEqual(await app.invoke("open_page", { page: "Account" }), {
      ok: false,
      v: { kind: "internal", message: 'Something went wrong: unknown page "Account"' },
    });
  });
});

describe("an unreadable settings.json", () => {
  const home = tempHome();
  const dataDir = path.join(home, "Library/Application Support/com.kavrolabs.hub");
  const text = '{"theme":"light","download_dir":null,"plugin_dir":"/chosen/plugins","x":1e400}';
  let app;
  before(async () => {
    mkdirSync(dataDir, { recursive: true });
    writeFileSync(path.join(dataDir, "settings.json"), text);
    app = await App.launch({ home });
    await app.waitForOutput("[ui/boot]");
  });
  after(async () => app?.close());

  it("counts as absent: the page comes up with the default settings and the file stays", async () => {
    await app.find("input[type=email]");
    const got = await app.invoke("get_settings");
    assert.equal(got.ok, true);
    assert.equal(got.v.theme, "system");
    assert.equal(got.v.plugin_dir, path.join(home, "Library/Audio/Plug-Ins/VST3"));
    assert.equal(got.v.locations_are_default, true);
    const prefersLight = await app.execute(`return window.matchMedia("(prefers-color-scheme: light)").matches`);
    assert.equal(await app.execute("return document.documentElement.dataset.theme"), prefersLight ? "light" : "dark");
    assert.equal(readFileSync(path.join(dataDir, "settings.json"), "utf8"), text);
    await app.screenshot("unreadable-settings");
  });
});

describe("a data folder that other accounts can change", () => {
  const home = tempHome();
  const dataDir = path.join(home, "Library/Application Support/com.kavrolabs.hub");
  const locations = path.join(home, "Library/Application Support/KAVRO Labs/locations.json");
  const refusal =
    `${dataDir} can be changed by other accounts on this computer, so the Hub does not trust the records it keeps ` +
    "there. Nothing was changed. To go on, take away the other accounts' write permission on that folder.";
  let app;
  before(async () => {
    mkdirSync(dataDir, { recursive: true });
    writeFileSync(path.join(dataDir, "settings.json"), JSON.stringify({ content_dir: path.join(home, "MyContent") }));
    mkdirSync(path.dirname(locations), { recursive: true });
    writeFileSync(locations, "as published before");
    chmodSync(dataDir, 0o777);
    app = await App.launch({ home });
    await app.waitForOutput("[ui/boot]");
  });
  after(async () => app?.close());

  it("publishes nothing at start, says why in one line, and refuses the settings", async () => {
    assert.equal(readFileSync(locations, "utf8"), "as published before");
    const said = app.output.lines().filter((line) => line.includes("could not record the content locations"));
    assert.deepEqual(said, [`[hub] could not record the content locations: ${refusal}`]);
    assert.deepEqual(await app.invoke("get_settings"), { ok: false, v: { kind: "untrusted", message: refusal } });
  });

  it("shows why in the preferences, and no folder as the user's", async () => {
    await app.type("input[type=email]", "demo@kavrolabs.test");
    await app.type("input[type=password]", "kavro-demo-2026");
    await app.click("form button[type=submit]");
    await app.find(".sidebar");
    await app.clickButton("Preferences");
    assert.equal(await app.text(".modal-body .notice-error"), refusal);
    await app.clickButton("File management");
    const paths = await app.execute("return Array.from(document.querySelectorAll('.location-path')).map((e) => e.textContent)");
    assert.deepEqual(paths, ["—", "—", "—"]);
    await app.screenshot("preferences-untrusted-data-folder");
    assert.equal(readFileSync(locations, "utf8"), "as published before");
  });
});
