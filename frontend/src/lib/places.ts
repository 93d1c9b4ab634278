// The user's places: pins and emergency destinations, kept by the native user data store as
// whole JSON records.
import { invoke } from "../native";

export interface Pin {
  id: string;
  name: string;
  category: string;
  latitude: number;
  longitude: number;
  priority: number;
  isActive: boolean;
  isFavorite: boolean;
  notes?: string;
  createdAt: number;
  lastUpdated: number;
}

export interface Destination {
  id: string;
  name: string;
  category: string;
  latitude: number;
  longitude: number;
  priority: number;
  notes?: string;
  createdAt: number;
  lastUpdated: number;
}

export const newId = (prefix: string) =>
  `${prefix}-${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 10)}`;

export function makePin(name: string, lat: number, lon: number, category = "CUSTOM", now = Date.now()): Pin {
  const trimmed = name.trim();
  if (!trimmed) throw new Error("Give the pin a name.");
  if (!Number.isFinite(lat) || !Number.isFinite(lon) || Math.abs(lat) > 90 || Math.abs(lon) > 180)
    throw new Error("The pin's position is not on the map.");
  return {
    id: newId("pin"),
    name: trimmed,
    category,
    latitude: lat,
    longitude: lon,
    priority: 0,
    isActive: true,
    isFavorite: false,
    createdAt: now,
    lastUpdated: now,
  };
}

export const getPins = async () => (await invoke<Pin[] | null>("storage_get_pins")) ?? [];
export const addPin = (pin: Pin) => invoke("storage_add_pin", { dataJson: JSON.stringify(pin) });
export const updatePin = (pin: Pin) =>
  invoke("storage_update_pin", { id: pin.id, dataJson: JSON.stringify({ ...pin, lastUpdated: Date.now() }) });
// Pins are never removed outright: a removed pin is kept inactive, so the store can still sync it.
export const removePin = (pin: Pin) => updatePin({ ...pin, isActive: false });

// Brings back a pin deleted a moment ago (its record was kept, inactive).
export const restorePin = (pin: Pin) => updatePin({ ...pin, isActive: true });

export function renamedPin(pin: Pin, name: string): Pin {
  const trimmed = name.trim();
  if (!trimmed) throw new Error("Give the pin a name.");
  if (trimmed.length > 120) throw new Error("A pin's name has at most 120 characters.");
  return { ...pin, name: trimmed };
}

export const getDestinations = async () => (await invoke<Destination[] | null>("storage_get_destinations")) ?? [];
export const addDestination = (d: Destination) => invoke("storage_add_destination", { dataJson: JSON.stringify(d) });
// A destination is removed at once; the page keeps the record for its "Undo", which adds it again.
export const deleteDestination = (d: Destination) => invoke("storage_delete_destination", { id: d.id });

export const DESTINATION_KINDS = ["shelter", "hospital", "family", "meeting", "custom"] as const;

export function makeDestination(name: string, lat: number, lon: number, category: string, now = Date.now()): Destination {
  const trimmed = name.trim();
  if (!trimmed) throw new Error("Give the destination a name.");
  if (!Number.isFinite(lat) || !Number.isFinite(lon) || Math.abs(lat) > 90 || Math.abs(lon) > 180)
    throw new Error("The destination's position is not on the map.");
  return {
    id: newId("dest"),
    name: trimmed.slice(0, 120),
    category: (DESTINATION_KINDS as readonly string[]).includes(category) ? category : "custom",
    latitude: lat,
    longitude: lon,
    priority: 0,
    createdAt: now,
    lastUpdated: now,
  };
}

// Categories as a person reads them: the stored texts are the store's (upper case for pins, lower
// case for destinations), and records from elsewhere may carry any text.
const CATEGORY_WORDS: Record<string, string> = {
  custom: "Other",
  home: "Home",
  work: "Work",
  favorite: "Favourite",
  favourite: "Favourite",
  shelter: "Shelter",
  hospital: "Hospital",
  family: "Family or friends",
  meeting: "Meeting point",
  school: "School",
  medical: "Medical",
  evacuation: "Evacuation point",
  water: "Water",
  food: "Food",
  fuel: "Fuel",
  police: "Police",
  fire_station: "Fire station",
};

export function categoryWord(category: string | undefined | null): string {
  const key = (category ?? "").trim().toLowerCase().replace(/[\s-]+/g, "_");
  if (!key) return "Other";
  const known = CATEGORY_WORDS[key];
  if (known) return known;
  const words = key.split("_").filter(Boolean).join(" ");
  return words.charAt(0).toUpperCase() + words.slice(1);
}
