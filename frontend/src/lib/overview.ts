// The overview under every map: sea, land, coastlines, inland waters and country borders from the
// embedded Natural Earth files, then the regions' outlines (installed ones solid, the catalogue's
// others dashed with a dot and their name), so the map is never a blank canvas, with or without
// installed regions.
import { namedFlavor } from "@protomaps/basemaps";
import type { ExpressionSpecification, LayerSpecification, StyleSpecification } from "maplibre-gl";
import { OVERVIEW_TILE_MAX_ZOOM } from "./overview-data";
import type { Bounds } from "./regions";
import type { Theme } from "./style";

export const OUTLINES_SOURCE = "region-outlines";
// The layers a click on a region is looked up in.
export const OUTLINE_HIT_LAYERS = ["region-outlines-fill", "region-outlines-dot"];

export interface RegionOutline {
  code: string;
  name: string;
  bounds: Bounds;
  installed: boolean;
  sizeBytes?: number;
}

export interface OverviewColours {
  outline: string; // the interface's accent colour, so a dark interface theme covers it too
  halo: string;
}

export function overviewSources(base: string): StyleSpecification["sources"] {
  // The tiles' address as the program serves them ({z}/{x}/{y} kept as they are).
  const tiles = `${new URL("/overview/", base).href}{z}/{x}/{y}.pbf`;
  return {
    overview: { type: "vector", tiles: [tiles], minzoom: 0, maxzoom: OVERVIEW_TILE_MAX_ZOOM, attribution: "Natural Earth" },
    [OUTLINES_SOURCE]: { type: "geojson", data: { type: "FeatureCollection", features: [] } },
  };
}

// Drawn under the regions' own layers: a region's tiles cover it where they have data.
export function overviewLayers(theme: Theme): LayerSpecification[] {
  const flavor = namedFlavor(theme);
  return [
    { id: "overview-land", type: "fill", source: "overview", "source-layer": "land", paint: { "fill-color": flavor.earth } },
    { id: "overview-lakes", type: "fill", source: "overview", "source-layer": "lakes", paint: { "fill-color": flavor.water } },
    {
      id: "overview-coast",
      type: "line",
      source: "overview",
      "source-layer": "coast",
      paint: { "line-color": theme === "dark" ? "#4b5563" : "#8fb8bf", "line-width": ["interpolate", ["linear"], ["zoom"], 0, 0.5, 6, 1.2] },
    },
    {
      id: "overview-borders",
      type: "line",
      source: "overview",
      "source-layer": "borders",
      paint: { "line-color": flavor.boundaries, "line-width": ["interpolate", ["linear"], ["zoom"], 0, 0.6, 6, 1.4], "line-dasharray": [3, 2] },
    },
  ];
}

// Drawn over everything: where a region is, and which ones can still be had.
export function outlineLayers(colours: OverviewColours): LayerSpecification[] {
  const available: ExpressionSpecification = ["!=", ["get", "installed"], true];
  return [
    {
      id: "region-outlines-fill",
      type: "fill",
      source: OUTLINES_SOURCE,
      filter: ["==", ["geometry-type"], "Polygon"],
      paint: { "fill-color": colours.outline, "fill-opacity": ["case", available, 0.08, 0] },
    },
    {
      id: "region-outlines-line",
      type: "line",
      source: OUTLINES_SOURCE,
      filter: ["==", ["geometry-type"], "Polygon"],
      paint: { "line-color": colours.outline, "line-width": 2, "line-opacity": 0.9 },
    },
    {
      id: "region-outlines-dot",
      type: "circle",
      source: OUTLINES_SOURCE,
      filter: ["all", ["==", ["geometry-type"], "Point"], available],
      maxzoom: 11,
      paint: { "circle-radius": 7, "circle-color": colours.outline, "circle-stroke-color": colours.halo, "circle-stroke-width": 2 },
    },
    {
      id: "region-outlines-name",
      type: "symbol",
      source: OUTLINES_SOURCE,
      filter: ["==", ["geometry-type"], "Point"],
      maxzoom: 11,
      layout: {
        "text-field": ["get", "label"],
        "text-font": ["Noto Sans Medium"],
        "text-size": 13,
        "text-offset": [0, 1.1],
        "text-anchor": "top",
        "text-optional": true,
      },
      paint: { "text-color": colours.outline, "text-halo-color": colours.halo, "text-halo-width": 2 },
    },
  ];
}

// The overview's sources and layers around a region style: its background becomes the sea.
export function withOverview(style: StyleSpecification, theme: Theme, colours: OverviewColours, base: string): StyleSpecification {
  const flavor = namedFlavor(theme);
  const layers = [...(style.layers ?? [])];
  const backgroundAt = layers.findIndex((l) => l.type === "background");
  const sea: LayerSpecification = { id: "background", type: "background", paint: { "background-color": flavor.water } };
  if (backgroundAt >= 0) layers.splice(backgroundAt, 1);
  return {
    ...style,
    sources: { ...overviewSources(base), ...style.sources },
    layers: [sea, ...overviewLayers(theme), ...layers, ...outlineLayers(colours)],
  };
}

// One polygon and one labelled point per region; the outline's polygon is its bounds.
export function outlineFeatures(outlines: RegionOutline[]): { type: "FeatureCollection"; features: unknown[] } {
  const features: unknown[] = [];
  const seen = new Set<string>();
  // An installed region is drawn as installed even when the catalogue lists it as well.
  const ordered = [...outlines].sort((a, b) => Number(b.installed) - Number(a.installed));
  for (const o of ordered) {
    if (seen.has(o.code) || !validBounds(o.bounds)) continue;
    seen.add(o.code);
    const { west, south, east, north } = o.bounds;
    const properties = { code: o.code, name: o.name, installed: o.installed, sizeBytes: o.sizeBytes ?? null, label: o.installed ? o.name : `${o.name}\nnot installed` };
    features.push({
      type: "Feature",
      properties,
      geometry: { type: "Polygon", coordinates: [[[west, south], [east, south], [east, north], [west, north], [west, south]]] },
    });
    features.push({ type: "Feature", properties, geometry: { type: "Point", coordinates: [(west + east) / 2, (south + north) / 2] } });
  }
  return { type: "FeatureCollection", features };
}

export function validBounds(b: Bounds | undefined): b is Bounds {
  return (
    !!b &&
    [b.north, b.south, b.east, b.west].every((v) => typeof v === "number" && Number.isFinite(v)) &&
    b.south < b.north &&
    b.west < b.east &&
    Math.abs(b.north) <= 90 &&
    Math.abs(b.south) <= 90 &&
    Math.abs(b.east) <= 180 &&
    Math.abs(b.west) <= 180
  );
}
