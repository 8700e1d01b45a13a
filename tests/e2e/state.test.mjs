// A product card shows what is installed as things are: Kavro installs from its card, which then
// shows it installed with its version; once the catalogue offers a later release the card offers
// the update, which installs; Uninstall from the card's menu removes the bundles and the record,
// and the card offers Install again. Merlox installs with its factory library; installing it again
// finds the library current and leaves it as it was, and the later Merlox brings the later
// library. A card whose records the Hub refuses to read says why instead of "not installed" and
// offers no action (its button disabled, no Uninstall), and a card whose uninstall left another
// account's bundle alone shows at once what is left.
// Screenshots of the card in each state land in build/e2e-artifacts.

import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { chmodSync, cpSync, existsSync, readFileSync, readdirSync, renameSync, rmSync, statSync } from "node:fs";
import path from "node:path";
import { after, before, describe, it } from "node:test";

import { ADMIN_URL, App, ARTIFACTS, admin, tempHome, waitFor } from "./lib/app.mjs";
import { cardXPath, openDownloads, pressCardButton, signIn } from "./lib/library.mjs";

const DEMO = { email: "demo@kavrolabs.test", password: "kavro-demo-2026" };

async function clickIn(app, xpath) {
  const id = await app.findXPath(xpath);
  await app.request("POST", app.sessionRoute(`/element/${id}/click`), {});
}

// What the card of `name` shows: its version label, its primary button (null while a job runs),
// whether that button can be pressed, whether the card asks for attention, and its menu's entries
// with whether each can be chosen.
async function cardView(app, name) {
  return app.execute(
    `const card = [...document.querySelectorAll("li.cover-card")].find(
       (li) => li.querySelector("h2")?.textContent.trim() === arguments[0]);
     if (!card) return null;
     const button = card.querySelector(".card-actions button.primary");
     return {
       version: card.querySelector(".cover-title .label").textContent.trim(),
       button: button ? button.textContent.trim() : null,
       enabled: button ? !button.disabled : false,
       running: card.querySelector(".progress-wrap") !== null,
       attention: card.querySelector(".menu-attention") !== null,
       entries: [...card.querySelectorAll(".menu-item")].map((item) => [item.textContent.trim(), !item.disabled]),
     };`,
    name,
  );
}

// Waits until the card of `name` shows `version` and a pressable primary button labelled `button`.
async function waitForCard(app, name, version, button, timeout = 90000) {
  return waitFor(
    async () => {
      const view = await cardView(app, name);
      return view && !view.running && view.enabled && view.version === version && view.button === button ? view : null;
    },
    { timeout, message: `the ${name} card showing ${version} and "${button}"` },
  );
}

// A picture of the card alone, cut from one of the window (the driver's pictures of single
// elements come out blank here).
async function cardScreenshot(app, name, file) {
  const rect = await app.execute(
    `const card = [...document.querySelectorAll("li.cover-card")].find(
       (li) => li.querySelector("h2")?.textContent.trim() === arguments[0]);
     card.scrollIntoView({ block: "nearest" });
     const r = card.getBoundingClientRect();
     const scale = window.devicePixelRatio;
     return [r.width, r.height, r.left, r.top].map((v) => Math.round(v * scale));`,
    name,
  );
  const whole = await app.screenshot(`${file}-window`);
  const [width, height, left, top] = rect;
  const cut = spawnSync("convert", [whole, "-crop", `${width}x${height}+${left}+${top}`, "+repage",
    path.join(ARTIFACTS, `${file}.png`)]);
  assert.equal(cut.status, 0, String(cut.stderr));
  rmSync(whole);
}

// The lines of the card's installation details, read from its dialog (pictured when `screenshot`
// names a file), which is closed again.
async function installationDetails(app, name, screenshot) {
  await clickIn(app, `${cardXPath(name)}//summary`);
  // The entry reads "Installation details · Attention" while the card asks for attention.
  await clickIn(app, `${cardXPath(name)}//button[starts-with(normalize-space(.),'Installation details')]`);
  const text = await waitFor(
    async () => app.execute("return document.querySelector('dialog.installation-dialog[open]')?.innerText ?? null"),
    { message: "the open installation details" },
  );
  if (screenshot) await app.screenshot(screenshot);
  await app.execute("document.querySelector('dialog.installation-dialog[open]').close()");
  return text;
}

