// Installing content through the page as a user does it: Install on the cards of an expansion and
// a preset pack, and of Merlox, which brings its factory library; the jobs followed in the
// downloads view while they run and after; the files land in the content folder and the shared
// preset folder of the test HOME, and the install record lists exactly them. A preset pack with a
// folder inside, and Merlox's factory library without its marker, are refused with their messages.
// Screenshots of the downloads view land in build/e2e-artifacts.

import assert from "node:assert/strict";
import { existsSync, readdirSync, readFileSync, statSync } from "node:fs";
import path from "node:path";
import { after, describe, it } from "node:test";

import { admin, App, tempHome, waitFor } from "./lib/app.mjs";
import { openDownloads, pressInstall, signIn } from "./lib/library.mjs";

const DEMO = { email: "demo@kavrolabs.test", password: "kavro-demo-2026" };
const CHECKS = { email: "checks@kavrolabs.test", password: "kavro-checks-2026" };
const EXPANSION = "Kavro Expansion: Night Circuits";
const PRESETS = "Merlox Starter Presets";

// The job card of `product` in the downloads view: its label and status line, or null.
function job(app, product) {
  return app.execute(
    `const card = Array.from(document.querySelectorAll('.jobs .card'))
       .find((c) => c.querySelector('h2')?.textContent === arguments[0]);
     if (!card) return null;
     return {
       label: card.querySelector('.product .label')?.textContent,
       status: card.querySelector('.notice, .pending')?.textContent,
     };`,
    product,
  );
}

async function finishedJob(app, product) {
  return waitFor(
    async () => {
      const found = await job(app, product);
      return found && (found.label === "done" || found.label === "failed") ? found : null;
    },
    { timeout: 120000, message: `the finished job of ${product}` },
  );
}

// Every regular file below `dir`, as full paths.
function filesBelow(dir) {
  if (!existsSync(dir)) return [];
  return readdirSync(dir, { recursive: true })
    .map((rel) => path.join(dir, rel))
    .filter((file) => statSync(file).isFile())
    .sort();
}

