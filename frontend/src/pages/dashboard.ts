import "../ui/layout";
import "./dashboard.css";
import { byId, element, explain, formatBytes, mountNavigation, say } from "../ui/layout";
import { invoke, errorText } from "../native";
import { createMap, maplibregl, pageColour, showOutlines, unionBounds, type MapLibreMap } from "../lib/map";
import { cachedCatalogue, fetchCatalogue, installedRegions, mapPath, type CatalogueRegion, type MapTileRecord } from "../lib/regions";
import { headLength } from "../lib/localfile";
import { RegionSearch, type Place } from "../lib/search";
import { nearestFirst } from "../lib/search-rank";
import { mountSearchBox } from "./search-box";
import { formatDistance, formatDuration, goesNowhere, maneuverSpot, readRoute, samePlace, type RouteSummary } from "../lib/route";
import {
  addDestination,
  addPin,
  categoryWord,
  deleteDestination,
  getDestinations,
  getPins,
  makeDestination,
  makePin,
  removePin,
  renamedPin,
  restorePin,
  updatePin,
  type Destination,
  type Pin,
} from "../lib/places";
import { storeGet, storeSet } from "../lib/store";
import { loadPreferences, mapThemeOf, systemPrefersDark } from "../lib/preferences";
import { styleFor } from "../lib/map-styles";
import { OUTLINE_HIT_LAYERS, validBounds, type RegionOutline } from "../lib/overview";
import { currentPosition } from "../lib/position";
import { chosenCosting, mountRoutePanel, routeCleared, routeFound, units, type RouteEnd } from "./route-panel";
import type { SavedTrip } from "../lib/trips";
import {
  button,
  destinationElement,
  onTheMap,
  popupRoot,
  positionElement,
  positionText,
  routeEndElement,
  toggleSaveForm,
  type SaveHandlers,
  type Spot,
} from "./map-popup";

mountNavigation();

const OVERVIEW = "conus_overview";
const OVERVIEW_MIN_BYTES = 104_857_600;
const LONG_PRESS_MS = 600;

const searchMessage = byId("search-message");
const routeMessage = byId("route-message");
const mapMessage = byId("map-message");
const pinMessage = byId("pin-message");
const destMessage = byId("dest-message");

let map: MapLibreMap | undefined;
let regions: MapTileRecord[] = [];
const searches: RegionSearch[] = [];
const searchesOpened: Promise<void>[] = []; // a search waits for its databases to be opened
const pinMarkers: maplibregl.Marker[] = [];
const destinationMarkers: maplibregl.Marker[] = [];
const endMarkers: Partial<Record<"from" | "to", maplibregl.Marker>> = {};
let resultMarker: maplibregl.Marker | undefined;
let positionMarker: maplibregl.Marker | undefined;
let popup: maplibregl.Popup | undefined;
let from: RouteEnd | undefined;
let to: RouteEnd | undefined;
let shownRoute: RouteSummary | undefined;
let pins: Pin[] = [];
let destinations: Destination[] = [];
let trips: SavedTrip[] = [];
let catalogue: CatalogueRegion[] = [];
let viewChosen = false; // the person moved the map, or a kept view or the regions set it

