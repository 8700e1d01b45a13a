import { useCallback, useEffect, useRef, useState } from "react";
import { type DownloadJob, useDownloads } from "../../shared/downloads";
import { hubApi, toHubError } from "../../shared/hubApi";
import type { HubError, InstallState, Product, UpdateState } from "../../shared/types";
import { useBusy } from "../../shared/useBusy";

export interface ProductState {
  /** The last install state that arrived, or null before the first. */
  installState: InstallState | null;
  /** The last update state that arrived, or null before the first. */
  updateState: UpdateState | null;
  /** Why the last read of the install state failed; null once one succeeds. */
  stateError: HubError | null;
  /**
   * The install state shown can be acted on: a read has answered, the latest
   * read did not fail, and if a job of this product has ended while the card
   * was shown, a reload that began after that end has answered in full. The
   * reload under way after another product's install leaves it known: that
   * install did not change this product.
   */
  stateKnown: boolean;
  /** An uninstall is under way. */
  busy: boolean;
  /**
   * The product's latest failure: the last uninstall's, until a download or
   * install of the product starts after it; then the failed job's, if that job
   * failed. One failure, never two side by side, and none once a later job
   * succeeded.
   */
  failure: HubError | null;
  /** Removes the product; ignored while one removal runs. */
  uninstall: () => Promise<void>;
}

/** An uninstall's failure, with the product's job as it was when the failure came. */
interface UninstallFailure {
  error: HubError;
  jobThen: DownloadJob | undefined;
}

/**
 * What a product card knows of its product on this computer, and its removal.
 * The state is loaded when the card appears, after every install of any
 * product, when the product's slug or latest version changes, and at the end
 * of every removal. `onUninstallFailed` runs when a removal fails for any
 * reason but an ended session, after the failure has been stored.
 */
export function useProductState(
  product: Product,
  onSessionEnded: () => void,
  onUninstallFailed: () => void,
): ProductState {
  const { installed: installCount, byslug } = useDownloads();
  const [installState, setInstallState] = useState<InstallState | null>(null);
  const [updateState, setUpdateState] = useState<UpdateState | null>(null);
  const [stateError, setStateError] = useState<HubError | null>(null);
  const [uninstallFailure, setUninstallFailure] = useState<UninstallFailure | null>(null);
  const [busy, whileBusy] = useBusy();
  // Install counts (the provider's counter, which rises after every install):
  // the highest one at which a reload began that has answered in full, and
  // the one when this product's latest job was seen to end. A reload that
  // began at or after a job's end has read what that job did to the disk.
  const [readAt, setReadAt] = useState(-1);
  const [jobEndedAt, setJobEndedAt] = useState(-1);

  const slug = product.product_slug;
  const latest = product.latest_version;

  const job = byslug.get(slug);
  // Every step of a job is a new object, so a new finished one is a job that
  // has just ended. The provider counts a job's last install before it marks
  // the job finished, so the count seen here already includes that install.
  // A job that had ended before the card appeared needs nothing: the card's
  // first read begins after it.
  const [jobSeen, setJobSeen] = useState(job);
  if (job !== jobSeen) {
    setJobSeen(job);
    if (job?.finished) setJobEndedAt(installCount);
  }
  const jobFailure = job?.stage === "failed" ? (job.error ?? null) : null;
  // The removal reads this when its answer comes, long after the render that
  // started it, so it needs the job as it is then.
  const jobNow = useRef(job);
  useEffect(() => {
    jobNow.current = job;
  }, [job]);
  // Likewise the reload after a removal needs the count as it is then.
  const installCountNow = useRef(installCount);
  useEffect(() => {
    installCountNow.current = installCount;
  }, [installCount]);

  // A state that cannot be read is never shown as "not installed": the card
  // keeps what it had, and the read's failure is kept to say why. A load never
  // signs anyone out, and an update state that cannot be read only leaves the
  // last one in place. Answers are stored as they arrive, so overlapping
  // reloads end with whichever answered last. A reload has answered in full
  // only once the update state has answered too: until then the label can
  // still offer the update that has just been installed.
  const reload = useCallback(
    async (count: number) => {
      let state: InstallState;
      try {
        state = await hubApi.installState(slug);
      } catch (reason) {
        setStateError(toHubError(reason));
        return;
      }
      setInstallState(state);
      setStateError(null);
      try {
        setUpdateState(await hubApi.updateState(slug, latest));
      } catch {
        // The button's label is the only thing the update state decides.
      }
      setReadAt((current) => Math.max(current, count));
    },
    [slug, latest],
  );

  useEffect(() => {
    void reload(installCount);
  }, [reload, installCount]);

  // A removal that fails part-way may still have removed bundles and rewritten
  // the record, so the state is read again whatever the answer was.
  const uninstall = useCallback(
    () =>
      whileBusy(async () => {
        setUninstallFailure(null);
        let error: HubError | null = null;
        try {
          await hubApi.uninstallProduct(slug);
        } catch (reason) {
          error = toHubError(reason);
        }
        if (error?.kind === "session_expired") {
          onSessionEnded();
          return;
        }
        await reload(installCountNow.current);
        if (error !== null) {
          setUninstallFailure({ error, jobThen: jobNow.current });
          onUninstallFailed();
        }
      }),
    [whileBusy, slug, reload, onSessionEnded, onUninstallFailed],
  );

  // A job's every step is a new object, so any job other than the one there
  // when the removal failed came after it (a finished job cleared from the
  // downloads view leaves none, which changes nothing).
  const jobSinceUninstall = uninstallFailure !== null && job !== undefined && job !== uninstallFailure.jobThen;
  const failure = uninstallFailure !== null && !jobSinceUninstall ? uninstallFailure.error : jobFailure;

  // The first read is trusted as soon as the install state answers (no job
  // has ended while the card was shown, so nothing waits on the update state).
  const stateKnown = installState !== null && stateError === null && readAt >= jobEndedAt;

  return { installState, updateState, stateError, stateKnown, busy, failure, uninstall };
}
