import type { DownloadJob, DownloadStage } from "../../shared/downloads";
import type { DownloadComponent, Product, Progress } from "../../shared/types";

// Pure updates of the provider's job map. Each returns the same map when
// nothing changes, and otherwise a new map in which only the touched job is a
// new object, so views of other products keep their records and need not redraw.

export type JobMap = ReadonlyMap<string, DownloadJob>;

export function newJob(product: Product): DownloadJob {
  return {
    slug: product.product_slug,
    name: product.product_name,
    stage: "downloading",
    component: "plugin",
    received: 0,
    total: 0,
    finished: false,
  };
}

/** Replaces the job under `slug` with `change(job)`; a slug without a job is left alone. */
export function updateJob(map: JobMap, slug: string, change: (job: DownloadJob) => DownloadJob): JobMap {
  const job = map.get(slug);
  if (job === undefined) return map;
  const next = change(job);
  if (next === job) return map;
  // Setting an existing key keeps its place, so the list order never moves.
  return new Map(map).set(slug, next);
}

/** Puts a fresh job under the product's slug unless an unfinished one is there. */
export function beginJob(map: JobMap, product: Product): JobMap {
  const current = map.get(product.product_slug);
  if (current !== undefined && !current.finished) return map;
  return new Map(map).set(product.product_slug, newJob(product));
}

export function withPhase(job: DownloadJob, stage: DownloadStage, component: DownloadComponent): DownloadJob {
  // A new download starts its byte counts afresh; other stages keep the last ones.
  return stage === "downloading"
    ? { ...job, stage, component, received: 0, total: 0 }
    : { ...job, stage, component };
}

export function applyProgress(map: JobMap, progress: Progress): JobMap {
  return updateJob(map, progress.product_slug, (job) => {
    // Late events of an earlier download (the product's own installer while
    // the factory library is already being fetched) must not move the counts.
    if (progress.component && progress.component !== job.component) return job;
    const complete = progress.total > 0 && progress.received === progress.total;
    return {
      ...job,
      received: progress.received,
      total: progress.total,
      stage: job.stage === "downloading" && complete ? "verifying" : job.stage,
    };
  });
}

export function withoutFinished(map: JobMap): JobMap {
  const kept = [...map].filter(([, job]) => !job.finished);
  return kept.length === map.size ? map : new Map(kept);
}
