// The library and downloads views in the real app: Install runs the download through its
// verification into the staging folder and on to the install step, the downloads view shows how
// the job ended, release notes open as a dialog. Screenshots in both themes.

import assert from "node:assert/strict";
import { readdirSync } from "node:fs";
import path from "node:path";
import { after, before, describe, it } from "node:test";

import { App, tempHome, waitFor } from "./lib/app.mjs";
import { pressCardButton } from "./lib/library.mjs";

const DEMO = { email: "demo@kavrolabs.test", password: "kavro-demo-2026" };

function cardXPath(name) {
  return `//li[contains(@class,'cover-card')][.//h2[normalize-space(.)='${name}']]`;
}

async function clickIn(app, xpath) {
  const id = await app.findXPath(xpath);
  await app.request("POST", app.sessionRoute(`/element/${id}/click`), {});
}

async function setTheme(app, theme) {
  const answer = await app.invoke("set_theme", { theme });
  assert.equal(answer.ok, true);
  await app.execute("location.reload()");
  await app.find(".cover-card");
  await waitFor(async () => (await app.execute("return document.documentElement.dataset.theme")) === theme, {
    message: `the ${theme} theme`,
  });
}

// Through the preferences, so the page keeps its running jobs.
async function chooseTheme(app, label) {
  await app.clickButton("Preferences");
  await app.clickButton("General");
  await clickIn(app, `//*[@role='radio'][.//*[@class='choice-label' and normalize-space(.)='${label}']]`);
  await waitFor(async () => (await app.execute("return document.documentElement.dataset.theme")) === label.toLowerCase(), {
    message: `the ${label} theme`,
  });
  await app.click(".modal-close");
}

describe("library and downloads", () => {
  const home = tempHome();
  const staging = path.join(home, "Library/Caches/com.kavrolabs.hub/staging");
  let app;
  before(async () => {
    app = await App.launch({ home });
    await app.find("input[type=email]");
    assert.equal((await app.invoke("sign_in", DEMO)).ok, true);
    await setTheme(app, "light");
  });
  after(async () => app?.close());

  it("opens the release notes as a dialog", async () => {
    await clickIn(app, `${cardXPath("Kavro")}//summary`);
    await clickIn(app, `${cardXPath("Kavro")}//button[normalize-space(.)='Release notes']`);
    await waitFor(async () => app.execute("return document.querySelector('dialog.notes-dialog[open]') !== null"), {
      message: "the open dialog",
    });
    const notes = await app.execute("return document.querySelector('dialog[open] .notes-body').textContent");
    assert.ok(notes.length > 0);
    await app.screenshot("release-notes-light");
    await app.execute("document.querySelector('dialog[open]').close()");
  });

  it("downloads, verifies and installs a product from its card", async () => {
    await pressCardButton(app, "Kavro", "Install");
    await app.screenshot("library-job-light");
    await app.clickButton("Downloads");
    const ended = await waitFor(
      async () =>
        app.execute(`
          const card = [...document.querySelectorAll("ul.jobs > li.card")].find(
            (li) => li.querySelector("h2")?.textContent.trim() === "Kavro");
          const label = card?.querySelector(".product .label")?.textContent.trim();
          if (label !== "done" && label !== "failed") return null;
          return { label, status: card.querySelector(".notice, .pending")?.textContent.trim() };
        `),
      { message: "the end of the Kavro job", timeout: 60000 },
    );
    // Any other ending is a failed download, verification or install.
    assert.deepEqual(ended, { label: "done", status: "Finished" }, `the job ended as ${JSON.stringify(ended)}`);
    // A package that passed its check stays staged under its hash, and nothing else is left there.
    assert.deepEqual(
      readdirSync(staging).map((name) => /^[0-9a-f]{64}\.pkg$/.test(name)),
      [true],
      `staging holds ${readdirSync(staging).join(", ")}`,
    );
    await app.screenshot("downloads-light");
    await chooseTheme(app, "Dark");
    await app.clickButton("My Products");
    await app.find(".cover-card");
    await app.screenshot("library-dark");
    await app.clickButton("Downloads");
    await app.find(".card");
    await app.screenshot("downloads-dark");
  });
});
