// The map: MapLibre GL over PMTiles archives read by byte ranges through localfile. MapLibre's
// worker comes from a file of our own origin (the policy refuses workers and scripts from
// elsewhere); the PMTiles objects are made anew for every map, since localfile sends no
// validator and an archive object kept across a replaced file fails to decode it.
import * as maplibregl from "maplibre-gl";
import type { Map as MapLibreMap, StyleSpecification } from "maplibre-gl";
import "maplibre-gl/dist/maplibre-gl.css";
import workerFile from "maplibre-gl/dist/maplibre-gl-worker.mjs?url";
import { Protocol } from "pmtiles";
import { iconPixels, regionStyle, type Theme } from "./style";
import type { Bounds } from "./regions";
import { outlineFeatures, OUTLINES_SOURCE, withOverview, type RegionOutline } from "./overview";

maplibregl.setWorkerUrl(new URL(workerFile, location.href).href);
// The map's workers start loading while the page still asks for what its map needs.
maplibregl.prewarm();

let protocol: Protocol | undefined;

// Drops every archive object, so that the next map reads the files afresh.
export function resetArchives(): void {
  if (protocol) maplibregl.removeProtocol("pmtiles");
  protocol = new Protocol();
  maplibregl.addProtocol("pmtiles", protocol.tile);
}

export interface MapOptions {
  container: HTMLElement;
  codes: string[];
  bounds?: Bounds;
  theme?: Theme;
  style?: StyleSpecification; // the recorded offline style; built from the codes when absent
  units?: "metric" | "imperial"; // of the scale bar
  overview?: boolean; // the Natural Earth overview under the regions and their outlines over them
}

// The interface's colours (custom properties of the page) for what the map draws of its own.
export function pageColour(name: string, fallback: string): string {
  const value = typeof getComputedStyle === "function" ? getComputedStyle(document.documentElement).getPropertyValue(name).trim() : "";
  return value || fallback;
}

export function createMap(options: MapOptions): MapLibreMap {
  resetArchives();
  let style = options.style ?? regionStyle(options.codes, options.theme);
  if (options.overview)
    style = withOverview(
      style,
      options.theme ?? "light",
      { outline: pageColour("--accent", "#124e60"), halo: pageColour("--surface", "#ffffff") },
      location.href,
    );
  performance.mark("tovra:map-create");
  const map = new maplibregl.Map({
    container: options.container,
    style,
    center: [0, 20],
    zoom: 1,
    attributionControl: { compact: true },
    canvasContextAttributes: { preserveDrawingBuffer: true }, // lets a screenshot include the map
  });
  map.addControl(new maplibregl.NavigationControl(), "top-right");
  map.addControl(new maplibregl.ScaleControl({ unit: options.units === "imperial" ? "imperial" : "metric" }), "bottom-left");
  map.on("styleimagemissing", (event: { id: string }) => {
    if (!map.hasImage(event.id)) map.addImage(event.id, iconPixels(event.id), { pixelRatio: 2 });
  });
  if (options.bounds) {
    const b = options.bounds;
    const fit = () =>
      map.fitBounds(
        [
          [b.west, b.south],
          [b.east, b.north],
        ],
        { padding: 20, animate: false },
      );
    fit();
    // The page's style sheet may size the container only after the map was made.
    map.once("load", () => {
      map.resize();
      fit();
    });
  }
  return map;
}

// The regions' outlines on a map made with the overview.
export function showOutlines(map: MapLibreMap, outlines: RegionOutline[]): void {
  const source = map.getSource(OUTLINES_SOURCE) as maplibregl.GeoJSONSource | undefined;
  source?.setData(outlineFeatures(outlines) as GeoJSON.FeatureCollection);
}

export function unionBounds(list: Bounds[]): Bounds | undefined {
  if (list.length === 0) return undefined;
  return list.reduce((a, b) => ({
    north: Math.max(a.north, b.north),
    south: Math.min(a.south, b.south),
    east: Math.max(a.east, b.east),
    west: Math.min(a.west, b.west),
  }));
}

export { maplibregl };
export type { MapLibreMap };
