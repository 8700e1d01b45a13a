import { useEffect } from "react";
import type { EffectiveTheme, ResolvedSettings, Theme } from "../shared/types";

export const LIGHT_QUERY = "(prefers-color-scheme: light)";

/** "system" follows the computer's preference; a preference that is neither
 * light nor dark (or no way to ask) counts as dark. */
export function resolveTheme(theme: Theme, prefersLight: boolean): EffectiveTheme {
  if (theme === "system") return prefersLight ? "light" : "dark";
  return theme;
}

function lightQuery(): MediaQueryList | null {
  return typeof window.matchMedia === "function" ? window.matchMedia(LIGHT_QUERY) : null;
}

/** Keeps the root element's data-theme in step with the settings, and with the
 * system's colour preference while the theme is "system". */
export function useTheme(settings: ResolvedSettings | null): void {
  const theme: Theme = settings?.theme ?? "system";
  useEffect(() => {
    const root = document.documentElement;
    const query = lightQuery();
    const apply = () => root.setAttribute("data-theme", resolveTheme(theme, query?.matches === true));
    apply();
    if (theme !== "system" || query === null) return;
    query.addEventListener("change", apply);
    return () => query.removeEventListener("change", apply);
  }, [theme]);
}
