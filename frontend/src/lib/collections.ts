// Pin collections: named groups of pins. Which pins belong lives in the collection's record.
import { invoke } from "../native";
import { newId } from "./places";

export interface PinCollection {
  id: string;
  name: string;
  collectionType: "general";
  isActive: boolean;
  syncStatus: "local-only";
  pinIds: string[];
  createdAt: number;
  lastUpdated: number;
}

export function makeCollection(name: string, now = Date.now()): PinCollection {
  const trimmed = name.trim();
  if (!trimmed) throw new Error("Give the collection a name.");
  return { id: newId("collection"), name: trimmed.slice(0, 80), collectionType: "general", isActive: true, syncStatus: "local-only", pinIds: [], createdAt: now, lastUpdated: now };
}

export const getCollections = async () =>
  ((await invoke<PinCollection[] | null>("storage_get_pin_collections")) ?? []).map((c) => ({
    ...c,
    pinIds: Array.isArray(c.pinIds) ? c.pinIds.filter((id) => typeof id === "string") : [],
  }));

// The add command replaces the whole record, so it also writes a changed collection.
export const writeCollection = (c: PinCollection) =>
  invoke<string>("storage_add_pin_collection", { dataJson: JSON.stringify({ ...c, lastUpdated: Date.now() }) });

export function withPin(c: PinCollection, pinId: string): PinCollection {
  return c.pinIds.includes(pinId) ? c : { ...c, pinIds: [...c.pinIds, pinId] };
}

export function withoutPin(c: PinCollection, pinId: string): PinCollection {
  return { ...c, pinIds: c.pinIds.filter((id) => id !== pinId) };
}
