// The user's preferences: one record in the user database, read at the start of a page and
// written whole on every change. Every other module reads them through here.
import { invoke } from "../native";

export type Units = "metric" | "imperial";
export type MapTheme = "light" | "dark" | "system";
// The routing engine's costing names that a person can pick as "how I travel".
export const TRAVEL_MODES = ["auto", "bicycle", "pedestrian", "motorcycle", "truck"] as const;
export type TravelMode = (typeof TRAVEL_MODES)[number];

export const TRAVEL_MODE_LABELS: Record<TravelMode, string> = {
  auto: "Car",
  bicycle: "Bicycle",
  pedestrian: "On foot",
  motorcycle: "Motorcycle",
  truck: "Truck",
};

export interface Preferences {
  id: "user-preferences";
  units: Units;
  mapTheme: MapTheme;
  defaultTravelMode: TravelMode;
  lastUpdated: number;
}

export const DEFAULT_PREFERENCES: Preferences = {
  id: "user-preferences",
  units: "metric",
  mapTheme: "light",
  defaultTravelMode: "auto",
  lastUpdated: 0,
};

const oneOf = <T extends string>(value: unknown, allowed: readonly T[], fallback: T): T =>
  typeof value === "string" && (allowed as readonly string[]).includes(value) ? (value as T) : fallback;

// A stored record may come from an older or newer build, or be damaged: each field that is not
// understood takes its default, and fields this build does not know are kept for the next write.
export function decodePreferences(stored: unknown): Preferences {
  const o = stored && typeof stored === "object" && !Array.isArray(stored) ? (stored as Record<string, unknown>) : {};
  return {
    ...o,
    id: "user-preferences",
    units: oneOf(o.units, ["metric", "imperial"], DEFAULT_PREFERENCES.units),
    mapTheme: oneOf(o.mapTheme, ["light", "dark", "system"], DEFAULT_PREFERENCES.mapTheme),
    defaultTravelMode: oneOf(o.defaultTravelMode, TRAVEL_MODES, DEFAULT_PREFERENCES.defaultTravelMode),
    lastUpdated: typeof o.lastUpdated === "number" && Number.isInteger(o.lastUpdated) ? o.lastUpdated : 0,
  };
}

let current: Promise<Preferences> | undefined;

export function loadPreferences(): Promise<Preferences> {
  current ??= invoke<unknown>("storage_get_preferences").then(decodePreferences, (error) => {
    console.error(`preferences: ${String(error)}`);
    current = undefined;
    return { ...DEFAULT_PREFERENCES };
  });
  return current;
}

export async function savePreferences(change: Partial<Omit<Preferences, "id">>): Promise<Preferences> {
  const next = decodePreferences({ ...(await loadPreferences()), ...change, lastUpdated: Date.now() });
  await invoke("storage_set_preferences", { dataJson: JSON.stringify(next) });
  current = Promise.resolve(next);
  return next;
}

// The theme the map is drawn in: "system" follows the desktop's light or dark setting.
export function mapThemeOf(preferences: Pick<Preferences, "mapTheme">, systemDark: boolean): "light" | "dark" {
  if (preferences.mapTheme === "system") return systemDark ? "dark" : "light";
  return preferences.mapTheme;
}

export function systemPrefersDark(): boolean {
  return typeof matchMedia === "function" && matchMedia("(prefers-color-scheme: dark)").matches;
}

const KM_PER_MILE = 1.609344;

export function formatDistance(km: number, units: Units = "metric"): string {
  if (units === "imperial") {
    const miles = km / KM_PER_MILE;
    if (miles < 0.1) return `${Math.round(km * 3280.84)} ft`;
    return `${miles.toFixed(miles < 10 ? 1 : 0)} mi`;
  }
  return km < 1 ? `${Math.round(km * 1000)} m` : `${km.toFixed(km < 10 ? 1 : 0)} km`;
}
