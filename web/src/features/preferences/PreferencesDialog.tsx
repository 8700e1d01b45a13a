import { useEffect, useRef, useState, type MouseEvent } from "react";
import { hubApi, toHubError } from "../../shared/hubApi";
import { CloseIcon, FolderIcon, PersonIcon, SlidersIcon, type Icon } from "../../shared/icons";
import type { HubError, Location, Profile, ResolvedSettings, Theme } from "../../shared/types";
import { useBusy } from "../../shared/useBusy";
import { initialsOf } from "./initialsOf";

export type Pane = "account" | "general" | "files";

/** The signed-in person as the dialog shows them; `full_name` is absent while
 * only the account's e-mail address is known. */
export type ShownProfile = Pick<Profile, "email"> & { full_name?: string | null };

export const preferencePanes: ReadonlyArray<{ pane: Pane; label: string; icon: Icon }> = [
  { pane: "account", label: "My Account", icon: PersonIcon },
  { pane: "general", label: "General", icon: SlidersIcon },
  { pane: "files", label: "File management", icon: FolderIcon },
];

export const themeChoices: ReadonlyArray<{ value: Theme; label: string; hint: string }> = [
  { value: "dark", label: "Dark", hint: "Always dark" },
  { value: "light", label: "Light", hint: "Always light" },
  { value: "system", label: "System", hint: "Follow this computer" },
];

type FolderField = "download_dir" | "plugin_dir" | "content_dir";

export const folderRows: ReadonlyArray<{ key: Location; label: string; value: FolderField; hint: string }> = [
  { key: "download", label: "Downloads", value: "download_dir", hint: "Where installers are kept while they are checked." },
  {
    key: "plugin",
    label: "Plug-ins",
    value: "plugin_dir",
    hint: "Where plug-ins are installed. Your DAW must scan this folder.",
  },
  {
    key: "content",
    label: "Content",
    value: "content_dir",
    hint: "Sample libraries and expansions. Sample content runs to gigabytes, so this is the one worth putting on another drive.",
  },
];

const DASH = "—";

export type SettingsRunner = (command: () => Promise<ResolvedSettings>) => Promise<void>;

export interface PreferencesDialogProps {
  profile: ShownProfile | null;
  settings: ResolvedSettings | null;
  onSettings: (settings: ResolvedSettings) => void;
  onClose: () => void;
  onSignOut: () => Promise<void> | void;
}

export function PreferencesDialog({ profile, settings, onSettings, onClose, onSignOut }: PreferencesDialogProps) {
  const [pane, setPane] = useState<Pane>("account");
  const [error, setError] = useState<HubError | null>(null);
  // Held here rather than in the account pane, so that switching panes while
  // the sign-out runs does not offer the button again.
  const [signingOut, whileSigningOut] = useBusy();

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") onClose();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onClose]);

  // The notice sits at the top of the scrolling body, far above the button that may have failed
  // (the Content row's "Change…" is reached only by scrolling down): each new failure is brought
  // into view, or it would seem that nothing happened.
  const notice = useRef<HTMLParagraphElement>(null);
  useEffect(() => {
    if (error) notice.current?.scrollIntoView({ block: "nearest" });
  }, [error]);

  // Settings commands are not serialised: each answer is handed on as it
  // arrives, and the root view keeps the last one.
  const run: SettingsRunner = async (command) => {
    setError(null);
    try {
      onSettings(await command());
    } catch (reason) {
      setError(toHubError(reason));
    }
  };

  // Without settings the folders read only "—". The start-up read fails, for one, while the Hub
  // cannot trust the folder that keeps them, and the defaults must not stand in for the user's
  // own folders then: the dialog asks again as it opens, and shows why they cannot be shown, or
  // the settings once they can. Asked once per opening, also under strict mode.
  const asked = useRef(false);
  useEffect(() => {
    if (asked.current || settings !== null) return;
    asked.current = true;
    void run(() => hubApi.getSettings());
    // Only as the dialog opens: later settings come from the commands it runs.
  }, []);

  // The sign-out's own failure is not handled here: the root view signs out
  // whatever the outcome, and the failure goes on to the page's report of
  // unhandled rejections.
  function signOut() {
    return whileSigningOut(onSignOut);
  }

  function onScrimClick(event: MouseEvent<HTMLDivElement>) {
    if (event.target === event.currentTarget) onClose();
  }

  return (
    <div className="scrim" role="dialog" aria-modal="true" aria-label="Preferences" onClick={onScrimClick}>
      <div className="modal">
        <nav className="modal-side" aria-label="Preferences sections">
          <div className="modal-side-top">
            {preferencePanes.map(({ pane: rowPane, label, icon: PaneIcon }) => (
              <button
                key={rowPane}
                type="button"
                className="tab"
                aria-current={rowPane === pane ? "page" : undefined}
                onClick={() => setPane(rowPane)}
              >
                <PaneIcon />
                <span>{label}</span>
              </button>
            ))}
          </div>
          <div className="modal-side-foot">
            <p className="label">Logged in as</p>
            <p className="signed-in-email" data-selectable="">
              {typeof profile?.email === "string" ? profile.email : DASH}
            </p>
          </div>
        </nav>
        <section className="modal-body">
          <button type="button" className="modal-close" aria-label="Close" onClick={onClose}>
            <CloseIcon />
          </button>
          {error ? (
            <p ref={notice} className="notice notice-error" role="alert">
              {error.message}
            </p>
          ) : null}
          {pane === "account" ? <AccountPane profile={profile} onSignOut={signOut} signingOut={signingOut} /> : null}
          {pane === "general" ? (
            <GeneralPane
              theme={settings?.theme ?? "system"}
              onTheme={(theme) => void run(() => hubApi.setTheme(theme))}
            />
          ) : null}
          {pane === "files" ? <FileManagementPane settings={settings} run={run} /> : null}
        </section>
      </div>
    </div>
  );
}

