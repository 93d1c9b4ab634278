// The text of a shared place, as a QR code or a link carries it:
//
//   tovra-maps:destination?v=1&name=City%20Hall%20shelter&lat=38.894800&lon=-77.023500&category=shelter&note=...
//   tovra-maps:pin?v=1&name=...&lat=...&lon=...&category=...
//
// One scheme, a kind, and query parameters; `v` is the format's version. The reader is strict:
// anything it does not know is refused with a text that says what the code is and what to do.
export const SHARE_SCHEME = "tovra-maps:";
export const SHARE_VERSION = 1;
export const SHARE_KINDS = ["destination", "pin"] as const;
export type ShareKind = (typeof SHARE_KINDS)[number];

export interface SharedPlace {
  kind: ShareKind;
  name: string;
  lat: number;
  lon: number;
  category?: string;
  note?: string;
}

const MAX_TEXT = 2000;
const MAX_NAME = 120;
const MAX_NOTE = 500;
const PARAMS = new Set(["v", "name", "lat", "lon", "category", "note"]);
const COORDINATE = /^-?\d{1,3}(\.\d{1,7})?$/;
const CATEGORY = /^[A-Za-z][A-Za-z0-9_-]{0,31}$/;

export function writeShare(place: SharedPlace): string {
  checkPlace(place);
  const params = new URLSearchParams({ v: String(SHARE_VERSION), name: place.name, lat: place.lat.toFixed(6), lon: place.lon.toFixed(6) });
  if (place.category) params.set("category", place.category);
  if (place.note) params.set("note", place.note);
  return `${SHARE_SCHEME}${place.kind}?${params.toString()}`;
}

export function shareLink(place: SharedPlace): string {
  return `/shared/${place.kind}/?code=${encodeURIComponent(writeShare(place))}`;
}

function checkPlace(place: SharedPlace): void {
  if (!place.name.trim() || place.name.length > MAX_NAME) throw new Error(`A shared place needs a name of 1 to ${MAX_NAME} characters.`);
  if (!(Math.abs(place.lat) <= 90) || !(Math.abs(place.lon) <= 180)) throw new Error("A shared place needs a position on the map.");
  if (place.category !== undefined && !CATEGORY.test(place.category)) throw new Error("The place's kind cannot be shared.");
  if (place.note !== undefined && place.note.length > MAX_NOTE) throw new Error(`Keep the note under ${MAX_NOTE} characters.`);
}

function shorten(text: string): string {
  return text.length > 60 ? `${text.slice(0, 57)}…` : text;
}

export function readShare(text: string, expected?: ShareKind): SharedPlace {
  const raw = text.trim();
  if (!raw) throw new Error("The code is empty.");
  if (raw.length > MAX_TEXT) throw new Error("This code is too long to be a Tovra Maps code.");
  if (!raw.toLowerCase().startsWith(SHARE_SCHEME))
    throw new Error(`This is not a Tovra Maps code (it reads “${shorten(raw)}”). Scan a code made with “Share” in Tovra Maps.`);
  const rest = raw.slice(SHARE_SCHEME.length);
  const question = rest.indexOf("?");
  const kind = question < 0 ? rest : rest.slice(0, question);
  const query = question < 0 ? "" : rest.slice(question + 1);
  const params = new URLSearchParams(query);
  const seen = new Set<string>();
  for (const key of params.keys()) {
    if (seen.has(key)) throw new Error(`The code names “${key}” twice; it was damaged or made by another program.`);
    seen.add(key);
  }
  const version = params.get("v");
  if (version === null || !/^\d{1,4}$/.test(version)) throw new Error("The code has no format version; it was damaged or made by another program.");
  if (Number(version) > SHARE_VERSION)
    throw new Error(`This code was made by a newer Tovra Maps (format ${version}). Update Tovra Maps to read it.`);
  if (Number(version) !== SHARE_VERSION) throw new Error(`This code has an unknown format (${version}).`);
  if (!(SHARE_KINDS as readonly string[]).includes(kind)) throw new Error(`This Tovra Maps code holds a “${shorten(kind)}”, which this page cannot show.`);
  for (const key of params.keys()) if (!PARAMS.has(key)) throw new Error(`The code holds an unknown field “${shorten(key)}”.`);
  const name = params.get("name") ?? "";
  const lat = params.get("lat") ?? "";
  const lon = params.get("lon") ?? "";
  if (!COORDINATE.test(lat) || !COORDINATE.test(lon)) throw new Error("The code's position is not a latitude and longitude.");
  const place: SharedPlace = { kind: kind as ShareKind, name, lat: Number(lat), lon: Number(lon) };
  const category = params.get("category");
  if (category !== null) place.category = category;
  const note = params.get("note");
  if (note !== null) place.note = note;
  checkPlace(place);
  if (expected && place.kind !== expected)
    throw new Error(`This code holds a ${place.kind}, not a ${expected}. Open it under “Shared ${place.kind}”.`);
  return place;
}
