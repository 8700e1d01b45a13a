import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { DownloadsProvider } from "../features/downloads/DownloadsProvider";
import { DownloadsView } from "../features/downloads/DownloadsView";
import { ProductsView } from "../features/library/ProductsView";
import { PreferencesDialog, type ShownProfile } from "../features/preferences/PreferencesDialog";
import { SignInScreen } from "../features/sign-in/SignInScreen";
import { HubVersion } from "../features/status/HubVersion";
import { Sidebar, type View } from "../features/status/Sidebar";
import { appVersion, hubApi, toHubError } from "../shared/hubApi";
import type { Account, Profile, ResolvedSettings } from "../shared/types";
import { useTheme } from "./useTheme";

export type SignInState = "checking" | "signed-in" | "signed-out";

export const CHECKING_TEXT = "Checking your account…";
export const OFFLINE_NOTICE =
  "Could not check your account — you appear to be offline. Sign in once you are connected.";
export const SESSION_ENDED_NOTICE = "Your session has ended. Please sign in again.";

export function HubApp() {
  const [signInState, setSignInState] = useState<SignInState>("checking");
  const [account, setAccount] = useState<Account | null>(null);
  const [profile, setProfile] = useState<Profile | null>(null);
  const [settings, setSettings] = useState<ResolvedSettings | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [version, setVersion] = useState("");
  const [view, setView] = useState<View>("products");
  const [preferencesOpen, setPreferencesOpen] = useState(false);
  // Counts entries into the signed-in state, so that a profile answer or a
  // download run meant for an earlier session can be told apart from the
  // current one. The ref holds the same count for code that outlives a render.
  const [session, setSession] = useState(0);
  const sessionNow = useRef(0);
  const started = useRef(false);

  const enterSession = useCallback(() => {
    sessionNow.current += 1;
    setSession(sessionNow.current);
    setSignInState("signed-in");
  }, []);

  useTheme(settings);

  // Both views scroll in the one content area, which would otherwise keep the place the other
  // view was scrolled to: each view opens at its top, before it is first painted.
  const content = useRef<HTMLElement>(null);
  useLayoutEffect(() => {
    if (content.current) content.current.scrollTop = 0;
  }, [view]);

  useEffect(() => {
    // Strict mode runs mount effects twice in development; the requests must not be sent twice.
    if (started.current) return;
    started.current = true;
    appVersion().then(
      (text) => setVersion(typeof text === "string" ? text : ""),
      () => setVersion(""),
    );
    hubApi.getSettings().then(setSettings, () => setSettings(null));
    hubApi.restoreSession().then(
      (restored) => {
        if (restored) {
          setAccount(restored);
          enterSession();
        } else {
          setSignInState("signed-out");
        }
      },
      (reason) => {
        const error = toHubError(reason);
        setNotice(error.kind === "offline" ? OFFLINE_NOTICE : error.message);
        setSignInState("signed-out");
      },
    );
  }, [enterSession]);

  useEffect(() => {
    if (signInState !== "signed-in") {
      setProfile(null);
      return;
    }
    // An answer that arrives after this session has ended, or after another
    // sign-in, belongs to someone else's window and is dropped.
    let current = true;
    hubApi.profile().then(
      (answer) => {
        if (current) setProfile(answer);
      },
      () => {
        if (current) setProfile(null);
      },
    );
    return () => {
      current = false;
    };
  }, [signInState, session]);

  const onSignedIn = useCallback((signedIn: Account) => {
    setAccount(signedIn);
    setNotice(null);
    setView("products");
    enterSession();
  }, [enterSession]);

  const onSessionEnded = useCallback(() => {
    setAccount(null);
    setPreferencesOpen(false);
    setNotice(SESSION_ENDED_NOTICE);
    setSignInState("signed-out");
  }, []);

  const onSignOut = useCallback(async () => {
    try {
      await hubApi.signOut();
    } finally {
      setAccount(null);
      setProfile(null);
      setPreferencesOpen(false);
      setNotice(null);
      setSignInState("signed-out");
    }
  }, []);

  const onPreferences = useCallback(() => setPreferencesOpen(true), []);
  const onClose = useCallback(() => setPreferencesOpen(false), []);

  if (signInState !== "signed-in") {
    return (
      <div className="shell plain">
        <main className="content">
          {signInState === "checking" ? (
            <p className="label centred">{CHECKING_TEXT}</p>
          ) : (
            <SignInScreen onSignedIn={onSignedIn} notice={notice} />
          )}
        </main>
      </div>
    );
  }

  const shownProfile: ShownProfile | null = profile ?? (account ? { email: account.email, full_name: null } : null);

  return (
    <DownloadsProvider onSessionEnded={onSessionEnded} session={sessionNow}>
      <div className="shell">
        <Sidebar view={view} onView={setView} onPreferences={onPreferences} />
        <div className="pane">
          <main ref={content} className="content">
            <div className="column">
              {view === "products" ? <ProductsView onSessionEnded={onSessionEnded} /> : <DownloadsView />}
            </div>
          </main>
          <footer className="statusbar">
            <HubVersion version={version} />
          </footer>
        </div>
        {preferencesOpen ? (
          <PreferencesDialog
            profile={shownProfile}
            settings={settings}
            onSettings={setSettings}
            onClose={onClose}
            onSignOut={onSignOut}
          />
        ) : null}
      </div>
    </DownloadsProvider>
  );
}