// The products are listed afresh whenever the view is shown again.
async function showProductsAgain(app) {
  await openDownloads(app);
  await app.clickButton("My Products");
  await app.find(".cover-card");
}

// A launch with a HOME of its own, signed in, for the tests of one describe block; afterwards
// `product` is back at its first release for the test files that follow.
function signedInLaunch(product, firstRelease) {
  const launch = { home: tempHome(), app: null };
  before(async () => {
    launch.app = await App.launch({ home: launch.home });
    await signIn(launch.app, DEMO);
  });
  after(async () => {
    await launch.app?.close();
    await admin("/publish", { product_slug: product, version: firstRelease });
  });
  return launch;
}

// The places in a HOME where the Hub keeps its records and puts Kavro's bundles.
function kavroPlaces(home) {
  const dataDir = path.join(home, "Library/Application Support/com.kavrolabs.hub");
  return {
    dataDir,
    record: path.join(dataDir, "installed.json"),
    vst3: path.join(home, "Library/Audio/Plug-Ins/VST3/Kavro.vst3"),
    au: path.join(home, "Library/Audio/Plug-Ins/Components/Kavro.component"),
  };
}

describe("a card's install and update state", () => {
  const launch = signedInLaunch("kavro", "2.4.1");
  const { record, vst3, au } = kavroPlaces(launch.home);

  it("shows Kavro installed with its version once the card's install has run", async () => {
    const { app } = launch;
    await waitForCard(app, "Kavro", "v2.4.1", "Install");
    await cardScreenshot(app, "Kavro", "card-not-installed");

    await pressCardButton(app, "Kavro", "Install");
    await waitForCard(app, "Kavro", "v2.4.1", "Reinstall");
    await cardScreenshot(app, "Kavro", "card-installed");
    const details = await installationDetails(app, "Kavro", "card-installation-details");
    assert.match(details, /Installed version: 2\.4\.1/);
    assert.ok(details.includes(vst3) && details.includes(au), details);
  });

  it("offers the catalogue's later release and installs it", async () => {
    const { app } = launch;
    await admin("/publish", { product_slug: "kavro", version: "2.5.0" });
    await showProductsAgain(app);
    await waitForCard(app, "Kavro", "v2.4.1", "Update to 2.5.0");
    await cardScreenshot(app, "Kavro", "card-update-available");

    await pressCardButton(app, "Kavro", "Update to 2.5.0");
    await waitForCard(app, "Kavro", "v2.5.0", "Reinstall");
    await cardScreenshot(app, "Kavro", "card-updated");
    assert.match(readFileSync(path.join(vst3, "Contents/Info.plist"), "utf8"), /<string>2\.5\.0<\/string>/);
  });

  it("uninstalls from the card's menu and offers Install again", async () => {
    const { app } = launch;
    await clickIn(app, `${cardXPath("Kavro")}//summary`);
    await app.screenshot("card-menu-installed");
    await clickIn(app, `${cardXPath("Kavro")}//button[normalize-space(.)='Uninstall']`);
    await waitForCard(app, "Kavro", "v2.5.0", "Install");
    await cardScreenshot(app, "Kavro", "card-uninstalled");

    assert.ok(!existsSync(vst3), "the VST3 bundle is gone");
    assert.ok(!existsSync(au), "the AU bundle is gone");
    assert.deepEqual(JSON.parse(readFileSync(record, "utf8")), []);
    assert.match(await installationDetails(app, "Kavro"), /Not installed on this computer\./);
  });
});

