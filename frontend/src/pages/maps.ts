import { byId, element, formatBytes, mountNavigation, say, sayError } from "../ui/layout";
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
import { compareRegion } from "../lib/updates";
import { fullSize } from "../lib/download-progress";
import { describeError } from "../lib/errors";
import { mountProgress } from "../ui/progress";
import { formatLocalTime } from "../ui/time";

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
    sayError(work, "Your regions could not be read", error);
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
        element("td", { text: formatLocalTime(record.downloadDate) }),
        routing,
        element("td", {}, remove),
      ),
    );
  }
  installed = records;
  if (shownCatalogue.length) catalogueRows(shownCatalogue);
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
    sayError(work, `${record.name} could not be deleted`, error);
  }
  setBusy(false);
  await showInstalled();
}

async function install(region: CatalogueRegion, replacing?: MapTileRecord): Promise<void> {
  if (busy) return;
  setBusy(true);
  const progress = mountProgress(work, { map: region.size_bytes, search: region.search_size_bytes, routing: region.routing_size_bytes });
  try {
    const outcome = await installRegion(region, (text) => say(work, text, "busy"), replacing, progress);
    const done = replacing ? `${region.name} was updated.` : `${region.name} is installed.`;
    if (outcome.notes.length) {
      const detail = outcome.problems.map((p) => describeError(p).detail ?? describeError(p).headline).join("; ");
      say(work, `${done} ${outcome.notes.join(" ")}`, "error", detail);
    } else say(work, done, "done");
  } catch (error) {
    if (error instanceof AlreadyInstalled) say(work, error.message, "info");
    else sayError(work, replacing ? `${region.name} was not updated` : `${region.name} was not installed`, error);
  }
  progress.end();
  setBusy(false);
  await showInstalled();
}

// The full size before a download starts: map, search data and routing tiles.
function sizeText(region: CatalogueRegion): string {
  const { bytes, complete } = fullSize(region);
  if (!bytes) return "size not given";
  const parts = [
    region.size_bytes !== undefined ? `map ${formatBytes(region.size_bytes)}` : "",
    region.search_size_bytes !== undefined ? `search ${formatBytes(region.search_size_bytes)}` : "",
    region.routing_size_bytes !== undefined ? `routing ${formatBytes(region.routing_size_bytes)}` : "",
  ].filter(Boolean);
  return complete ? `${formatBytes(bytes)} (${parts.join(", ")})` : `at least ${formatBytes(bytes)} (${parts.join(", ")}; the rest not given)`;
}

let installed: MapTileRecord[] = [];
let shownCatalogue: CatalogueRegion[] = [];

// A region already installed is not offered again: it says "Installed", or offers its update
// when the catalogue has a newer edition.
function catalogueRows(regions: CatalogueRegion[]): void {
  shownCatalogue = regions;
  const body = byId("catalogue").querySelector("tbody")!;
  body.replaceChildren();
  for (const region of regions) {
    const record = installed.find((r) => r.code === region.code);
    const verdict = record ? compareRegion(record, region) : undefined;
    let action: HTMLElement;
    if (!record) {
      action = element("button", { type: "button", className: "primary", text: "Download", "data-action": "install" });
      action.addEventListener("click", () => void install(region));
    } else if (verdict?.state === "update") {
      action = element("button", { type: "button", className: "primary", text: "Update", "data-action": "update", title: verdict.reason });
      action.addEventListener("click", () => void install(region, record));
    } else {
      action = element("span", { className: "state-installed", text: "Installed", title: `Installed ${formatLocalTime(record.downloadDate)}` });
    }
    body.append(
      element(
        "tr",
        { "data-code": region.code, "data-state": record ? (verdict?.state === "update" ? "update" : "installed") : "available" },
        element("td", { text: region.name }),
        element("td", { text: sizeText(region) }),
        element("td", {}, action),
      ),
    );
  }
  if (busy) setBusy(true);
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
      const when = cached.fetchedAt ? formatLocalTime(cached.fetchedAt) : "earlier";
      const problem = describeError(error);
      say(message, `The map service cannot be reached. This is the list as fetched ${when}; downloads need a network. ${problem.headline}`, "error", problem.detail);
    } else {
      sayError(message, "The list of regions could not be fetched", error);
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
  if (!region) return say(work, `The map service no longer lists the region “${code}”.`, "error");
  // One installed already is updated when the catalogue has a newer edition, and left alone otherwise.
  const record = installed.find((r) => r.code === region.code);
  if (!record) void install(region);
  else if (compareRegion(record, region).state === "update") void install(region, record);
  else say(work, `${region.name} is already installed.`, "info");
}

byId("catalogue-refresh").addEventListener("click", () => void showCatalogue());
// The catalogue's rows need to know what is installed.
void showInstalled().then(() => showCatalogue());
