import { useMemo, type ReactNode } from "react";
import { DownloadsContext, type DownloadJob, type DownloadsContextValue } from "../../shared/downloads";

export interface DownloadsProviderProps {
  children: ReactNode;
  onSessionEnded: () => void;
}

const noJobs: ReadonlyMap<string, DownloadJob> = new Map();

// FIXME: runs, progress and the install counter are not wired up yet; until
// they are, the provider offers an empty job list and starts nothing.
export function DownloadsProvider({ children }: DownloadsProviderProps) {
  const value = useMemo<DownloadsContextValue>(
    () => ({ jobs: [], byslug: noJobs, start: async () => undefined, clearFinished: () => undefined, installed: 0 }),
    [],
  );
  return <DownloadsContext.Provider value={value}>{children}</DownloadsContext.Provider>;
}
