import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { DownloadsContext, type DownloadsContextValue } from "../../shared/downloads";
import { hubApi, onDownloadProgress, toHubError } from "../../shared/hubApi";
import type { Product } from "../../shared/types";
import { applyProgress, beginJob, updateJob, withoutFinished, withPhase, type JobMap } from "./jobs";
import { runInstall, type InstallOps } from "./runInstall";

export { useDownloads } from "../../shared/downloads";

// How many providers have been mounted in this page. A run that fails with an
// expired session after its provider is gone still ends the session while no
// newer provider exists (the user signed out and is on the sign-in screen), so
// that screen explains why; once a newer provider exists, the user has signed in
// again and the old run's failure must not end that new session.
let mounts = 0;

export interface DownloadsProviderProps {
  children: ReactNode;
  onSessionEnded: () => void;
}

/**
 * Owns one download job per product for as long as it is mounted (the
 * signed-in layout). Unmounting forgets every job but cancels nothing: runs
 * already under way go on natively, and their updates land nowhere.
 */
export function DownloadsProvider({ children, onSessionEnded }: DownloadsProviderProps) {
  const [map, setMap] = useState<JobMap>(() => new Map());
  const [installed, setInstalled] = useState(0);
  // Read and changed at the instant `start` is called, before any redraw, so
  // that two presses in the same moment start one run.
  const running = useRef(new Set<string>());
  // False once this provider has been unmounted.
  const current = useRef(false);
  // The value of `mounts` when this provider was last mounted.
  const generation = useRef(0);

  useEffect(() => {
    current.current = true;
    generation.current = ++mounts;
    const subscription = onDownloadProgress((progress) => setMap((jobs) => applyProgress(jobs, progress)));
    return () => {
      current.current = false;
      // A failed subscription is already reported as an unhandled rejection;
      // the second handler keeps the unmount from reporting it again. The
      // handler is unregistered page-side before the shell is asked, so a
      // refused unlisten leaves nothing behind that could still fire.
      subscription.then(
        (unsubscribe) => unsubscribe().catch(() => undefined),
        () => undefined,
      );
    };
  }, []);

  const start = useCallback(
    async (product: Product, install: boolean) => {
      const slug = product.product_slug;
      if (running.current.has(slug)) return;
      running.current.add(slug);
      setMap((jobs) => beginJob(jobs, product));
      const ops: InstallOps = {
        downloadPlugin: (s) => hubApi.downloadProduct(s),
        downloadFactory: (s, reuse) => hubApi.downloadFactory(s, reuse),
        install: (s, kind, sha256) => hubApi.installProduct(s, kind, sha256),
        phase: (stage, component) => setMap((jobs) => updateJob(jobs, slug, (job) => withPhase(job, stage, component))),
        installed: () => setInstalled((count) => count + 1),
      };
      try {
        await runInstall(product, install, ops);
        setMap((jobs) => updateJob(jobs, slug, (job) => ({ ...job, stage: "done", finished: true })));
      } catch (reason) {
        const error = toHubError(reason);
        if (error.kind === "session_expired") {
          // The job stays as it was: the user signs in again and retries.
          if (current.current || generation.current === mounts) onSessionEnded();
        } else {
          setMap((jobs) => updateJob(jobs, slug, (job) => ({ ...job, stage: "failed", finished: true, error })));
        }
      } finally {
        running.current.delete(slug);
      }
    },
    [onSessionEnded],
  );

  const clearFinished = useCallback(() => setMap(withoutFinished), []);

  const value = useMemo<DownloadsContextValue>(
    () => ({ jobs: [...map.values()], byslug: map, start, clearFinished, installed }),
    [map, start, clearFinished, installed],
  );
  return <DownloadsContext.Provider value={value}>{children}</DownloadsContext.Provider>;
}
