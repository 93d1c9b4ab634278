import { byId, element, explain, formatBytes, mountNavigation, say } from "../ui/layout";
import {
  AlreadyInstalled,
  cachedCatalogue,
  deleteRegion,
  fetchCatalogue,
  installRegion,
  installedRegions,
  routingInstalled,
  type CatalogueRegion,
  type MapTileRecord,
} from "../lib/regions";
import { RequestCancelled } from "../lib/http";

mountNavigation();

const work = byId("work-message");
let busy = false;

function setBusy(value: boolean): void {
  busy = value;
  document.body.dataset.busy = String(value);
  document.querySelectorAll<HTMLButtonElement>("button[data-action]").forEach((b) => (b.disabled = value));
}

async function showInstalled(): Promise<MapTileRecord[]> {
  const body = byId("installed").querySelector("tbody")!;
  body.replaceChildren();
  let records: MapTileRecord[] = [];
  try {
    records = await installedRegions();
  } catch (error) {
    say(work, `Your regions could not be read: ${explain(error)}`, "error");
  }
  byId("installed-empty").hidden = records.length > 0;
  for (const record of records) {
    const routing = element("td", { text: "…" });
    void routingInstalled(record.region).then((yes) => (routing.textContent = yes ? "installed" : "not installed"));
    const remove = element("button", { type: "button", text: "Delete", "data-action": "delete" });
    // A second click confirms: deleting is not undone.
    remove.addEventListener("click", () => {
      if (remove.dataset.confirm === "yes") void remove_(record);
      else {
        remove.dataset.confirm = "yes";
        remove.textContent = "Click again to delete";
      }
    });
    body.append(
      element(
        "tr",
        { "data-code": record.code },
        element("td", { text: record.name }),
        element("td", { text: formatBytes(record.sizeBytes) }),
        element("td", { text: new Date(record.downloadDate).toLocaleDateString() }),
        routing,
        element("td", {}, remove),
      ),
    );
  }
  return records;
}

async function remove_(record: MapTileRecord): Promise<void> {
  if (busy) return;
  setBusy(true);
  say(work, `Deleting ${record.name}…`, "busy");
  try {
    await deleteRegion(record);
    say(work, `${record.name} was deleted.`, "done");
  } catch (error) {
    say(work, `${record.name} could not be deleted: ${explain(error)}`, "error");
  }
  setBusy(false);
  await showInstalled();
}

async function install(region: CatalogueRegion): Promise<void> {
  if (busy) return;
  setBusy(true);
  try {
    const outcome = await installRegion(region, (text) => say(work, text, "busy"));
    const notes = outcome.notes.length ? ` ${outcome.notes.join(" ")}` : "";
    say(work, `${region.name} is installed.${notes}`, outcome.notes.length ? "error" : "done");
  } catch (error) {
    if (error instanceof AlreadyInstalled) say(work, error.message, "info");
    else say(work, `${region.name}: ${explain(error)}`, "error");
  }
  setBusy(false);
  await showInstalled();
}

function catalogueRows(regions: CatalogueRegion[]): void {
  const body = byId("catalogue").querySelector("tbody")!;
  body.replaceChildren();
  for (const region of regions) {
    const get = element("button", { type: "button", className: "primary", text: "Download", "data-action": "install" });
    get.addEventListener("click", () => void install(region));
    body.append(
      element(
        "tr",
        { "data-code": region.code },
        element("td", { text: region.name }),
        element("td", { text: region.size_bytes ? formatBytes(region.size_bytes) : "" }),
        element("td", {}, get),
      ),
    );
  }
}

// A request still running when the list is asked for again is cancelled (and one still running
// when the page is left, by the HTTP module).
let asking: AbortController | undefined;

async function showCatalogue(): Promise<void> {
  const message = byId("catalogue-message");
  asking?.abort();
  const mine = (asking = new AbortController());
  byId("catalogue").querySelector("tbody")!.replaceChildren();
  say(message, "Asking the map service for its regions…", "busy");
  try {
    const regions = await fetchCatalogue(mine.signal);
    say(message, regions.length ? "" : "The map service lists no regions.");
    catalogueRows(regions);
    installAsked(regions);
  } catch (error) {
    if (error instanceof RequestCancelled || mine.signal.aborted) return;
    const cached = await cachedCatalogue().catch(() => undefined);
    if (cached && cached.regions.length) {
      catalogueRows(cached.regions);
      installAsked(cached.regions);
      const when = cached.fetchedAt ? new Date(cached.fetchedAt).toLocaleString() : "earlier";
      say(message, `The map service cannot be reached (${explain(error)}). This is the list as fetched ${when}; downloads need a network.`, "error");
    } else {
      say(message, `The list of regions could not be fetched: ${explain(error)}`, "error");
    }
  } finally {
    if (asking === mine) asking = undefined;
  }
}

// The map page sends a person here to download a region they clicked on the overview map.
function installAsked(regions: CatalogueRegion[]): void {
  const code = new URLSearchParams(location.search).get("install");
  if (!code) return;
  history.replaceState(null, "", location.pathname);
  const region = regions.find((r) => r.code === code);
  if (region) void install(region);
  else say(work, `The map service no longer lists the region “${code}”.`, "error");
}

byId("catalogue-refresh").addEventListener("click", () => void showCatalogue());
void showInstalled();
void showCatalogue();
