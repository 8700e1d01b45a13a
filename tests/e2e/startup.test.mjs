// Start-up of the real application where it cannot run: one fatal line and exit status 101.

import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { readdirSync } from "node:fs";
import { describe, it } from "node:test";

import { APP_BINARY, appEnvironment, tempHome } from "./lib/app.mjs";

describe("a shell that cannot run", () => {
  it("says so in one line and exits with 101 when there is no display", () => {
    const home = tempHome();
    const env = appEnvironment(home);
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    const run = spawnSync(APP_BINARY, [], { env, encoding: "utf8", timeout: 30000 });
    assert.equal(run.status, 101, run.stderr);
    assert.deepEqual(run.stderr.split("\n"), ["[hub] error while running the application: cannot open display: ", ""]);
    // It stopped before the setup hook: nothing was written under HOME.
    assert.deepEqual(readdirSync(home), []);
  });
});