describe("a card whose records the Hub refuses to read", () => {
  const launch = signedInLaunch("kavro", "2.4.1");
  const { dataDir } = kavroPlaces(launch.home);
  const refusal =
    `${dataDir} can be changed by other accounts on this computer, so the Hub does not trust the records it keeps ` +
    "there. Nothing was changed. To go on, take away the other accounts' write permission on that folder.";

  it("says why in the installation details and asks for attention, and shows the truth once the folder is put right", async () => {
    const { app } = launch;
    await pressCardButton(app, "Kavro", "Install");
    await waitForCard(app, "Kavro", "v2.4.1", "Reinstall");

    const mode = statSync(dataDir).mode & 0o7777;
    chmodSync(dataDir, 0o777);
    await showProductsAgain(app);
    // Installed or not, the card cannot tell. Its button keeps the only label it had, the one it
    // shows before any read ("Install"), and cannot be pressed; Uninstall is not offered.
    const refused = await waitFor(
      async () => {
        const view = await cardView(app, "Kavro");
        return view?.attention ? view : null;
      },
      { message: "the Kavro card asking for attention" },
    );
    assert.deepEqual([refused.version, refused.button, refused.enabled], ["v2.4.1", "Install", false]);
    assert.deepEqual(refused.entries.map(([entry]) => entry), ["Installation details · Attention", "Release notes"]);
    await cardScreenshot(app, "Kavro", "card-records-refused");
    await clickIn(app, `${cardXPath("Kavro")}//summary`);
    await app.screenshot("card-records-refused-menu");
    await clickIn(app, `${cardXPath("Kavro")}//summary`);

    // A press starts nothing: no job shows on the card, and no download is asked for (a download
    // asks for its ticket at once, long before the card below has read its state again).
    await fetch(`${ADMIN_URL}/requests`, { method: "DELETE" });
    await clickIn(app, `${cardXPath("Kavro")}//button[normalize-space(.)='Install']`);
    assert.equal((await cardView(app, "Kavro")).running, false);
    const details = await installationDetails(app, "Kavro", "card-records-refused-details");
    assert.ok(details.includes(refusal), details);
    assert.doesNotMatch(details, /Not installed on this computer/);

    chmodSync(dataDir, mode);
    await showProductsAgain(app);
    const view = await waitForCard(app, "Kavro", "v2.4.1", "Reinstall");
    assert.equal(view.attention, false);
    assert.deepEqual(view.entries, [
      ["Installation details", true],
      ["Release notes", true],
      ["Uninstall", true],
    ]);
    const { requests } = await admin("/requests");
    assert.deepEqual(
      requests.filter((r) => r.path === "/functions/v1/download"),
      [],
      "the press on the card that could not read its state asked for a download",
    );
    const after = await installationDetails(app, "Kavro");
    assert.match(after, /Installed version: 2\.4\.1/);
    assert.ok(!after.includes(refusal), after);
  });
});

describe("a card after an uninstall that left another account's bundle alone", () => {
  const launch = signedInLaunch("kavro", "2.4.1");
  const { record, vst3, au } = kavroPlaces(launch.home);

  // Giving a file to another account needs root; as anyone else the case cannot be set up.
  it(
    "shows what the uninstall left at once: Install, no removed bundle, and one message",
    { skip: process.getuid() !== 0 && "only root can give the bundle to another account" },
    async () => {
      const { app } = launch;
      await pressCardButton(app, "Kavro", "Install");
      await waitForCard(app, "Kavro", "v2.4.1", "Reinstall");
      // Another account's copy of the bundle now stands at the recorded name.
      const theirs = `${vst3}.theirs`;
      cpSync(vst3, theirs, { recursive: true });
      rmSync(vst3, { recursive: true });
      renameSync(theirs, vst3);
      const chown = spawnSync("chown", ["-R", "4243:4243", vst3]);
      assert.equal(chown.status, 0, String(chown.stderr));

      await clickIn(app, `${cardXPath("Kavro")}//summary`);
      await clickIn(app, `${cardXPath("Kavro")}//button[normalize-space(.)='Uninstall']`);
      // The details open with the failure once the card has read its state again.
      const details = await waitFor(
        async () =>
          app.execute(
            `const dialog = document.querySelector("dialog.installation-dialog[open]");
             if (!dialog) return null;
             return {
               first: dialog.querySelector(".installation-details > :first-child").textContent,
               bundles: [...dialog.querySelectorAll(".installed-where .where")].map((e) => e.textContent),
               errors: [...dialog.querySelectorAll(".notice-error")].map((e) => e.textContent),
             };`,
          ),
        { message: "the installation details opened with the failure" },
      );
      await app.screenshot("card-uninstall-left-alone-details");
      await app.execute("document.querySelector('dialog.installation-dialog[open]').close()");
      const view = await waitForCard(app, "Kavro", "v2.4.1", "Install");
      assert.equal(view.attention, true);

      assert.ok(!existsSync(au), "the user's AU bundle is gone");
      assert.ok(existsSync(vst3), "the other account's bundle stays");
      assert.deepEqual(JSON.parse(readFileSync(record, "utf8")), []);
      assert.equal(details.first, "Not installed on this computer.");
      assert.deepEqual(details.bundles, []);
      assert.equal(details.errors.length, 1, details.errors.join("\n"));
      assert.ok(details.errors[0].includes(vst3), details.errors[0]);
    },
  );
});

