import { byId, element, explain, mountNavigation, say } from "../ui/layout";
import {
  addDestination,
  categoryWord,
  deleteDestination,
  getDestinations,
  getPins,
  removePin,
  renamedPin,
  restorePin,
  updatePin,
  type Destination,
  type Pin,
} from "../lib/places";
import { shareLink, writeShare } from "../lib/share-code";
import { getCollections, makeCollection, withoutPin, withPin, writeCollection, type PinCollection } from "../lib/collections";

mountNavigation();
const message = byId("places-message");
let collections: PinCollection[] = [];
let allPins: Pin[] = [];
const position = (lat: number, lon: number) =>
  Number.isFinite(lat) && Number.isFinite(lon) ? `${lat.toFixed(5)}, ${lon.toFixed(5)}` : "no position";

async function showPins(): Promise<void> {
  const body = byId("pins").querySelector("tbody")!;
  body.replaceChildren();
  let pins: Pin[] = [];
  try {
    pins = await getPins();
  } catch (error) {
    say(message, `Your pins could not be read: ${explain(error)}`, "error");
  }
  allPins = pins;
  try {
    collections = await getCollections();
  } catch (error) {
    say(message, `Your collections could not be read: ${explain(error)}`, "error");
  }
  const favouritesOnly = byId<HTMLInputElement>("favourites-only").checked;
  if (favouritesOnly) pins = pins.filter((p) => p.isFavorite);
  const empty = byId("pins-empty");
  empty.hidden = pins.length > 0;
  // With the favourites filter on, "no pins" would be untrue while other pins exist.
  empty.textContent =
    favouritesOnly && allPins.length > 0
      ? `None of your ${allPins.length} pin${allPins.length === 1 ? " is a favourite" : "s is a favourite"} yet. Untick “Favourites only” and mark one with “☆ Favourite”.`
      : "No pins yet. Add one on the map: click its place and choose “Save as pin”.";
  for (const pin of pins) {
    const star = element("button", { type: "button", text: pin.isFavorite ? "★ Favourite" : "☆ Favourite" });
    star.addEventListener("click", () => change(() => updatePin({ ...pin, isFavorite: !pin.isFavorite })));
    const rename = element("button", { type: "button", text: "Rename", "data-action": "rename" });
    const remove = element("button", { type: "button", text: "Delete", "data-action": "delete" });
    remove.addEventListener("click", () => void deletePin(pin));
    const share = element("button", { type: "button", text: "Share" });
    share.addEventListener("click", () => showShare(pin));
    const route = element("a", { className: "link-button", href: `/dashboard/?to=pin:${encodeURIComponent(pin.id)}`, text: "Route here" });
    const nameCell = element("td", { text: pin.name });
    rename.addEventListener("click", () => toggleRename(nameCell, pin));
    body.append(
      element(
        "tr",
        { "data-pin": pin.name },
        nameCell,
        element("td", { text: categoryWord(pin.category) }),
        element("td", { text: position(pin.latitude, pin.longitude) }),
        element("td", {}, route, " ", star, " ", share, " ", rename, " ", remove),
        element("td", {}, collectionPicker(pin)),
      ),
    );
  }
  showCollections();
}

function toggleRename(cell: HTMLElement, pin: Pin): void {
  const open = cell.querySelector("form");
  if (open) return open.remove();
  const input = element("input", { type: "text", maxlength: "120", "aria-label": `New name of ${pin.name}` });
  input.value = pin.name;
  const form = element("form", { className: "row" }, input, element("button", { type: "submit", className: "primary", text: "Save name" }));
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    void change(async () => {
      const renamed = renamedPin(pin, input.value);
      await updatePin(renamed);
      return `Pin renamed to “${renamed.name}”.`;
    });
  });
  cell.append(form);
  input.focus();
}

async function deletePin(pin: Pin): Promise<void> {
  try {
    await removePin(pin);
    offerUndo(`Pin “${pin.name}” deleted.`, () => restorePin(pin));
  } catch (error) {
    say(message, `The pin was not deleted: ${explain(error)}`, "error");
  }
  await showPins();
}

// A deletion's message carries its undo for as long as it stands.
function offerUndo(text: string, undo: () => Promise<unknown>): void {
  say(message, text, "done");
  const again = element("button", { type: "button", text: "Undo", "data-action": "undo" });
  again.addEventListener("click", async () => {
    again.disabled = true;
    try {
      await undo();
      say(message, "It is back.", "done");
    } catch (error) {
      say(message, `It could not be brought back: ${explain(error)}`, "error");
    }
    await Promise.all([showPins(), showDestinations()]);
  });
  message.append(" ", again);
}

