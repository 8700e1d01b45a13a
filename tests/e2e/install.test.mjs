// Installing through the page as a user does it: sign in, press Install on a card, follow the job
// in the downloads view; the bundles land in the plug-in folders of the test HOME and the install
// record names them. A package whose bundles another team signed is refused with its message.
// Screenshots of the downloads view land in build/e2e-artifacts.

import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import path from "node:path";
import { after, describe, it } from "node:test";

import { App, tempHome, waitFor } from "./lib/app.mjs";
import { pressInstall, signIn } from "./lib/library.mjs";

const DEMO = { email: "demo@kavrolabs.test", password: "kavro-demo-2026" };
const CHECKS = { email: "checks@kavrolabs.test", password: "kavro-checks-2026" };

// The finished job of `product` in the downloads view: its label ("done" or "failed") and text.
async function finishedJob(app, product) {
  return waitFor(
    async () =>
      app.execute(
        `const card = Array.from(document.querySelectorAll('.jobs .card'))
           .find((c) => c.querySelector('h2')?.textContent === arguments[0]);
         const label = card?.querySelector('.product .label')?.textContent;
         return label === 'done' || label === 'failed' ? { label, text: card.textContent } : null;`,
        product,
      ),
    { timeout: 90000, message: `the finished job of ${product}` },
  );
}

describe("installing from the library", () => {
  let app;
  after(async () => app?.close());

  // A fresh launch with its own HOME: sign in, press Install on the card, open the downloads
  // view and wait for the job to finish.
  async function installFromCard(account, product) {
    await app?.close();
    const home = tempHome();
    app = await App.launch({ home });
    await signIn(app, account);
    await pressInstall(app, product);
    await app.clickButton("Downloads");
    return { home, job: await finishedJob(app, product) };
  }

  it("installs Kavro into both plug-in folders and records it", async () => {
    const { home, job } = await installFromCard(DEMO, "Kavro");
    assert.equal(job.label, "done", job.text);
    await app.screenshot("install-downloads-done");

    const vst3 = path.join(home, "Library/Audio/Plug-Ins/VST3/Kavro.vst3");
    const au = path.join(home, "Library/Audio/Plug-Ins/Components/Kavro.component");
    assert.ok(existsSync(path.join(vst3, "Contents/Info.plist")));
    assert.ok(existsSync(path.join(au, "Contents/Info.plist")));
    const record = JSON.parse(
      readFileSync(path.join(home, "Library/Application Support/com.kavrolabs.hub/installed.json"), "utf8"),
    );
    assert.deepEqual(record, [
      {
        product_slug: "kavro",
        kind: "plugin",
        bundles: [
          { name: "Kavro.vst3", id: "com.kavrolabs.kavro", path: vst3, format: "vst3" },
          { name: "Kavro.component", id: "com.kavrolabs.kavro", path: au, format: "au" },
        ],
        files: [],
        version: "2.4.1",
        path: vst3,
      },
    ]);
  });

  it("refuses a package whose bundles another team signed, and says so", async () => {
    const { home, job } = await installFromCard(CHECKS, "Kavro (bundles of another team)");
    assert.equal(job.label, "failed", job.text);
    assert.match(job.text, /That plug-in is not signed by KAVRO Labs, or has been altered since it was\. Nothing was installed\./);
    await app.screenshot("install-downloads-refused");
    assert.ok(!existsSync(path.join(home, "Library/Audio")));
  });
});
