// Reading the routing engine's answer: distances in kilometres, times in seconds, the line as an
// encoded polyline with six decimal places, latitude first.

export interface Maneuver {
  instruction: string;
  streetNames: string[];
  type: number;
  beginShapeIndex: number;
  endShapeIndex: number;
  lengthKm: number;
  timeSeconds: number;
}

export interface RouteSummary {
  lengthKm: number;
  timeSeconds: number;
  line: [number, number][]; // longitude, latitude, for the map
  maneuvers: Maneuver[];
}

export function decodePolyline(encoded: string, precision = 6): [number, number][] {
  const factor = 10 ** precision;
  const points: [number, number][] = [];
  let index = 0;
  let lat = 0;
  let lon = 0;
  const next = (): number => {
    let result = 0;
    let shift = 0;
    let byte: number;
    do {
      if (index >= encoded.length) throw new Error("the route line is cut short");
      byte = encoded.charCodeAt(index++) - 63;
      result |= (byte & 0x1f) << shift;
      shift += 5;
    } while (byte >= 0x20);
    return result & 1 ? ~(result >> 1) : result >> 1;
  };
  while (index < encoded.length) {
    lat += next();
    lon += next();
    points.push([lon / factor, lat / factor]);
  }
  return points;
}

type Json = Record<string, unknown>;
const num = (v: unknown): number => (typeof v === "number" && Number.isFinite(v) ? v : 0);

function maneuverOf(m: Json, offset: number): Maneuver {
  return {
    instruction: typeof m.instruction === "string" ? m.instruction : "",
    streetNames: Array.isArray(m.street_names) ? m.street_names.filter((s): s is string => typeof s === "string") : [],
    type: num(m.maneuver_type ?? m.type),
    beginShapeIndex: num(m.begin_shape_index) + offset,
    endShapeIndex: num(m.end_shape_index) + offset,
    lengthKm: num(m.length_km ?? m.length),
    timeSeconds: num(m.time_seconds ?? m.time),
  };
}

// The plain answer has summary, shape and maneuvers; a route through intermediate points is read
// from trip.legs, each leg with its own line and maneuvers, joined here into one.
export function readRoute(answer: unknown, throughPoints = false): RouteSummary {
  if (!answer || typeof answer !== "object") throw new Error("the routing engine gave no route");
  const a = answer as Json;
  const trip = a.trip as Json | undefined;
  if (throughPoints) {
    if (!trip || !Array.isArray(trip.legs)) throw new Error("the route through the stops has no trip");
    const line: [number, number][] = [];
    const maneuvers: Maneuver[] = [];
    for (const leg of trip.legs as Json[]) {
      const legLine = typeof leg.shape === "string" ? decodePolyline(leg.shape) : [];
      const offset = line.length;
      line.push(...legLine);
      for (const m of (Array.isArray(leg.maneuvers) ? leg.maneuvers : []) as Json[]) maneuvers.push(maneuverOf(m, offset));
    }
    const summary = (trip.summary ?? {}) as Json;
    return {
      lengthKm: num(summary.length),
      timeSeconds: num(summary.time),
      line,
      maneuvers,
    };
  }
  const summary = (a.summary ?? {}) as Json;
  if (typeof a.shape !== "string") throw new Error("the route has no line");
  return {
    lengthKm: num(summary.length_km),
    timeSeconds: num(summary.time_seconds),
    line: decodePolyline(a.shape),
    maneuvers: (Array.isArray(a.maneuvers) ? (a.maneuvers as Json[]) : []).map((m) => maneuverOf(m, 0)),
  };
}

// Distances follow the person's choice of units (preferences).
export { formatDistance } from "./preferences";

// A leg of a few seconds reads "< 1 min", never "0 min".
export function formatDuration(seconds: number): string {
  const minutes = Math.round(seconds / 60);
  if (minutes < 1) return "< 1 min";
  if (minutes < 60) return `${minutes} min`;
  return `${Math.floor(minutes / 60)} h ${minutes % 60} min`;
}

// Where a step of the turn list begins on the route's line (longitude, latitude).
export function maneuverSpot(route: Pick<RouteSummary, "line">, m: Pick<Maneuver, "beginShapeIndex">): [number, number] | undefined {
  if (route.line.length === 0) return undefined;
  return route.line[Math.min(Math.max(0, Math.floor(m.beginShapeIndex)), route.line.length - 1)];
}

// Two route ends closer than this are the same place: there is nothing to route between them.
export const SAME_PLACE_METRES = 15;

const EARTH_RADIUS_M = 6_371_008.8;

export function metresBetween(a: { lat: number; lon: number }, b: { lat: number; lon: number }): number {
  const rad = Math.PI / 180;
  const dLat = (b.lat - a.lat) * rad;
  const dLon = (b.lon - a.lon) * rad;
  const h = Math.sin(dLat / 2) ** 2 + Math.cos(a.lat * rad) * Math.cos(b.lat * rad) * Math.sin(dLon / 2) ** 2;
  return 2 * EARTH_RADIUS_M * Math.asin(Math.min(1, Math.sqrt(h)));
}

export const samePlace = (a: { lat: number; lon: number }, b: { lat: number; lon: number }) => metresBetween(a, b) < SAME_PLACE_METRES;

// A route the engine answered but that goes nowhere: both ends met the road network at one spot.
export function goesNowhere(route: Pick<RouteSummary, "line" | "lengthKm">): boolean {
  if (route.lengthKm * 1000 >= SAME_PLACE_METRES) return false;
  const [first] = route.line;
  return !first || route.line.every((p) => metresBetween({ lon: p[0], lat: p[1] }, { lon: first[0], lat: first[1] }) < SAME_PLACE_METRES);
}