describe("Merlox and its factory library", () => {
  const launch = signedInLaunch("merlox", "1.8.0");
  const home = launch.home;
  const record = path.join(home, "Library/Application Support/com.kavrolabs.hub/installed.json");
  const staging = path.join(home, "Library/Caches/com.kavrolabs.hub/staging");
  const library = path.join(home, "Library/Application Support/KAVRO Labs/Content/merlox_factory");
  const marker = path.join(library, "_merlox-library.json");

  it("installs with its factory library, and the second install finds the library current", async () => {
    const { app } = launch;
    await pressCardButton(app, "Merlox", "Install");
    await waitForCard(app, "Merlox", "v1.8.0", "Reinstall");
    assert.ok(existsSync(marker), "the library's marker is in place");
    const details = await installationDetails(app, "Merlox", "merlox-installation-details");
    assert.ok(details.includes(`Factory library: ${library}`), details);
    await cardScreenshot(app, "Merlox", "merlox-card-installed");
    const before = JSON.parse(readFileSync(record, "utf8"));
    assert.deepEqual(
      before.map((entry) => [entry.product_slug, entry.version]),
      [
        ["merlox_factory", "1.3.0"],
        ["merlox", "1.8.0"],
      ],
    );

    // Without its staged package, a library that had to be installed again would be downloaded.
    for (const name of readdirSync(staging)) rmSync(path.join(staging, name));
    await fetch(`${ADMIN_URL}/requests`, { method: "DELETE" });
    const markerBefore = statSync(marker).ino;
    const recordBefore = statSync(record).ino;

    await pressCardButton(app, "Merlox", "Reinstall");
    await waitFor(async () => statSync(record).ino !== recordBefore, { timeout: 90000, message: "the new record" });
    await waitForCard(app, "Merlox", "v1.8.0", "Reinstall");
    const { requests } = await admin("/requests");
    const tickets = requests.filter((r) => r.path === "/functions/v1/download").map((r) => JSON.parse(r.body));
    assert.deepEqual(
      tickets.map((body) => body.component ?? "plugin"),
      ["plugin", "factory_library"],
    );
    const fetched = requests.filter((r) => r.path.startsWith("/storage/v1/object/sign/")).map((r) => r.path);
    assert.deepEqual(fetched, ["/storage/v1/object/sign/releases/Merlox-1.8.0.pkg"]);
    assert.equal(statSync(marker).ino, markerBefore, "the library was left as it was");
    assert.deepEqual(JSON.parse(readFileSync(record, "utf8")), before);
  });

  it("brings the later factory library with the update to the later Merlox", async () => {
    const { app } = launch;
    await admin("/publish", { product_slug: "merlox", version: "1.9.0" });
    await showProductsAgain(app);
    await pressCardButton(app, "Merlox", "Update to 1.9.0");
    await waitForCard(app, "Merlox", "v1.9.0", "Reinstall");
    await cardScreenshot(app, "Merlox", "merlox-card-updated");
    assert.deepEqual(
      JSON.parse(readFileSync(record, "utf8")).map((entry) => [entry.product_slug, entry.version]),
      [
        ["merlox_factory", "1.4.0"],
        ["merlox", "1.9.0"],
      ],
    );
    assert.ok(existsSync(path.join(library, "Wavetables/Choir.wav")), "the later library's new wavetable");
    assert.match(readFileSync(marker, "utf8"), /"version": "1\.4\.0"/);
  });
});