async function start(): Promise<void> {
  // Everything the first frame needs is asked for at once.
  const [records, overviewLength, preferences] = await Promise.all([
    installedRegions().catch((error) => {
      say(mapMessage, `Your map regions could not be read: ${explain(error)}`, "error");
      return [] as MapTileRecord[];
    }),
    headLength(mapPath(OVERVIEW)),
    loadPreferences(),
  ]);
  // A region counts only while its map file is there; the overview map only when it is whole.
  const present = await Promise.all(records.map(async (r) => (await headLength(mapPath(r.code))) !== undefined));
  const missing = records.filter((_, i) => !present[i]);
  regions = records.filter((_, i) => present[i]);
  const overview = (overviewLength ?? 0) >= OVERVIEW_MIN_BYTES;
  // The map is drawn in the theme of the preferences, from the regions' recorded offline styles.
  const theme = mapThemeOf(preferences, systemPrefersDark());
  document.body.dataset.mapTheme = theme;
  const codes = [...(overview ? [OVERVIEW] : []), ...regions.map((r) => r.code)];
  let style;
  try {
    style = await styleFor(codes, theme, new Set(regions.map((r) => r.code)));
  } catch (error) {
    console.error(`map style: ${errorText(error)}`);
  }
  const bounds = unionBounds(regions.map((r) => r.bounds));
  viewChosen = !!bounds;
  map = createMap({ container: byId("map"), codes, theme, style, units: preferences.units, bounds, overview: true });
  // The page's own scripts and its tests read the map here.
  (window as unknown as { tovraMap?: MapLibreMap }).tovraMap = map;
  map.on("error", (event) => console.error("map:", errorText(event.error?.message ?? event.error)));
  document.body.dataset.mapState = "loading";
  map.once("idle", () => {
    document.body.dataset.mapState = "idle";
    performance.mark("tovra:map-idle");
  });
  if (missing.length > 0) {
    say(mapMessage, `The map file of ${missing.map((r) => r.name).join(", ")} is missing. Download it again under “Map regions”.`, "error");
  } else if (regions.length === 0) {
    say(mapMessage, "No map region is installed yet. Click a region’s dot on the map, or choose one under “Map regions”, while you have a network.", "info");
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
  map.addControl(positionControl(), "top-right");
  map.on("movestart", (event: { originalEvent?: unknown }) => {
    if (event.originalEvent) viewChosen = true;
  });
  listenForPoints(map);
  void keepView(map);
  void mountRoutePanel({ showSavedRoute, tripsListed }).catch((error) => console.error(`route panel: ${errorText(error)}`));
  void showPlaces().then(followAddress);
  map.once("load", () => void showRegionOutlines());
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

// ---------------------------------------------------------------- regions on the overview

// The installed regions and the catalogue's others: the catalogue as last kept at once, then
// asked afresh (it needs a network; without one the kept list stays).
async function showRegionOutlines(): Promise<void> {
  const draw = () => {
    if (!map) return;
    const outlines: RegionOutline[] = [
      ...regions.map((r) => ({ code: r.code, name: r.name, bounds: r.bounds, installed: true, sizeBytes: r.sizeBytes })),
      ...catalogue.map((c) => ({ code: c.code, name: c.name, bounds: c.bounds, installed: false, sizeBytes: c.size_bytes })),
    ];
    showOutlines(map, outlines);
    document.body.dataset.outlines = String(catalogue.filter((c) => !regions.some((r) => r.code === c.code)).length);
    // With nothing installed, the map opens around what can be installed.
    if (!viewChosen && regions.length === 0) {
      const around = unionBounds(catalogue.map((c) => c.bounds).filter(validBounds));
      if (around) {
        viewChosen = true;
        map.fitBounds([[around.west, around.south], [around.east, around.north]], { padding: 60, maxZoom: 5, animate: false });
      }
    }
  };
  try {
    catalogue = (await cachedCatalogue())?.regions ?? [];
  } catch (error) {
    console.warn(`the kept catalogue: ${errorText(error)}`);
  }
  draw();
  try {
    catalogue = await fetchCatalogue();
    draw();
  } catch (error) {
    console.warn(`the catalogue could not be fetched: ${errorText(error)}`);
  }
}

function regionOffer(properties: Record<string, unknown>): HTMLElement {
  const code = String(properties.code ?? "");
  const name = String(properties.name ?? code);
  const size = typeof properties.sizeBytes === "number" && properties.sizeBytes > 0 ? ` (${formatBytes(properties.sizeBytes)})` : "";
  const box = element("div", { className: "offer", "data-region": code });
  box.append(element("div", { text: `${name} is not installed on this computer.` }));
  box.append(
    button(`Download ${name}${size}`, () => location.assign(`/maps/?install=${encodeURIComponent(code)}`), { className: "primary", "data-action": "download-region" }),
  );
  return box;
}

// ---------------------------------------------------------------- points on the map

function openPopup(at: [number, number], content: HTMLElement, offset = 0): void {
  if (!map) return;
  popup?.remove();
  popup = new maplibregl.Popup({ offset, maxWidth: "20rem", closeOnClick: true, focusAfterOpen: true })
    .setLngLat(at)
    .setDOMContent(content)
    .addTo(map);
}

const closePopup = () => popup?.remove();

// Escape closes what stands open over the map.
document.addEventListener("keydown", (event) => {
  if (event.key !== "Escape" || !map) return;
  popup?.remove();
  for (const m of [...pinMarkers, ...destinationMarkers]) if (m.getPopup()?.isOpen()) m.togglePopup();
});

// A click, a right-click or a long press on the map opens what can be done at that point.
function listenForPoints(m: MapLibreMap): void {
  const onMarker = (event: { originalEvent?: Event }) =>
    event.originalEvent?.target instanceof Element && !!event.originalEvent.target.closest(".maplibregl-marker, .maplibregl-popup");
  let pressed = 0;
  m.on("click", (event) => {
    if (onMarker(event) || Date.now() - pressed < 800) return;
    pointPopup(event.lngLat.lat, event.lngLat.lng, event.point);
  });
  m.on("contextmenu", (event) => {
    if (onMarker(event)) return;
    event.preventDefault();
    pointPopup(event.lngLat.lat, event.lngLat.lng, event.point);
  });
  let timer: number | undefined;
  let downAt: { x: number; y: number } | undefined;
  const cancel = () => {
    window.clearTimeout(timer);
    timer = undefined;
  };
  m.on("touchstart", (event) => {
    if (event.points.length !== 1 || onMarker(event)) return;
    downAt = { x: event.point.x, y: event.point.y };
    const { lat, lng } = event.lngLat;
    timer = window.setTimeout(() => {
      pressed = Date.now();
      pointPopup(lat, lng, event.point);
    }, LONG_PRESS_MS);
  });
  m.on("touchmove", (event) => {
    if (downAt && Math.hypot(event.point.x - downAt.x, event.point.y - downAt.y) > 8) cancel();
  });
  m.on("touchend", cancel);
  m.on("touchcancel", cancel);
}

function pointPopup(lat: number, lon: number, point?: { x: number; y: number }): void {
  if (!map) return;
  const spot: Spot = { name: "", lat, lon };
  const root = popupRoot("point", "Point on the map", positionText(lat, lon));
  if (point) {
    const box: [[number, number], [number, number]] = [[point.x - 6, point.y - 6], [point.x + 6, point.y + 6]];
    const layers = OUTLINE_HIT_LAYERS.filter((id) => map!.getLayer(id));
    const hit = layers.length ? map.queryRenderedFeatures(box, { layers }).find((f) => f.properties && f.properties.installed !== true && f.properties.installed !== "true") : undefined;
    if (hit) root.insertBefore(regionOffer(hit.properties as Record<string, unknown>), root.firstChild);
  }
  root.append(endButtons({ ...spot, name: `Point ${positionText(lat, lon)}` }));
  const saving = element("div", { className: "row" });
  const forms = element("div");
  saving.append(
    button("Save as pin", () => toggleSaveForm(forms, "pin", spot, saveHandlers, closePopup), { "data-action": "save-pin" }),
    button("Emergency destination", () => toggleSaveForm(forms, "destination", spot, saveHandlers, closePopup), { "data-action": "save-destination" }),
  );
  root.append(saving, forms);
  openPopup([lon, lat], root);
}

function endButtons(end: RouteEnd): HTMLElement {
  return element(
    "div",
    { className: "row" },
    button("From here", () => {
      setEnd("from", end);
      closePopup();
    }, { "data-action": "from" }),
    button("To here", () => {
      setEnd("to", end);
      closePopup();
    }, { "data-action": "to" }),
  );
}

const saveHandlers: SaveHandlers = {
  async pin(spot, name) {
    const pin = makePin(name, spot.lat, spot.lon);
    await addPin(pin);
    say(pinMessage, `Pin “${pin.name}” saved.`, "done");
    await showPlaces();
  },
  async destination(spot, name, category) {
    const d = makeDestination(name, spot.lat, spot.lon, category);
    await addDestination(d);
    say(destMessage, `Emergency destination “${d.name}” saved.`, "done");
    await showPlaces();
  },
};

// ---------------------------------------------------------------- the person's position

function positionControl(): maplibregl.IControl {
  let box: HTMLDivElement | undefined;
  return {
    onAdd() {
      box = element("div", { className: "maplibregl-ctrl maplibregl-ctrl-group" });
      box.append(
        button("◎", () => void showPosition(), { className: "position-button", title: "Show my position", "aria-label": "Show my position" }),
      );
      return box;
    },
    onRemove() {
      box?.remove();
    },
  };
}

async function myPosition(): Promise<RouteEnd | undefined> {
  say(mapMessage, "Asking this computer where it is…", "busy");
  try {
    const p = await currentPosition();
    say(mapMessage, "");
    const end = { name: "My position", lat: p.lat, lon: p.lon };
    if (map) {
      positionMarker?.remove();
      positionMarker = new maplibregl.Marker({ element: positionElement() }).setLngLat([p.lon, p.lat]).addTo(map);
    }
    return end;
  } catch (error) {
    say(mapMessage, errorText(error), "error");
    return undefined;
  }
}

async function showPosition(): Promise<void> {
  const end = await myPosition();
  if (!end || !map) return;
  map.flyTo({ center: [end.lon, end.lat], zoom: Math.max(map.getZoom(), regions.length ? 14 : 6) });
  const root = popupRoot("position", "You are here", positionText(end.lat, end.lon));
  root.append(endButtons(end));
  openPopup([end.lon, end.lat], root, 12);
}

// ---------------------------------------------------------------- pins and destinations

async function showPlaces(): Promise<void> {
  const [p, d] = await Promise.all([
    getPins().catch((error) => {
      say(pinMessage, `Your pins could not be read: ${explain(error)}`, "error");
      return [] as Pin[];
    }),
    getDestinations().catch((error) => {
      say(destMessage, `Your emergency destinations could not be read: ${explain(error)}`, "error");
      return [] as Destination[];
    }),
  ]);
  pins = p;
  destinations = d;
  drawPins();
  drawDestinations();
  fillEndPickers();
}

function drawPins(): void {
  pinMarkers.splice(0).forEach((m) => m.remove());
  const list = byId("pin-list");
  list.replaceChildren();
  for (const pin of pins) {
    if (map && onTheMap(pin.latitude, pin.longitude)) {
      const marker = new maplibregl.Marker({ color: pageColour("--accent", "#124e60") })
        .setLngLat([pin.longitude, pin.latitude])
        .setPopup(new maplibregl.Popup({ offset: 28, maxWidth: "20rem" }).setDOMContent(pinPopup(pin)))
        .addTo(map);
      marker.getElement().dataset.pin = pin.name;
      marker.getElement().setAttribute("aria-label", `Pin: ${pin.name}`);
      pinMarkers.push(marker);
    }
    const actions = pinActions(pin);
    list.append(placeItem("pin", pin.name, categoryWord(pin.category), pin.latitude, pin.longitude, onTheMap(pin.latitude, pin.longitude) ? actions : actions.slice(2)));
  }
}

function pinPopup(pin: Pin): HTMLElement {
  const root = popupRoot("pin", pin.name, `Pin · ${categoryWord(pin.category)}${pin.isFavorite ? " · ★ favourite" : ""}`);
  root.append(endButtons({ name: pin.name, lat: pin.latitude, lon: pin.longitude }));
  const more = element("div", { className: "row" }, ...pinActions(pin, root).slice(2));
  root.append(more);
  return root;
}

// Show, To here, Rename, Delete: in the list and, but for Show, in the pin's popup.
function pinActions(pin: Pin, host?: HTMLElement): HTMLElement[] {
  const show = button("Show", () => showSpot(pin.longitude, pin.latitude));
  const goTo = button("To here", () => setEnd("to", { name: pin.name, lat: pin.latitude, lon: pin.longitude }), { "data-action": "to" });
  const rename = button("Rename", () => {
    const container = host ?? rename.closest("li") ?? undefined;
    if (container) toggleRename(container, pin);
  }, { "data-action": "rename" });
  const remove = button("Delete", () => void deletePin(pin), { "data-action": "delete" });
  return [show, goTo, rename, remove];
}

function toggleRename(container: HTMLElement, pin: Pin): void {
  const open = container.querySelector("form.rename");
  if (open) return open.remove();
  const input = element("input", { type: "text", maxlength: "120", "aria-label": `New name of ${pin.name}` });
  input.value = pin.name;
  const form = element("form", { className: "rename" }, input, element("button", { type: "submit", className: "primary", text: "Save name" }));
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    try {
      const renamed = renamedPin(pin, input.value);
      await updatePin(renamed);
      say(pinMessage, `Pin renamed to “${renamed.name}”.`, "done");
      closePopup();
      await showPlaces();
    } catch (error) {
      say(pinMessage, explain(error), "error");
    }
  });
  container.append(form);
  input.focus();
  input.select();
}

