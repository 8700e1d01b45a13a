import type { DownloadJob } from "../../shared/downloads";
import { formatDecimal } from "../../shared/decimal";

/** A byte count in megabytes with one decimal; there is deliberately no larger unit. */
export function formatMB(bytes: number): string {
  return `${formatDecimal(bytes, 1_000_000, 1)} MB`;
}

/** The status line under a job's name. */
export function jobStatusText(job: DownloadJob): string {
  switch (job.stage) {
    case "downloading":
      return job.total > 0 ? `${formatMB(job.received)} of ${formatMB(job.total)}` : "Starting…";
    case "verifying":
      return "Checking that it is signed by KAVRO Labs";
    case "installing":
      return "Putting it in place";
    case "done":
      return "Finished";
    case "failed":
      return job.error?.message || "Failed";
    default:
      return "";
  }
}
