// The overview map's geography, made at build time from Natural Earth's countries (1:50m, as the
// npm package world-atlas redistributes them in TopoJSON) with topojson-client: land, the borders
// between countries, and the inland waters that the land leaves open. Written as GeoJSON files
// beside the pages, so that the map's worker reads and tiles them off the page's thread.
import { feature, mesh } from "topojson-client";
import type { GeometryCollection, Topology } from "topojson-specification";

type Ring = [number, number][];
type FeatureCollection = { type: "FeatureCollection"; features: unknown[] };

export const OVERVIEW_FILES = {
  land: "overview/land.geojson",
  borders: "overview/borders.geojson",
  lakes: "overview/lakes.geojson",
} as const;

// About 100 m: finer than the overview is ever drawn (its source stops at zoom 7), and it keeps
// the files small.
const DIGITS = 3;

const rounded = (value: unknown) => JSON.stringify(value, (_k, v) => (typeof v === "number" ? Number(v.toFixed(DIGITS)) : v));

function polygonsOf(geometry: { type: string; coordinates: unknown }): Ring[][] {
  if (geometry.type === "Polygon") return [geometry.coordinates as Ring[]];
  if (geometry.type === "MultiPolygon") return geometry.coordinates as Ring[][];
  return [];
}

// A ring that runs along the edge of the world (Antarctica's cut at -180/-90) is no water.
const alongTheEdge = (ring: Ring) => ring.every(([lon, lat]) => Math.abs(lon) >= 179.99 || lat <= -89.99);

export function overviewGeography(topology: Topology): Record<keyof typeof OVERVIEW_FILES, string> {
  const objects = topology.objects as Record<string, GeometryCollection>;
  if (!objects.land || !objects.countries) throw new Error("the world topology lacks land or countries");
  const land = feature(topology, objects.land) as unknown as FeatureCollection;
  const borders = mesh(topology, objects.countries, (a, b) => a !== b);
  const lakes: unknown[] = [];
  for (const f of land.features as { geometry: { type: string; coordinates: unknown } }[]) {
    for (const polygon of polygonsOf(f.geometry)) {
      for (const hole of polygon.slice(1)) {
        if (!alongTheEdge(hole)) lakes.push({ type: "Feature", properties: {}, geometry: { type: "Polygon", coordinates: [hole] } });
      }
    }
  }
  return {
    land: rounded(land),
    borders: rounded({ type: "FeatureCollection", features: [{ type: "Feature", properties: {}, geometry: borders }] }),
    lakes: rounded({ type: "FeatureCollection", features: lakes }),
  };
}