async function deletePin(pin: Pin): Promise<void> {
  try {
    await removePin(pin);
  } catch (error) {
    return say(pinMessage, `The pin was not deleted: ${explain(error)}`, "error");
  }
  closePopup();
  offerUndo(pinMessage, `Pin “${pin.name}” deleted.`, async () => {
    await restorePin(pin);
    say(pinMessage, `Pin “${pin.name}” is back.`, "done");
  });
  await showPlaces();
}

// A deletion's message carries its undo for as long as it stands.
function offerUndo(target: HTMLElement, text: string, undo: () => Promise<void>): void {
  say(target, text, "done");
  const again = button("Undo", async () => {
    again.disabled = true;
    try {
      await undo();
    } catch (error) {
      say(target, `It could not be brought back: ${explain(error)}`, "error");
    }
    await showPlaces();
  }, { "data-action": "undo" });
  target.append(again);
}

function drawDestinations(): void {
  destinationMarkers.splice(0).forEach((m) => m.remove());
  const list = byId("dest-list");
  list.replaceChildren();
  for (const d of destinations) {
    if (map && onTheMap(d.latitude, d.longitude)) {
      const marker = new maplibregl.Marker({ element: destinationElement(d.name, d.category) })
        .setLngLat([d.longitude, d.latitude])
        .setPopup(new maplibregl.Popup({ offset: 18, maxWidth: "20rem" }).setDOMContent(destinationPopup(d)))
        .addTo(map);
      destinationMarkers.push(marker);
    }
    const actions = destinationActions(d);
    list.append(placeItem("destination", d.name, categoryWord(d.category), d.latitude, d.longitude, onTheMap(d.latitude, d.longitude) ? actions : actions.slice(2)));
  }
}

