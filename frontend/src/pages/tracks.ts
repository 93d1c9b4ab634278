import { byId, element, explain, mountNavigation, say } from "../ui/layout";
import { addTrack, deleteTrack, getTracks, lengthOf, makeTrack, MAX_TRACK_FILE_BYTES, pointCount, readTrackFile, trackToGpx, updateTrack, type Track, type TrackPoint } from "../lib/tracks";
import { chooseFileToOpen, chooseFileToSave, fileName, readPickedFile, writePickedFile } from "../lib/pick-file";
import { formatDistance, loadPreferences, mapThemeOf, systemPrefersDark, type Units } from "../lib/preferences";
import { createMap, maplibregl, type MapLibreMap } from "../lib/map";
import { installedRegions } from "../lib/regions";
import { styleFor } from "../lib/map-styles";
import { newId } from "../lib/places";

mountNavigation();
const message = byId("tracks-message");
let units: Units = "metric";
let map: MapLibreMap | undefined;
let mapReady: Promise<MapLibreMap> | undefined;

async function show(): Promise<void> {
  const body = byId("tracks").querySelector("tbody")!;
  let tracks: Track[] = [];
  try {
    tracks = await getTracks();
  } catch (error) {
    say(message, `Your tracks could not be read: ${explain(error)}`, "error");
  }
  byId("tracks-empty").hidden = tracks.length > 0;
  body.replaceChildren(...tracks.map(row));
}

function row(track: Track): HTMLTableRowElement {
  const name = element("td", { text: track.name });
  const rename = element("button", { type: "button", text: "Rename" });
  rename.addEventListener("click", () => {
    const input = element("input", { type: "text", value: track.name, maxlength: "120", "aria-label": "New name" });
    const save = element("button", { type: "submit", text: "Save" });
    const form = element("form", { className: "row" }, input, save);
    form.addEventListener("submit", async (event) => {
      event.preventDefault();
      const text = input.value.trim();
      if (!text) return say(message, "Give the track a name.", "error");
      await change(() => updateTrack({ ...track, name: text.slice(0, 120) }), `Renamed to “${text}”.`);
    });
    name.replaceChildren(form);
    input.focus();
  });
  const draw = element("button", { type: "button", text: "Show on map" });
  draw.addEventListener("click", () => void drawTrack(track));
  const exportGpx = element("button", { type: "button", text: "Export GPX" });
  exportGpx.addEventListener("click", () => void exportTrack(track));
  const remove = element("button", { type: "button", text: "Delete" });
  remove.addEventListener("click", () => void change(() => deleteTrack(track.id), `“${track.name}” deleted.`));
  return element(
    "tr",
    { "data-track": track.name },
    name,
    element("td", { text: track.type === "recorded" ? (track.status === "recording" ? "recording" : "recorded") : "imported" }),
    element("td", { text: String(pointCount(track)) }),
    element("td", { text: formatDistance(track.lengthKm, units) }),
    element("td", { text: track.createdAt ? new Date(track.createdAt).toLocaleString() : "" }),
    element("td", { className: "row" }, rename, draw, exportGpx, remove),
  );
}

async function change(action: () => Promise<unknown>, done: string): Promise<void> {
  try {
    await action();
    say(message, done, "done");
  } catch (error) {
    say(message, explain(error), "error");
  }
  await show();
}

function trackMap(): Promise<MapLibreMap> {
  mapReady ??= (async () => {
    byId("track-map-box").hidden = false;
    const regions = await installedRegions().catch(() => []);
    const theme = mapThemeOf(await loadPreferences(), systemPrefersDark());
    const codes = regions.map((r) => r.code);
    const style = await styleFor(codes, theme).catch(() => undefined);
    map = createMap({ container: byId("track-map"), codes, theme, style, units });
    await new Promise<void>((resolve) => map!.once("load", () => resolve()));
    map.addSource("track", { type: "geojson", data: { type: "FeatureCollection", features: [] } });
    map.addLayer({ id: "track-line", type: "line", source: "track", layout: { "line-cap": "round", "line-join": "round" }, paint: { "line-color": "#d0343a", "line-width": 5 } });
    return map;
  })();
  return mapReady;
}

async function drawTrack(track: Track): Promise<void> {
  const points = track.segments.flat();
  if (points.length < 2) return say(message, "This track has fewer than two points; there is nothing to draw.", "error");
  try {
    const m = await trackMap();
    (m.getSource("track") as maplibregl.GeoJSONSource).setData({
      type: "Feature",
      properties: {},
      geometry: { type: "MultiLineString", coordinates: track.segments.map((s) => s.map((p) => [p.lon, p.lat])) },
    });
    const bounds = points.reduce((b, p) => b.extend([p.lon, p.lat]), new maplibregl.LngLatBounds([points[0].lon, points[0].lat], [points[0].lon, points[0].lat]));
    m.fitBounds(bounds, { padding: 40, animate: false });
    m.once("idle", () => (document.body.dataset.trackShown = track.name));
    byId("track-map-box").scrollIntoView({ block: "nearest" });
    say(message, `“${track.name}” is shown on the map below.`, "done");
  } catch (error) {
    say(message, `The track could not be shown: ${explain(error)}`, "error");
  }
}

