// The Hub's own update from an installed copy: `cmake --install` into a temporary prefix, the
// development backend publishing a newer build (the same objects linked under the next version,
// with the marker of its version), and the status bar's update control. A good release replaces
// the installed tree and restarts into the new executable; a release signed with another key, or
// a genuine older release offered as the newer version, changes nothing; an app killed during the
// update's download leaves its copy whole, and its next start clears what the update left.

import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import {
  copyFileSync,
  mkdirSync,
  mkdtempSync,
  readFileSync,
  readdirSync,
  readlinkSync,
  rmSync,
  statSync,
  writeFileSync,
} from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, describe, it } from "node:test";

import { admin, App, BUILD_DIR, freePort, PUBLIC_DIR, tempHome, waitFor } from "./lib/app.mjs";

const DEMO = { email: "demo@kavrolabs.test", password: "kavro-demo-2026" };
const NEXT_BINARY = path.join(BUILD_DIR, "src", "kavro-hub-next");
const NEXT_MARKER = path.join(BUILD_DIR, "src", "kavro-hub-next-tree");
const SIGNING_KEY = path.join(BUILD_DIR, "devkeys", "update.key");
const BACKEND_URL = "https://api.kavrohub.test";
const RELEASES = "/storage/v1/object/public/hub-releases";

function run(command, args) {
  const result = spawnSync(command, args, { encoding: "utf8" });
  assert.equal(result.status, 0, `${command} ${args.join(" ")}: ${result.stderr}`);
  return result.stdout;
}

// Beside the run's throw-away homes, so the run's end removes what a test leaves.
function scratch(name) {
  const folder = process.env.HUB_E2E_HOMES_DIR || tmpdir();
  mkdirSync(folder, { recursive: true });
  return mkdtempSync(path.join(folder, `hub-e2e-${name}-`));
}

// An installed copy of the running build; returns the tree that updates replace.
function installCopy() {
  const prefix = scratch("prefix");
  run("cmake", ["--install", BUILD_DIR, "--prefix", prefix]);
  const tree = path.join(prefix, "lib", "kavro-hub");
  return { prefix, tree, executable: path.join(tree, "kavro-hub") };
}

// A release archive as the release steps make it: the installed tree, packed whole. The next
// build's tree has the next executable and the marker that names its version.
function releaseArchive(name, { next }) {
  const { prefix, tree, executable } = installCopy();
  if (next) {
    copyFileSync(NEXT_BINARY, executable);
    copyFileSync(NEXT_MARKER, path.join(tree, ".kavro-hub-tree"));
  }
  const archive = path.join(scratch("release"), name);
  run("tar", ["-C", tree, "-czf", archive, "."]);
  rmSync(prefix, { recursive: true, force: true });
  return archive;
}

// A minisign signature file of `file` made with `key`.
function sign(file, key) {
  const signature = `${file}.${path.basename(key)}.minisig`;
  run("minisign", ["-S", "-s", key, "-m", file, "-x", signature, "-t", "kavro-hub release"]);
  return readFileSync(signature);
}

function publish({ version, archive, signature, notes = null }) {
  const folder = path.join(PUBLIC_DIR, "hub-releases");
  mkdirSync(folder, { recursive: true });
  const name = path.basename(archive);
  copyFileSync(archive, path.join(folder, name));
  const manifest = {
    version,
    notes,
    pub_date: "2026-01-05T10:00:00Z",
    platforms: {
      "linux-x86_64": { url: `${BACKEND_URL}${RELEASES}/${name}`, signature: signature.toString("base64") },
    },
  };
  writeFileSync(path.join(folder, "latest.json"), JSON.stringify(manifest, null, 2));
}

async function signIn(app) {
  await app.type("input[type=email]", DEMO.email);
  await app.type("input[type=password]", DEMO.password);
  await app.click("form button[type=submit]");
  await app.find(".statusbar .hub-version");
}

async function statusText(app) {
  return app.execute("return document.querySelector('.statusbar .hub-version').textContent");
}

