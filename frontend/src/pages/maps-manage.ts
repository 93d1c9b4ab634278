import { byId, element, explain, formatBytes, mountNavigation, say } from "../ui/layout";
import { deleteRegion, installedRegions, removedRegions, restoreRegion, softDeleteRegion, type MapTileRecord } from "../lib/regions";

mountNavigation();
const message = byId("manage-message");
let busy = false;

async function act(what: string, done: string, action: () => Promise<void>): Promise<void> {
  if (busy) return;
  busy = true;
  document.body.dataset.busy = "true";
  say(message, what, "busy");
  try {
    await action();
    say(message, done, "done");
  } catch (error) {
    say(message, explain(error), "error");
  }
  busy = false;
  document.body.dataset.busy = "false";
  await show();
}

// Deleting for good asks once more: it cannot be undone.
function deleteButton(record: MapTileRecord): HTMLButtonElement {
  const button = element("button", { type: "button", text: "Delete for good", "data-action": "delete" });
  button.addEventListener("click", () => {
    if (button.dataset.confirm !== "yes") {
      button.dataset.confirm = "yes";
      button.textContent = "Click again to delete its files";
      button.className = "danger";
      return;
    }
    void act(`Deleting ${record.name} and its files…`, `${record.name} and its files were deleted.`, () => deleteRegion(record));
  });
  return button;
}

async function show(): Promise<void> {
  let active: MapTileRecord[] = [];
  let removed: MapTileRecord[] = [];
  try {
    active = await installedRegions();
  } catch (error) {
    say(message, `Your regions could not be read: ${explain(error)}`, "error");
  }
  try {
    removed = await removedRegions();
  } catch (error) {
    say(message, `The removed regions could not be read: ${explain(error)}`, "error");
  }
  byId("active-empty").hidden = active.length > 0;
  byId("removed-empty").hidden = removed.length > 0;
  byId("active").querySelector("tbody")!.replaceChildren(
    ...active.map((record) => {
      const remove = element("button", { type: "button", text: "Remove", "data-action": "remove" });
      remove.addEventListener("click", () =>
        void act(`Removing ${record.name}…`, `${record.name} was removed from the map; its files are kept.`, () => softDeleteRegion(record)),
      );
      return element(
        "tr",
        { "data-code": record.code },
        element("td", { text: record.name }),
        element("td", { text: formatBytes(record.sizeBytes) }),
        element("td", { text: new Date(record.downloadDate).toLocaleDateString() }),
        element("td", { className: "row" }, remove, deleteButton(record)),
      );
    }),
  );
  byId("removed").querySelector("tbody")!.replaceChildren(
    ...removed.map((record) => {
      const restore = element("button", { type: "button", className: "primary", text: "Restore", "data-action": "restore" });
      restore.addEventListener("click", () => void act(`Restoring ${record.name}…`, `${record.name} is back on the map.`, () => restoreRegion(record)));
      return element(
        "tr",
        { "data-code": record.code },
        element("td", { text: record.name }),
        element("td", { text: formatBytes(record.sizeBytes) }),
        element("td", { className: "row" }, restore, deleteButton(record)),
      );
    }),
  );
}

void show();
