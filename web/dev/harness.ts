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
//   jobs=1   start runs on several cards: one downloading, one checking, one failed, one finished
//   menu=<slug>   open that product card's action menu
//   dialog=notes|details   open the release notes or the installation details of "kavro"
//   products=empty|error   an empty library, or a library that cannot be loaded
//   records=refused   the records cannot be read: the data folder can be changed by other accounts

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

const notes = `## 1.3.0

- New **Orbit** modulation page with four independent LFOs.
- Preset browser remembers the last folder.
- Fixed: the filter envelope could click at very short attack times.

Thanks to everyone who sent in reports.`;

const product = (slug: string, name: string, kind: string, latest: string | null, size: number | null, releaseNotes: string | null = null) => ({
  product_slug: slug,
  product_name: name,
  kind,
  latest_version: latest,
  latest_released_at: null,
  release_notes_md: releaseNotes,
  latest_download_sizes: size === null ? {} : { macos: size },
  download_size: size,
});

// The native side sorts by product name.
const products = [
  product("dust_tape", "Dust & Tape", "expansion", "1.1.0", 734_120_448),
  product("field_kit", "Field Kit Drums", "sample_library", "2.0.0", 4_812_300_000),
  product("kavro", "Kavro", "instrument", "1.3.0", 412_345_678, notes),
  product("merlox", "Merlox", "instrument", "2.0.1", 187_654_321, "Merlox 2.0.1\n\nFactory library 3.0 with 1,200 new patches."),
  product("orbit_presets", "Orbit Presets Vol. 1", "preset_pack", "1.0.0", 12_480_000),
  product("studio_pass", "Studio Pass", "subscription", null, null),
];

const installed = (slug: string, version: string, bundles: unknown[] = []) => ({
  product_slug: slug,
  kind: bundles.length ? "plugin" : "content",
  bundles,
  files: [],
  version,
  path: `/Users/demo/Library/Audio/Plug-Ins/VST3/${slug}`,
});
const installedVersions: Record<string, ReturnType<typeof installed>> = {
  kavro: installed("kavro", "1.2.0", [
    { name: "Kavro.vst3", id: "com.kavrolabs.kavro.vst3", path: "/Users/demo/Library/Audio/Plug-Ins/VST3/Kavro.vst3", format: "vst3" },
    { name: "Kavro.component", id: "com.kavrolabs.kavro.au", path: "/Users/demo/Library/Audio/Plug-Ins/Components/Kavro.component", format: "au" },
  ]),
  orbit_presets: installed("orbit_presets", "1.0.0"),
};
const staged = (slug: string) => ({
  product_slug: slug,
  version: "1.0.0",
  file_name: `${slug}.pkg`,
  sha256: "0".repeat(64),
  byte_size: 1,
  path: "/staging/x.pkg",
  team_id: "ABCDE12345",
  origin: "Developer ID Installer",
});
const refusedRecords = {
  kind: "untrusted",
  message:
    "/Users/demo/Library/Application Support/com.kavrolabs.hub can be changed by other accounts on this computer, so " +
    "the Hub does not trust the records it keeps there. Nothing was changed. To go on, take away the other accounts' " +
    "write permission on that folder.",
};
const forever = () => new Promise(() => undefined);