describe("installing content from the library", () => {
  let app;
  after(async () => app?.close());

  it("installs an expansion and a preset pack where their folders are, and records them", async () => {
    const home = tempHome();
    app = await App.launch({ home });
    await signIn(app, DEMO);
    // Slow enough for the downloads view to be seen while the large expansion arrives, even on a
    // busy machine: about half a minute.
    await admin("/transfer-faults", {
      mode: "slow",
      product_slug: "kavro_night_circuits",
      chunk_bytes: 524288,
      chunk_delay_ms: 300,
    });
    await pressInstall(app, EXPANSION);
    await pressInstall(app, PRESETS);
    await openDownloads(app);

    const during = await waitFor(
      async () => {
        const found = await job(app, EXPANSION);
        return found?.label === "downloading" && / of 5\d\.\d MB$/.test(found.status) && !found.status.startsWith("0.0")
          ? found
          : null;
      },
      { message: "the expansion's download under way" },
    );
    assert.match(during.status, /^\d+\.\d MB of 5\d\.\d MB$/);
    await app.screenshot("content-downloads-during");

    const expansionJob = await finishedJob(app, EXPANSION);
    const presetsJob = await finishedJob(app, PRESETS);
    assert.deepEqual(expansionJob, { label: "done", status: "Finished" });
    assert.deepEqual(presetsJob, { label: "done", status: "Finished" });
    await app.screenshot("content-downloads-done");

    const maker = path.join(home, "Library/Application Support/KAVRO Labs");
    const expansion = path.join(maker, "Content/kavro_night_circuits");
    const presets = path.join(maker, "Synth/Presets");
    const expansionFiles = filesBelow(expansion);
    const presetFiles = filesBelow(presets);
    assert.equal(expansionFiles.length, 141);
    assert.ok(expansionFiles.includes(path.join(expansion, "Samples/Loops/Circuit Loop 7.wav")));
    assert.equal(presetFiles.length, 64);
    assert.ok(presetFiles.every((file) => path.dirname(file) === presets && file.endsWith(".json")));
    assert.equal(JSON.parse(readFileSync(path.join(presets, "Starter Lead.json"), "utf8")).name, "Starter Lead");

    const record = JSON.parse(
      readFileSync(path.join(home, "Library/Application Support/com.kavrolabs.hub/installed.json"), "utf8"),
    );
    const bySlug = Object.fromEntries(record.map((entry) => [entry.product_slug, entry]));
    assert.deepEqual(Object.keys(bySlug).sort(), ["kavro_night_circuits", "merlox_starter_presets"]);
    for (const [slug, folder, files, version] of [
      ["kavro_night_circuits", expansion, expansionFiles, "1.0.2"],
      ["merlox_starter_presets", presets, presetFiles, "1.1.0"],
    ]) {
      const entry = bySlug[slug];
      assert.deepEqual(Object.keys(entry), ["product_slug", "kind", "bundles", "files", "version", "path"]);
      assert.equal(entry.kind, "content");
      assert.deepEqual(entry.bundles, []);
      assert.deepEqual([...entry.files].sort(), files);
      assert.equal(entry.version, version);
      assert.equal(entry.path, folder);
    }
  });

  it("installs Merlox with its factory library, the library first", async () => {
    await app?.close();
    const home = tempHome();
    app = await App.launch({ home });
    await signIn(app, DEMO);
    // Both of Merlox's downloads slowed, so the factory library's can be seen arriving, even on a
    // busy machine: about a quarter of a minute each.
    await admin("/transfer-faults", {
      mode: "slow",
      product_slug: "merlox",
      count: 2,
      chunk_bytes: 65536,
      chunk_delay_ms: 300,
    });
    await pressInstall(app, "Merlox");
    await openDownloads(app);
    await waitFor(
      async () => {
        const found = await job(app, "Merlox");
        return found?.label === "downloading" && / of 3\.\d MB$/.test(found.status) && !found.status.startsWith("0.0 ");
      },
      { message: "the factory library's download under way" },
    );
    await app.screenshot("content-downloads-factory-during");
    assert.deepEqual(await finishedJob(app, "Merlox"), { label: "done", status: "Finished" });
    await app.screenshot("content-downloads-factory-done");

    const library = path.join(home, "Library/Application Support/KAVRO Labs/Content/merlox_factory");
    const libraryFiles = filesBelow(library);
    assert.equal(libraryFiles.length, 31);
    assert.ok(libraryFiles.includes(path.join(library, "_merlox-library.json")));
    assert.ok(libraryFiles.includes(path.join(library, "Wavetables/Glass.wav")));
    const vst3 = path.join(home, "Library/Audio/Plug-Ins/VST3/Merlox.vst3");
    assert.ok(existsSync(path.join(vst3, "Contents/Info.plist")));

    const record = JSON.parse(
      readFileSync(path.join(home, "Library/Application Support/com.kavrolabs.hub/installed.json"), "utf8"),
    );
    assert.deepEqual(
      record.map((entry) => [entry.product_slug, entry.kind, entry.version, entry.path]),
      [
        ["merlox_factory", "content", "1.3.0", library],
        ["merlox", "plugin", "1.8.0", vst3],
      ],
    );
    assert.deepEqual([...record[0].files].sort(), libraryFiles);
  });

  it("refuses a preset pack with a folder inside and a factory library without its marker, and says so", async () => {
    await app?.close();
    const home = tempHome();
    app = await App.launch({ home });
    await signIn(app, CHECKS);
    await pressInstall(app, "Merlox Presets (with folders)");
    // The checks account is handed a factory library without its marker for Merlox.
    await pressInstall(app, "Merlox");
    await openDownloads(app);
    const refused = await finishedJob(app, "Merlox Presets (with folders)");
    assert.deepEqual(refused, {
      label: "failed",
      status: "That preset pack has folders inside it, which the plugin does not read.",
    });
    assert.deepEqual(await finishedJob(app, "Merlox"), {
      label: "failed",
      status: "The Merlox factory marker is missing.",
    });
    await app.screenshot("content-downloads-refused");
    const maker = path.join(home, "Library/Application Support/KAVRO Labs");
    assert.deepEqual([...filesBelow(path.join(maker, "Content")), ...filesBelow(path.join(maker, "Synth"))], []);
    // The library is installed before the plug-in, so the refusal stopped the run before it.
    assert.deepEqual(filesBelow(path.join(home, "Library/Audio/Plug-Ins")), []);
    assert.ok(!existsSync(path.join(home, "Library/Application Support/com.kavrolabs.hub/installed.json")));
  });
});
