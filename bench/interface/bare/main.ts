// The reference page of the map benchmark: MapLibre GL and the PMTiles protocol as their own
// documentation sets them up, nothing else. It draws the style that map_bench.py took from the
// program's map (style.json beside this page, the same archive and camera) in a canvas of the
// program's map's size (?w=&h=), and puts "drawn MS" into its title once the map is idle: MS is
// the time since this document's navigation started.
import * as maplibregl from "maplibre-gl";
import "maplibre-gl/dist/maplibre-gl.css";
import workerFile from "maplibre-gl/dist/maplibre-gl-worker.mjs?url";
import { Protocol } from "pmtiles";

maplibregl.setWorkerUrl(new URL(workerFile, location.href).href);
maplibregl.addProtocol("pmtiles", new Protocol().tile);

const query = new URLSearchParams(location.search);
const container = document.getElementById("map")!;
container.style.width = `${Number(query.get("w")) || 1000}px`;
container.style.height = `${Number(query.get("h")) || 700}px`;
performance.mark("bare:map-create");
const map = new maplibregl.Map({ container, style: "style.json", canvasContextAttributes: { preserveDrawingBuffer: true } });
map.once("idle", () => {
  const created = performance.getEntriesByName("bare:map-create")[0]?.startTime ?? 0;
  document.title = `drawn ${performance.now().toFixed(1)} created ${created.toFixed(1)}`;
});
