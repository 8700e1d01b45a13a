import { useRef, useState } from "react";
import { hubApi, toHubError } from "../../shared/hubApi";
import type { HubError, HubUpdate } from "../../shared/types";

export interface HubVersionProps {
  version: string;
}

/** The status bar's version line and the Hub's own update, on demand only. */
export function HubVersion({ version }: HubVersionProps) {
  const [checking, setChecking] = useState(false);
  const [update, setUpdate] = useState<HubUpdate | null>(null);
  const [installing, setInstalling] = useState(false);
  const [error, setError] = useState<HubError | null>(null);
  // Refs stop a second request in the same instant, before the redraw disables the button.
  const checkRunning = useRef(false);
  const installRunning = useRef(false);

  async function check() {
    if (checkRunning.current) return;
    checkRunning.current = true;
    setChecking(true);
    setError(null);
    try {
      setUpdate(await hubApi.checkHubUpdate());
    } catch (reason) {
      setError(toHubError(reason));
    } finally {
      checkRunning.current = false;
      setChecking(false);
    }
  }

  async function install() {
    if (installRunning.current) return;
    installRunning.current = true;
    setInstalling(true);
    setError(null);
    try {
      await hubApi.installHubUpdate();
      // A successful install restarts the application and never answers. An
      // answer (null) means the update service no longer offers a newer
      // version, so the control shows what a check that found nothing shows.
      setUpdate((held) => (held ? { ...held, available: false, new_version: null, notes: null } : held));
      setInstalling(false);
      installRunning.current = false;
    } catch (reason) {
      setError(toHubError(reason));
      setInstalling(false);
      installRunning.current = false;
    }
  }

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
