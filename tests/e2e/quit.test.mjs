// Closing the window ends the app's process normally, never by a signal: at once after a start
// signed in (while the session is restored, the product list and covers load and the start's own
// recovery runs), a little later, at the end of an ordinary signed-in run, and with a download
// under way and the folder picker open. The work in flight is
// stopped or finished and every thread has ended before the process tears its libraries down.
// SIGTERM, SIGINT and SIGHUP end it the same way; once it is ending, the next signal ends it at
// once, by that signal.

import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdirSync, readdirSync, readlinkSync, realpathSync, writeFileSync } from "node:fs";
import { constants as osConstants } from "node:os";
import path from "node:path";
import { after, describe, it } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";

import {
  ADMIN_URL,
  APP_BINARY,
  App,
  admin,
  appEnvironment,
  forgetStoredSignIn,
  handlesSignal,
  storeSignIn,
  tempHome,
  waitFor,
} from "./lib/app.mjs";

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

function dataDir(home) {
  return path.join(home, "Library/Application Support/com.kavrolabs.hub");
}

function kavroBundles(home) {
  return [
    path.join(home, "Library/Audio/Plug-Ins/VST3/Kavro.vst3"),
    path.join(home, "Library/Audio/Plug-Ins/Components/Kavro.component"),
  ];
}

// The journals of installs and uninstalls in the data folder, and their progress files.
function journals(home) {
  if (!existsSync(dataDir(home))) return [];
  return readdirSync(dataDir(home)).filter((name) => /^install-.*\.(journal|progress)$/.test(name));
}

// Holds the lock of the install record, as another KAVRO Hub of the user's does while it records
// its own work: an install then places its files and waits before it records them, for as long as
// the lock is held (up to a minute). Released by release().
async function holdRecordLock(home) {
  mkdirSync(dataDir(home), { recursive: true, mode: 0o700 });
  const file = path.join(dataDir(home), "installed.json.lock");
  writeFileSync(file, "", { mode: 0o600, flag: "a" });
  const holder = spawn("flock", ["--exclusive", file, "sleep", "600"], { detached: true, stdio: "ignore" });
  await waitFor(() => spawnSync("flock", ["--nonblock", file, "true"]).status === 1, { message: "the record's lock" });
  return {
    release() {
      try {
        process.kill(-holder.pid, "SIGKILL");
      } catch {
        // Released already.
      }
    },
  };
}

// The partial files of downloads in the staging folder.
function partials(home) {
  const staging = path.join(home, "Library/Caches/com.kavrolabs.hub/staging");
  if (!existsSync(staging)) return [];
  return readdirSync(staging).filter((name) => name.endsWith(".partial"));
}

// How the install of the "install" situation was left, as the next start of the app finds it once
// the start's recovery has run: "finished" (recorded, its bundles in place) or "as before"
// (neither), and never with a journal left.
async function installAsNextStartFindsIt(home) {
  const next = await App.launch({ home, recordExit: true });
  try {
    const state = await waitFor(
      async () => {
        const answer = await next.invoke("install_state", { productSlug: "kavro" });
        return journals(home).length === 0 && answer.ok ? answer.v : null;
      },
      { message: `the install settled (journals: ${journals(home).join(", ")})` },
    );
    const bundles = kavroBundles(home);
    if (state.installed === null) {
      assert.deepEqual(bundles.filter((b) => existsSync(b)), [], "bundles of an install the record does not name");
      return "as before";
    }
    assert.equal(state.installed.version, "2.4.1");
    assert.deepEqual(state.installed.bundles.map((b) => b.path), bundles);
    for (const b of bundles) assert.ok(existsSync(path.join(b, "Contents/Info.plist")), b);
    return "finished";
  } finally {
    await next.close();
  }
}

// What the app is doing when the signal comes, given a launch signed in with its session restored.
// Each answers whether its work holds the app's end (`holdsTheEnd`), what the test lets go of for
// that work to end (`release`), and what the app's normal end leaves of it (`checkEnd`).
const SITUATIONS = {
  // Nothing but the page, waiting for the user.
  idle: async () => ({ holdsTheEnd: false, release() {}, async checkEnd() {} }),
  // A download that would take hours: it is cancelled, and its partial file goes.
  download: async (app) => {
    await fetch(`${ADMIN_URL}/requests`, { method: "DELETE" });
    await admin("/transfer-faults", { mode: "slow", product_slug: "kavro", chunk_bytes: 1024, chunk_delay_ms: 500 });
    await app.run(`async () => {
      window.__HUB_BRIDGE__.invoke("download_product", { productSlug: "kavro" }).catch(() => {});
    }`);
    await waitFor(() => partials(app.home).length > 0, { message: "the download's partial file" });
    return {
      holdsTheEnd: false,
      release() {},
      async checkEnd() {
        assert.deepEqual(partials(app.home), []);
      },
    };
  },
  // An install of Kavro that has placed its bundles and waits to record them (see holdRecordLock):
  // it runs to its end, and the next start finds it finished.
  install: async (app) => {
    const staged = await app.invoke("download_product", { productSlug: "kavro" });
    assert.equal(staged.ok, true, JSON.stringify(staged.v));
    const lock = await holdRecordLock(app.home);
    await app.run(
      `async (sha256) => {
        window.__HUB_BRIDGE__.invoke("install_product", { productSlug: "kavro", productKind: "instrument", sha256 }).catch(() => {});
      }`,
      staged.v.sha256,
    );
    await waitFor(() => journals(app.home).length > 0 && kavroBundles(app.home).every((b) => existsSync(b)), {
      message: "the install's bundles in place",
    });
    return {
      holdsTheEnd: true,
      release: lock.release,
      async checkEnd() {
        assert.equal(await installAsNextStartFindsIt(app.home), "finished");
      },
    };
  },
};

