// The map style, built here rather than fetched: the layers of a maintained basemap package over
// each installed region's PMTiles archive, label glyphs from our own files, icons drawn in the page.
import { layers, namedFlavor } from "@protomaps/basemaps";
import type { LayerSpecification, StyleSpecification } from "maplibre-gl";
import { localUrl } from "./localfile";
import { GLYPHS_URL } from "./label-fonts";

export type Theme = "light" | "dark";

export const archiveUrl = (code: string) => localUrl(`map-tiles/${code}.pmtiles`);

export function regionStyle(codes: string[], theme: Theme = "light"): StyleSpecification {
  const flavor = namedFlavor(theme);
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
  const flavor = namedFlavor(theme);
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
