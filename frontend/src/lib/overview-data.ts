// The overview map's geography, made at build time from Natural Earth's countries (1:50m, as the
// npm package world-atlas redistributes them in TopoJSON) with topojson-client: land, the borders
// between countries, and the inland waters that the land leaves open. Cut into vector tiles
// (zoom 0 to 5, drawn larger beyond) written beside the pages: the map reads the few tiles in view
// instead of parsing and tiling the whole world before its first frame.
import { feature, mesh } from "topojson-client";
import type { GeometryCollection, Topology } from "topojson-specification";
import { GeoJSONVT } from "@maplibre/geojson-vt";
import { fromGeojsonVt } from "@maplibre/vt-pbf";

type Ring = [number, number][];
type FeatureCollection = { type: "FeatureCollection"; features: unknown[] };

export const OVERVIEW_LAYERS = ["land", "lakes", "coast", "borders"] as const;
export const OVERVIEW_TILE_MAX_ZOOM = 5;
export const overviewTilePath = (z: number, x: number, y: number) => `overview/${z}/${x}/${y}.pbf`;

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

export function overviewGeography(topology: Topology): Record<(typeof OVERVIEW_LAYERS)[number], string> {
  const objects = topology.objects as Record<string, GeometryCollection>;
  if (!objects.land || !objects.countries) throw new Error("the world topology lacks land or countries");
  const land = feature(topology, objects.land) as unknown as FeatureCollection;
  const borders = mesh(topology, objects.countries, (a, b) => a !== b);
  // The coast as lines of its own: a polygon's outline would also trace the edges of every tile.
  const coast = mesh(topology, objects.land);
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
    coast: rounded({ type: "FeatureCollection", features: [{ type: "Feature", properties: {}, geometry: coast }] }),
  };
}

// Every tile of the pyramid, empty ones included (as zero bytes): a missing file would be answered
// with the start page by the program's own server.
export function overviewTiles(topology: Topology, maxZoom = OVERVIEW_TILE_MAX_ZOOM): Map<string, Uint8Array> {
  const geography = overviewGeography(topology);
  const indexes = OVERVIEW_LAYERS.map(
    (layer) => [layer, new GeoJSONVT(JSON.parse(geography[layer]), { maxZoom, indexMaxZoom: maxZoom, tolerance: 2, buffer: 16 })] as const,
  );
  const tiles = new Map<string, Uint8Array>();
  for (let z = 0; z <= maxZoom; z++) {
    for (let x = 0; x < 2 ** z; x++) {
      for (let y = 0; y < 2 ** z; y++) {
        const layers: Parameters<typeof fromGeojsonVt>[0] = {};
        for (const [layer, index] of indexes) {
          const tile = index.getTile(z, x, y);
          if (tile && tile.features.length) layers[layer] = tile;
        }
        tiles.set(overviewTilePath(z, x, y), Object.keys(layers).length ? fromGeojsonVt(layers, { version: 2, extent: 4096 }) : new Uint8Array(0));
      }
    }
  }
  return tiles;
}
