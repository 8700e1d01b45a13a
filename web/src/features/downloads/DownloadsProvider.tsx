import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode, type RefObject } from "react";
import { DownloadsContext, type DownloadsContextValue } from "../../shared/downloads";
import { hubApi, onDownloadProgress, toHubError } from "../../shared/hubApi";
import type { Product, Progress } from "../../shared/types";
import { applyProgress, beginJob, updateJob, withoutFinished, withPhase, type JobMap } from "./jobs";
import { runInstall, type InstallOps } from "./runInstall";

export { useDownloads } from "../../shared/downloads";

/** How often, at most, progress reaches the views: ten times a second. */
export const PROGRESS_INTERVAL_MS = 100;

export interface DownloadsProviderProps {
  children: ReactNode;
  onSessionEnded: () => void;
  /**
   * The root view's count of sign-ins, which it raises on every sign-in. A run
   * that meets an ended session after its provider is gone still ends the
   * session while no newer sign-in exists (the user signed out and is on the
   * sign-in screen), so that screen explains why; once the user has signed in
   * again, the old run's failure must not end the new session.
   */
  session: Readonly<RefObject<number>>;
}

/**
 * Owns one download job per product for as long as it is mounted (the
 * signed-in layout). Unmounting forgets every job but cancels nothing: runs
 * already under way go on natively, and their updates land nowhere.
 */
export function DownloadsProvider({ children, onSessionEnded, session }: DownloadsProviderProps) {
  const [map, setMap] = useState<JobMap>(() => new Map());
  const [installed, setInstalled] = useState(0);
  // Read and changed at the instant `start` is called, before any redraw, so
  // that two presses in the same moment start one run.
  const running = useRef(new Set<string>());
  // Progress events come once per 256 KiB, hundreds a second on a fast line,
  // and every update of the jobs redraws the views that show them. Each event
  // is kept here in order, and they are taken into the jobs together, at most
  // every PROGRESS_INTERVAL_MS, and always before any other change of the
  // jobs, so every figure and stage ends up exactly as if each event had been
  // applied on its own.
  const pending = useRef<Progress[]>([]);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const change = useCallback((next: (jobs: JobMap) => JobMap) => {
    const events = pending.current;
    pending.current = [];
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
    setMap((jobs) => next(events.reduce(applyProgress, jobs)));
  }, []);

  useEffect(() => {
    const subscription = onDownloadProgress((progress) => {
      pending.current.push(progress);
      timer.current ??= setTimeout(() => {
        timer.current = null;
        change((jobs) => jobs);
      }, PROGRESS_INTERVAL_MS);
    });
    return () => {
      if (timer.current !== null) clearTimeout(timer.current);
      timer.current = null;
      pending.current = [];
      // A failed subscription is already reported as an unhandled rejection;
      // the second handler keeps the unmount from reporting it again. The
      // handler is unregistered page-side before the shell is asked, so a
      // refused unlisten leaves nothing behind that could still fire.
      subscription.then(
        (unsubscribe) => unsubscribe().catch(() => undefined),
        () => undefined,
      );
    };
  }, [change]);

  const start = useCallback(
    async (product: Product, install: boolean) => {
      const slug = product.product_slug;
      if (running.current.has(slug)) return;
      running.current.add(slug);
      const startedIn = session.current;
      change((jobs) => beginJob(jobs, product));
      const ops: InstallOps = {
        downloadPlugin: (s) => hubApi.downloadProduct(s),
        downloadFactory: (s, reuse) => hubApi.downloadFactory(s, reuse),
        install: (s, kind, sha256) => hubApi.installProduct(s, kind, sha256),
        phase: (stage, component) => change((jobs) => updateJob(jobs, slug, (job) => withPhase(job, stage, component))),
        installed: () => setInstalled((count) => count + 1),
      };
      try {
        await runInstall(product, install, ops);
        change((jobs) => updateJob(jobs, slug, (job) => ({ ...job, stage: "done", finished: true })));
      } catch (reason) {
        const error = toHubError(reason);
        if (error.kind === "session_expired") {
          // The job stays as it was: the user signs in again and retries.
          if (session.current === startedIn) onSessionEnded();
        } else {
          change((jobs) => updateJob(jobs, slug, (job) => ({ ...job, stage: "failed", finished: true, error })));
        }
      } finally {
        running.current.delete(slug);
      }
    },
    [change, onSessionEnded, session],
  );

  const clearFinished = useCallback(() => change(withoutFinished), [change]);

  const value = useMemo<DownloadsContextValue>(
    () => ({ jobs: [...map.values()], byslug: map, start, clearFinished, installed }),
    [map, start, clearFinished, installed],
  );
  return <DownloadsContext.Provider value={value}>{children}</DownloadsContext.Provider>;
}
