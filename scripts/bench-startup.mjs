// The measuring half of bench-startup.sh. Starts the Hub and the minimal WebKitGTK window in
// pairs (the order alternating from pair to pair) and times each from the moment the process is
// spawned to the moment its first "[ui/boot]" line arrives on standard error; prints each pair,
// then the medians, the median of the per-pair ratios and their spread, and the Hub's peak
// resident memory.
//
//   node scripts/bench-startup.mjs HUB MINIMAL PAIRS WORK_DIR

import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";

const [hub, minimal, pairsText, work] = process.argv.slice(2);
const pairs = Number(pairsText);

function launch(binary, home) {
  return new Promise((resolve, reject) => {
    const start = process.hrtime.bigint();
    const child = spawn(binary, [], {
      env: { ...process.env, HOME: home, NO_AT_BRIDGE: "1" },
      stdio: ["ignore", "ignore", "pipe"],
    });
    let text = "";
    let done = false;
    child.stderr.setEncoding("utf8");
    child.stderr.on("data", (chunk) => {
      if (done) return;
      text += chunk;
      if (/^\[ui\/boot\]/m.test(text)) {
        done = true;
        resolve({ child, ms: Number(process.hrtime.bigint() - start) / 1e6 });
      }
    });
    child.on("exit", (code) => {
      if (!done) reject(new Error(`${path.basename(binary)} ended (${code}) before reporting:\n${text}`));
    });
  });
}

// The highest resident memory of the process so far, in KiB.
const peakKib = (pid) => Number(/VmHWM:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, "utf8"))[1]);

async function run(binary, measureMemory) {
  const home = mkdtempSync(path.join(work, "home-"));
  const { child, ms } = await launch(binary, home);
  let kib = 0;
  if (measureMemory) {
    await sleep(1000); // the page has rendered by then
    kib = peakKib(child.pid);
  }
  const ended = new Promise((resolve) => child.on("exit", resolve));
  child.kill("SIGTERM");
  await ended;
  rmSync(home, { recursive: true, force: true });
  await sleep(300); // the engine's helper processes end with their parent
  return { ms, kib };
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};
const spread = (values, digits) => `${Math.min(...values).toFixed(digits)}-${Math.max(...values).toFixed(digits)}`;

// One unmeasured launch of each first: the first start after a build reads the files from disk.
await run(hub, false);
await run(minimal, false);
const hubMs = [];
const minimalMs = [];
const ratios = [];
let peak = 0;
for (let pair = 1; pair <= pairs; pair += 1) {
  const result = {};
  for (const side of pair % 2 ? ["hub", "minimal"] : ["minimal", "hub"]) {
    result[side] = await run(side === "hub" ? hub : minimal, side === "hub");
  }
  hubMs.push(result.hub.ms);
  minimalMs.push(result.minimal.ms);
  ratios.push(result.hub.ms / result.minimal.ms);
  peak = Math.max(peak, result.hub.kib);
  console.log(`pair ${pair}: hub ${result.hub.ms.toFixed(0)} ms, minimal window ${result.minimal.ms.toFixed(0)} ms`);
}
console.log(`start to first [ui/boot], medians of ${pairs} pairs: hub ${median(hubMs).toFixed(0)} ms, minimal window ${median(minimalMs).toFixed(0)} ms`);
console.log(`start-up, hub / minimal window: median ${median(ratios).toFixed(3)}x (${spread(ratios, 3)}); target <= 1.05x`);
console.log(`hub peak resident memory: ${(peak / 1024).toFixed(0)} MiB`);
