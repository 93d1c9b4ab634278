// The map style, built here rather than fetched: the layers of a maintained basemap package over
// each installed region's PMTiles archive, label glyphs from our own files, icons drawn in the page.
import { layers, namedFlavor, type Flavor } from "@protomaps/basemaps";
import type { LayerSpecification, StyleSpecification } from "maplibre-gl";
import { localUrl } from "./localfile";
import { GLYPHS_URL } from "./label-fonts";

export type Theme = "light" | "dark";

export const archiveUrl = (code: string) => localUrl(`map-tiles/${code}.pmtiles`);

// Label text and halo colours that read at 4.5:1 or more against their halos and the land and
// water under them (the basemap's own go down to about 2.5:1).
const labelColours: Record<Theme, Partial<Flavor>> = {
  light: {
    roads_label_minor: "#4a4446",
    roads_label_minor_halo: "#ffffff",
    roads_label_major: "#453f41",
    roads_label_major_halo: "#ffffff",
    address_label: "#564e50",
    address_label_halo: "#ffffff",
    ocean_label: "#1d4b85",
    subplace_label: "#505050",
    subplace_label_halo: "#e0e0e0",
    city_label: "#383838",
    city_label_halo: "#e0e0e0",
    state_label: "#555555",
    state_label_halo: "#e0e0e0",
    country_label: "#4f4f4f",
    pois: { blue: "#0d5a80", green: "#155c35", lapis: "#2a4aa8", pink: "#9c2468", red: "#a8233d", slategray: "#564a7c", tangerine: "#773c00", turquoise: "#00656f" },
  },
  dark: {
    roads_label_minor: "#b4b4b4",
    roads_label_minor_halo: "#1f1f1f",
    roads_label_major: "#c4c4c4",
    roads_label_major_halo: "#1f1f1f",
    address_label: "#ababab",
    address_label_halo: "#1f1f1f",
    ocean_label: "#a9b5d2",
    subplace_label: "#adadad",
    subplace_label_halo: "#1f1f1f",
    city_label: "#cdcdcd",
    city_label_halo: "#212121",
    state_label: "#a2a2a2",
    state_label_halo: "#1f1f1f",
    country_label: "#a8a8a8",
    pois: { blue: "#6cbfe0", green: "#5fd395", lapis: "#9db4f5", pink: "#f28ccf", red: "#f78ea3", slategray: "#b4b4c2", tangerine: "#f4ab85", turquoise: "#3fd6e4" },
  },
};

const flavorOf = (theme: Theme): Flavor => ({ ...namedFlavor(theme), ...labelColours[theme] }) as Flavor;

export function regionStyle(codes: string[], theme: Theme = "light"): StyleSpecification {
  const flavor = flavorOf(theme);
  const sources: StyleSpecification["sources"] = {};
  const all: LayerSpecification[] = [
    { id: "background", type: "background", paint: { "background-color": flavor.background } },
  ];
  for (const code of codes) {
    const source = `region-${code}`;
    sources[source] = { type: "vector", url: `pmtiles://${archiveUrl(code)}`, attribution: "© OpenStreetMap" };
    for (const layer of layers(source, flavor, { lang: "en" }) as LayerSpecification[]) {
      if (layer.type === "background") continue;
      all.push({ ...layer, id: `${code}/${layer.id}` } as LayerSpecification);
    }
  }
  return { version: 8, glyphs: GLYPHS_URL, sources, layers: all } as StyleSpecification;
}

// A small round icon for every image the basemap names (points of interest, towns, shields):
// drawn once per name, so the map needs no sprite sheet from a network.
export function iconPixels(name: string, size = 24): { width: number; height: number; data: Uint8Array } {
  let hash = 0;
  for (const c of name) hash = (hash * 31 + c.charCodeAt(0)) >>> 0;
  const hue = hash % 360;
  const [r, g, b] = hslToRgb(hue / 360, 0.45, 0.42);
  const data = new Uint8Array(size * size * 4);
  const c = (size - 1) / 2;
  const radius = name === "townspot" || name === "capital" ? size * 0.22 : size * 0.36;
  for (let y = 0; y < size; y++) {
    for (let x = 0; x < size; x++) {
      const d = Math.hypot(x - c, y - c);
      const i = (y * size + x) * 4;
      const edge = Math.min(Math.max(radius + 1.5 - d, 0), 1);
      const inner = Math.min(Math.max(radius - d, 0), 1);
      data[i] = Math.round(255 * (1 - inner) + r * inner);
      data[i + 1] = Math.round(255 * (1 - inner) + g * inner);
      data[i + 2] = Math.round(255 * (1 - inner) + b * inner);
      data[i + 3] = Math.round(255 * edge);
    }
  }
  return { width: size, height: size, data };
}

function hslToRgb(h: number, s: number, l: number): [number, number, number] {
  const f = (n: number) => {
    const k = (n + h * 12) % 12;
    const a = s * Math.min(l, 1 - l);
    return Math.round(255 * (l - a * Math.max(-1, Math.min(k - 3, 9 - k, 1))));
  };
  return [f(0), f(8), f(4)];
}

// One map from the styles of several regions: one background, then every region's sources and
// layers (their names already carry the region's code).
export function mergeStyles(parts: StyleSpecification[], theme: Theme = "light"): StyleSpecification {
  const flavor = flavorOf(theme);
  const sources: StyleSpecification["sources"] = {};
  const all: LayerSpecification[] = [
    { id: "background", type: "background", paint: { "background-color": flavor.background } },
  ];
  for (const part of parts) {
    Object.assign(sources, part.sources ?? {});
    for (const layer of part.layers ?? []) if (layer.type !== "background") all.push(layer);
  }
  return { version: 8, glyphs: GLYPHS_URL, sources, layers: all } as StyleSpecification;
}