function destinationPopup(d: Destination): HTMLElement {
  const root = popupRoot("destination", d.name, `Emergency destination · ${categoryWord(d.category)}`);
  root.append(endButtons({ name: d.name, lat: d.latitude, lon: d.longitude }));
  root.append(element("div", { className: "row" }, destinationActions(d)[2]));
  return root;
}

function destinationActions(d: Destination): HTMLElement[] {
  return [
    button("Show", () => showSpot(d.longitude, d.latitude)),
    button("To here", () => setEnd("to", { name: d.name, lat: d.latitude, lon: d.longitude }), { "data-action": "to" }),
    button("Delete", () => void removeDestination(d), { "data-action": "delete" }),
  ];
}

async function removeDestination(d: Destination): Promise<void> {
  try {
    await deleteDestination(d);
  } catch (error) {
    return say(destMessage, `The destination was not deleted: ${explain(error)}`, "error");
  }
  closePopup();
  offerUndo(destMessage, `Emergency destination “${d.name}” deleted.`, async () => {
    await addDestination(d);
    say(destMessage, `“${d.name}” is back.`, "done");
  });
  await showPlaces();
}

function placeItem(kind: "pin" | "destination", name: string, category: string, lat: number, lon: number, actions: HTMLElement[]): HTMLLIElement {
  return element(
    "li",
    { className: `place-item ${kind}`, [`data-${kind}`]: name },
    element("span", { className: "name", text: name }),
    element("div", { className: "detail", text: `${category} · ${positionText(lat, lon)}` }),
    element("div", { className: "row" }, ...actions),
  );
}

