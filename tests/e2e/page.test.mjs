// The page in the real app against the development backend: sign-in, the signed-in layout,
// preferences, theme, log out, an ended session, and where the page scrolls. Screenshots land in
// build/e2e-artifacts.

import assert from "node:assert/strict";
import { mkdirSync, readFileSync, renameSync, rmSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, describe, it } from "node:test";

import { admin, App, tempHome, waitFor, writeJson } from "./lib/app.mjs";
import { openDownloads } from "./lib/library.mjs";

const DEMO = { email: "demo@kavrolabs.test", password: "kavro-demo-2026" };

async function dataTheme(app) {
  return app.execute("return document.documentElement.getAttribute('data-theme')");
}

async function chooseTheme(app, label) {
  const id = await app.findXPath(`//*[@role='radio'][.//*[@class='choice-label' and normalize-space(.)='${label}']]`);
  await app.request("POST", app.sessionRoute(`/element/${id}/click`), {});
}

async function signIn(app, password = DEMO.password) {
  await app.type("input[type=email]", DEMO.email);
  await app.type("input[type=password]", password);
  await app.click("form button[type=submit]");
}

describe("the page", () => {
  const home = tempHome();
  let app;
  after(async () => app?.close());

  it("refuses a wrong password, clearing it, then signs in", async () => {
    app = await App.launch({ home });
    await app.find("input[type=email]");
    await app.screenshot("sign-in");
    await signIn(app, "wrong-password");
    await waitFor(async () => (await app.text(".notice-error")) === "That email and password do not match an account.", {
      message: "the credentials message",
    });
    assert.equal(await app.execute("return document.querySelector('input[type=password]').value"), "");
    assert.equal(await app.execute("return document.querySelector('input[type=email]').value"), DEMO.email);
    await signIn(app);
    await app.find(".sidebar");
    await app.screenshot("signed-in");
  });

  it("shows the profile and the three folders in the preferences", async () => {
    await app.clickButton("Preferences");
    await app.find("[aria-label=Preferences]");
    await waitFor(async () => (await app.execute("return document.querySelector('.signed-in-email').textContent")) === DEMO.email, {
      message: "the e-mail",
    });
    const account = await app.text("[aria-label=Preferences]");
    assert.match(account, /Dana Demo/);
    await app.screenshot("preferences-account");
    await app.clickButton("File management");
    await waitFor(async () => (await app.findAll(".location-path")).length === 3, { message: "three folders" });
    const paths = await app.execute("return Array.from(document.querySelectorAll('.location-path')).map((e) => e.textContent)");
    assert.deepEqual(paths, [
      path.join(home, "Library/Caches/com.kavrolabs.hub/staging"),
      path.join(home, "Library/Audio/Plug-Ins/VST3"),
      path.join(home, "Library/Application Support/KAVRO Labs/Content"),
    ]);
    await app.screenshot("preferences-files");
  });

  it("applies the theme at once and keeps it across a relaunch", async () => {
    await app.clickButton("General");
    await chooseTheme(app, "Dark");
    await waitFor(async () => (await dataTheme(app)) === "dark", { message: "the dark theme" });
    await app.screenshot("preferences-general-dark");
    const stored = JSON.parse(readFileSync(path.join(home, "Library/Application Support/com.kavrolabs.hub/settings.json"), "utf8"));
    assert.equal(stored.theme, "dark");
    await app.click(".modal-close");
    await app.screenshot("signed-in-dark");

    await app.close();
    app = await App.launch({ home, keepSignIn: true });
    await app.find(".sidebar");  // the session was restored
    await waitFor(async () => (await dataTheme(app)) === "dark", { message: "the stored theme" });
    await app.click(".sidebar-foot button");
    await app.find("[aria-label=Preferences]");
    await app.screenshot("preferences-account-dark");
    await app.clickButton("General");
    await chooseTheme(app, "Light");
    await waitFor(async () => (await dataTheme(app)) === "light", { message: "the light theme" });
    await app.screenshot("preferences-general-light");
    await app.click(".modal-close");
  });

  it("logs out to the sign-in screen", async () => {
    await app.click(".sidebar-foot button");
    await app.clickButton("Log out");
    await app.find("input[type=email]");
    assert.deepEqual(await app.invoke("current_account"), { ok: true, v: null });
  });

  it("returns to sign-in with a notice when the session ends", async () => {
    await signIn(app);
    await app.find(".cover-card");  // the product list has arrived
    // The backend ends every session of the account and expires its tokens: the next request
    // fails, the refresh is refused, and the page signs out.
    await admin("/revoke-sessions", { email: DEMO.email });
    await admin("/expire-access-tokens", { email: DEMO.email });
    // Coming back to the library reloads the product list, which now meets the ended session.
    await app.clickButton("Downloads");
    await app.clickButton("My Products");
    await waitFor(async () => (await app.text(".notice-info")) === "Your session has ended. Please sign in again.", {
      message: "the ended-session notice",
    });
    await app.find("input[type=email]");
    await app.screenshot("session-ended");
  });
});