async function exportTrack(track: Track): Promise<void> {
  try {
    const safe = track.name.replace(/[^\p{L}\p{N} _-]+/gu, "").trim() || "track";
    const path = await chooseFileToSave("Export the track as GPX", `${safe}.gpx`, [{ name: "GPX track", extensions: ["gpx"] }]);
    if (!path) return;
    await writePickedFile(path, new TextEncoder().encode(trackToGpx(track)));
    say(message, `“${track.name}” was written to ${fileName(path)}.`, "done");
  } catch (error) {
    say(message, `The track was not exported: ${explain(error)}`, "error");
  }
}

byId("track-import").addEventListener("click", async () => {
  try {
    const path = await chooseFileToOpen("Choose a GPX or KML file", [{ name: "Tracks (GPX, KML)", extensions: ["gpx", "kml", "GPX", "KML"] }]);
    if (!path) return;
    say(message, `Reading ${fileName(path)}…`, "busy");
    const bytes = await readPickedFile(path, MAX_TRACK_FILE_BYTES);
    const read = readTrackFile(new TextDecoder().decode(bytes), fileName(path));
    const track = makeTrack(read);
    await addTrack(track);
    say(message, `Imported “${track.name}” (${pointCount(track)} points, ${formatDistance(track.lengthKm, units)}).`, "done");
  } catch (error) {
    say(message, `Nothing was imported: ${explain(error)}`, "error");
  }
  await show();
});

// ---------------------------------------------------------------- recording from the position

let recording: { track: Track; watch: number; unsaved: number; savedAt: number } | undefined;

async function saveRecording(final: boolean): Promise<void> {
  if (!recording) return;
  const track = { ...recording.track, status: final ? ("completed" as const) : ("recording" as const) };
  track.lengthKm = lengthOf(track.segments);
  recording.unsaved = 0;
  recording.savedAt = Date.now();
  await updateTrack(track);
}

function stopRecording(text: string, kind: "done" | "error"): void {
  if (!recording) return;
  navigator.geolocation.clearWatch(recording.watch);
  const keep = recording.track.segments[0].length > 0;
  const id = recording.track.id;
  const done = keep ? saveRecording(true) : deleteTrack(id);
  recording = undefined;
  byId("track-record").hidden = false;
  byId("track-stop").hidden = true;
  done.catch((error) => say(message, explain(error), "error")).then(() => show());
  say(message, text, kind);
}

byId("track-record").addEventListener("click", async () => {
  if (recording) return;
  if (!("geolocation" in navigator)) {
    return say(message, "This computer does not tell Tovra Maps where it is, so no track can be recorded here.", "error");
  }
  const now = Date.now();
  const track: Track = { ...makeTrack({ name: `Recorded ${new Date(now).toLocaleString()}`, segments: [[]] }, "recorded", now), id: newId("track"), status: "recording" };
  try {
    await addTrack(track);
  } catch (error) {
    return say(message, `Recording could not start: ${explain(error)}`, "error");
  }
  say(message, "Waiting for this computer’s position…", "busy");
  byId("track-record").hidden = true;
  byId("track-stop").hidden = false;
  const watch = navigator.geolocation.watchPosition(
    (position) => {
      if (!recording) return;
      const p: TrackPoint = { lat: position.coords.latitude, lon: position.coords.longitude, time: new Date(position.timestamp).toISOString() };
      if (typeof position.coords.altitude === "number") p.ele = position.coords.altitude;
      recording.track.segments[0].push(p);
      recording.unsaved++;
      say(message, `Recording: ${recording.track.segments[0].length} point(s).`, "busy");
      if (recording.unsaved >= 10 || Date.now() - recording.savedAt > 30_000) void saveRecording(false).catch((e) => console.error(`track: ${String(e)}`));
    },
    (error) => {
      const why =
        error.code === error.PERMISSION_DENIED
          ? "Tovra Maps may not read this computer’s position"
          : error.code === error.TIMEOUT
            ? "no position arrived in time"
            : "this computer has no position to give (no location service or receiver)";
      stopRecording(`Recording stopped: ${why}. Tracks can still be imported from GPX or KML files.`, "error");
    },
    { enableHighAccuracy: true, timeout: 60_000, maximumAge: 0 },
  );
  recording = { track, watch, unsaved: 0, savedAt: Date.now() };
  await show();
});

byId("track-stop").addEventListener("click", () => {
  const points = recording?.track.segments[0].length ?? 0;
  stopRecording(points ? `Recording saved with ${points} point(s).` : "Recording stopped before any position arrived; nothing was kept.", points ? "done" : "error");
});

void loadPreferences().then((p) => {
  units = p.units;
  void show();
});
