import { byId, element, explain, formatBytes, mountNavigation, say } from "../ui/layout";
import {
  deleteRegion,
  deleteRouting,
  fetchCatalogue,
  installRegion,
  installedRegions,
  routingInstalled,
  type CatalogueRegion,
  type MapTileRecord,
} from "../lib/regions";
import { errorText } from "../native";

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
    const others = (await installedRegions()).filter((r) => r.region === record.region);
    if (others.length === 0) {
      try {
        await deleteRouting(record.region);
      } catch (error) {
        console.error(`delete routing: ${errorText(error)}`);
      }
    }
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
    say(work, `${region.name}: ${explain(error)}`, "error");
  }
  setBusy(false);
  await showInstalled();
}

async function showCatalogue(): Promise<void> {
  const message = byId("catalogue-message");
  const body = byId("catalogue").querySelector("tbody")!;
  body.replaceChildren();
  say(message, "Asking the map service for its regions…", "busy");
  try {
    const regions = await fetchCatalogue();
    say(message, regions.length ? "" : "The map service lists no regions.");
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
  } catch (error) {
    say(message, `The list of regions could not be fetched: ${explain(error)}`, "error");
  }
}

byId("catalogue-refresh").addEventListener("click", () => void showCatalogue());
void showInstalled();
void showCatalogue();
