import { createContext, useContext } from "react";
import type { DownloadComponent, HubError, Product } from "./types";

// The contract between the downloads provider and every view that shows its
// jobs (product cards, the downloads view, the sidebar's badge). It lives in
// shared code so that those features depend on the contract, not on each other.

export type DownloadStage = "downloading" | "verifying" | "installing" | "done" | "failed";

export interface DownloadJob {
  slug: string;
  name: string;
  stage: DownloadStage;
  component: DownloadComponent;
  received: number;
  total: number;
  finished: boolean;
  error?: HubError;
}

export interface DownloadsContextValue {
  /** The jobs in the order their products first received one. */
  jobs: DownloadJob[];
  /** The same jobs keyed by product slug. */
  byslug: ReadonlyMap<string, DownloadJob>;
  /** Starts a run unless one is under way for the product; always resolves. */
  start: (product: Product, install: boolean) => Promise<void>;
  /** Drops every finished job. */
  clearFinished: () => void;
  /** Rises by one after every successful install command. */
  installed: number;
}

export const DownloadsContext = createContext<DownloadsContextValue | null>(null);

export function useDownloads(): DownloadsContextValue {
  const value = useContext(DownloadsContext);
  if (value === null) throw new Error("useDownloads outside DownloadsProvider");
  return value;
}
