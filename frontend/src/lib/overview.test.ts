import { createRequire } from "node:module";
import { describe, expect, it } from "vitest";
import type { Topology } from "topojson-specification";
import type { StyleSpecification } from "maplibre-gl";
import { overviewGeography, overviewTiles, overviewTilePath } from "./overview-data";
import { VectorTile } from "@mapbox/vector-tile";
import { PbfReader } from "pbf";
import { outlineFeatures, validBounds, withOverview, type RegionOutline } from "./overview";

// Two countries side by side sharing one border arc; the land around both has a lake inside and
// a ring along the world's edge (as Antarctica's cut has), which is no lake.
const TINY: Topology = {
  type: "Topology",
  arcs: [
    [[0, 0], [0, 10]], // 0: the shared border, south to north
    [[0, 10], [-10, 10], [-10, 0], [0, 0]], // 1: the west country's outer edge
    [[0, 0], [10, 0], [10, 10], [0, 10]], // 2: the east country's outer edge
    [[-10, 0], [-10, 10], [10, 10], [10, 0], [-10, 0]], // 3: the land's outline
    [[-2, 2], [2, 2], [2, 4], [-2, 4], [-2, 2]], // 4: a lake
    [[-180, -90], [180, -90], [180, -89.999], [-180, -90]], // 5: along the edge
  ],
  objects: {
    countries: {
      type: "GeometryCollection",
      geometries: [
        { type: "Polygon", arcs: [[0, 1]], properties: { name: "West" } },
        { type: "Polygon", arcs: [[2, ~0]], properties: { name: "East" } },
      ],
    },
    land: { type: "GeometryCollection", geometries: [{ type: "Polygon", arcs: [[3], [4], [5]] }] },
  },
} as unknown as Topology;

describe("the overview's geography", () => {
  const made = overviewGeography(TINY);
  const parsed = (k: keyof typeof made) => JSON.parse(made[k]);

  it("draws the land as it is", () => {
    const land = parsed("land");
    expect(land.features).toHaveLength(1);
    expect(land.features[0].geometry.coordinates[0]).toContainEqual([-10, 0]);
  });

  it("finds the lake the land leaves open, not the world's edge", () => {
    const lakes = parsed("lakes").features;
    expect(lakes).toHaveLength(1);
    expect(lakes[0].geometry.coordinates[0]).toContainEqual([2, 4]);
  });

  it("draws only the borders between countries, not the coasts", () => {
    const borders = parsed("borders").features[0].geometry;
    expect(borders.type).toBe("MultiLineString");
    expect(borders.coordinates).toEqual([[[0, 0], [0, 10]]]);
  });

  it("draws the coast as lines of its own", () => {
    const coast = parsed("coast").features[0].geometry;
    expect(coast.type).toBe("MultiLineString");
    expect(coast.coordinates.flat()).toContainEqual([-10, 10]);
  });

  it("refuses a topology without land", () => {
    expect(() => overviewGeography({ ...TINY, objects: { countries: TINY.objects.countries } } as Topology)).toThrow(/land/);
  });

  it("finds the Caspian Sea, the one water body Natural Earth's land leaves open", () => {
    const world = overviewGeography(createRequire(import.meta.url)("world-atlas/countries-50m.json"));
    expect(JSON.parse(world.land).features[0].geometry.type).toBe("MultiPolygon");
    const lakes = JSON.parse(world.lakes).features;
    expect(lakes.length).toBeGreaterThanOrEqual(1);
    expect(lakes[0].geometry.coordinates[0].some(([lon, lat]: number[]) => lon > 46 && lon < 55 && lat > 36 && lat < 48)).toBe(true);
  });

  it("cuts the world into every tile to zoom 5, small, with land where land is", () => {
    const tiles = overviewTiles(createRequire(import.meta.url)("world-atlas/countries-50m.json"));
    expect(tiles.size).toBe(1 + 4 + 16 + 64 + 256 + 1024);
    const sizes = [...tiles.values()].map((t) => t.length);
    expect(Math.max(...sizes)).toBeLessThan(200_000);
    const layers = (z: number, x: number, y: number) => Object.keys(new VectorTile(new PbfReader(tiles.get(overviewTilePath(z, x, y))!)).layers).sort();
    // Washington at zoom 5 (x 9, y 12): land, coast and borders; the middle of the Pacific: nothing.
    expect(layers(5, 9, 12)).toEqual(expect.arrayContaining(["coast", "land"]));
    expect(tiles.get(overviewTilePath(5, 3, 19))!.length).toBe(0);
    expect(layers(0, 0, 0)).toEqual(["borders", "coast", "lakes", "land"]);
  });
});