function showSpot(lon: number, lat: number): void {
  map?.flyTo({ center: [lon, lat], zoom: Math.max(map.getZoom(), 15) });
}

byId<HTMLFormElement>("pin-form").addEventListener("submit", async (event) => {
  event.preventDefault();
  if (!map) return;
  const input = byId<HTMLInputElement>("pin-name");
  const centre = map.getCenter();
  try {
    await saveHandlers.pin({ name: "", lat: centre.lat, lon: centre.lng }, input.value);
    input.value = "";
  } catch (error) {
    say(pinMessage, explain(error), "error");
  }
});

// ---------------------------------------------------------------- route ends

// The choices of the two pickers: the position, pins, destinations and the ends of saved trips.
function fillEndPickers(): void {
  for (const which of ["from", "to"] as const) {
    const select = byId<HTMLSelectElement>(`route-${which}-pick`);
    select.replaceChildren(element("option", { value: "", text: which === "from" ? "Choose a start…" : "Choose a destination…" }));
    select.append(element("option", { value: "position", text: "My position" }));
    const group = (label: string, options: [string, string][]) => {
      if (options.length === 0) return;
      const g = element("optgroup", { label });
      for (const [value, text] of options) g.append(element("option", { value, text }));
      select.append(g);
    };
    group("Emergency destinations", destinations.filter((d) => onTheMap(d.latitude, d.longitude)).map((d) => [`dest:${d.id}`, `${d.name} (${categoryWord(d.category)})`]));
    group("Pins", pins.filter((p) => onTheMap(p.latitude, p.longitude)).map((p) => [`pin:${p.id}`, p.name]));
    group(
      "Saved trips",
      trips.flatMap((t): [string, string][] => [
        [`trip-start:${t.id}`, `Start of “${t.name}”`],
        [`trip-end:${t.id}`, `End of “${t.name}”`],
      ]),
    );
  }
}

