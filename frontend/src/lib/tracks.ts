// Tracks: lines the person recorded or imported, kept as whole records in the user database.
// GPX and KML files are read with togeojson; a track is written out again as GPX 1.1.
import { gpx, kml } from "@tmcw/togeojson";
import { invoke } from "../native";
import { newId } from "./places";

export interface TrackPoint {
  lat: number;
  lon: number;
  ele?: number;
  time?: string;
}

export interface Track {
  id: string;
  name: string;
  type: "recorded" | "imported";
  status: "recording" | "completed";
  description?: string;
  segments: TrackPoint[][];
  lengthKm: number;
  createdAt: number;
  lastUpdated: number;
}

export const MAX_TRACK_FILE_BYTES = 20 * 1024 * 1024;
export const MAX_TRACK_POINTS = 200_000;

type Parse = (text: string) => Document;
const browserParse: Parse = (text) => new DOMParser().parseFromString(text, "application/xml");

const finite = (n: unknown): n is number => typeof n === "number" && Number.isFinite(n);

function pointOf(c: unknown, time: unknown): TrackPoint | undefined {
  if (!Array.isArray(c) || !finite(c[0]) || !finite(c[1]) || Math.abs(c[1]) > 90 || Math.abs(c[0]) > 180) return undefined;
  const p: TrackPoint = { lat: c[1], lon: c[0] };
  if (finite(c[2])) p.ele = c[2];
  if (typeof time === "string" && time) p.time = time;
  return p;
}

export function distanceKm(a: TrackPoint, b: TrackPoint): number {
  const r = 6371.0088;
  const rad = Math.PI / 180;
  const dLat = (b.lat - a.lat) * rad;
  const dLon = (b.lon - a.lon) * rad;
  const h = Math.sin(dLat / 2) ** 2 + Math.cos(a.lat * rad) * Math.cos(b.lat * rad) * Math.sin(dLon / 2) ** 2;
  return 2 * r * Math.asin(Math.min(1, Math.sqrt(h)));
}

export function lengthOf(segments: TrackPoint[][]): number {
  let km = 0;
  for (const s of segments) for (let i = 1; i < s.length; i++) km += distanceKm(s[i - 1], s[i]);
  return km;
}

export interface ReadTrack {
  name: string;
  description?: string;
  segments: TrackPoint[][];
}

// Reads a GPX or KML file: every track and route line becomes a segment; waypoints alone are no track.
export function readTrackFile(text: string, fileName: string, parse: Parse = browserParse): ReadTrack {
  if (text.length > MAX_TRACK_FILE_BYTES) throw new Error("The file is larger than 20 MB; split it into smaller tracks.");
  const lower = fileName.toLowerCase();
  const isKml = lower.endsWith(".kml") || /<kml[\s>]/.test(text.slice(0, 2000));
  const isGpx = lower.endsWith(".gpx") || /<gpx[\s>]/.test(text.slice(0, 2000));
  if (!isKml && !isGpx) throw new Error("Choose a GPX (.gpx) or KML (.kml) file.");
  let doc: Document;
  try {
    doc = parse(text);
  } catch {
    throw new Error("The file is not readable XML; it may be damaged.");
  }
  const root = doc?.documentElement;
  if (!root || root.nodeName === "parsererror" || doc.getElementsByTagName("parsererror").length > 0)
    throw new Error("The file is not readable XML; it may be damaged.");
  const rootName = root.nodeName.replace(/^.*:/, "").toLowerCase();
  if (rootName !== "gpx" && rootName !== "kml") throw new Error(`The file is XML but neither GPX nor KML (it holds “${root.nodeName}”).`);
  const collection = rootName === "gpx" ? gpx(doc) : kml(doc);
  const segments: TrackPoint[][] = [];
  let names: string[] = [];
  let description: string | undefined;
  let total = 0;
  for (const feature of collection.features) {
    const g = feature.geometry;
    if (!g || (g.type !== "LineString" && g.type !== "MultiLineString")) continue;
    const lines = g.type === "LineString" ? [g.coordinates] : g.coordinates;
    const props = (feature.properties ?? {}) as Record<string, unknown>;
    const cp = props.coordinateProperties as { times?: unknown } | undefined;
    const times = cp?.times;
    lines.forEach((line, i) => {
      const t = Array.isArray(times) ? (g.type === "LineString" ? times : times[i]) : undefined;
      const points = line.map((c, j) => pointOf(c, Array.isArray(t) ? t[j] : undefined)).filter((p): p is TrackPoint => !!p);
      total += points.length;
      if (total > MAX_TRACK_POINTS) throw new Error(`The file holds more than ${MAX_TRACK_POINTS} points; split it into smaller tracks.`);
      if (points.length >= 2) segments.push(points);
    });
    if (typeof props.name === "string" && props.name.trim()) names.push(props.name.trim());
    if (!description && typeof props.desc === "string") description = props.desc;
    if (!description && typeof props.description === "string") description = props.description;
  }
  if (segments.length === 0) throw new Error("The file holds no track or route line (waypoints alone are not a track).");
  names = [...new Set(names)];
  const base = fileName.replace(/^.*[\\/]/, "").replace(/\.(gpx|kml)$/i, "");
  const name = (names[0] ?? base) || "Imported track";
  return { name: name.slice(0, 120), description: description?.slice(0, 1000), segments };
}

