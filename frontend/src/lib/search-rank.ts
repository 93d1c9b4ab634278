// Putting what the regions found in one order: how well each answers the words typed first, then
// how far it lies from the middle of the map.
import type { Spot } from "./addr";
import type { NameMatch } from "./search-text";

export interface LonLat {
  lon: number;
  lat: number;
}

export interface Place {
  name: string;
  detail: string;
  lon: number;
  lat: number;
  kind: "address" | "place";
  region?: string;
  distanceKm?: number; // from the middle of the map when the search was made
}

// A place with how well it answers: lower `rank` first.
export interface Hit extends Place {
  rank: number;
}

const EARTH_RADIUS_KM = 6371.0088;

// Great-circle distance.
export function distanceKm(a: LonLat, b: LonLat): number {
  const rad = Math.PI / 180;
  const dLat = (b.lat - a.lat) * rad;
  const dLon = (b.lon - a.lon) * rad;
  const h = Math.sin(dLat / 2) ** 2 + Math.cos(a.lat * rad) * Math.cos(b.lat * rad) * Math.sin(dLon / 2) ** 2;
  return 2 * EARTH_RADIUS_KM * Math.asin(Math.min(1, Math.sqrt(h)));
}

// Every word exact before a completed word before a misspelt one; within each, a found house
// number before a street shown without it, then the whole name as typed ("Elm Avenue" for "Elm
// Av") before names with more words. Distance decides among equals.
export function rankOf(match: NameMatch | null, houseWanted: boolean, houseFound: boolean): number {
  const tier = match?.tier ?? 1;
  const extra = match === null || match.extraWords > 0 ? 1 : 0;
  return tier * 4 + (houseWanted && !houseFound ? 2 : 0) + extra;
}

// The spots of one street worth showing: the nearest in each postal code, at most `limit`.
export function chooseSpots(spots: Spot[], centre: LonLat | undefined, limit = 5): Spot[] {
  const byZip = new Map<string, { spot: Spot; km: number }>();
  for (const spot of spots) {
    const key = String(spot.zip ?? "");
    const km = centre ? distanceKm(centre, spot) : 0;
    const held = byZip.get(key);
    if (!held || km < held.km) byZip.set(key, { spot, km });
  }
  return [...byZip.values()]
    .sort((a, b) => a.km - b.km)
    .slice(0, limit)
    .map((v) => v.spot);
}

export function withDistance<T extends Place>(place: T, centre: LonLat | undefined): T {
  return centre ? { ...place, distanceKm: distanceKm(centre, place) } : place;
}

// Best first: rank, then distance, then name; the same place found twice (regions overlap) once.
export function ordered(hits: Hit[]): Hit[] {
  const sorted = [...hits].sort(
    (a, b) =>
      a.rank - b.rank ||
      (a.distanceKm ?? Infinity) - (b.distanceKm ?? Infinity) ||
      a.name.localeCompare(b.name) ||
      a.detail.localeCompare(b.detail),
  );
  const seen = new Set<string>();
  return sorted.filter((hit) => {
    const key = `${hit.kind}|${hit.name}|${hit.lat.toFixed(4)}|${hit.lon.toFixed(4)}`;
    if (seen.has(key)) return false;
    seen.add(key);
    return true;
  });
}

export function formatKm(km: number): string {
  if (km < 1) return `${Math.max(10, Math.round(km * 100) * 10)} m`;
  return km < 10 ? `${km.toFixed(1)} km` : `${Math.round(km)} km`;
}

// A list without a ranking of its own (places of a class): the nearest first, each with its distance.
export function nearestFirst<T extends Place>(places: T[], centre: LonLat | undefined): T[] {
  if (!centre) return places;
  return places.map((p) => withDistance(p, centre)).sort((a, b) => (a.distanceKm ?? 0) - (b.distanceKm ?? 0));
}
