import { byId, element, explain, formatBytes, mountNavigation } from "../ui/layout";
import { errorText, getAppVersion, getDataDirectory, invoke } from "../native";
import { healthUrl, serviceAddresses } from "../lib/services";
import { httpGet, RequestCancelled } from "../lib/http";
import { installedRegions, mapPath, type MapTileRecord } from "../lib/regions";
import { headLength } from "../lib/localfile";

mountNavigation();
const set = (id: string, text: string) => (byId(id).textContent = text);

let asking: AbortController | undefined;

async function online(): Promise<void> {
  asking?.abort();
  const mine = (asking = new AbortController());
  set("status-online", "checking…");
  const timer = window.setTimeout(() => mine.abort(), 15_000);
  try {
    const answer = await httpGet(healthUrl(), [], mine.signal);
    set("status-online", answer.ok ? "reachable" : `answers with an error (${answer.status})`);
  } catch (error) {
    if (error instanceof RequestCancelled && asking !== mine) return;
    set("status-online", error instanceof RequestCancelled ? "no answer within 15 seconds (offline?)" : `not reachable: ${explain(error)}`);
  } finally {
    window.clearTimeout(timer);
  }
}

// The files of a region, as far as they are on disk now.
async function regionFiles(r: MapTileRecord): Promise<number> {
  const paths = [
    mapPath(r.code),
    `search-db/addr_${r.region}.db`,
    `search-db/poi_${r.region}.db`,
    `address-data/${r.region}.addr.bin`,
    `poi-data/${r.region}.poi.json.gz`,
  ];
  let total = 0;
  for (const p of paths) total += (await headLength(p)) ?? 0;
  return total;
}

async function local(): Promise<void> {
  getAppVersion().then((v) => set("status-version", v), (e) => set("status-version", errorText(e)));
  getDataDirectory().then((v) => set("status-folder", v), (e) => set("status-folder", errorText(e)));
  invoke<boolean>("is_routing_ready").then(
    (ready) => set("status-routing", ready ? "loaded" : "not loaded (it loads with the first route)"),
    (e) => set("status-routing", errorText(e)),
  );
  let regions: MapTileRecord[] = [];
  try {
    regions = await installedRegions();
  } catch (error) {
    set("status-disk", `unknown: ${explain(error)}`);
    return;
  }
  byId("status-regions-empty").hidden = regions.length > 0;
  let total = 0;
  const rows: HTMLTableRowElement[] = [];
  for (const r of regions) {
    const size = await regionFiles(r);
    total += size;
    rows.push(
      element(
        "tr",
        { "data-code": r.code },
        element("td", { text: r.name }),
        element("td", { text: r.version !== undefined && r.version !== null ? String(r.version) : "not given" }),
        element("td", { text: new Date(r.downloadDate).toLocaleString() }),
        element("td", { text: formatBytes(size) }),
      ),
    );
  }
  byId("status-regions").querySelector("tbody")!.replaceChildren(...rows);
  set("status-disk", `${formatBytes(total)} in ${regions.length} region(s), without routing tiles`);
}

const addresses = serviceAddresses();
set("status-service", addresses.service);
set("status-maps", addresses.maps);
byId("status-check").addEventListener("click", () => void online());
void online();
void local();