async function endOf(choice: string): Promise<RouteEnd | undefined> {
  const [kind, id] = [choice.slice(0, choice.indexOf(":")), choice.slice(choice.indexOf(":") + 1)];
  if (choice === "position") return myPosition();
  if (kind === "pin") {
    const p = pins.find((x) => x.id === id);
    return p && { name: p.name, lat: p.latitude, lon: p.longitude };
  }
  if (kind === "dest") {
    const d = destinations.find((x) => x.id === id);
    return d && { name: d.name, lat: d.latitude, lon: d.longitude };
  }
  if (kind === "trip-start" || kind === "trip-end") {
    const t = trips.find((x) => x.id === id);
    const stop = t && (kind === "trip-start" ? t.stops[0] : t.stops[t.stops.length - 1]);
    return stop && { name: stop.name, lat: stop.lat, lon: stop.lon };
  }
  return undefined;
}

for (const which of ["from", "to"] as const) {
  const select = byId<HTMLSelectElement>(`route-${which}-pick`);
  select.addEventListener("change", async () => {
    const choice = select.value;
    if (!choice) return;
    const end = await endOf(choice);
    select.value = "";
    if (end) setEnd(which, end);
  });
}

function tripsListed(list: SavedTrip[]): void {
  trips = list;
  fillEndPickers();
}

