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

export const getDestinations = async () => (await invoke<Destination[] | null>("storage_get_destinations")) ?? [];
export const addDestination = (d: Destination) => invoke("storage_add_destination", { dataJson: JSON.stringify(d) });
