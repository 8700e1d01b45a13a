// A development-only page that runs the real page program against a scripted
// stand-in for the native bridge, so the screens can be looked at in any
// browser. It is built by vite.harness.config.ts and never lands in dist/.
//
// Query parameters:
//   theme=dark|light|system   the stored theme the stand-in reports
//   state=signed-in|signed-out|checking
//   prefs=account|general|files   open the preferences on that pane
//   error=1   the sign-in screen shows a refused attempt; with prefs=files a refused folder choice
//   view=downloads   switch to the Downloads section

const query = new URLSearchParams(location.search);
const theme = query.get("theme") ?? "dark";
const state = query.get("state") ?? "signed-in";

const account = { id: "demo", email: "demo@kavrolabs.test", email_confirmed: true };
const settings = {
  theme,
  download_dir: "/home/demo/Library/Caches/com.kavrolabs.hub/staging",
  plugin_dir: "/home/demo/Library/Audio/Plug-Ins/VST3",
  content_dir: "/home/demo/Library/Application Support/KAVRO Labs/Content",
  locations_are_default: true,
};

const answers: Record<string, (args: Record<string, unknown>) => unknown> = {
  ui_log: (args) => {
    console.log(`[ui/${String(args.level)}] ${String(args.message)}`);
    return null;
  },
  "plugin:app|version": () => "0.1.11",
  "plugin:event|listen": () => 1,
  "plugin:event|unlisten": () => null,
  get_settings: () => settings,
  restore_session: () =>
    state === "checking" ? new Promise(() => undefined) : state === "signed-in" ? account : null,
  profile: () => ({ email: account.email, full_name: "Demo Listener" }),
  sign_in: () => Promise.reject({ kind: "credentials", message: "That email and password do not match an account." }),
  sign_out: () => null,
  set_theme: (args) => ({ ...settings, theme: args.theme }),
  check_hub_update: () => ({ available: true, current_version: "0.1.11", new_version: "0.2.0", notes: null }),
  choose_location: () =>
    Promise.reject({ kind: "internal", message: "Something went wrong: /Volumes/Backup is not writable: permission denied" }),
};

let nextId = 1;
window.__HUB_BRIDGE__ = {
  invoke(cmd, args) {
    const answer = answers[cmd];
    return answer ? Promise.resolve(answer(args as Record<string, unknown>)) : Promise.reject(`Command ${cmd} not found`);
  },
  transformCallback: () => nextId++,
  unregisterCallback: () => undefined,
};

const settle = () => new Promise((resolve) => setTimeout(resolve, 50));
const clickButton = (name: string) =>
  Array.from(document.querySelectorAll("button"))
    .find((b) => b.textContent?.trim() === name)
    ?.click();

async function drive() {
  await settle();
  if (query.get("view") === "downloads") clickButton("Downloads");
  const pane = query.get("prefs");
  if (pane) {
    clickButton("Preferences");
    await settle();
    clickButton({ account: "My Account", general: "General", files: "File management" }[pane] ?? "My Account");
    if (pane === "files" && query.get("error")) {
      await settle();
      clickButton("Change…");
    }
  }
  if (state === "signed-out" && query.get("error")) {
    // React tracks input values itself, so the native setter is used to type.
    const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")?.set;
    const type = (selector: string, text: string) => {
      const input = document.querySelector<HTMLInputElement>(selector);
      if (input && set) {
        set.call(input, text);
        input.dispatchEvent(new Event("input", { bubbles: true }));
      }
      return input;
    };
    type("#email", "demo@kavrolabs.test");
    type("#password", "not-the-password")?.form?.requestSubmit();
  }
  if (query.get("check")) clickButton("Check for updates");
}

await import("../src/main");
void drive();
export {};
