import "../ui/layout";
import "./dashboard.css";
import { byId, element, explain, mountNavigation, say } from "../ui/layout";
import { invoke, errorText } from "../native";
import { createMap, maplibregl, unionBounds, type MapLibreMap } from "../lib/map";
import { installedRegions, mapPath, type MapTileRecord } from "../lib/regions";
import { headLength } from "../lib/localfile";
import { RegionSearch, type Place } from "../lib/search";
import { nearestFirst } from "../lib/search-rank";
import { mountSearchBox } from "./search-box";
import { formatDistance, formatDuration, readRoute } from "../lib/route";
import { addPin, getPins, makePin, type Pin } from "../lib/places";
import { storeGet, storeSet } from "../lib/store";
import { loadPreferences, mapThemeOf, systemPrefersDark } from "../lib/preferences";
import { styleFor } from "../lib/map-styles";
import { chosenCosting, mountRoutePanel, routeCleared, routeFound, units } from "./route-panel";
import type { SavedTrip } from "../lib/trips";

mountNavigation();

const OVERVIEW = "conus_overview";
const OVERVIEW_MIN_BYTES = 104_857_600;

const searchMessage = byId("search-message");
const routeMessage = byId("route-message");
const mapMessage = byId("map-message");
const pinMessage = byId("pin-message");

let map: MapLibreMap | undefined;
let regions: MapTileRecord[] = [];
const searches: RegionSearch[] = [];
const searchesOpened: Promise<void>[] = []; // a search waits for its databases to be opened
const pinMarkers: maplibregl.Marker[] = [];
let resultMarker: maplibregl.Marker | undefined;
let from: Place | undefined;
let to: Place | undefined;

async function start(): Promise<void> {
  try {
    regions = await installedRegions();
  } catch (error) {
    say(mapMessage, `Your map regions could not be read: ${explain(error)}`, "error");
  }
  // A region counts only while its map file is there; the overview map only when it is whole.
  const present = await Promise.all(regions.map(async (r) => (await headLength(mapPath(r.code))) !== undefined));
  const missing = regions.filter((_, i) => !present[i]);
  regions = regions.filter((_, i) => present[i]);
  const overview = ((await headLength(mapPath(OVERVIEW))) ?? 0) >= OVERVIEW_MIN_BYTES;
  // The map is drawn in the theme of the preferences, from the regions' recorded offline styles.
  const preferences = await loadPreferences();
  const theme = mapThemeOf(preferences, systemPrefersDark());
  document.body.dataset.mapTheme = theme;
  const codes = [...(overview ? [OVERVIEW] : []), ...regions.map((r) => r.code)];
  let style;
  try {
    style = await styleFor(codes, theme, new Set(regions.map((r) => r.code)));
  } catch (error) {
    console.error(`map style: ${errorText(error)}`);
  }
  map = createMap({
    container: byId("map"),
    codes,
    theme,
    style,
    units: preferences.units,
    bounds: unionBounds(regions.map((r) => r.bounds)),
  });
  map.on("error", (event) => console.error("map:", errorText(event.error?.message ?? event.error)));
  document.body.dataset.mapState = "loading";
  map.once("idle", () => {
    document.body.dataset.mapState = "idle";
  });
  if (missing.length > 0) {
    say(mapMessage, `The map file of ${missing.map((r) => r.name).join(", ")} is missing. Download it again under “Map regions”.`, "error");
  } else if (regions.length === 0) {
    say(mapMessage, "No map region is installed yet. Choose one under “Map regions” while you have a network.", "info");
  }
  map.on("load", () => {
    map!.addSource("route", { type: "geojson", data: { type: "FeatureCollection", features: [] } });
    map!.addLayer({
      id: "route-line",
      type: "line",
      source: "route",
      layout: { "line-cap": "round", "line-join": "round" },
      paint: { "line-color": "#d0343a", "line-width": 5, "line-opacity": 0.85 },
    });
  });
  void keepView(map);
  void mountRoutePanel({ showSavedRoute }).catch((error) => console.error(`route panel: ${errorText(error)}`));
  void showPins();
  for (const region of new Set(regions.map((r) => r.region))) {
    const search = new RegionSearch(region);
    searches.push(search);
    searchesOpened.push(
      search.open().then(() => {
        if (search.problems.length) console.warn(`search in ${region}: ${search.problems.join("; ")}`);
        void search.warm(); // the words misspellings are matched against, read while nobody waits
      }),
    );
  }
}

