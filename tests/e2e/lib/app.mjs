// Launches the real application through WebKitWebDriver and drives it over the W3C protocol
// with plain fetch. Each launch gets its own driver, HOME and standard-error capture.

import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, writeFileSync, mkdirSync } from "node:fs";
import { createServer } from "node:net";
import { constants as osConstants, tmpdir } from "node:os";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";

export const BUILD_DIR = process.env.HUB_BUILD_DIR;
export const APP_BINARY = path.join(BUILD_DIR, "src", "kavro-hub");
export const ARTIFACTS = path.join(BUILD_DIR, "e2e-artifacts");
export const BACKEND_ADDRESS = process.env.HUB_DEV_BACKEND_ADDRESS;
export const ADMIN_URL = process.env.HUB_E2E_ADMIN_URL;
// The development backend's public storage folder (/storage/v1/object/public/...).
export const PUBLIC_DIR = process.env.HUB_E2E_PUBLIC_DIR;

// run-inside.sh names a folder of the run's own for the throw-away homes and removes it when the
// run ends; a test file started some other way uses the system's temporary folder.
const HOMES_DIR = process.env.HUB_E2E_HOMES_DIR || tmpdir();

export function tempHome() {
  mkdirSync(HOMES_DIR, { recursive: true });
  return mkdtempSync(path.join(HOMES_DIR, "hub-e2e-home-"));
}

export async function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
    server.on("error", reject);
  });
}

// The environment the app needs besides HOME: the development backend's loopback address and
// no accessibility bus.
export function appEnvironment(home, extra = {}) {
  return {
    ...process.env,
    HOME: home,
    NO_AT_BRIDGE: "1",
    HUB_DEV_BACKEND_ADDRESS: BACKEND_ADDRESS ?? "",
    ...extra,
  };
}

// The default limit is generous: the app, its page and the driver share a machine that may be
// busy with other work, and a wait that is met returns as soon as it is.
const WAIT_LIMIT_MS = 60000;

export async function waitFor(predicate, { timeout = WAIT_LIMIT_MS, interval = 100, message = "condition" } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  while (Date.now() < deadline) {
    try {
      last = await predicate();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    await sleep(interval);
  }
  throw new Error(`timed out waiting for ${message}${last instanceof Error ? `: ${last.message}` : ""}`);
}

class Output {
  constructor() {
    this.text = "";
  }
  attach(stream) {
    stream.setEncoding("utf8");
    stream.on("data", (chunk) => {
      this.text += chunk;
    });
  }
  lines() {
    return this.text.split("\n");
  }
  has(pattern) {
    return this.lines().some((l) => (typeof pattern === "string" ? l.includes(pattern) : pattern.test(l)));
  }
}

// Whether the process `pid` handles `signal` ("SIGTERM") itself, as the kernel tells in its status;
// `ignored`: whether it ignores the signal instead. False for a process that has gone.
export function handlesSignal(pid, signal, { ignored = false } = {}) {
  try {
    const status = readFileSync(`/proc/${pid}/status`, "utf8");
    const line = ignored ? /^SigIgn:\s*([0-9a-f]+)$/m : /^SigCgt:\s*([0-9a-f]+)$/m;
    const mask = BigInt(`0x${line.exec(status)[1]}`);
    return ((mask >> BigInt(osConstants.signals[signal] - 1)) & 1n) === 1n;
  } catch {
    return false;
  }
}

// The refresh token lives in the session's keyring, which every launch of a test run shares
// whatever its HOME; a launch that should start signed out forgets it first.
export function forgetStoredSignIn() {
  spawnSync("secret-tool", ["clear", "service", "com.kavrolabs.hub", "account", "supabase-refresh-token"], {
    stdio: "ignore",
  });
}

// A launcher that stands between the driver and the app and notes how the app ended: its exit
// status, or 128 + the number of the signal that ended it (the app itself only ever exits with 0
// or 101). The app runs as a child of a subshell that outlives the launcher, so the driver, which
// kills the process it started once its session is over, neither cuts the app's own end short
// nor loses the note. The app's process id is noted beside it. A command started in the
// background by sh ignores SIGINT and SIGQUIT; the app gets the default handling of both, as when
// it is started from a terminal or a desktop, and ignores only HUB_E2E_IGNORED_SIGNALS (as
// `env --ignore-signal` reads them), as under nohup.
function exitRecorder(home) {
  const dir = mkdtempSync(path.join(home, ".exit-"));
  const script = path.join(dir, "record-exit.sh");
  writeFileSync(
    script,
    `#!/bin/sh
(
  env --default-signal=INT,QUIT \${HUB_E2E_IGNORED_SIGNALS:+--ignore-signal="$HUB_E2E_IGNORED_SIGNALS"} \
    "$HUB_E2E_RECORDED_BINARY" "$@" &
  echo $! >"$HUB_E2E_EXIT_FILE.pid"
  wait $!
  echo $? >"$HUB_E2E_EXIT_FILE.part" && mv "$HUB_E2E_EXIT_FILE.part" "$HUB_E2E_EXIT_FILE"
) &
wait
`,
    { mode: 0o755 },
  );
  return { script, file: path.join(dir, "exit") };
}

// Signs `account` in at the backend itself and stores the refresh token where the app keeps it,
// so that the next launch starts signed in without a launch of its own to sign in first. The
// backend's refresh tokens are single-use: a launch closed while it renewed its session may leave
// the stored one spent.
export async function storeSignIn(account) {
  const config = readFileSync(path.join(BUILD_DIR, "src", "generated", "build_config.h"), "utf8");
  const apiKey = /kBackendApiKey = "([^"]*)"/.exec(config)[1];
  const response = await fetch(`${new URL(ADMIN_URL).origin}/auth/v1/token?grant_type=password`, {
    method: "POST",
    headers: { "content-type": "application/json", apikey: apiKey },
    body: JSON.stringify(account),
  });
  const session = await response.json();
  if (!response.ok) throw new Error(`sign-in at the backend: ${response.status} ${JSON.stringify(session)}`);
  const stored = spawnSync(
    "secret-tool",
    ["store", "--label=KAVRO Hub", "service", "com.kavrolabs.hub", "account", "supabase-refresh-token"],
    { input: session.refresh_token },
  );
  if (stored.status !== 0) throw new Error(`secret-tool store: ${stored.stderr}`);
}

