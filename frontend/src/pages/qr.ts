import { byId, element, explain, mountNavigation, say } from "../ui/layout";
import { getDestinations, type Destination } from "../lib/places";
import { readShare, shareLink, writeShare } from "../lib/share-code";
import { dataUrlBytes, MAX_IMAGE_BYTES, qrDataUrl, readQrFromImage } from "../lib/qr-image";
import { chooseFileToOpen, chooseFileToSave, fileName, readPickedFile, writePickedFile } from "../lib/pick-file";

mountNavigation();
const makeMessage = byId("qr-message");
const readMessage = byId("read-message");
let destinations: Destination[] = [];
let made: { name: string; url: string } | undefined;

async function listDestinations(): Promise<void> {
  try {
    destinations = await getDestinations();
  } catch (error) {
    say(makeMessage, `Your destinations could not be read: ${explain(error)}`, "error");
  }
  const select = byId<HTMLSelectElement>("qr-destination");
  select.replaceChildren(...destinations.map((d) => element("option", { value: d.id, text: d.name })));
  byId("qr-empty").hidden = destinations.length > 0;
  byId<HTMLButtonElement>("qr-make").disabled = destinations.length === 0;
}

byId("qr-make").addEventListener("click", async () => {
  const d = destinations.find((x) => x.id === byId<HTMLSelectElement>("qr-destination").value);
  if (!d) return;
  try {
    const place = { kind: "destination" as const, name: d.name, lat: d.latitude, lon: d.longitude, category: d.category, ...(d.notes ? { note: d.notes } : {}) };
    const text = writeShare(place);
    const url = await qrDataUrl(text);
    byId<HTMLImageElement>("qr-image").src = url;
    byId("qr-text").textContent = text;
    byId<HTMLAnchorElement>("qr-link").href = shareLink(place);
    byId("qr-result").hidden = false;
    made = { name: d.name, url };
    say(makeMessage, `The code of “${d.name}” is ready.`, "done");
  } catch (error) {
    say(makeMessage, `No code was made: ${explain(error)}`, "error");
  }
});

byId("qr-save").addEventListener("click", async () => {
  if (!made) return;
  try {
    const safe = made.name.replace(/[^\p{L}\p{N} _-]+/gu, "").trim() || "destination";
    const path = await chooseFileToSave("Save the QR code", `${safe} QR code.png`, [{ name: "PNG image", extensions: ["png"] }]);
    if (!path) return;
    await writePickedFile(path, dataUrlBytes(made.url));
    say(makeMessage, `Saved as ${fileName(path)}.`, "done");
  } catch (error) {
    say(makeMessage, `The picture was not saved: ${explain(error)}`, "error");
  }
});

function openCode(text: string): void {
  const place = readShare(text);
  location.href = `/shared/${place.kind}/?code=${encodeURIComponent(text.trim())}`;
}

byId("qr-read").addEventListener("click", async () => {
  try {
    const path = await chooseFileToOpen("Choose a QR code image", [{ name: "Pictures", extensions: ["png", "jpg", "jpeg", "gif", "bmp", "webp"] }]);
    if (!path) return;
    say(readMessage, `Looking for a code in ${fileName(path)}…`, "busy");
    const text = await readQrFromImage(await readPickedFile(path, MAX_IMAGE_BYTES));
    openCode(text);
  } catch (error) {
    say(readMessage, explain(error), "error");
  }
});

byId<HTMLFormElement>("qr-paste-form").addEventListener("submit", (event) => {
  event.preventDefault();
  try {
    openCode(byId<HTMLInputElement>("qr-paste").value);
  } catch (error) {
    say(readMessage, explain(error), "error");
  }
});

void listDestinations();
