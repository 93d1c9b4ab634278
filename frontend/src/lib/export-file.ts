// The file of the user's places that import and export read and write. An import is checked
// whole before anything is written, so a bad file leaves the store as it was.
export const EXPORT_FORMAT = "tovra-places-1";

type Rec = Record<string, unknown>;

function placeOk(r: unknown): r is Rec {
  const o = r as Rec;
  return (
    !!o &&
    typeof o === "object" &&
    typeof o.id === "string" &&
    o.id.length > 0 &&
    typeof o.name === "string" &&
    typeof o.latitude === "number" &&
    Math.abs(o.latitude) <= 90 &&
    typeof o.longitude === "number" &&
    Math.abs(o.longitude) <= 180
  );
}

export function readExport(text: string): { pins: Rec[]; destinations: Rec[] } {
  let data: Rec;
  try {
    data = JSON.parse(text) as Rec;
  } catch {
    throw new Error("the file is not JSON");
  }
  if (!data || data.format !== EXPORT_FORMAT) throw new Error("the file is not a Tovra Maps export of places");
  const pins = Array.isArray(data.pins) ? data.pins : [];
  const destinations = Array.isArray(data.destinations) ? data.destinations : [];
  const bad = [...pins, ...destinations].findIndex((r) => !placeOk(r));
  if (bad >= 0) throw new Error(`entry ${bad + 1} has no id, name or valid position`);
  const now = Date.now();
  const stamp = (r: Rec) => ({ createdAt: now, priority: 0, ...r, lastUpdated: now });
  return { pins: pins.map((p) => ({ category: "CUSTOM", isActive: true, ...stamp(p as Rec) })), destinations: destinations.map((d) => stamp(d as Rec)) };
}