describe("ending by a signal", () => {
  const home = tempHome();
  let app;
  let held = { release() {} };
  async function closeApp() {
    held.release();
    held = { release() {} };
    await app?.close();
    app = undefined;
  }
  after(closeApp);

  // A launch signed in, its session restored as the page does at its start.
  async function launchSignedIn(options = {}) {
    await storeSignIn(DEMO);
    app = await App.launch({ home, keepSignIn: true, recordExit: true, ...options });
    await waitFor(async () => (await app.invoke("current_account")).v !== null, { message: "the restored session" });
    return app;
  }

  // The app has taken the first signal, or its window has closed, and it is ending: the signals
  // are the system's again.
  async function ending(signal = "SIGTERM") {
    await waitFor(() => !handlesSignal(app.pid(), signal) || app.hasEnded(), { message: "the app ending" });
  }

  // Its end waits for the work in flight.
  async function endHeld(signal) {
    await ending(signal);
    await sleep(1000);
    assert.equal(app.hasEnded(), false, "the app ended before the work it waits for");
  }

  for (const signal of ["SIGTERM", "SIGINT"]) {
    for (const [name, start] of Object.entries(SITUATIONS)) {
      it(`ends normally at ${signal} (${name})`, async () => {
        try {
          // A HOME of its own for the install, whose record the next start reads.
          await launchSignedIn(name === "install" ? { home: tempHome() } : {});
          const situation = await start(app);
          held = situation;
          app.signal(signal);
          if (situation.holdsTheEnd) {
            await endHeld(signal);
            situation.release();
          }
          assert.equal(describeEnd(await app.exitStatus()), "exit 0");
          await situation.checkEnd();
        } finally {
          await closeApp();
        }
      });
    }
  }

  it("ends normally at SIGHUP, the loss of its terminal", async () => {
    try {
      await launchSignedIn();
      app.signal("SIGHUP");
      assert.equal(describeEnd(await app.exitStatus()), "exit 0");
    } finally {
      await closeApp();
    }
  });

  // Started, as from a desktop, without the driver: the signal comes as soon as the app takes it,
  // while the rest of its start (the toolkit, the window) is still ahead.
  it("ends normally at SIGTERM during its start", async () => {
    forgetStoredSignIn();
    const child = spawn(APP_BINARY, [], { env: appEnvironment(tempHome()), stdio: ["ignore", "ignore", "pipe"] });
    let stderr = "";
    child.stderr.setEncoding("utf8").on("data", (chunk) => (stderr += chunk));
    const ended = new Promise((resolve) => child.once("exit", (status, signal) => resolve({ status, signal })));
    const binary = realpathSync(APP_BINARY);
    try {
      await waitFor(
        () => {
          try {
            return readlinkSync(`/proc/${child.pid}/exe`) === binary && handlesSignal(child.pid, "SIGTERM");
          } catch {
            return false;
          }
        },
        { interval: 1, message: "the app taking SIGTERM" },
      );
      child.kill("SIGTERM");
      assert.deepEqual(await ended, { status: 0, signal: null }, stderr);
    } finally {
      child.kill("SIGKILL");
    }
  });

  // Under nohup, or started in the background by a shell, a signal is ignored from the start; the
  // app leaves it so, and still takes the others.
  it("leaves a signal ignored that it was started with ignored", async () => {
    try {
      await launchSignedIn({ ignoredSignals: "HUP" });
      assert.equal(handlesSignal(app.pid(), "SIGHUP", { ignored: true }), true);
      app.signal("SIGHUP");
      assert.equal((await app.invoke("current_account")).ok, true);
      assert.equal(app.hasEnded(), false);
      app.signal("SIGTERM");
      assert.equal(describeEnd(await app.exitStatus()), "exit 0");
    } finally {
      await closeApp();
    }
  });

  // The first signal's end waits for an install; a second signal does not wait, whichever kind
  // each is. The next start settles the install from its journal.
  for (const [first, second] of [
    ["SIGINT", "SIGINT"],
    ["SIGTERM", "SIGHUP"],
  ]) {
    it(`ends at once, by the signal, at ${second} after ${first} while an install holds its end`, async () => {
      try {
        await launchSignedIn({ home: tempHome() });
        held = await SITUATIONS.install(app);
        app.signal(first);
        await endHeld(first);
        app.signal(second);
        assert.equal(describeEnd(await app.exitStatus()), `signal ${osConstants.signals[second]}`);
        held.release();
        assert.match(await installAsNextStartFindsIt(app.home), /^(finished|as before)$/);
      } finally {
        await closeApp();
      }
    });
  }

  // Closed by its window, the app is already ending when the signal comes.
  it("ends at once, by the signal, at SIGTERM after its window closed while an install holds its end", async () => {
    try {
      await launchSignedIn({ home: tempHome() });
      held = await SITUATIONS.install(app);
      // The driver answers the close once the page is let go of, which the install's call, never
      // answered now, holds until the process ends: the app's end is watched instead.
      void app.closeWindow();
      await endHeld("SIGTERM");
      app.signal("SIGTERM");
      assert.equal(describeEnd(await app.exitStatus()), `signal ${osConstants.signals.SIGTERM}`);
    } finally {
      await closeApp();
    }
  });
});