const answers: Record<string, (args: Record<string, unknown>) => unknown> = {
  ui_log: (args) => {
    console.log(`[ui/${String(args.level)}] ${String(args.message)}`);
    return null;
  },
  "plugin:app|version": () => "0.1.11",
  get_settings: () => settings,
  restore_session: () =>
    state === "checking" ? new Promise(() => undefined) : state === "signed-in" ? account : null,
  profile: () => ({ email: account.email, full_name: "Demo Listener" }),
  sign_in: () => Promise.reject({ kind: "credentials", message: "That email and password do not match an account." }),
  sign_out: () => null,
  set_theme: (args) => ({ ...settings, theme: args.theme }),
  check_hub_update: () => ({ available: true, current_version: "0.1.11", new_version: "0.2.0", notes: null }),
  list_products: () =>
    query.get("products") === "empty"
      ? []
      : query.get("products") === "error"
        ? Promise.reject({ kind: "offline", message: "Could not reach KAVRO Labs. Check your connection and try again." })
        : products,
  install_state: (args) => {
    const slug = String(args.productSlug);
    if (query.get("records") === "refused") return Promise.reject(refusedRecords);
    return {
      product_slug: slug,
      installed: installedVersions[slug] ?? null,
      system_wide_copies: slug === "kavro" ? ["/Library/Audio/Plug-Ins/VST3/Kavro.vst3"] : [],
      factory: null,
    };
  },
  update_state: (args) => {
    const slug = String(args.productSlug);
    const have = installedVersions[slug]?.version ?? null;
    const latest = (args.latestVersion as string | null) ?? null;
    const status = have === null ? "not_installed" : latest === null ? "no_release" : have === latest ? "up_to_date" : "update_available";
    return { product_slug: slug, installed_version: have, latest_version: latest, status };
  },
  download_product: (args) => {
    const slug = String(args.productSlug);
    if (slug === "dust_tape") return Promise.reject({ kind: "server", message: "The download link stopped working. Try again." });
    if (slug === "field_kit") return staged(slug);
    if (slug === "orbit_presets") {
      setTimeout(() => emit("download://progress", { product_slug: slug, received: 12_480_000, total: 12_480_000, component: "plugin" }), 10);
    }
    if (slug === "merlox") {
      setTimeout(() => emit("download://progress", { product_slug: slug, received: 71_303_168, total: 187_654_321, component: "plugin" }), 10);
    }
    return forever();
  },
  install_product: () => ({}),
  choose_location: () =>
    Promise.reject({ kind: "internal", message: "Something went wrong: /Volumes/Backup is not writable: permission denied" }),
};

let nextId = 1;
const callbacks = new Map<number, (value: unknown) => void>();
const listeners = new Map<number, { event: string; handler: number }>();
answers["plugin:event|listen"] = (args) => {
  const id = nextId++;
  listeners.set(id, { event: String(args.event), handler: Number(args.handler) });
  return id;
};
answers["plugin:event|unlisten"] = (args) => {
  listeners.delete(Number(args.eventId));
  return null;
};
function emit(event: string, payload: unknown) {
  for (const [id, listener] of listeners) {
    if (listener.event === event) callbacks.get(listener.handler)?.({ event, id, payload });
  }
}

window.__HUB_BRIDGE__ = {
  invoke(cmd, args) {
    const answer = answers[cmd];
    return answer ? Promise.resolve(answer(args as Record<string, unknown>)) : Promise.reject(`Command ${cmd} not found`);
  },
  transformCallback: (fn) => {
    const id = nextId++;
    callbacks.set(id, fn);
    return id;
  },
  unregisterCallback: (id) => void callbacks.delete(id),
};

const settle = () => new Promise((resolve) => setTimeout(resolve, 50));
const clickButton = (name: string) =>
  Array.from(document.querySelectorAll("button"))
    // A tab's own label, so a badge beside it does not hide the match.
    .find((b) => (b.querySelector("span:not(.badge)")?.textContent ?? b.textContent)?.trim() === name)
    ?.click();

const cardOf = (name: string) =>
  Array.from(document.querySelectorAll<HTMLElement>(".cover-card")).find((card) => card.querySelector("h2")?.textContent === name);

async function drive() {
  await settle();
  if (query.get("jobs")) {
    for (const name of ["Dust & Tape", "Field Kit Drums", "Merlox", "Orbit Presets Vol. 1"]) {
      cardOf(name)?.querySelector<HTMLButtonElement>("button.primary")?.click();
    }
    await settle();
  }
  const menu = query.get("menu");
  if (menu) cardOf(products.find((p) => p.product_slug === menu)?.product_name ?? "")?.querySelector("summary")?.click();
  const dialog = query.get("dialog");
  if (dialog) {
    const entry = dialog === "notes" ? "Release notes" : "Installation details";
    Array.from(cardOf("Kavro")?.querySelectorAll<HTMLButtonElement>(".menu-item") ?? [])
      // An entry that asks for attention carries " · Attention" after its name.
      .find((b) => b.textContent?.startsWith(entry))
      ?.click();
  }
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