describe("the page where it scrolls", () => {
  const home = tempHome();
  const dataDir = path.join(home, "Library/Application Support/com.kavrolabs.hub");
  let app;
  before(async () => {
    // A chosen content folder, so that Restore defaults is offered at the foot of its pane.
    mkdirSync(dataDir, { recursive: true });
    writeJson(path.join(dataDir, "settings.json"), {
      theme: "light",
      download_dir: null,
      plugin_dir: null,
      content_dir: path.join(home, "Content"),
    });
    app = await App.launch({ home });
    await app.find("input[type=email]");
    await signIn(app);
    await app.find(".cover-card");
    // These tests run in the window as the app opens it, 1040 x 720, which cannot be made smaller
    // (a request for less is answered with at least this size). That size is enough: the folder
    // pane scrolls in it (the preferences are 30rem high in any window taller than 34rem), and the
    // product list and the downloads are longer than the window. The size is checked, so that the
    // tests cannot run in another window without saying so.
    const rect = await app.request("GET", app.sessionRoute("/window/rect"));
    assert.deepEqual([rect.width, rect.height], [1040, 720], `the window ${JSON.stringify(rect)}`);
    assert.deepEqual(await app.execute("return [window.innerWidth, window.innerHeight]"), [1040, 720], "the page's viewport");
  });
  after(async () => app?.close());

  // The boxes of the first elements that the selectors find, in the window's coordinates.
  function boxes(...selectors) {
    return app.execute(
      `return Array.from(arguments).map((css) => {
        const r = document.querySelector(css).getBoundingClientRect();
        return { top: r.top, bottom: r.bottom, left: r.left, right: r.right };
      });`,
      ...selectors,
    );
  }

  it("brings a failed folder command's notice into view, clear of the close button", async () => {
    await app.clickButton("Preferences");
    await app.clickButton("File management");
    await app.find(".locations");
    const scrolled = await app.execute(
      "const body = document.querySelector('.modal-body'); body.scrollTop = body.scrollHeight; return body.scrollTop",
    );
    assert.ok(scrolled > 0, "the folder pane scrolls");
    // The preferences cannot be saved while a file stands where their folder was.
    renameSync(dataDir, `${dataDir}.moved`);
    writeFileSync(dataDir, "");
    try {
      await app.clickButton("Restore defaults");
      assert.match(await app.text(".modal-body .notice-error"), /could not create .*com\.kavrolabs\.hub: Not a directory/);
      await app.screenshot("preferences-files-notice");
      // The pane had been scrolled past where the notice now stands at its top, so the notice is
      // in view only because the page brought it there.
      const noticeEnd = await app.execute(
        "const n = document.querySelector('.modal-body .notice-error'); return n.offsetTop + n.offsetHeight",
      );
      assert.ok(noticeEnd <= scrolled, `the notice (ending ${noticeEnd} px down the pane) was out of view at ${scrolled} px`);
      const [body, notice, close] = await boxes(".modal-body", ".modal-body .notice-error", ".modal-close");
      assert.ok(notice.top >= body.top && notice.bottom <= body.bottom, `the notice ${JSON.stringify(notice)} is in ${JSON.stringify(body)}`);
      const overlaps = close.left < notice.right && notice.left < close.right && close.top < notice.bottom && notice.top < close.bottom;
      assert.ok(!overlaps, `the close button ${JSON.stringify(close)} is clear of the notice ${JSON.stringify(notice)}`);
    } finally {
      rmSync(dataDir);
      renameSync(`${dataDir}.moved`, dataDir);
      await app.click(".modal-close");
    }
  });

  it("opens each view at its top", async () => {
    // Jobs that end, for a downloads view longer than the window. A card offers no action until it
    // has read its install state, so the presses wait until every card whose product has a release
    // can be pressed; a press on a card still waiting would start nothing.
    const listed = await app.invoke("list_products");
    assert.equal(listed.ok, true, JSON.stringify(listed.v));
    const withoutRelease = listed.v.filter((p) => p.latest_version === null).map((p) => p.product_name);
    await waitFor(
      async () => {
        const waiting = await app.execute(
          `return [...document.querySelectorAll("li.cover-card")]
             .filter((card) => card.querySelector("button.primary")?.disabled)
             .map((card) => card.querySelector("h2").textContent.trim());`,
        );
        return waiting.every((name) => withoutRelease.includes(name));
      },
      { message: "every card with a release ready to be pressed" },
    );
    const installs = await app.findAll("li.cover-card button.primary");
    for (const id of installs) await app.request("POST", app.sessionRoute(`/element/${id}/click`), {});
    await openDownloads(app);
    await waitFor(
      async () =>
        app.execute(`const labels = [...document.querySelectorAll("ul.jobs .product .label")].map((l) => l.textContent.trim());
          return labels.length >= 3 && labels.every((l) => l === "done" || l === "failed");`),
      { message: "the jobs' ends", timeout: 90000 },
    );
    const content = "document.querySelector('main.content')";
    const scrollable = `return ${content}.scrollHeight - ${content}.clientHeight`;
    assert.ok((await app.execute(scrollable)) > 0, "the downloads view is longer than the window");

    await app.clickButton("My Products");
    await app.find(".cover-card");
    assert.ok((await app.execute(`${content}.scrollTop = ${content}.scrollHeight; return ${content}.scrollTop`)) > 0);
    await openDownloads(app);
    await app.find("ul.jobs");
    assert.equal(await app.execute(`return ${content}.scrollTop`), 0);
    await app.screenshot("downloads-after-scrolled-products");

    await app.execute(`${content}.scrollTop = ${content}.scrollHeight`);
    await app.clickButton("My Products");
    await app.find(".cover-card");
    assert.equal(await app.execute(`return ${content}.scrollTop`), 0);
  });
});