export class App {
  // `keepSignIn`: a relaunch that should restore the session stored by the previous launch.
  // `binary`: another executable of the app, such as an installed copy.
  // `recordExit`: note how the app's process ends, for exitStatus(), and let signal() reach it.
  // `ignoredSignals`: with `recordExit`, the signals the app is started with ignored ("HUP").
  static async launch({
    home = tempHome(),
    env = {},
    keepSignIn = false,
    binary = APP_BINARY,
    recordExit = false,
    ignoredSignals = "",
  } = {}) {
    if (!keepSignIn) forgetStoredSignIn();
    const port = await freePort();
    const output = new Output();
    let exitFile;
    if (recordExit) {
      const recorder = exitRecorder(home);
      env = {
        ...env,
        HUB_E2E_RECORDED_BINARY: binary,
        HUB_E2E_EXIT_FILE: recorder.file,
        HUB_E2E_IGNORED_SIGNALS: ignoredSignals,
      };
      binary = recorder.script;
      exitFile = recorder.file;
    }
    const driver = spawn("WebKitWebDriver", [`--port=${port}`, "--host=127.0.0.1"], {
      env: appEnvironment(home, env),
      stdio: ["ignore", "pipe", "pipe"],
    });
    output.attach(driver.stdout);
    output.attach(driver.stderr);
    const app = new App(driver, `http://127.0.0.1:${port}`, output, home);
    app.exitFile = exitFile;
    await waitFor(async () => (await fetch(`${app.base}/status`)).ok, { message: "the driver" });
    const session = await app.request("POST", "/session", {
      capabilities: {
        alwaysMatch: {
          "webkitgtk:browserOptions": { binary, args: ["--automation"] },
        },
      },
    });
    app.session = session.sessionId;
    return app;
  }

  constructor(driver, base, output, home) {
    this.driver = driver;
    this.base = base;
    this.output = output;
    this.home = home;
  }

