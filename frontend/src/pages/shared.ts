// A place handed over as a link or the text of a QR code: shown, then saved by the person.
import { byId, explain, mountNavigation, say } from "../ui/layout";
import { invoke } from "../native";
import { readShare, type ShareKind, type SharedPlace } from "../lib/share-code";
import { addDestination, addPin, makePin, newId } from "../lib/places";

mountNavigation();
const kind: ShareKind = location.pathname.startsWith("/shared/pin") ? "pin" : "destination";
const message = byId("share-message");
let shown: { place: SharedPlace; code: string } | undefined;

function show(code: string): void {
  byId("share-card").hidden = true;
  shown = undefined;
  try {
    const place = readShare(code, kind);
    shown = { place, code: code.trim() };
    byId("share-name").textContent = place.name;
    byId("share-position").textContent = `${place.lat.toFixed(5)}, ${place.lon.toFixed(5)}`;
    byId("share-category").textContent = place.category ?? "not given";
    byId("share-note").textContent = place.note ?? "none";
    byId("share-save").textContent = kind === "pin" ? "Save as my pin" : "Save to my emergency destinations";
    byId<HTMLButtonElement>("share-save").disabled = false;
    byId("share-card").hidden = false;
    say(message, "");
  } catch (error) {
    say(message, explain(error), "error");
  }
}

byId("share-save").addEventListener("click", async () => {
  if (!shown) return;
  const { place, code } = shown;
  const now = Date.now();
  try {
    if (kind === "pin") {
      await addPin({ ...makePin(place.name, place.lat, place.lon, (place.category ?? "CUSTOM").toUpperCase()), ...(place.note ? { notes: place.note } : {}) });
    } else {
      // The shared record keeps what arrived; the destination is the person's own copy of it.
      const sharedId = newId("shared");
      await invoke("storage_add_shared_destination", {
        dataJson: JSON.stringify({ id: sharedId, status: "accepted", expiresAt: 0, receivedAt: now, code, destination: place }),
      });
      await addDestination({
        id: newId("dest"),
        name: place.name,
        category: place.category ?? "custom",
        latitude: place.lat,
        longitude: place.lon,
        priority: 0,
        ...(place.note ? { notes: place.note } : {}),
        sharedDestinationId: sharedId,
        createdAt: now,
        lastUpdated: now,
      } as Parameters<typeof addDestination>[0]);
    }
    byId<HTMLButtonElement>("share-save").disabled = true;
    message.replaceChildren(`“${place.name}” was saved. `, Object.assign(document.createElement("a"), { href: "/my-places/", textContent: "See it in My places" }), ".");
    message.dataset.kind = "done";
    message.hidden = false;
  } catch (error) {
    say(message, `Not saved: ${explain(error)}`, "error");
  }
});

byId<HTMLFormElement>("share-form").addEventListener("submit", (event) => {
  event.preventDefault();
  show(byId<HTMLInputElement>("share-text").value);
});

const code = new URLSearchParams(location.search).get("code");
if (code) show(code);
else say(message, `Paste the text of a shared ${kind} below, or read a picture of its code under “QR codes”.`);
