// Saved trips: a computed route kept with its stops, line and summary, to be shown again later.
import { invoke } from "../native";
import { newId } from "./places";

export interface TripStop {
  name: string;
  lat: number;
  lon: number;
}

export interface SavedTrip {
  id: string;
  name: string;
  createdAt: string; // ISO-8601 text: the store orders trips by it
  updatedAt: string;
  stops: TripStop[];
  costing: string;
  vehicleProfileId: string | null;
  line: [number, number][]; // longitude, latitude
  summary: { lengthKm: number; timeSeconds: number };
}

export function makeTrip(
  name: string,
  stops: TripStop[],
  costing: string,
  vehicleProfileId: string | null,
  line: [number, number][],
  summary: SavedTrip["summary"],
  now = new Date(),
): SavedTrip {
  const trimmed = name.trim();
  if (!trimmed) throw new Error("Give the trip a name.");
  if (stops.length < 2 || line.length < 2) throw new Error("Find a route first: a trip needs a route to keep.");
  const at = now.toISOString();
  return { id: newId("trip"), name: trimmed.slice(0, 120), createdAt: at, updatedAt: at, stops, costing, vehicleProfileId, line, summary };
}

// A record read back is checked before the map draws it.
export function readTrip(value: unknown): SavedTrip | undefined {
  const t = value as Partial<SavedTrip> | null;
  if (!t || typeof t.id !== "string" || typeof t.name !== "string" || !Array.isArray(t.line) || !Array.isArray(t.stops)) return undefined;
  const line = t.line.filter((p): p is [number, number] => Array.isArray(p) && p.length === 2 && p.every(Number.isFinite));
  if (line.length < 2) return undefined;
  return { ...(t as SavedTrip), line, summary: { lengthKm: Number(t.summary?.lengthKm) || 0, timeSeconds: Number(t.summary?.timeSeconds) || 0 } };
}

export const getTrips = async () =>
  ((await invoke<unknown[] | null>("storage_get_saved_trips")) ?? []).map(readTrip).filter((t): t is SavedTrip => !!t);
export const saveTrip = (trip: SavedTrip) => invoke("storage_save_trip", { dataJson: JSON.stringify(trip) });
export const deleteTrip = (id: string) => invoke("storage_delete_trip", { id });