// The app's process: the one child of the driver.
function appPid(app) {
  const children = readdirSync(`/proc/${app.driver.pid}/task`).flatMap((tid) =>
    readFileSync(`/proc/${app.driver.pid}/task/${tid}/children`, "utf8").trim().split(/\s+/).filter(Boolean),
  );
  assert.equal(children.length, 1, `children of the driver: ${children}`);
  return Number(children[0]);
}

function exeOf(pid) {
  return readlinkSync(`/proc/${pid}/exe`);
}

function inspectorAddress(pid) {
  const entry = readFileSync(`/proc/${pid}/environ`, "utf8")
    .split("\0")
    .find((e) => e.startsWith("WEBKIT_INSPECTOR_SERVER="));
  return entry.slice("WEBKIT_INSPECTOR_SERVER=".length);
}

// A driver of its own for an app that is already running (after its restart), reached at its
// inspector address. Closing it ends the driver, not the app.
async function attach(target, home) {
  const port = await freePort();
  const driver = spawn("WebKitWebDriver", [`--port=${port}`, "--host=127.0.0.1", `--target=${target}`], {
    stdio: ["ignore", "ignore", "ignore"],
  });
  const app = new App(driver, `http://127.0.0.1:${port}`, { has: () => false }, home);
  await waitFor(async () => (await fetch(`${app.base}/status`)).ok, { message: "the second driver" });
  await waitFor(
    async () => {
      const session = await app.request("POST", "/session", { capabilities: {} });
      app.session = session.sessionId;
      return true;
    },
    { message: "a session with the restarted app" },
  );
  app.detach = async () => {
    driver.kill("SIGTERM");
    await new Promise((resolve) => (driver.exitCode !== null ? resolve() : driver.once("exit", resolve)));
  };
  return app;
}

