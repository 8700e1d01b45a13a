import { describe, expect, it } from "vitest";
import type { DownloadJob } from "../../shared/downloads";
import { jobStatusText } from "./format";

describe("jobStatusText", () => {
  const job = (change: Partial<DownloadJob>): DownloadJob => ({
    slug: "kavro",
    name: "Kavro",
    stage: "downloading",
    component: "plugin",
    received: 0,
    total: 0,
    finished: false,
    ...change,
  });

  it.each([
    ["a download of unknown size", job({}), "Starting…"],
    ["a download under way", job({ received: 1_234_567, total: 45_600_000 }), "1.2 MB of 45.6 MB"],
    ["a factory library download", job({ component: "factory_library", total: 2_000_000_000 }), "0.0 MB of 2000.0 MB"],
    ["a check", job({ stage: "verifying", received: 5, total: 5 }), "Checking that it is signed by KAVRO Labs"],
    ["an install", job({ stage: "installing" }), "Putting it in place"],
    ["a finished job", job({ stage: "done", finished: true }), "Finished"],
    [
      "a failed job",
      job({ stage: "failed", finished: true, error: { kind: "server", message: "The download link stopped working. Try again." } }),
      "The download link stopped working. Try again.",
    ],
    ["a failed job without an error", job({ stage: "failed", finished: true }), "Failed"],
    ["a failed job with an empty message", job({ stage: "failed", finished: true, error: { kind: "server", message: "" } }), "Failed"],
    ["an unknown stage", job({ stage: "paused" as DownloadJob["stage"] }), ""],
  ])("describes %s", (_case, value, text) => {
    expect(jobStatusText(value)).toBe(text);
  });
});
