import { act, render } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import type { ResolvedSettings, Theme } from "../shared/types";
import { LIGHT_QUERY, resolveTheme, useTheme } from "./useTheme";

describe("resolveTheme", () => {
  it.each<[Theme, boolean, string]>([
    ["dark", true, "dark"],
    ["light", false, "light"],
    ["system", true, "light"],
    ["system", false, "dark"],
  ])("%s with a light preference %s gives %s", (theme, prefersLight, expected) => {
    expect(resolveTheme(theme, prefersLight)).toBe(expected);
  });
});

// A controllable (prefers-color-scheme: light) condition.
function fakeMedia(initiallyLight: boolean) {
  const listeners = new Set<() => void>();
  const list = {
    matches: initiallyLight,
    media: LIGHT_QUERY,
    addEventListener: (_: string, fn: () => void) => listeners.add(fn),
    removeEventListener: (_: string, fn: () => void) => listeners.delete(fn),
  };
  window.matchMedia = ((query: string) => {
    expect(query).toBe(LIGHT_QUERY);
    return list;
  }) as unknown as typeof window.matchMedia;
  return {
    listeners,
    set(light: boolean) {
      list.matches = light;
      act(() => listeners.forEach((fn) => fn()));
    },
  };
}

function settingsWith(theme: Theme): ResolvedSettings {
  return { theme, download_dir: "/d", plugin_dir: "/p", content_dir: "/c", locations_are_default: true };
}

function Probe({ settings }: { settings: ResolvedSettings | null }) {
  useTheme(settings);
  return null;
}

const themeAttr = () => document.documentElement.getAttribute("data-theme");

afterEach(() => {
  document.documentElement.removeAttribute("data-theme");
});

describe("useTheme", () => {
  it("follows the system while there are no settings, and stops following once a fixed theme is chosen", () => {
    const media = fakeMedia(false);
    const view = render(<Probe settings={null} />);
    expect(themeAttr()).toBe("dark");
    media.set(true);
    expect(themeAttr()).toBe("light");

    view.rerender(<Probe settings={settingsWith("dark")} />);
    expect(themeAttr()).toBe("dark");
    expect(media.listeners.size).toBe(0);
    media.set(false);
    media.set(true);
    expect(themeAttr()).toBe("dark");

    view.rerender(<Probe settings={settingsWith("system")} />);
    expect(themeAttr()).toBe("light");
    view.unmount();
    expect(media.listeners.size).toBe(0);
  });

  it("treats a missing media query support as dark", () => {
    const saved = window.matchMedia;
    // @ts-expect-error: a web view without matchMedia.
    delete window.matchMedia;
    try {
      render(<Probe settings={settingsWith("system")} />).unmount();
      expect(themeAttr()).toBe("dark");
    } finally {
      window.matchMedia = saved;
    }
  });
});
