// The reference page of the map benchmark: the interface's map (the same code, style and fonts)
// over one archive served by a loopback HTTP server, alone in a page. ?archive=URL&bounds=[w,s,e,n]
// Reports through its title, once the map is idle: the time from navigation and from creating
// the map to that first full render.
import { createMap } from "../../../frontend/src/lib/map";
import { regionStyle } from "../../../frontend/src/lib/style";

const params = new URLSearchParams(location.search);
const [west, south, east, north] = JSON.parse(params.get("bounds") ?? "[0,0,1,1]") as number[];
const style = regionStyle(["bench"]);
(style.sources["region-bench"] as { url: string }).url = `pmtiles://${params.get("archive")}`;
const created = performance.now();
const map = createMap({ container: document.getElementById("map")!, codes: ["bench"], bounds: { west, south, east, north }, style });
map.once("idle", () => {
  const idle = performance.now();
  document.title = `done:${JSON.stringify({ navigation_to_idle_ms: idle, creation_to_idle_ms: idle - created })}`;
});
