import { useState } from "react";
import { hubApi, toHubError } from "../../shared/hubApi";
import type { HubError, HubUpdate } from "../../shared/types";
import { useBusy } from "../../shared/useBusy";

export interface HubVersionProps {
  version: string;
}

/** The status bar's version line and the Hub's own update, on demand only. */
export function HubVersion({ version }: HubVersionProps) {
  const [update, setUpdate] = useState<HubUpdate | null>(null);
  const [error, setError] = useState<HubError | null>(null);
  const [checking, whileChecking] = useBusy();
  const [installing, whileInstalling] = useBusy();

  const check = () =>
    whileChecking(async () => {
      setError(null);
      try {
        setUpdate(await hubApi.checkHubUpdate());
      } catch (reason) {
        setError(toHubError(reason));
      }
    });

  const install = () =>
    whileInstalling(async () => {
      setError(null);
      try {
        await hubApi.installHubUpdate();
        // A successful install restarts the application and never answers. An
        // answer (null) means the update service no longer offers a newer
        // version, so the control shows what a check that found nothing shows.
        setUpdate((held) => (held ? { ...held, available: false, new_version: null, notes: null } : held));
      } catch (reason) {
        setError(toHubError(reason));
      }
    });

  const offered = update !== null && update.available;
  let button;
  if (offered) {
    button = (
      <button type="button" className="linkish" disabled={installing} onClick={() => void install()}>
        {installing ? "Updating…" : `Update to ${update.new_version}`}
      </button>
    );
  } else {
    button = (
      <button type="button" className="linkish" disabled={checking} onClick={() => void check()}>
        {checking ? "Checking…" : update !== null ? "Up to date" : "Check for updates"}
      </button>
    );
  }

  return (
    <div className="hub-version">
      <span className="pending" data-numeric="">
        {`KAVRO Hub ${version}`}
      </span>
      {button}
      {error ? <span className="pending">{error.message}</span> : null}
    </div>
  );
}