  // `timeout`: milliseconds after which the request is given up; none by default.
  async request(method, route, body, { timeout } = {}) {
    const response = await fetch(`${this.base}${route}`, {
      method,
      headers: body === undefined ? {} : { "content-type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: timeout === undefined ? undefined : AbortSignal.timeout(timeout),
    });
    const answer = await response.json();
    if (!response.ok) throw new Error(`${method} ${route}: ${JSON.stringify(answer.value ?? answer)}`);
    return answer.value;
  }

  sessionRoute(route) {
    return `/session/${this.session}${route}`;
  }

  execute(script, ...args) {
    return this.request("POST", this.sessionRoute("/execute/sync"), { script, args });
  }

  // Runs `body` (an async function's source taking the arguments) in the page; resolves with
  // what it returns.
  run(body, ...args) {
    const script = `const done = arguments[arguments.length - 1];
      (${body})(...Array.from(arguments).slice(0, -1)).then((v) => done({ ok: true, v }), (e) => done({ ok: false, v: e instanceof Error ? String(e) : e }));`;
    return this.request("POST", this.sessionRoute("/execute/async"), { script, args });
  }

  // Invokes a command through the page bridge; resolves with {ok, v}. The value crosses as JSON
  // text, so key order is kept exactly as the page received it.
  async invoke(command, args = {}) {
    const answer = await this.run(
      `(c, a) => window.__HUB_BRIDGE__.invoke(c, a).then((v) => JSON.stringify(v ?? null), (e) => {
        throw e instanceof Error ? e : JSON.stringify(e);
      })`,
      command,
      args,
    );
    return { ok: answer.ok, v: typeof answer.v === "string" ? JSON.parse(answer.v) : answer.v };
  }

  async find(css, { timeout = WAIT_LIMIT_MS } = {}) {
    return waitFor(
      async () => {
        const el = await this.request("POST", this.sessionRoute("/element"), { using: "css selector", value: css });
        return Object.values(el)[0];
      },
      { timeout, message: css },
    );
  }

  async findXPath(xpath, { timeout = WAIT_LIMIT_MS } = {}) {
    return waitFor(
      async () => {
        const el = await this.request("POST", this.sessionRoute("/element"), { using: "xpath", value: xpath });
        return Object.values(el)[0];
      },
      { timeout, message: xpath },
    );
  }

  // Clicks the button whose visible text is `label`.
  async clickButton(label, { within = "" } = {}) {
    const id = await this.findXPath(`${within}//button[normalize-space(.)=${JSON.stringify(label)}]`);
    await this.request("POST", this.sessionRoute(`/element/${id}/click`), {});
  }

  async findAll(css) {
    const els = await this.request("POST", this.sessionRoute("/elements"), { using: "css selector", value: css });
    return els.map((e) => Object.values(e)[0]);
  }

  async text(css) {
    const id = await this.find(css);
    return this.request("GET", this.sessionRoute(`/element/${id}/text`));
  }

  async click(css) {
    const id = await this.find(css);
    await this.request("POST", this.sessionRoute(`/element/${id}/click`), {});
  }

  async type(css, text) {
    const id = await this.find(css);
    await this.request("POST", this.sessionRoute(`/element/${id}/clear`), {});
    await this.request("POST", this.sessionRoute(`/element/${id}/value`), { text });
  }

  async screenshot(name) {
    // Let colour transitions (a tab that just became current) settle first.
    await sleep(400);
    const png = await this.request("GET", this.sessionRoute("/screenshot"));
    mkdirSync(ARTIFACTS, { recursive: true });
    const file = path.join(ARTIFACTS, `${name}.png`);
    writeFileSync(file, Buffer.from(png, "base64"));
    return file;
  }

  async waitForOutput(pattern, options = {}) {
    return waitFor(() => this.output.has(pattern), { message: `output ${pattern}`, ...options });
  }

  // Closes the window as its close button does; the driver's session stays.
  // The driver answers once the app has let the window go; an app that hangs on its way out never
  // lets it, and the wait for the process's end then tells.
  async closeWindow() {
    await this.request("DELETE", this.sessionRoute("/window"), undefined, { timeout: WAIT_LIMIT_MS }).catch(() => {});
  }

  // How the app's process ended, for a launch with `recordExit`: { status } when it exited, or
  // { signal } with the signal's number. A process still running after the (generous) limit is
  // killed, and the wait fails.
  async exitStatus({ timeout = WAIT_LIMIT_MS } = {}) {
    try {
      await waitFor(() => existsSync(this.exitFile), { timeout, message: "the app's process to end" });
    } catch (e) {
      try {
        process.kill(Number(readFileSync(`${this.exitFile}.pid`, "utf8")), "SIGKILL");
      } catch {
        // Already gone, or never started.
      }
      throw e;
    }
    const code = Number(readFileSync(this.exitFile, "utf8"));
    return code > 128 ? { signal: code - 128 } : { status: code };
  }

  // The app's own process id, for a launch with `recordExit`.
  pid() {
    return Number(readFileSync(`${this.exitFile}.pid`, "utf8"));
  }

  // Sends `signal` ("SIGTERM") to the app's own process, for a launch with `recordExit`.
  signal(signal) {
    process.kill(this.pid(), signal);
  }

  // Whether the app's process has ended, for a launch with `recordExit`.
  hasEnded() {
    return existsSync(this.exitFile);
  }

  async close() {
    try {
      if (this.session) await this.request("DELETE", this.sessionRoute(""), undefined, { timeout: WAIT_LIMIT_MS });
    } catch {
      // The app may already be gone.
    }
    this.driver.kill("SIGTERM");
    await new Promise((resolve) => {
      if (this.driver.exitCode !== null) resolve();
      else this.driver.once("exit", resolve);
    });
    // The driver's end does not reach an app behind the exit recorder; one that has not ended by
    // itself is killed, so that no app outlives its test.
    if (this.exitFile) await this.exitStatus({ timeout: 10000 }).catch(() => {});
  }
}

// Talks to the development backend's admin endpoint.
export async function admin(route, body) {
  const response = await fetch(`${ADMIN_URL}${route}`, {
    method: body === undefined ? "GET" : "POST",
    headers: { "content-type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await response.text();
  if (!response.ok) throw new Error(`admin ${route}: ${response.status} ${text}`);
  return text ? JSON.parse(text) : null;
}

export function writeJson(file, value) {
  writeFileSync(file, JSON.stringify(value, null, 2));
}
