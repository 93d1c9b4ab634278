import { byId, element, explain, mountNavigation, say } from "../ui/layout";
import { addDestination, getDestinations, getPins, newId, removePin, updatePin, type Pin } from "../lib/places";
import { shareLink, writeShare } from "../lib/share-code";
import { getCollections, makeCollection, withoutPin, withPin, writeCollection, type PinCollection } from "../lib/collections";

mountNavigation();
const message = byId("places-message");
let collections: PinCollection[] = [];
let allPins: Pin[] = [];
const position = (lat: number, lon: number) => `${lat.toFixed(5)}, ${lon.toFixed(5)}`;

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
  if (byId<HTMLInputElement>("favourites-only").checked) pins = pins.filter((p) => p.isFavorite);
  byId("pins-empty").hidden = pins.length > 0;
  for (const pin of pins) {
    const star = element("button", { type: "button", text: pin.isFavorite ? "★ Favourite" : "☆ Favourite" });
    star.addEventListener("click", () => change(() => updatePin({ ...pin, isFavorite: !pin.isFavorite })));
    const remove = element("button", { type: "button", text: "Remove" });
    remove.addEventListener("click", () => change(() => removePin(pin)));
    const share = element("button", { type: "button", text: "Share" });
    share.addEventListener("click", () => showShare(pin));
    body.append(
      element(
        "tr",
        {},
        element("td", { text: pin.name }),
        element("td", { text: pin.category }),
        element("td", { text: position(pin.latitude, pin.longitude) }),
        element("td", {}, star, " ", share, " ", remove),
        element("td", {}, collectionPicker(pin)),
      ),
    );
  }
  showCollections();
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
    await action();
    say(message, "");
  } catch (error) {
    say(message, explain(error), "error");
  }
  await showPins();
}

async function showDestinations(): Promise<void> {
  const body = byId("destinations").querySelector("tbody")!;
  body.replaceChildren();
  try {
    for (const d of await getDestinations()) {
      body.append(
        element(
          "tr",
          {},
          element("td", { text: d.name }),
          element("td", { text: d.category }),
          element("td", { text: position(d.latitude, d.longitude) }),
        ),
      );
    }
  } catch (error) {
    say(message, `Your destinations could not be read: ${explain(error)}`, "error");
  }
}

byId("favourites-only").addEventListener("change", () => void showPins());
byId<HTMLFormElement>("dest-form").addEventListener("submit", async (event) => {
  event.preventDefault();
  const lat = Number(byId<HTMLInputElement>("dest-lat").value);
  const lon = Number(byId<HTMLInputElement>("dest-lon").value);
  const name = byId<HTMLInputElement>("dest-name").value.trim();
  if (!name || !(Math.abs(lat) <= 90) || !(Math.abs(lon) <= 180)) {
    say(message, "Give a name and a position on the map (latitude −90 to 90, longitude −180 to 180).", "error");
    return;
  }
  const now = Date.now();
  try {
    await addDestination({
      id: newId("dest"),
      name,
      category: byId<HTMLSelectElement>("dest-category").value,
      latitude: lat,
      longitude: lon,
      priority: 0,
      createdAt: now,
      lastUpdated: now,
    });
    byId<HTMLFormElement>("dest-form").reset();
    say(message, `Saved “${name}”.`, "done");
  } catch (error) {
    say(message, explain(error), "error");
  }
  await showDestinations();
});

void showPins();
void showDestinations();