// Addresses from the places page: /dashboard/?to=pin:ID (or dest:ID), ?add=destination.
async function followAddress(): Promise<void> {
  const query = new URLSearchParams(location.search);
  const wanted = query.get("to") ?? query.get("from");
  if (wanted) {
    const end = await endOf(wanted);
    if (end) {
      setEnd(query.has("to") ? "to" : "from", end);
      showSpot(end.lon, end.lat);
    }
  }
  if (query.get("add") === "destination")
    say(destMessage, "Click the place on the map, or search for it, then choose “Emergency destination”.", "info");
}

function setEnd(which: "from" | "to", end: RouteEnd): void {
  if (which === "from") from = end;
  else to = end;
  byId(`route-${which}`).textContent = end.name;
  byId<HTMLButtonElement>("route-go").disabled = !(from && to);
  endMarkers[which]?.remove();
  if (map) {
    endMarkers[which] = new maplibregl.Marker({ element: routeEndElement(which, end.name) })
      .setLngLat([end.lon, end.lat])
      .addTo(map);
  }
  // A route drawn for other ends is no longer the route.
  if (shownRoute) forgetRoute();
  say(routeMessage, "");
}

function forgetRoute(): void {
  shownRoute = undefined;
  byId("route-maneuvers").replaceChildren();
  byId("route-summary").textContent = "";
  drawRoute([]);
  routeCleared();
}

byId("route-clear").addEventListener("click", () => {
  from = to = undefined;
  byId("route-from").textContent = "not set";
  byId("route-to").textContent = "not set";
  byId<HTMLButtonElement>("route-go").disabled = true;
  endMarkers.from?.remove();
  endMarkers.to?.remove();
  delete endMarkers.from;
  delete endMarkers.to;
  say(routeMessage, "");
  forgetRoute();
});

// A saved trip on the map: its ends, its summary and its line, as it was when saved.
function showSavedRoute(trip: SavedTrip): void {
  const [first, last] = [trip.stops[0], trip.stops[trip.stops.length - 1]];
  if (first && last) {
    setEnd("from", { name: first.name, lat: first.lat, lon: first.lon });
    setEnd("to", { name: last.name, lat: last.lat, lon: last.lon });
  }
  forgetRoute();
  byId("route-summary").textContent = `${trip.name}: ${formatDistance(trip.summary.lengthKm, units())} · ${formatDuration(trip.summary.timeSeconds)}`;
  say(routeMessage, "");
  const draw = () => drawRoute(trip.line);
  if (map?.getSource("route")) draw();
  else map?.once("load", draw);
}

// ---------------------------------------------------------------- search results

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

document.querySelectorAll<HTMLButtonElement>(".nearby button").forEach((b) =>
  b.addEventListener("click", async () => {
    const classes = (b.dataset.classes ?? "").split(",");
    const found: Place[] = [];
    try {
      await Promise.all(searchesOpened);
      for (const search of searches) found.push(...(await search.placesOfClass(classes)));
      const c = map?.getCenter();
      searchBox.showResults(nearestFirst(found, c ? { lon: c.lng, lat: c.lat } : undefined), b.textContent ?? "");
    } catch (error) {
      say(searchMessage, explain(error), "error");
    }
  }),
);

