import { StrictMode } from "react";
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { deferred, installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import type { Account, Profile, ResolvedSettings } from "../shared/types";
import { HubApp, OFFLINE_NOTICE } from "./HubApp";

let bridge: FakeBridge;
afterEach(() => {
  bridge?.remove();
  document.documentElement.removeAttribute("data-theme");
});

const ada: Account = { id: "u1", email: "ada.lovelace@example.com", email_confirmed: true };
const bob: Account = { id: "u2", email: "bob@example.com", email_confirmed: true };
const settings = (theme: ResolvedSettings["theme"]): ResolvedSettings => ({
  theme,
  download_dir: "/cache/staging",
  plugin_dir: "/home/u/Library/Audio/Plug-Ins/VST3",
  content_dir: "/home/u/Library/Application Support/KAVRO Labs/Content",
  locations_are_default: true,
});

async function mount() {
  await act(async () => {
    render(
      <StrictMode>
        <HubApp />
      </StrictMode>,
    );
  });
}

async function openPreferences() {
  await act(async () => fireEvent.click(screen.getByRole("button", { name: "Preferences" })));
  return screen.getByRole("dialog", { name: "Preferences" });
}

describe("start-up", () => {
  it("sends each start-up request once, even under strict mode, and opens on the library", async () => {
    bridge = installFakeBridge({
      "plugin:app|version": () => "0.1.11",
      get_settings: () => settings("light"),
      restore_session: () => ada,
      profile: () => ({ email: ada.email, full_name: "Ada Lovelace" }),
      list_products: () => [],
    });
    await mount();
    for (const cmd of ["plugin:app|version", "get_settings", "restore_session", "profile"]) {
      expect(bridge.callsOf(cmd)).toHaveLength(1);
    }
    expect(screen.getByRole("heading", { name: "My Products" })).toBeTruthy();
    expect(screen.getByText("KAVRO Hub 0.1.11")).toBeTruthy();
    expect(document.documentElement.getAttribute("data-theme")).toBe("light");
  });

  it.each([
    ["nothing to restore", () => null, null],
    ["offline", () => Promise.reject({ kind: "offline", message: "Could not reach KAVRO Labs." }), OFFLINE_NOTICE],
    [
      "an unreadable keychain",
      () => Promise.reject({ kind: "keychain", message: "Could not use the system keychain: locked" }),
      "Could not use the system keychain: locked",
    ],
  ])("shows the sign-in screen after %s", async (_case, restore, notice) => {
    bridge = installFakeBridge({ restore_session: restore });
    await mount();
    expect(screen.getByRole("heading", { name: "Sign in" })).toBeTruthy();
    expect(screen.queryByRole("status")?.textContent ?? null).toBe(notice);
  });

  it("shows the check until the session restore answers, whatever else arrives first", async () => {
    const restore = deferred<Account | null>();
    bridge = installFakeBridge({ restore_session: () => restore.promise, get_settings: () => settings("dark") });
    await mount();
    expect(screen.getByText("Checking your account…")).toBeTruthy();
    await act(async () => restore.resolve(null));
    expect(screen.queryByText("Checking your account…")).toBeNull();
  });
});

describe("signed-in layout", () => {
  it("drops a profile answer that arrives after sign-out and another sign-in", async () => {
    const adaProfile = deferred<Profile>();
    const bobProfile = deferred<Profile>();
    const profiles = [adaProfile.promise, bobProfile.promise];
    bridge = installFakeBridge({
      restore_session: () => ada,
      profile: () => profiles.shift(),
      sign_out: () => null,
      sign_in: () => bob,
    });
    await mount();
    await act(async () => fireEvent.click(within(await openPreferences()).getByRole("button", { name: "Log out" })));
    expect(screen.getByRole("heading", { name: "Sign in" })).toBeTruthy();
    expect(screen.queryByRole("status")).toBeNull();

    fireEvent.change(screen.getByLabelText("Email"), { target: { value: bob.email } });
    fireEvent.change(screen.getByLabelText("Password"), { target: { value: "pw" } });
    await act(async () => fireEvent.submit(screen.getByLabelText("Email").closest("form")!));
    await act(async () => adaProfile.resolve({ email: ada.email, full_name: "Ada Lovelace" }));

    const dialog = await openPreferences();
    expect(within(dialog).queryByText("Ada Lovelace")).toBeNull();
    expect(within(dialog).getByText("No name set")).toBeTruthy();
    expect(within(dialog).getAllByText(bob.email)).toHaveLength(2);
    await act(async () => bobProfile.resolve({ email: bob.email, full_name: "Bob Stone" }));
    expect(within(dialog).getByText("Bob Stone")).toBeTruthy();
  });

  it("keeps Log out busy while the sign-out runs, also across panes, and sends it once", async () => {
    const signOut = deferred<null>();
    bridge = installFakeBridge({
      restore_session: () => ada,
      profile: () => ({ email: ada.email, full_name: null }),
      sign_out: () => signOut.promise,
    });
    await mount();
    const dialog = await openPreferences();
    await act(async () => fireEvent.click(within(dialog).getByRole("button", { name: "Log out" })));
    const busy = within(dialog).getByRole<HTMLButtonElement>("button", { name: "Log out…" });
    expect(busy.disabled).toBe(true);
    await act(async () => fireEvent.click(busy));
    fireEvent.click(within(dialog).getByRole("button", { name: "General" }));
    fireEvent.click(within(dialog).getByRole("button", { name: "My Account" }));
    expect(within(dialog).getByRole<HTMLButtonElement>("button", { name: "Log out…" }).disabled).toBe(true);
    expect(bridge.callsOf("sign_out")).toHaveLength(1);

    await act(async () => signOut.resolve(null));
    expect(screen.getByRole("heading", { name: "Sign in" })).toBeTruthy();
  });

  it("shows the session-ended notice when a run begun before a log out meets the ended session", async () => {
    const factory = deferred();
    const merlox = {
      product_slug: "merlox",
      product_name: "Merlox",
      kind: "instrument",
      latest_version: "2.0.1",
      latest_released_at: null,
      release_notes_md: null,
      latest_download_sizes: {},
      download_size: null,
    };
    bridge = installFakeBridge({
      restore_session: () => ada,
      profile: () => ({ email: ada.email, full_name: null }),
      list_products: () => [merlox],
      install_state: () => ({ product_slug: "merlox", installed: null, system_wide_copies: [], factory: null }),
      download_product: () => ({ product_slug: "merlox", sha256: "a".repeat(64) }),
      download_factory: () => factory.promise,
      sign_out: () => null,
    });
    await mount();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Install" })));
    expect(bridge.callsOf("download_factory")).toHaveLength(1);
    await act(async () => fireEvent.click(within(await openPreferences()).getByRole("button", { name: "Log out" })));
    expect(screen.queryByRole("status")).toBeNull();

    await act(async () => factory.reject({ kind: "session_expired", message: "Your session has ended. Please sign in again." }));
    expect(screen.getByRole("heading", { name: "Sign in" })).toBeTruthy();
    expect(screen.getByRole("status").textContent).toBe("Your session has ended. Please sign in again.");
    expect(bridge.callsOf("install_product")).toHaveLength(0);
  });

  it("keeps a card's button disabled after its own install until the read after it answers", async () => {
    const kavro = {
      product_slug: "kavro",
      product_name: "Kavro",
      kind: "instrument",
      latest_version: "2.4.1",
      latest_released_at: null,
      release_notes_md: null,
      latest_download_sizes: {},
      download_size: null,
    };
    const installed = { product_slug: "kavro", kind: "plugin", bundles: [], files: [], version: "2.4.1", path: "/VST3" };
    // Strict mode reads the state twice as the card appears; every read after the install waits.
    const readAfter = deferred();
    let installs = 0;
    bridge = installFakeBridge({
      restore_session: () => ada,
      profile: () => ({ email: ada.email, full_name: null }),
      list_products: () => [kavro],
      install_state: () =>
        installs > 0 ? readAfter.promise : { product_slug: "kavro", installed: null, system_wide_copies: [], factory: null },
      update_state: () => ({ product_slug: "kavro", installed_version: null, latest_version: "2.4.1", status: "not_installed" }),
      download_product: () => ({ product_slug: "kavro", sha256: "a".repeat(64) }),
      install_product: () => {
        installs += 1;
        return installed;
      },
    });
    await mount();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Install" })));
    expect(bridge.callsOf("install_product")).toHaveLength(1);
    const button = screen.getByRole<HTMLButtonElement>("button", { name: "Install" });
    expect(button.disabled).toBe(true);
    await act(async () => fireEvent.click(button));
    expect(bridge.callsOf("download_product")).toHaveLength(1);

    await act(async () => readAfter.resolve({ product_slug: "kavro", installed, system_wide_copies: [], factory: null }));
    expect(screen.getByRole<HTMLButtonElement>("button", { name: "Reinstall" }).disabled).toBe(false);
  });

  it("applies a chosen theme when the answer arrives, and closes the dialog by Escape and by the dimmed area only", async () => {
    bridge = installFakeBridge({
      restore_session: () => ada,
      get_settings: () => settings("system"),
      profile: () => Promise.reject({ kind: "session_expired", message: "Your session has ended. Please sign in again." }),
      set_theme: (args) => settings(args.theme as ResolvedSettings["theme"]),
    });
    await mount();
    let dialog = await openPreferences();
    // A failed profile never signs out; the account's address stands in for it.
    expect(within(dialog).getAllByText(ada.email)).toHaveLength(2);
    expect(within(dialog).getByText("AL")).toBeTruthy();

    fireEvent.click(within(dialog).getByRole("button", { name: "General" }));
    expect(within(dialog).getByRole("radio", { name: /System/ }).getAttribute("aria-checked")).toBe("true");
    await act(async () => fireEvent.click(within(dialog).getByRole("radio", { name: /Light/ })));
    expect(bridge.callsOf("set_theme")[0].args).toEqual({ theme: "light" });
    expect(document.documentElement.getAttribute("data-theme")).toBe("light");
    expect(within(dialog).getByRole("radio", { name: /Light/ }).getAttribute("aria-checked")).toBe("true");

    fireEvent.click(dialog.querySelector(".modal")!);
    expect(screen.queryByRole("dialog")).not.toBeNull();
    fireEvent.keyDown(window, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();

    dialog = await openPreferences();
    expect(within(dialog).getByRole("button", { name: "My Account" }).getAttribute("aria-current")).toBe("page");
    fireEvent.click(dialog);
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("shows a failed folder choice in every pane until the next command starts", async () => {
    const changed = { ...settings("dark"), plugin_dir: "/Volumes/Big/VST3", locations_are_default: false };
    const answers: Array<() => unknown> = [
      () => Promise.reject({ kind: "internal", message: "Something went wrong: /ro is not writable: denied" }),
      () => changed,
    ];
    bridge = installFakeBridge({
      restore_session: () => ada,
      profile: () => ({ email: ada.email, full_name: null }),
      choose_location: () => answers.shift()!(),
      set_theme: () => settings("dark"),
    });
    await mount();
    const dialog = await openPreferences();
    fireEvent.click(within(dialog).getByRole("button", { name: "File management" }));
    // The start-up settings read was refused, so there is nothing to show yet.
    expect(within(dialog).getAllByText("—")).toHaveLength(3);
    expect(within(dialog).queryByText("Already the defaults.")).toBeNull();

    await act(async () => fireEvent.click(within(dialog).getAllByRole("button", { name: "Change…" })[1]));
    fireEvent.click(within(dialog).getByRole("button", { name: "General" }));
    expect(within(dialog).getByRole("alert").textContent).toBe("Something went wrong: /ro is not writable: denied");
    await act(async () => fireEvent.click(within(dialog).getByRole("radio", { name: /Dark/ })));
    expect(within(dialog).queryByRole("alert")).toBeNull();

    fireEvent.click(within(dialog).getByRole("button", { name: "File management" }));
    await act(async () => fireEvent.click(within(dialog).getAllByRole("button", { name: "Change…" })[1]));
    expect(bridge.callsOf("choose_location").map((c) => c.args)).toEqual([{ location: "plugin" }, { location: "plugin" }]);
    expect(within(dialog).getByText("/Volumes/Big/VST3")).toBeTruthy();
    expect(within(dialog).getByRole<HTMLButtonElement>("button", { name: "Restore defaults" }).disabled).toBe(false);
  });

  it("asks for the settings again as the dialog opens without them, and shows why they cannot be shown", async () => {
    const refusal = {
      kind: "untrusted",
      message:
        "/home/u/Library/Application Support/com.kavrolabs.hub can be changed by other accounts on this computer, so " +
        "the Hub does not trust the records it keeps there. Nothing was changed. To go on, take away the other " +
        "accounts' write permission on that folder.",
    };
    const answers: Array<() => unknown> = [
      () => Promise.reject(refusal),
      () => Promise.reject(refusal),
      () => settings("dark"),
    ];
    bridge = installFakeBridge({
      restore_session: () => ada,
      profile: () => ({ email: ada.email, full_name: null }),
      get_settings: () => answers.shift()!(),
    });
    await mount();
    let dialog = await openPreferences();
    expect(within(dialog).getByRole("alert").textContent).toBe(refusal.message);
    fireEvent.click(within(dialog).getByRole("button", { name: "File management" }));
    expect(within(dialog).getAllByText("—")).toHaveLength(3);
    expect(bridge.callsOf("get_settings")).toHaveLength(2);

    // Once the folder can be trusted again, the next opening shows the settings, and the theme follows them.
    fireEvent.keyDown(window, { key: "Escape" });
    dialog = await openPreferences();
    expect(within(dialog).queryByRole("alert")).toBeNull();
    fireEvent.click(within(dialog).getByRole("button", { name: "File management" }));
    expect(within(dialog).getByText("/cache/staging")).toBeTruthy();
    expect(document.documentElement.getAttribute("data-theme")).toBe("dark");

    // With settings in hand, an opening asks nothing.
    fireEvent.keyDown(window, { key: "Escape" });
    await openPreferences();
    expect(bridge.callsOf("get_settings")).toHaveLength(3);
  });

  it("brings each failed folder choice into view, from the bottom of the pane", async () => {
    const refused = (folder: string) => () =>
      Promise.reject({ kind: "internal", message: `Something went wrong: ${folder} is not writable: Permission denied` });
    const answers = [refused("/ro"), () => settings("dark"), refused("/ro/other")];
    bridge = installFakeBridge({
      restore_session: () => ada,
      profile: () => ({ email: ada.email, full_name: null }),
      choose_location: () => answers.shift()!(),
    });
    await mount();
    const dialog = await openPreferences();
    fireEvent.click(within(dialog).getByRole("button", { name: "File management" }));
    const scrolled = vi.spyOn(Element.prototype, "scrollIntoView");
    const changeContent = () => within(dialog).getAllByRole("button", { name: "Change…" })[2];

    await act(async () => fireEvent.click(changeContent()));
    const alert = within(dialog).getByRole("alert");
    expect(scrolled.mock.contexts).toEqual([alert]);
    expect(scrolled).toHaveBeenCalledWith({ block: "nearest" });

    // An answer clears the notice and scrolls nowhere; the next failure is brought into view again.
    await act(async () => fireEvent.click(changeContent()));
    expect(within(dialog).queryByRole("alert")).toBeNull();
    expect(scrolled).toHaveBeenCalledTimes(1);
    await act(async () => fireEvent.click(changeContent()));
    expect(scrolled.mock.contexts).toEqual([alert, within(dialog).getByRole("alert")]);
    expect(bridge.callsOf("choose_location").map((c) => c.args.location)).toEqual(["content", "content", "content"]);
  });

  it("opens each view at its top, wherever the other one was scrolled to", async () => {
    bridge = installFakeBridge({
      restore_session: () => ada,
      profile: () => ({ email: ada.email, full_name: null }),
      list_products: () => [],
    });
    await mount();
    const content = document.querySelector("main.content")!;
    content.scrollTop = 900;
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Downloads" })));
    expect(screen.getByRole("heading", { name: "Downloads" })).toBeTruthy();
    expect(document.querySelector("main.content")).toBe(content);
    expect(content.scrollTop).toBe(0);

    content.scrollTop = 300;
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "My Products" })));
    expect(screen.getByRole("heading", { name: "My Products" })).toBeTruthy();
    expect(content.scrollTop).toBe(0);
  });
});