describe("the Hub's own update", () => {
  const cleanups = [];
  after(async () => {
    for (const cleanup of cleanups.reverse()) await cleanup();
  });

  const archive = releaseArchive("kavro-hub-linux-x86_64.tar.gz", { next: true });

  it("refuses a release signed with another key, or an older one offered as newer, and keeps the running copy", async () => {
    const keys = scratch("other-key");
    run("minisign", ["-G", "-W", "-p", path.join(keys, "other.pub"), "-s", path.join(keys, "other.key")]);
    publish({ version: "0.1.12", archive, signature: sign(archive, path.join(keys, "other.key")) });

    const copy = installCopy();
    cleanups.push(() => rmSync(copy.prefix, { recursive: true, force: true }));
    const before = readFileSync(copy.executable);
    const app = await App.launch({ binary: copy.executable });
    cleanups.push(() => app.close());
    const pid = appPid(app);
    await signIn(app);
    assert.equal(await statusText(app), "KAVRO Hub 0.1.11Check for updates");
    await app.clickButton("Check for updates");
    await app.findXPath("//footer//button[normalize-space(.)='Update to 0.1.12']");
    await app.clickButton("Update to 0.1.12");
    await waitFor(async () => (await statusText(app)).includes("could not be installed"), { message: "the failure" });
    const text = await statusText(app);
    assert.equal(
      text,
      "KAVRO Hub 0.1.11Update to 0.1.12The update could not be installed (the archive was signed with another key).",
    );
    await app.screenshot("hub-update-refused");
    assert.deepEqual(readFileSync(copy.executable), before);
    assert.deepEqual(readdirSync(path.join(copy.prefix, "lib")), ["kavro-hub"]);
    assert.equal(exeOf(pid), copy.executable);  // the same process, its file still in place

    // This build's own genuine release, signed with the trusted key, offered as 0.1.12: the
    // version that its signed marker names is not the one offered.
    const older = releaseArchive("kavro-hub-0.1.11-linux-x86_64.tar.gz", { next: false });
    publish({ version: "0.1.12", archive: older, signature: sign(older, SIGNING_KEY) });
    await app.clickButton("Update to 0.1.12");
    await waitFor(async () => (await statusText(app)).includes("not the offered"), { message: "the refusal" });
    assert.equal(
      await statusText(app),
      "KAVRO Hub 0.1.11Update to 0.1.12The update could not be installed (the update archive is version 0.1.11, not the offered 0.1.12).",
    );
    assert.deepEqual(readFileSync(copy.executable), before);
    assert.deepEqual(readdirSync(path.join(copy.prefix, "lib")), ["kavro-hub"]);
    assert.equal(exeOf(pid), copy.executable);
    assert.deepEqual(await app.invoke("plugin:app|version"), { ok: true, v: "0.1.11" });
  });

  it("keeps the installed copy when killed during the download, and its next start clears the update's leftovers", async () => {
    // Under a name of its own, so that the held answer below never reaches another test.
    const held = path.join(scratch("release"), "kavro-hub-held-linux-x86_64.tar.gz");
    copyFileSync(archive, held);
    publish({ version: "0.1.12", archive: held, signature: sign(held, SIGNING_KEY) });
    const copy = installCopy();
    cleanups.push(() => rmSync(copy.prefix, { recursive: true, force: true }));
    const before = readFileSync(copy.executable);
    const lib = path.join(copy.prefix, "lib");
    const app = await App.launch({ binary: copy.executable });
    cleanups.push(() => app.close());
    const pid = appPid(app);
    await signIn(app);
    await app.clickButton("Check for updates");
    await app.findXPath("//footer//button[normalize-space(.)='Update to 0.1.12']");
    // The archive's answer waits, so the app is killed while its download is under way: long
    // enough for the test to get there on a busy machine, and within the app's idle limit.
    await admin("/answers", { path: `${RELEASES}/${path.basename(held)}`, status: 200, delay_ms: 50000 });
    await app.clickButton("Update to 0.1.12");
    await waitFor(() => readdirSync(lib).some((name) => name.startsWith(".kavro-hub.update-")), {
      message: "the update's workspace",
    });
    process.kill(pid, "SIGKILL");
    await waitFor(() => !readdirSync("/proc").includes(String(pid)), { message: "the end of the killed app" });
    assert.deepEqual(readFileSync(copy.executable), before);
    assert.equal(readdirSync(lib).length, 2);

    const again = await App.launch({ binary: copy.executable });
    cleanups.push(() => again.close());
    await again.find("input[type=email]");
    assert.deepEqual(readdirSync(lib), ["kavro-hub"]);
    assert.deepEqual(readFileSync(copy.executable), before);
    assert.deepEqual(await again.invoke("plugin:app|version"), { ok: true, v: "0.1.11" });
  });

  it("installs a newer release through the status bar and restarts into it", async () => {
    publish({ version: "0.1.12", archive, signature: sign(archive, SIGNING_KEY) });
    const copy = installCopy();
    cleanups.push(() => rmSync(copy.prefix, { recursive: true, force: true }));
    const home = tempHome();
    const app = await App.launch({ binary: copy.executable, home });
    const pid = appPid(app);
    cleanups.push(async () => {
      await app.close();
      try {
        process.kill(pid, "SIGTERM");
      } catch {
        // Already gone.
      }
    });
    const oldInode = statSync(copy.executable).ino;
    await signIn(app);
    await app.clickButton("Check for updates");
    await app.findXPath("//footer//button[normalize-space(.)='Update to 0.1.12']");
    await app.screenshot("hub-update-offered");
    await app.clickButton("Update to 0.1.12");

    // The same process starts the new executable: its file is the one now at the installed path.
    await waitFor(() => statSync(copy.executable).ino !== oldInode && exeOf(pid) === copy.executable, {
      message: "the restart into the new executable",
    });
    assert.deepEqual(readFileSync(copy.executable), readFileSync(NEXT_BINARY));
    assert.deepEqual(readdirSync(path.join(copy.prefix, "lib")), ["kavro-hub"]);  // the old tree is gone

    // A driver of its own reaches the restarted window, which restored the session.
    const restarted = await attach(inspectorAddress(pid), home);
    cleanups.push(() => restarted.detach());
    await restarted.find(".statusbar .hub-version");
    assert.deepEqual(await restarted.invoke("plugin:app|version"), { ok: true, v: "0.1.12" });
    assert.equal(await statusText(restarted), "KAVRO Hub 0.1.12Check for updates");
    await waitFor(() => restarted.execute("return Array.from(document.images).every((i) => i.complete)"), {
      message: "the covers",
    });
    await restarted.screenshot("hub-update-restarted");
  });
});
