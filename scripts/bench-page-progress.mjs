// The measuring half of bench-page-progress.sh: runs the app through WebKitWebDriver (the
// end-to-end tests' driver library) and reads the web process's CPU time from /proc. Nothing is
// asked of the page while a download runs, so the measurement adds no work of its own there.

import { existsSync, readFileSync, readdirSync, rmSync } from "node:fs";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";

import { App, tempHome, waitFor } from "../tests/e2e/lib/app.mjs";

const DEMO = { email: "demo@kavrolabs.test", password: "kavro-demo-2026" };
const SLUG = "glasshouse_pianos";
const NAME = "Glasshouse Pianos";
const pairs = Number(process.argv[2] ?? 5);
const extraArgs = (process.env.HUB_BENCH_APP_ARGS ?? "").split(" ").filter(Boolean);
const TICKS = 100; // clock ticks per second of /proc/<pid>/stat on Linux

function children(pid) {
  const found = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      if (Number(fields[1]) === pid) found.push(Number(entry));
    } catch {
      // The process ended meanwhile.
    }
  }
  return found;
}

function descendants(pid) {
  const all = [];
  for (const child of children(pid)) all.push(child, ...descendants(child));
  return all;
}

const commandOf = (pid) => readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0")[0];

function cpuSeconds(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  return (Number(fields[11]) + Number(fields[12])) / TICKS; // utime + stime
}

async function launch(home) {
  const app = await App.launch({ home });
  if (extraArgs.length > 0) {
    // The driver started the binary with --automation only; start a session with the extra
    // arguments in its place.
    await app.request("DELETE", app.sessionRoute(""));
    const session = await app.request("POST", "/session", {
      capabilities: {
        alwaysMatch: {
          "webkitgtk:browserOptions": { binary: path.join(process.env.HUB_BUILD_DIR, "src", "kavro-hub"), args: ["--automation", ...extraArgs] },
        },
      },
    });
    app.session = session.sessionId;
  }
  await app.find("input[type=email]");
  const signedIn = await app.invoke("sign_in", DEMO);
  if (!signedIn.ok) throw new Error(`sign-in: ${JSON.stringify(signedIn.v)}`);
  await app.execute("location.reload()");
  await app.find(".cover-card");
  const web = descendants(app.driver.pid).find((pid) => commandOf(pid).endsWith("WebKitWebProcess"));
  if (web === undefined) throw new Error("no web process found");
  return { app, web };
}

// Waits until the web process has been quiet for a while. After a load it composites for a few
// seconds (here in software: there is no GPU under Xvfb, and Mesa's llvmpipe runs the compositor
// on every core), and a run started meanwhile would count that work as the download's. The
// library's compositing starts about two seconds after it is shown, following a calm spell, so
// only three seconds of calm count as quiet.
async function quiet(web) {
  const deadline = Date.now() + 30000;
  let before = cpuSeconds(web);
  let calm = 0;
  while (calm < 12 && Date.now() < deadline) {
    await sleep(250);
    const now = cpuSeconds(web);
    calm = now - before < 0.02 ? calm + 1 : 0;
    before = now;
  }
}

function stagedIn(home) {
  const staging = path.join(home, "Library/Caches/com.kavrolabs.hub/staging");
  return () => existsSync(staging) && readdirSync(staging).some((name) => name.endsWith(".pkg"));
}

async function run(mode) {
  const home = tempHome();
  const { app, web } = await launch(home);
  try {
    const staged = stagedIn(home);
    if (mode === "view") {
      const install = await app.findXPath(
        `//li[contains(@class,'cover-card')][.//h2[normalize-space(.)='${NAME}']]//button[normalize-space(.)='Install']`,
      );
      const downloads = await app.findXPath(`//button[normalize-space(.)='Downloads']`);
      await quiet(web);
      const cpu = cpuSeconds(web);
      const start = performance.now();
      await app.request("POST", app.sessionRoute(`/element/${install}/click`), {});
      await app.request("POST", app.sessionRoute(`/element/${downloads}/click`), {});
      await waitFor(staged, { timeout: 600000, interval: 20, message: "the staged package" });
      return { wall: (performance.now() - start) / 1000, cpu: cpuSeconds(web) - cpu };
    }
    await quiet(web);
    const cpu = cpuSeconds(web);
    const start = performance.now();
    // Not awaited through the driver: the script only starts the command.
    await app.execute(`window.__HUB_BRIDGE__.invoke("download_product", { productSlug: "${SLUG}" }).catch(() => {})`);
    await waitFor(staged, { timeout: 600000, interval: 20, message: "the staged package" });
    return { wall: (performance.now() - start) / 1000, cpu: cpuSeconds(web) - cpu };
  } finally {
    await app.close();
    rmSync(home, { recursive: true, force: true });
  }
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};

const cpuRatios = [];
const wallRatios = [];
const viewCpu = [];
for (let pair = 1; pair <= pairs; pair += 1) {
  // Alternate which side goes first, so neither always meets a warmer cache.
  const order = pair % 2 ? ["view", "none"] : ["none", "view"];
  const result = {};
  for (const mode of order) result[mode] = await run(mode);
  const { view, none } = result;
  viewCpu.push(view.cpu);
  cpuRatios.push(view.cpu / none.cpu);
  wallRatios.push(view.wall / none.wall);
  console.log(
    `pair ${pair}: view ${view.cpu.toFixed(2)} s CPU in ${view.wall.toFixed(2)} s; ` +
      `none ${none.cpu.toFixed(2)} s CPU in ${none.wall.toFixed(2)} s`,
  );
}
const spread = (values) => `${Math.min(...values).toFixed(2)}-${Math.max(...values).toFixed(2)}`;
console.log(`web-process CPU with the downloads view shown: median ${median(viewCpu).toFixed(2)} s (${spread(viewCpu)}); target <= 1.5 s`);
console.log(`CPU, view / none: median ${median(cpuRatios).toFixed(2)}x (${spread(cpuRatios)})`);
console.log(`wall time, view / none: median ${median(wallRatios).toFixed(3)}x (${spread(wallRatios)}); target <= 1.05x`);