describe("region outlines", () => {
  const box = { west: -77.05, south: 38.88, east: -77.0, north: 38.92 };
  const outline = (o: Partial<RegionOutline>): RegionOutline => ({ code: "a", name: "A", bounds: box, installed: false, ...o });

  it("gives each region an outline and a labelled dot", () => {
    const { features } = outlineFeatures([outline({ sizeBytes: 10 })]) as { features: { geometry: { type: string; coordinates: unknown }; properties: Record<string, unknown> }[] };
    expect(features.map((f) => f.geometry.type)).toEqual(["Polygon", "Point"]);
    expect(features[0].geometry.coordinates).toEqual([[[-77.05, 38.88], [-77.0, 38.88], [-77.0, 38.92], [-77.05, 38.92], [-77.05, 38.88]]]);
    const [lon, lat] = features[1].geometry.coordinates as number[];
    expect([lon, lat].map((v) => v.toFixed(6))).toEqual(["-77.025000", "38.900000"]);
    expect(features[1].properties).toMatchObject({ code: "a", installed: false, sizeBytes: 10, label: "A\nnot installed" });
  });

  it("draws a region the catalogue also lists once, as installed", () => {
    const { features } = outlineFeatures([outline({ installed: false }), outline({ installed: true })]) as { features: { properties: { installed: boolean; label: string } }[] };
    expect(features).toHaveLength(2);
    expect(features.every((f) => f.properties.installed && f.properties.label === "A")).toBe(true);
  });

  it.each([
    ["whole", box, true],
    ["upside down", { ...box, south: 39, north: 38 }, false],
    ["past the pole", { ...box, north: 91 }, false],
    ["not numbers", { ...box, west: "x" }, false],
    ["missing", undefined, false],
  ])("bounds %s are usable: %s", (_name, bounds, ok) => {
    expect(validBounds(bounds as never)).toBe(ok);
    expect(outlineFeatures([outline({ bounds: bounds as never })]).features.length).toBe(ok ? 2 : 0);
  });
});

describe("the overview around a region style", () => {
  const region: StyleSpecification = {
    version: 8,
    sources: { "region-x": { type: "vector", url: "pmtiles://x" } },
    layers: [
      { id: "background", type: "background", paint: { "background-color": "#ccc" } },
      { id: "x/roads", type: "line", source: "region-x", "source-layer": "roads" },
    ],
  };
  const style = withOverview(region, "light", { outline: "#124e60", halo: "#fff" }, "app://localhost/dashboard/");

  it("puts the sea first, the overview under the region and the outlines over it", () => {
    const ids = style.layers.map((l) => l.id);
    expect(ids[0]).toBe("background");
    expect(ids.indexOf("overview-land")).toBeLessThan(ids.indexOf("x/roads"));
    expect(ids.indexOf("region-outlines-line")).toBeGreaterThan(ids.indexOf("x/roads"));
    expect(ids.filter((id) => id === "background")).toHaveLength(1);
    expect((style.layers[0] as { paint: Record<string, string> }).paint["background-color"]).not.toBe("#ccc");
  });

  it("reads the overview from the program's own files and keeps the region's sources", () => {
    expect((style.sources.overview as { tiles: string[] }).tiles).toEqual(["app://localhost/overview/{z}/{x}/{y}.pbf"]);
    expect(style.sources["region-x"]).toEqual(region.sources["region-x"]);
  });
});