export function makeTrack(read: ReadTrack, type: Track["type"] = "imported", now = Date.now()): Track {
  return {
    id: newId("track"),
    name: read.name,
    type,
    status: "completed",
    ...(read.description ? { description: read.description } : {}),
    segments: read.segments,
    lengthKm: lengthOf(read.segments),
    createdAt: now,
    lastUpdated: now,
  };
}

const escapeXml = (s: string) =>
  s.replace(/[<>&"']/g, (c) => ({ "<": "&lt;", ">": "&gt;", "&": "&amp;", '"': "&quot;", "'": "&apos;" })[c]!);

export function trackToGpx(track: Pick<Track, "name" | "description" | "segments">, version = "1.2.1"): string {
  const lines = [
    '<?xml version="1.0" encoding="UTF-8"?>',
    `<gpx version="1.1" creator="Tovra Maps ${escapeXml(version)}" xmlns="http://www.topografix.com/GPX/1/1">`,
    "  <trk>",
    `    <name>${escapeXml(track.name)}</name>`,
  ];
  if (track.description) lines.push(`    <desc>${escapeXml(track.description)}</desc>`);
  for (const segment of track.segments) {
    lines.push("    <trkseg>");
    for (const p of segment) {
      const inner = [finite(p.ele) ? `<ele>${p.ele}</ele>` : "", p.time ? `<time>${escapeXml(p.time)}</time>` : ""].join("");
      lines.push(`      <trkpt lat="${p.lat}" lon="${p.lon}">${inner}</trkpt>`);
    }
    lines.push("    </trkseg>");
  }
  lines.push("  </trk>", "</gpx>", "");
  return lines.join("\n");
}

// A record read back from the store, checked before it is drawn.
export function readTrack(value: unknown): Track | undefined {
  const t = value as Partial<Track> | null;
  if (!t || typeof t.id !== "string" || typeof t.name !== "string") return undefined;
  const segments = Array.isArray(t.segments)
    ? t.segments.map((s) => (Array.isArray(s) ? s.filter((p) => p && finite(p.lat) && finite(p.lon)) : []))
    : [];
  return {
    ...(t as Track),
    type: t.type === "recorded" ? "recorded" : "imported",
    status: t.status === "recording" ? "recording" : "completed",
    segments,
    lengthKm: finite(t.lengthKm) ? t.lengthKm : lengthOf(segments),
  };
}

export const pointCount = (t: Pick<Track, "segments">) => t.segments.reduce((n, s) => n + s.length, 0);

export const getTracks = async () =>
  ((await invoke<unknown[] | null>("storage_get_tracks")) ?? []).map(readTrack).filter((t): t is Track => !!t);
export const addTrack = (t: Track) => invoke<string>("storage_add_track", { dataJson: JSON.stringify(t) });
export const updateTrack = (t: Track) =>
  invoke("storage_update_track", { id: t.id, dataJson: JSON.stringify({ ...t, lastUpdated: Date.now() }) });
export const deleteTrack = (id: string) => invoke("storage_delete_track", { id });
