// The address file "ADDR": a sorted street index over house-number ranges along street lines.
// Used when a region's address search database cannot be had.
import { pointsOf } from "./blob";

export interface AddrStreet {
  key: string; // the street name upper-cased
  name: string;
  recordsOffset: number;
  recordCount: number;
}

// One street piece with its house-number ranges; shared with the search database's segments.
export interface AddressSegment {
  lFrom: number;
  lTo: number;
  rFrom: number;
  rTo: number;
  lParity: number; // 0 any, 1 odd, 2 even
  rParity: number;
  zipL: number;
  zipR: number;
  points: [number, number][]; // longitude, latitude
}

export interface AddrFile {
  version: number;
  streets: AddrStreet[];
  bytes: Uint8Array;
}

export class AddrFormatError extends Error {}

const decoder = new TextDecoder("utf-8", { fatal: false });

function u64(view: DataView, at: number): number {
  return view.getUint32(at + 4, true) * 2 ** 32 + view.getUint32(at, true);
}

function need(bytes: Uint8Array, at: number, length: number, what: string): void {
  if (at + length > bytes.byteLength) throw new AddrFormatError(`address file cut short in ${what}`);
}

export function parseAddr(bytes: Uint8Array): AddrFile {
  if (bytes.byteLength < 18) throw new AddrFormatError("not an address file: too short");
  if (decoder.decode(bytes.subarray(0, 4)) !== "ADDR") throw new AddrFormatError("not an address file: no ADDR mark");
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const version = view.getUint16(4, true);
  const count = view.getUint32(6, true);
  let at = u64(view, 10);
  const streets: AddrStreet[] = [];
  for (let i = 0; i < count; i++) {
    need(bytes, at, 1, "the street index");
    const keyLength = bytes[at++];
    need(bytes, at, keyLength + 1, "a street key");
    const key = decoder.decode(bytes.subarray(at, at + keyLength));
    at += keyLength;
    const nameLength = bytes[at++];
    need(bytes, at, nameLength + 10, "a street name");
    const name = decoder.decode(bytes.subarray(at, at + nameLength));
    at += nameLength;
    const recordsOffset = u64(view, at);
    const recordCount = view.getUint16(at + 8, true);
    at += 10;
    streets.push({ key, name, recordsOffset, recordCount });
  }
  return { version, streets, bytes };
}

// Bisection over the keys, which the file keeps in ascending code-unit order.
export function findStreet(file: AddrFile, name: string): AddrStreet | undefined {
  const key = name.trim().toUpperCase();
  let low = 0;
  let high = file.streets.length - 1;
  while (low <= high) {
    const middle = (low + high) >> 1;
    const candidate = file.streets[middle].key;
    if (candidate === key) return file.streets[middle];
    if (candidate < key) low = middle + 1;
    else high = middle - 1;
  }
  return undefined;
}

export function streetSegments(file: AddrFile, street: AddrStreet): AddressSegment[] {
  const { bytes } = file;
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const segments: AddressSegment[] = [];
  let at = street.recordsOffset;
  for (let i = 0; i < street.recordCount; i++) {
    need(bytes, at, 36, "a street record");
    const pointCount = view.getUint16(at + 34, true);
    need(bytes, at + 36, pointCount * 8, "a street line");
    segments.push({
      lFrom: view.getUint32(at, true),
      lTo: view.getUint32(at + 4, true),
      rFrom: view.getUint32(at + 8, true),
      rTo: view.getUint32(at + 12, true),
      lParity: bytes[at + 16],
      rParity: bytes[at + 17],
      zipL: view.getUint32(at + 18, true),
      zipR: view.getUint32(at + 22, true),
      points: pointsOf(bytes.subarray(at + 36, at + 36 + pointCount * 8)),
    });
    at += 36 + pointCount * 8;
  }
  return segments;
}

function sideHolds(from: number, to: number, parity: number, n: number): boolean {
  if (from === 0 || to === 0) return false;
  if (n < Math.min(from, to) || n > Math.max(from, to)) return false;
  if (parity === 1) return n % 2 === 1;
  if (parity === 2) return n % 2 === 0;
  return true;
}

function pointAlong(points: [number, number][], fraction: number): [number, number] {
  if (points.length === 1) return points[0];
  const lengths: number[] = [];
  let total = 0;
  for (let i = 1; i < points.length; i++) {
    const d = Math.hypot(points[i][0] - points[i - 1][0], points[i][1] - points[i - 1][1]);
    lengths.push(d);
    total += d;
  }
  let remaining = Math.min(Math.max(fraction, 0), 1) * total;
  for (let i = 0; i < lengths.length; i++) {
    if (remaining <= lengths[i] || i === lengths.length - 1) {
      const t = lengths[i] === 0 ? 0 : Math.min(remaining / lengths[i], 1);
      const [a, b] = [points[i], points[i + 1]];
      return [a[0] + (b[0] - a[0]) * t, a[1] + (b[1] - a[1]) * t];
    }
    remaining -= lengths[i];
  }
  return points[points.length - 1];
}

// Where a house number lies: interpolated along the piece whose range holds it; without a number
// (or a number no range holds) the middle of the street's first piece.
export function locateHouse(
  segments: AddressSegment[],
  houseNumber?: number,
): { lon: number; lat: number; zip?: number; exact: boolean } | null {
  const drawn = segments.filter((s) => s.points.length > 0);
  if (drawn.length === 0) return null;
  if (houseNumber !== undefined) {
    for (const s of drawn) {
      for (const [from, to, parity, zip] of [
        [s.lFrom, s.lTo, s.lParity, s.zipL],
        [s.rFrom, s.rTo, s.rParity, s.zipR],
      ]) {
        if (!sideHolds(from, to, parity, houseNumber)) continue;
        const fraction = from === to ? 0.5 : (houseNumber - from) / (to - from);
        const [lon, lat] = pointAlong(s.points, fraction);
        return { lon, lat, zip: zip || undefined, exact: true };
      }
    }
  }
  const [lon, lat] = pointAlong(drawn[0].points, 0.5);
  return { lon, lat, exact: false };
}

export interface Spot {
  lon: number;
  lat: number;
  zip?: number;
  exact: boolean; // the house number lies here; otherwise the middle of a segment of the street
}

// Every place along a street that a house number may mean (a long street may hold the same number
// in several towns): each side of each segment whose range holds it. Without a number, or when no
// range holds it, the middle of each segment.
export function spotsOf(segments: AddressSegment[], houseNumber?: number): Spot[] {
  const drawn = segments.filter((s) => s.points.length > 0);
  const spots: Spot[] = [];
  if (houseNumber !== undefined) {
    for (const s of drawn) {
      for (const [from, to, parity, zip] of [
        [s.lFrom, s.lTo, s.lParity, s.zipL],
        [s.rFrom, s.rTo, s.rParity, s.zipR],
      ]) {
        if (!sideHolds(from, to, parity, houseNumber)) continue;
        const fraction = from === to ? 0.5 : (houseNumber - from) / (to - from);
        const [lon, lat] = pointAlong(s.points, fraction);
        spots.push({ lon, lat, zip: zip || undefined, exact: true });
      }
    }
    if (spots.length > 0) return spots;
  }
  for (const s of drawn) {
    const [lon, lat] = pointAlong(s.points, 0.5);
    spots.push({ lon, lat, zip: s.zipL || s.zipR || undefined, exact: false });
  }
  return spots;
}
