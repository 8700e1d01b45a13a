// The JSON records and names that cross the bridge. The native side owns their
// meaning; these types only describe what the page reads and sends.

export type ErrorKind =
  | "offline"
  | "credentials"
  | "session_expired"
  | "server"
  | "keychain"
  | "untrusted"
  | "not_yet_released"
  | "internal";

/** Every failure the page handles. `kind` is usually an `ErrorKind`, but a
 * foreign object with both fields is passed through untouched, so it is not
 * narrowed here. */
export interface HubError {
  kind: ErrorKind | (string & {});
  message: string;
}

export type Theme = "dark" | "light" | "system";
export type EffectiveTheme = "dark" | "light";
export type Location = "download" | "plugin" | "content";
export type AccountPage = "account" | "sign-up" | "reset-password";
export type Format = "vst3" | "au";
export type InstallKind = "plugin" | "content";
export type UpdateStatus = "not_installed" | "up_to_date" | "update_available" | "no_release" | "unknown";
export type DownloadComponent = "plugin" | "factory_library";
export type UiLogLevel = "boot" | "error";

export interface ResolvedSettings {
  theme: Theme;
  download_dir: string;
  plugin_dir: string;
  content_dir: string;
  locations_are_default: boolean;
}

export interface Account {
  id: string;
  email: string;
  email_confirmed: boolean;
}

export interface Profile {
  email: string;
  full_name: string | null;
}

export interface Product {
  product_slug: string;
  product_name: string;
  kind: string;
  latest_version: string | null;
  latest_released_at: string | null;
  release_notes_md: string | null;
  latest_download_sizes: Record<string, number>;
  download_size: number | null;
}

export interface Staged {
  product_slug: string;
  version: string;
  file_name: string;
  sha256: string;
  byte_size: number;
  path: string;
  team_id: string;
  origin: string;
}

export type FactoryPreparation =
  | { status: "current"; product_slug: string; version: string }
  | { status: "staged"; installer: Staged };

export interface Progress {
  product_slug: string;
  received: number;
  total: number;
  component?: DownloadComponent | (string & {});
}

export interface Bundle {
  name: string;
  id: string;
  path: string;
  format: Format;
}

export interface Installed {
  product_slug: string;
  kind: InstallKind;
  bundles: Bundle[];
  files: string[];
  version: string;
  path: string;
}

export interface InstallState {
  product_slug: string;
  installed: Installed | null;
  system_wide_copies: string[];
  factory: Installed | null;
}

export interface UpdateState {
  product_slug: string;
  installed_version: string | null;
  latest_version: string | null;
  status: UpdateStatus;
}

export interface HubUpdate {
  available: boolean;
  current_version: string;
  new_version: string | null;
  notes: string | null;
}