// The last view of the map, kept in the interface's store file, comes back on the next start.
interface View {
  center: [number, number];
  zoom: number;
}

async function keepView(m: MapLibreMap): Promise<void> {
  try {
    const view = await storeGet<View>("map.view");
    if (regions.length > 0 && view && Array.isArray(view.center) && typeof view.zoom === "number") {
      m.once("load", () => m.jumpTo(view));
    }
  } catch (error) {
    console.warn(`the map's last view is not kept: ${errorText(error)}`);
    return;
  }
  let timer: number | undefined;
  m.on("moveend", () => {
    window.clearTimeout(timer);
    timer = window.setTimeout(() => {
      const c = m.getCenter();
      storeSet("map.view", { center: [c.lng, c.lat], zoom: m.getZoom() }).catch((error) =>
        console.warn(`the map's view was not kept: ${errorText(error)}`),
      );
    }, 1000);
  });
}

async function showPins(): Promise<void> {
  let pins: Pin[] = [];
  try {
    pins = await getPins();
  } catch (error) {
    say(pinMessage, `Your pins could not be read: ${explain(error)}`, "error");
    return;
  }
  pinMarkers.splice(0).forEach((m) => m.remove());
  const list = byId("pin-list");
  list.replaceChildren();
  for (const pin of pins) {
    const marker = new maplibregl.Marker({ color: "#124e60" })
      .setLngLat([pin.longitude, pin.latitude])
      .setPopup(new maplibregl.Popup({ offset: 24 }).setText(pin.name))
      .addTo(map!);
    pinMarkers.push(marker);
    const go = element("button", { type: "button", text: "Show" });
    go.addEventListener("click", () => map?.flyTo({ center: [pin.longitude, pin.latitude], zoom: 15 }));
    list.append(element("li", { className: "pin", "data-pin": pin.name }, element("span", { text: pin.name }), " ", go));
  }
}

byId<HTMLFormElement>("pin-form").addEventListener("submit", async (event) => {
  event.preventDefault();
  if (!map) return;
  const input = byId<HTMLInputElement>("pin-name");
  const centre = map.getCenter();
  try {
    await addPin(makePin(input.value, centre.lat, centre.lng));
    input.value = "";
    say(pinMessage, "Pin saved.", "done");
    await showPins();
  } catch (error) {
    say(pinMessage, explain(error), "error");
  }
});

const searchBox = mountSearchBox({
  searches: async () => {
    await started;
    await Promise.all(searchesOpened);
    return searches;
  },
  centre: () => {
    const c = map?.getCenter();
    return c ? { lon: c.lng, lat: c.lat } : undefined;
  },
  actions: resultActions,
});

document.querySelectorAll<HTMLButtonElement>(".nearby button").forEach((button) =>
  button.addEventListener("click", async () => {
    const classes = (button.dataset.classes ?? "").split(",");
    const found: Place[] = [];
    try {
      await Promise.all(searchesOpened);
      for (const search of searches) found.push(...(await search.placesOfClass(classes)));
      const c = map?.getCenter();
      searchBox.showResults(nearestFirst(found, c ? { lon: c.lng, lat: c.lat } : undefined), button.textContent ?? "");
    } catch (error) {
      say(searchMessage, explain(error), "error");
    }
  }),
);

function resultActions(place: Place): HTMLElement {
  const show = element("button", { type: "button", text: "Show" });
  show.addEventListener("click", () => showPlace(place));
  const setFrom = element("button", { type: "button", text: "From here" });
  setFrom.addEventListener("click", () => setEnd("from", place));
  const setTo = element("button", { type: "button", text: "To here" });
  setTo.addEventListener("click", () => setEnd("to", place));
  const pin = element("button", { type: "button", text: "Save as pin" });
  pin.addEventListener("click", async () => {
    try {
      await addPin(makePin(place.name, place.lat, place.lon, place.kind === "address" ? "HOME" : "CUSTOM"));
      say(pinMessage, `Saved “${place.name}”.`, "done");
      await showPins();
    } catch (error) {
      say(pinMessage, explain(error), "error");
    }
  });
  return element("div", { className: "row" }, show, setFrom, setTo, pin);
}

