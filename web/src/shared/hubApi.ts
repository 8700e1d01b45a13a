import { invoke, subscribe, type Unsubscribe } from "./bridge";
import type {
  Account,
  AccountPage,
  FactoryPreparation,
  Format,
  HubError,
  HubUpdate,
  Installed,
  InstallState,
  Location,
  Product,
  Profile,
  Progress,
  ResolvedSettings,
  Staged,
  Theme,
  UiLogLevel,
  UpdateState,
} from "./types";

/** The page's fallback sentence for failures that carry no message of their own. */
export const FALLBACK_MESSAGE = "Something went wrong. Please try again.";

// An absent argument is left out of the object rather than sent as undefined,
// so the shell reports exactly which key is missing.
function args(values: Record<string, unknown>): Record<string, unknown> {
  const sent: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(values)) {
    if (value !== undefined) sent[key] = value;
  }
  return sent;
}

/** One wrapper per native command. None of them waits, converts or catches. */
export const hubApi = Object.freeze({
  restoreSession: () => invoke<Account | null>("restore_session", {}),
  signIn: (email: string, password: string) => invoke<Account>("sign_in", args({ email, password })),
  signOut: () => invoke<null>("sign_out", {}),
  listProducts: () => invoke<Product[]>("list_products", {}),
  downloadProduct: (productSlug: string) => invoke<Staged>("download_product", args({ productSlug })),
  downloadFactory: (productSlug: string, reuseInstalled: boolean) =>
    invoke<FactoryPreparation | null>("download_factory", args({ productSlug, reuseInstalled })),
  installProduct: (productSlug: string, productKind: string, sha256: string) =>
    invoke<Installed>("install_product", args({ productSlug, productKind, sha256 })),
  uninstallProduct: (productSlug: string) => invoke<null>("uninstall_product", args({ productSlug })),
  profile: () => invoke<Profile>("profile", {}),
  getSettings: () => invoke<ResolvedSettings>("get_settings", {}),
  setTheme: (theme: Theme) => invoke<ResolvedSettings>("set_theme", args({ theme })),
  chooseLocation: (location: Location) => invoke<ResolvedSettings>("choose_location", args({ location })),
  restoreDefaultLocations: () => invoke<ResolvedSettings>("restore_default_locations", {}),
  revealLocation: (location: Location) => invoke<null>("reveal_location", args({ location })),
  updateState: (productSlug: string, latestVersion: string | null) =>
    invoke<UpdateState>("update_state", args({ productSlug, latestVersion })),
  checkHubUpdate: () => invoke<HubUpdate>("check_hub_update", {}),
  installHubUpdate: () => invoke<null>("install_hub_update", {}),
  installState: (productSlug: string) => invoke<InstallState>("install_state", args({ productSlug })),
  revealStaged: (sha256: string) => invoke<null>("reveal_staged", args({ sha256 })),
  openPage: (page: AccountPage) => invoke<null>("open_page", args({ page })),
});

export type HubApi = typeof hubApi;

/**
 * Turns any rejection into a page error. A value that already has `kind` and
 * `message` (own or inherited) is returned as the same object; a non-empty
 * text (the shell's own refusals) becomes its message; anything else, script
 * errors included, becomes the page's fallback sentence, so internal error
 * texts never reach the user.
 */
export function toHubError(reason: unknown): HubError {
  if (typeof reason === "object" && reason !== null && "kind" in reason && "message" in reason) {
    return reason as HubError;
  }
  if (typeof reason === "string" && reason.length > 0) {
    return { kind: "internal", message: reason };
  }
  return { kind: "internal", message: FALLBACK_MESSAGE };
}

/** Follows `download://progress`; the callback receives each event's payload as sent. */
export function onDownloadProgress(callback: (progress: Progress) => void): Promise<Unsubscribe> {
  return subscribe("download://progress", (payload) => callback(payload as Progress));
}

export const formatLabels: Readonly<Record<Format, string>> = Object.freeze({ vst3: "VST3", au: "AU" });

/** Sends one report to the native diagnostic log. Fire and forget: it never
 * throws and never leaves a rejection unhandled, so error reporters may call it. */
export function uiLog(level: UiLogLevel, message: string): void {
  invoke("ui_log", { level, message }).catch(() => undefined);
}

/** The shell's own version query. */
export function appVersion(): Promise<string> {
  return invoke<string>("plugin:app|version", {});
}