// The text that hands a pin to someone else, and the link of its shared page.
function showShare(pin: Pin): void {
  try {
    const place = { kind: "pin" as const, name: pin.name, lat: pin.latitude, lon: pin.longitude };
    const code = element("code", { text: writeShare(place) });
    message.replaceChildren(`Give this text to the other person; they open it under “QR codes”: `, code, " ", element("a", { href: shareLink(place), text: "Open as a link" }));
    message.dataset.kind = "info";
    message.hidden = false;
  } catch (error) {
    say(message, `This pin cannot be shared: ${explain(error)}`, "error");
  }
}

// Puts a pin into a collection.
function collectionPicker(pin: Pin): HTMLSelectElement {
  const select = element("select", { "aria-label": `Put ${pin.name} into a collection`, "data-pin": pin.name });
  select.append(element("option", { value: "", text: collections.length ? "Add to…" : "No collections" }));
  for (const c of collections) if (!c.pinIds.includes(pin.id)) select.append(element("option", { value: c.id, text: c.name }));
  select.disabled = select.options.length < 2;
  select.addEventListener("change", async () => {
    const c = collections.find((x) => x.id === select.value);
    if (!c) return;
    try {
      await writeCollection(withPin(c, pin.id));
      say(message, `“${pin.name}” is in “${c.name}”.`, "done");
    } catch (error) {
      say(message, explain(error), "error");
    }
    await showPins();
  });
  return select;
}

// Each collection with its pins, in the collection's order.
function showCollections(): void {
  const box = byId("collections");
  byId("collections-empty").hidden = collections.length > 0;
  box.replaceChildren(
    ...collections.map((c) => {
      const items = c.pinIds
        .map((id) => allPins.find((p) => p.id === id))
        .filter((p): p is Pin => !!p)
        .map((p) => {
          const out = element("button", { type: "button", text: "Take out" });
          out.addEventListener("click", async () => {
            try {
              await writeCollection(withoutPin(c, p.id));
            } catch (error) {
              say(message, explain(error), "error");
            }
            await showPins();
          });
          return element("li", { className: "row" }, element("span", { text: p.name }), out);
        });
      return element(
        "div",
        { className: "collection", "data-collection": c.name },
        element("h3", { text: c.name }),
        items.length ? element("ul", { className: "results" }, ...items) : element("p", { className: "detail", text: "No pins in it yet." }),
      );
    }),
  );
}

byId<HTMLFormElement>("collection-form").addEventListener("submit", async (event) => {
  event.preventDefault();
  const input = byId<HTMLInputElement>("collection-name");
  try {
    const c = makeCollection(input.value);
    await writeCollection(c);
    input.value = "";
    say(message, `Collection “${c.name}” made.`, "done");
  } catch (error) {
    say(message, explain(error), "error");
  }
  await showPins();
});

async function change(action: () => Promise<unknown>): Promise<void> {
  try {
    const done = await action();
    say(message, typeof done === "string" ? done : "", "done");
  } catch (error) {
    say(message, explain(error), "error");
  }
  await showPins();
}

async function showDestinations(): Promise<void> {
  const body = byId("destinations").querySelector("tbody")!;
  let list: Destination[] = [];
  try {
    list = await getDestinations();
  } catch (error) {
    say(message, `Your destinations could not be read: ${explain(error)}`, "error");
  }
  body.replaceChildren(
    ...list.map((d) => {
      const remove = element("button", { type: "button", text: "Delete", "data-action": "delete" });
      remove.addEventListener("click", async () => {
        try {
          await deleteDestination(d);
          offerUndo(`Emergency destination “${d.name}” deleted.`, () => addDestination(d));
        } catch (error) {
          say(message, `The destination was not deleted: ${explain(error)}`, "error");
        }
        await showDestinations();
      });
      const route = element("a", { className: "link-button", href: `/dashboard/?to=dest:${encodeURIComponent(d.id)}`, text: "Route here" });
      return element(
        "tr",
        { "data-destination": d.name },
        element("td", { text: d.name }),
        element("td", { text: categoryWord(d.category) }),
        element("td", { text: position(d.latitude, d.longitude) }),
        element("td", {}, route, " ", remove),
      );
    }),
  );
}

byId("favourites-only").addEventListener("change", () => void showPins());

void showPins();
void showDestinations();