function resultActions(place: Place): HTMLElement {
  const spot: Spot = { name: place.name, lat: place.lat, lon: place.lon };
  const box = element("div");
  const forms = element("div");
  const show = element("button", { type: "button", text: "Show" });
  show.addEventListener("click", () => showPlace(place));
  const setFrom = element("button", { type: "button", text: "From here" });
  setFrom.addEventListener("click", () => setEnd("from", spot));
  const setTo = element("button", { type: "button", text: "To here" });
  setTo.addEventListener("click", () => setEnd("to", spot));
  const pin = element("button", { type: "button", text: "Save as pin" });
  pin.addEventListener("click", async () => {
    try {
      await addPin(makePin(place.name, place.lat, place.lon, place.kind === "address" ? "HOME" : "CUSTOM"));
      say(pinMessage, `Saved “${place.name}”.`, "done");
      await showPlaces();
    } catch (error) {
      say(pinMessage, explain(error), "error");
    }
  });
  const destination = element("button", { type: "button", text: "Emergency destination" });
  destination.addEventListener("click", () => toggleSaveForm(forms, "destination", spot, saveHandlers, () => undefined));
  box.append(element("div", { className: "row" }, show, setFrom, setTo, pin, destination), forms);
  return box;
}

function showPlace(place: Place): void {
  if (!map) return;
  resultMarker?.remove();
  resultMarker = new maplibregl.Marker({ color: "#d0343a" }).setLngLat([place.lon, place.lat]).addTo(map);
  map.flyTo({ center: [place.lon, place.lat], zoom: 16 });
}

// ---------------------------------------------------------------- the route

async function routingReady(): Promise<void> {
  let ready = false;
  try {
    ready = (await invoke<boolean>("is_routing_ready")) === true;
  } catch (error) {
    console.error(`is_routing_ready: ${errorText(error)}`);
  }
  if (!ready) await invoke("init_routing", { configPath: null });
}

const SAME_PLACE = "The start and the destination are the same place, so there is no route to show. Choose another start or destination.";

byId("route-go").addEventListener("click", async () => {
  if (!from || !to) return;
  const [a, b] = [from, to];
  forgetRoute();
  if (samePlace(a, b)) return say(routeMessage, SAME_PLACE, "error");
  const { costing, vehicleId } = await chosenCosting();
  say(routeMessage, "Finding a route…", "busy");
  try {
    await routingReady();
    const answer = await invoke<unknown>("get_route", {
      request: { start_lat: a.lat, start_lon: a.lon, end_lat: b.lat, end_lon: b.lon, costing, waypoints: [] },
    });
    const route = readRoute(answer);
    if (from !== a || to !== b) return; // the ends changed while the engine worked
    if (goesNowhere(route))
      return say(routeMessage, "The start and the destination meet the roads at the same spot, so there is no route to show. Choose ends farther apart.", "error");
    say(routeMessage, "");
    shownRoute = route;
    byId("route-summary").textContent = `${formatDistance(route.lengthKm, units())} · ${formatDuration(route.timeSeconds)}`;
    showSteps(route);
    drawRoute(route.line);
    routeFound(route, a, b, costing, vehicleId);
  } catch (error) {
    say(routeMessage, `No route: ${explain(error)}`, "error");
  }
});

// The turn list: each step, clicked or chosen with the keyboard, shows its spot on the map.
function showSteps(route: RouteSummary): void {
  const list = byId("route-maneuvers");
  list.replaceChildren();
  route.maneuvers.forEach((m, i) => {
    const item = element(
      "li",
      { tabindex: "0", role: "button", "data-step": String(i), title: "Show this step on the map" },
      element("div", { text: m.instruction }),
      element("div", { className: "detail", text: `${formatDistance(m.lengthKm, units())} · ${formatDuration(m.timeSeconds)}` }),
    );
    const go = () => {
      const spot = maneuverSpot(route, m);
      if (!spot || !map) return;
      list.querySelectorAll("li[aria-current]").forEach((li) => li.removeAttribute("aria-current"));
      item.setAttribute("aria-current", "step");
      map.flyTo({ center: spot, zoom: Math.max(map.getZoom(), 17) });
      openPopup(spot, popupRoot("step", m.instruction, `Step ${i + 1} of ${route.maneuvers.length}`), 6);
    };
    item.addEventListener("click", go);
    item.addEventListener("keydown", (event) => {
      if (event.key === "Enter" || event.key === " ") {
        event.preventDefault();
        go();
      }
    });
    list.append(item);
  });
}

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
