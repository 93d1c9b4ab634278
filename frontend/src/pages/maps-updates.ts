import { byId, element, explain, mountNavigation, say } from "../ui/layout";
import { cachedCatalogue, fetchCatalogue, installedRegions, installRegion, type CatalogueRegion, type MapTileRecord } from "../lib/regions";
import { compareRegion } from "../lib/updates";
import { RequestCancelled } from "../lib/http";

mountNavigation();
const message = byId("updates-message");
let busy = false;
let asking: AbortController | undefined;

async function catalogue(): Promise<{ regions: CatalogueRegion[]; note: string }> {
  asking?.abort();
  const mine = (asking = new AbortController());
  try {
    return { regions: await fetchCatalogue(mine.signal), note: "" };
  } catch (error) {
    if (error instanceof RequestCancelled) throw error;
    const cached = await cachedCatalogue().catch(() => undefined);
    if (!cached) throw error;
    const when = cached.fetchedAt ? new Date(cached.fetchedAt).toLocaleString() : "earlier";
    return { regions: cached.regions, note: `The map service cannot be reached (${explain(error)}); compared with its list of ${when}. Updating needs a network.` };
  } finally {
    if (asking === mine) asking = undefined;
  }
}

async function update(record: MapTileRecord, offered: CatalogueRegion): Promise<void> {
  if (busy) return;
  busy = true;
  document.querySelectorAll<HTMLButtonElement>("button[data-action]").forEach((b) => (b.disabled = true));
  try {
    const outcome = await installRegion(offered, (text) => say(message, text, "busy"), record);
    const notes = outcome.notes.length ? ` ${outcome.notes.join(" ")}` : "";
    say(message, `${offered.name} was updated.${notes}`, outcome.notes.length ? "error" : "done");
  } catch (error) {
    say(message, `${offered.name} was not updated: ${explain(error)}`, "error");
  }
  busy = false;
  await check(false);
}

async function check(announce = true): Promise<void> {
  const body = byId("updates").querySelector("tbody")!;
  if (announce) say(message, "Comparing with the map service’s list…", "busy");
  let records: MapTileRecord[];
  let offered: { regions: CatalogueRegion[]; note: string };
  try {
    records = await installedRegions();
    offered = await catalogue();
  } catch (error) {
    if (error instanceof RequestCancelled) return;
    say(message, `The regions could not be compared: ${explain(error)}`, "error");
    return;
  }
  byId("updates-empty").hidden = records.length > 0;
  let waiting = 0;
  body.replaceChildren(
    ...records.map((record) => {
      const entry = offered.regions.find((r) => r.code === record.code);
      const verdict = compareRegion(record, entry);
      const cell = element("td");
      if (verdict.state === "update" && entry) {
        waiting++;
        const go = element("button", { type: "button", className: "primary", text: "Update", "data-action": "update" });
        go.addEventListener("click", () => void update(record, entry));
        cell.append(go);
      }
      const installed = record.version !== undefined && record.version !== null ? `version ${record.version}` : new Date(record.downloadDate).toLocaleDateString();
      return element(
        "tr",
        { "data-code": record.code, "data-state": verdict.state },
        element("td", { text: record.name }),
        element("td", { text: installed }),
        element("td", { text: verdict.reason }),
        cell,
      );
    }),
  );
  if (announce || offered.note) {
    const text = offered.note || (waiting ? `${waiting} region(s) can be updated.` : records.length ? "All regions are up to date." : "");
    say(message, text, offered.note ? "error" : "done");
  }
}

byId("updates-check").addEventListener("click", () => void check());
void check();
