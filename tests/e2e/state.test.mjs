// A product card shows what is installed as things are: Kavro installs from its card, which then
// shows it installed with its version; once the catalogue offers a later release the card offers
// the update, which installs; Uninstall from the card's menu removes the bundles and the record,
// and the card offers Install again. Merlox installs with its factory library; installing it again
// finds the library current and leaves it as it was, and the later Merlox brings the later
// library. Screenshots of the card in each state land in build/e2e-artifacts.

import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, readFileSync, readdirSync, rmSync, statSync } from "node:fs";
import path from "node:path";
import { after, before, describe, it } from "node:test";

import { ADMIN_URL, App, ARTIFACTS, admin, tempHome, waitFor } from "./lib/app.mjs";
import { cardXPath, openDownloads, signIn } from "./lib/library.mjs";

const DEMO = { email: "demo@kavrolabs.test", password: "kavro-demo-2026" };

async function clickIn(app, xpath) {
  const id = await app.findXPath(xpath);
  await app.request("POST", app.sessionRoute(`/element/${id}/click`), {});
}

// What the card of `name` shows: its version label, its primary button (null while a job runs)
// and whether that button can be pressed.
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
  await clickIn(app, `${cardXPath(name)}//button[normalize-space(.)='Installation details']`);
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

describe("a card's install and update state", () => {
  const launch = signedInLaunch("kavro", "2.4.1");
  const home = launch.home;
  const record = path.join(home, "Library/Application Support/com.kavrolabs.hub/installed.json");
  const vst3 = path.join(home, "Library/Audio/Plug-Ins/VST3/Kavro.vst3");
  const au = path.join(home, "Library/Audio/Plug-Ins/Components/Kavro.component");

  it("shows Kavro installed with its version once the card's install has run", async () => {
    const { app } = launch;
    await waitForCard(app, "Kavro", "v2.4.1", "Install");
    await cardScreenshot(app, "Kavro", "card-not-installed");

    await clickIn(app, `${cardXPath("Kavro")}//button[normalize-space(.)='Install']`);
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

    await clickIn(app, `${cardXPath("Kavro")}//button[normalize-space(.)='Update to 2.5.0']`);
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

describe("Merlox and its factory library", () => {
  const launch = signedInLaunch("merlox", "1.8.0");
  const home = launch.home;
  const record = path.join(home, "Library/Application Support/com.kavrolabs.hub/installed.json");
  const staging = path.join(home, "Library/Caches/com.kavrolabs.hub/staging");
  const library = path.join(home, "Library/Application Support/KAVRO Labs/Content/merlox_factory");
  const marker = path.join(library, "_merlox-library.json");

  it("installs with its factory library, and the second install finds the library current", async () => {
    const { app } = launch;
    await clickIn(app, `${cardXPath("Merlox")}//button[normalize-space(.)='Install']`);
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

    await clickIn(app, `${cardXPath("Merlox")}//button[normalize-space(.)='Reinstall']`);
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
    await clickIn(app, `${cardXPath("Merlox")}//button[normalize-space(.)='Update to 1.9.0']`);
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