function showPlace(place: Place): void {
  if (!map) return;
  resultMarker?.remove();
  resultMarker = new maplibregl.Marker({ color: "#d0343a" }).setLngLat([place.lon, place.lat]).addTo(map);
  map.flyTo({ center: [place.lon, place.lat], zoom: 16 });
}

function setEnd(which: "from" | "to", place: Place): void {
  if (which === "from") from = place;
  else to = place;
  byId(`route-${which}`).textContent = place.name;
  byId<HTMLButtonElement>("route-go").disabled = !(from && to);
}

byId("route-clear").addEventListener("click", () => {
  from = to = undefined;
  byId("route-from").textContent = "not set";
  byId("route-to").textContent = "not set";
  byId<HTMLButtonElement>("route-go").disabled = true;
  byId("route-maneuvers").replaceChildren();
  byId("route-summary").textContent = "";
  say(routeMessage, "");
  drawRoute([]);
  routeCleared();
});

// A saved trip on the map: its ends, its summary and its line, as it was when saved.
function showSavedRoute(trip: SavedTrip): void {
  const [first, last] = [trip.stops[0], trip.stops[trip.stops.length - 1]];
  if (first && last) {
    setEnd("from", { name: first.name, detail: "", lat: first.lat, lon: first.lon, kind: "place" });
    setEnd("to", { name: last.name, detail: "", lat: last.lat, lon: last.lon, kind: "place" });
  }
  byId("route-maneuvers").replaceChildren();
  byId("route-summary").textContent = `${trip.name}: ${formatDistance(trip.summary.lengthKm, units())} · ${formatDuration(trip.summary.timeSeconds)}`;
  say(routeMessage, "");
  const draw = () => drawRoute(trip.line);
  if (map?.getSource("route")) draw();
  else map?.once("load", draw);
}

async function routingReady(): Promise<void> {
  let ready = false;
  try {
    ready = (await invoke<boolean>("is_routing_ready")) === true;
  } catch (error) {
    console.error(`is_routing_ready: ${errorText(error)}`);
  }
  if (!ready) await invoke("init_routing", { configPath: null });
}

byId("route-go").addEventListener("click", async () => {
  if (!from || !to) return;
  const { costing, vehicleId } = await chosenCosting();
  say(routeMessage, "Finding a route…", "busy");
  byId("route-maneuvers").replaceChildren();
  byId("route-summary").textContent = "";
  try {
    await routingReady();
    const answer = await invoke<unknown>("get_route", {
      request: { start_lat: from.lat, start_lon: from.lon, end_lat: to.lat, end_lon: to.lon, costing, waypoints: [] },
    });
    const route = readRoute(answer);
    say(routeMessage, "");
    byId("route-summary").textContent = `${formatDistance(route.lengthKm, units())} · ${formatDuration(route.timeSeconds)}`;
    const list = byId("route-maneuvers");
    for (const m of route.maneuvers) {
      list.append(
        element(
          "li",
          {},
          element("div", { text: m.instruction }),
          element("div", { className: "detail", text: `${formatDistance(m.lengthKm, units())} · ${formatDuration(m.timeSeconds)}` }),
        ),
      );
    }
    drawRoute(route.line);
    routeFound(route, from, to, costing, vehicleId);
  } catch (error) {
    say(routeMessage, `No route: ${explain(error)}`, "error");
  }
});

function drawRoute(line: [number, number][]): void {
  const source = map?.getSource("route") as maplibregl.GeoJSONSource | undefined;
  if (!source || !map) return;
  source.setData({
    type: "FeatureCollection",
    features: line.length > 1 ? [{ type: "Feature", properties: {}, geometry: { type: "LineString", coordinates: line } }] : [],
  });
  if (line.length > 1) {
    const bounds = line.reduce((b, p) => b.extend(p), new maplibregl.LngLatBounds(line[0], line[0]));
    map.fitBounds(bounds, { padding: 60 });
  }
}

const started = start();
