import { formatMB } from "../../shared/decimal";
import type { DownloadJob } from "../../shared/downloads";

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
