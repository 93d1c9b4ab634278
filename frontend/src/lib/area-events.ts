// The disaster events and account alerts that "My area" last saw, kept in the interface's store
// file so that they can still be read offline, with the time they were fetched.
import { storeGet, storeSet } from "./store";

export interface DisasterEvent {
  id: string;
  event_type: string;
  title: string;
  description?: string | null;
  severity: number;
  latitude?: number;
  longitude?: number;
  magnitude?: number | null;
  source: string;
  event_time: string;
  created_at?: string;
}

export interface UserAlert {
  id: string;
  event_id?: string;
  alert_level?: string;
  title: string;
  message?: string;
  created_at?: string;
}

export interface Kept<T> {
  fetchedAt: number;
  items: T[];
}

// What is kept stays small: the newest entries only, and no text longer than a page.
export const MAX_KEPT = 200;
const MAX_TEXT = 4000;

const EVENTS_KEY = "area.events";
const ALERTS_KEY = "area.alerts";

const text = (v: unknown, fallback = ""): string => (typeof v === "string" ? v.slice(0, MAX_TEXT) : fallback);
const isObject = (v: unknown): v is Record<string, unknown> => !!v && typeof v === "object" && !Array.isArray(v);

// The events of an answer (or of a kept list) that have what a page shows; others are left out.
export function readEvents(answer: unknown): DisasterEvent[] {
  const list = isObject(answer) ? answer.events : undefined;
  if (!Array.isArray(list)) return [];
  return list.filter(isObject).flatMap((e) => {
    if (typeof e.id !== "string" || !e.id || typeof e.title !== "string") return [];
    return [
      {
        id: text(e.id),
        event_type: text(e.event_type, "event"),
        title: text(e.title),
        description: typeof e.description === "string" ? text(e.description) : null,
        severity: typeof e.severity === "number" && Number.isFinite(e.severity) ? e.severity : 0,
        latitude: typeof e.latitude === "number" ? e.latitude : undefined,
        longitude: typeof e.longitude === "number" ? e.longitude : undefined,
        magnitude: typeof e.magnitude === "number" && Number.isFinite(e.magnitude) ? e.magnitude : null,
        source: text(e.source, "not given"),
        event_time: text(e.event_time),
        created_at: text(e.created_at),
      },
    ];
  });
}

export function readAlerts(answer: unknown): UserAlert[] {
  const list = isObject(answer) ? answer.alerts : undefined;
  if (!Array.isArray(list)) return [];
  return list.filter(isObject).flatMap((a) => {
    if (typeof a.id !== "string" || !a.id || typeof a.title !== "string") return [];
    return [{ id: text(a.id), event_id: text(a.event_id), alert_level: text(a.alert_level), title: text(a.title), message: text(a.message), created_at: text(a.created_at) }];
  });
}

// `incoming` first (newest news on top), then the entries already known, each id once.
export function withNew<T extends { id: string }>(known: T[], incoming: T[]): T[] {
  const seen = new Set<string>();
  const out: T[] = [];
  for (const item of [...incoming, ...known]) {
    if (seen.has(item.id)) continue;
    seen.add(item.id);
    out.push(item);
  }
  return out.slice(0, MAX_KEPT);
}

async function kept<T>(key: string, read: (o: unknown) => T[], field: string): Promise<Kept<T> | undefined> {
  const value = await storeGet<unknown>(key);
  if (!isObject(value) || typeof value.fetchedAt !== "number") return undefined;
  return { fetchedAt: value.fetchedAt, items: read({ [field]: value[field] }) };
}

export const keptEvents = async () => {
  const k = await kept(EVENTS_KEY, readEvents, "events");
  return k && { fetchedAt: k.fetchedAt, events: k.items };
};
export const keptAlerts = async () => {
  const k = await kept(ALERTS_KEY, readAlerts, "alerts");
  return k && { fetchedAt: k.fetchedAt, alerts: k.items };
};
export const keepEvents = (v: { fetchedAt: number; events: DisasterEvent[] }) =>
  storeSet(EVENTS_KEY, { fetchedAt: v.fetchedAt, events: v.events.slice(0, MAX_KEPT) });
export const keepAlerts = (v: { fetchedAt: number; alerts: UserAlert[] }) =>
  storeSet(ALERTS_KEY, { fetchedAt: v.fetchedAt, alerts: v.alerts.slice(0, MAX_KEPT) });
