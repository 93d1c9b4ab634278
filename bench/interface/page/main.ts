// The interface's own map code, timed over one archive from two places: localfile and a loopback
// HTTP server. window.runRound(archiveUrl, bounds, cameras) answers the time from map creation to
// its first full render and the tiles read per second while the camera moves.
import { maplibregl, resetArchives, type MapLibreMap } from "../../../frontend/src/lib/map";
import { regionStyle } from "../../../frontend/src/lib/style";

type Camera = { center: [number, number]; zoom: number };

function idle(map: MapLibreMap): Promise<void> {
  return new Promise((resolve) => map.once("idle", () => resolve()));
}

async function runRound(archiveUrl: string, bounds: [number, number, number, number], cameras: Camera[]) {
  resetArchives();
  const style = regionStyle(["bench"]);
  (style.sources["region-bench"] as { url: string }).url = `pmtiles://${archiveUrl}`;
  const container = document.getElementById("map")!;
  container.replaceChildren();
  let tiles = 0;
  const started = performance.now();
  const map = new maplibregl.Map({ container, style, bounds, fadeDuration: 0 });
  map.on("sourcedata", (e: { tile?: unknown; sourceId?: string }) => {
    if (e.tile && e.sourceId === "region-bench") tiles++;
  });
  await idle(map);
  const firstRender = performance.now() - started;
  tiles = 0;
  const panStart = performance.now();
  for (const camera of cameras) {
    map.jumpTo(camera);
    await idle(map);
  }
  const panSeconds = (performance.now() - panStart) / 1000;
  map.remove();
  return { firstRenderMs: firstRender, tiles, tilesPerSecond: tiles / panSeconds };
}

(window as unknown as { runRound: typeof runRound }).runRound = runRound;
document.title = "Map benchmark ready";
