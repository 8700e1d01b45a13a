// Closing the window ends the app's process normally, never by a signal: at once after a start
// signed in (while the session is restored, the product list and covers load and the start's own
// recovery runs), a little later, at the end of an ordinary signed-in run, and with a download
// under way and the folder picker open. The work in flight is
// stopped or finished and every thread has ended before the process tears its libraries down.

import assert from "node:assert/strict";
import { after, describe, it } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";

import { ADMIN_URL, App, admin, storeSignIn, tempHome, waitFor } from "./lib/app.mjs";

const DEMO = { email: "demo@kavrolabs.test", password: "kavro-demo-2026" };

// How long after the start each launch's window is closed, in turn: at once, while the page boots
// and restores the session, while the product list and the covers load.
const CLOSE_AFTER_MS = [0, 0, 250, 700, 1500];
const LAUNCHES = 20;

function describeEnd(end) {
  return end.signal === undefined ? `exit ${end.status}` : `signal ${end.signal}`;
}

describe("quitting", () => {
  const home = tempHome();
  let app;
  // Each launch is closed before the next starts, whatever became of its test.
  async function closeApp() {
    await app?.close();
    app = undefined;
  }
  after(closeApp);

  it("ends an ordinary signed-in run without a signal", async () => {
    try {
      app = await App.launch({ home, recordExit: true });
      await app.find("input[type=email]");
      const signedIn = await app.invoke("sign_in", DEMO);
      assert.equal(signedIn.ok, true, JSON.stringify(signedIn.v));
      // The library, its covers and a few views, as a user would go through them.
      assert.equal((await app.invoke("list_products")).ok, true);
      await app.invoke("profile");
      await app.invoke("get_settings");
      await app.closeWindow();
      assert.equal(describeEnd(await app.exitStatus()), "exit 0");
    } finally {
      await closeApp();
    }
  });

  it("ends every start that is closed during its own work without a signal", async () => {
    const ends = [];
    for (let i = 0; i < LAUNCHES; i++) {
      try {
        await storeSignIn(DEMO);
        app = await App.launch({ home, keepSignIn: true, recordExit: true });
        const wait = CLOSE_AFTER_MS[i % CLOSE_AFTER_MS.length];
        if (wait > 0) await sleep(wait);
        await app.closeWindow();
        ends.push(`launch ${i} (closed after ${wait} ms): ${describeEnd(await app.exitStatus())}`);
      } finally {
        await closeApp();
      }
    }
    assert.deepEqual(
      ends.filter((e) => !e.endsWith("exit 0")),
      [],
      ends.join("\n"),
    );
  });

  // A download that would take hours and a folder picker that nobody answers do not hold the
  // process: the transfer is cancelled and the picker answered as cancelled, and the process ends
  // well within the wait's limit.
  it("ends a run closed during a download and with the folder picker open", async () => {
    try {
      await storeSignIn(DEMO);
      app = await App.launch({ home, keepSignIn: true, recordExit: true });
      // Signed in again from the keyring, as the page does at its start.
      await waitFor(async () => (await app.invoke("current_account")).v !== null, { message: "the restored session" });
      await fetch(`${ADMIN_URL}/requests`, { method: "DELETE" });
      await admin("/transfer-faults", { mode: "slow", product_slug: "kavro", chunk_bytes: 1024, chunk_delay_ms: 500 });
      const calls = app.run(`async () => {
        window.__HUB_BRIDGE__.invoke("download_product", { productSlug: "kavro" }).catch(() => {});
        window.__HUB_BRIDGE__.invoke("choose_location", { location: "content" }).catch(() => {});
      }`);
      await calls;
      // The slowed ticket has been issued, so the transfer is under way at the close.
      await waitFor(async () => (await admin("/requests")).requests.some((r) => r.path === "/functions/v1/download"), {
        message: "the download's ticket",
      });
      await app.closeWindow();
      assert.equal(describeEnd(await app.exitStatus()), "exit 0");
    } finally {
      await closeApp();
    }
  });
});