export interface AccountPaneProps {
  profile: ShownProfile | null;
  onSignOut: () => Promise<void> | void;
  /** A sign-out is under way: the button is disabled and says so. */
  signingOut?: boolean;
}

export function AccountPane({ profile, onSignOut, signingOut = false }: AccountPaneProps) {
  const name = profile?.full_name;
  return (
    <>
      <h2 className="pane-title">My Account</h2>
      <div className="identity">
        <div className="avatar" aria-hidden="true">
          {initialsOf(profile)}
        </div>
        <div>
          <p className="identity-name">{typeof name === "string" && name !== "" ? name : "No name set"}</p>
          <p className="pending" data-selectable="">
            {typeof profile?.email === "string" ? profile.email : DASH}
          </p>
        </div>
      </div>
      <button type="button" className="linkish" onClick={() => void hubApi.openPage("account")}>
        Manage account
      </button>
      <p className="pending">Opens your account in the browser, where you can change your name, email or password.</p>
      <hr className="rule" />
      <div className="row">
        {/* The sign-out's own failure is left to the page's unhandled-rejection report. */}
        <button type="button" className="quiet danger" disabled={signingOut} onClick={() => void onSignOut()}>
          {signingOut ? "Log out…" : "Log out"}
        </button>
      </div>
    </>
  );
}

export interface GeneralPaneProps {
  theme: Theme;
  onTheme: (theme: Theme) => void;
}

export function GeneralPane({ theme, onTheme }: GeneralPaneProps) {
  return (
    <>
      <h2 className="pane-title">General</h2>
      <p className="pending">Theme</p>
      <div className="choices" role="radiogroup" aria-label="Theme">
        {themeChoices.map(({ value, label, hint }) => (
          <button
            key={value}
            type="button"
            role="radio"
            aria-checked={value === theme ? "true" : "false"}
            className="choice"
            onClick={() => onTheme(value)}
          >
            <span className={`swatch swatch-${value}`} aria-hidden="true" />
            <span className="choice-label">{label}</span>
            <span className="pending">{hint}</span>
          </button>
        ))}
      </div>
    </>
  );
}

export interface FileManagementPaneProps {
  settings: ResolvedSettings | null;
  run: SettingsRunner;
}

export function FileManagementPane({ settings, run }: FileManagementPaneProps) {
  const allDefault = settings?.locations_are_default === true;
  return (
    <>
      <h2 className="pane-title">File management</h2>
      <ul className="locations">
        {folderRows.map(({ key, label, value, hint }) => (
          <li key={key}>
            <p className="location-label">{label}</p>
            <p className="location-path" data-selectable="">
              {settings ? settings[value] : DASH}
            </p>
            <p className="pending">{hint}</p>
            <div className="row">
              <button type="button" className="quiet" onClick={() => void run(() => hubApi.chooseLocation(key))}>
                Change…
              </button>
              <button type="button" className="linkish" onClick={() => void hubApi.revealLocation(key)}>
                Show in Finder
              </button>
            </div>
          </li>
        ))}
      </ul>
      <hr className="rule" />
      <p className="pending">Plug-ins are told where these are, so content installed here is found wherever you put it.</p>
      <hr className="rule" />
      <div className="row">
        <button
          type="button"
          className="quiet"
          disabled={allDefault}
          onClick={() => void run(() => hubApi.restoreDefaultLocations())}
        >
          Restore defaults
        </button>
        {allDefault ? <span className="pending">Already the defaults.</span> : null}
      </div>
    </>
  );
}
