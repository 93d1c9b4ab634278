// The interface's light or dark colours, from the same preference as the map's ("system" follows
// the desktop). The choice is kept in the page's storage too, so a page starts in the right
// colours before the preference has been read from the user database.
import { loadPreferences, mapThemeOf, systemPrefersDark, type MapTheme } from "../lib/preferences";

const KEY = "tovra.theme";
const CHOICES: readonly MapTheme[] = ["light", "dark", "system"];
let choice: MapTheme = "system";
let watching = false;

function remembered(): MapTheme | undefined {
  try {
    const value = localStorage.getItem(KEY);
    return CHOICES.includes(value as MapTheme) ? (value as MapTheme) : undefined;
  } catch {
    return undefined;
  }
}

function paint(): void {
  const theme = mapThemeOf({ mapTheme: choice }, systemPrefersDark());
  document.documentElement.dataset.theme = theme;
  document.documentElement.style.colorScheme = theme;
}

// Applies a choice at once (the settings page calls this when the person changes it).
export function useTheme(next: MapTheme): void {
  choice = next;
  try {
    localStorage.setItem(KEY, next);
  } catch {
    // Without page storage the preference is read again on every page; nothing is lost.
  }
  paint();
}

export function startTheme(): void {
  choice = remembered() ?? choice;
  paint();
  if (!watching && typeof matchMedia === "function") {
    watching = true;
    matchMedia("(prefers-color-scheme: dark)").addEventListener("change", () => paint());
  }
  void loadPreferences().then((p) => {
    if (p.mapTheme !== choice || remembered() === undefined) useTheme(p.mapTheme);
  });
}
