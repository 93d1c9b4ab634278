import { byId, mountNavigation, say, sayError } from "../ui/layout";
import { addDestination, addPin, getDestinations, getPins, type Destination, type Pin } from "../lib/places";
import { readExport, EXPORT_FORMAT } from "../lib/export-file";
import { chooseFileToSave, writePickedFile } from "../lib/pick-file";

mountNavigation();

byId("export").addEventListener("click", async () => {
  const message = byId("export-message");
  try {
    const data = { format: EXPORT_FORMAT, exportedAt: new Date().toISOString(), pins: await getPins(), destinations: await getDestinations() };
    const path = await chooseFileToSave("Save my places", `tovra-places-${data.exportedAt.slice(0, 10)}.json`, [{ name: "Tovra Maps places", extensions: ["json"] }]);
    if (!path) return say(message, "Nothing was saved.", "info");
    await writePickedFile(path, new TextEncoder().encode(JSON.stringify(data, null, 2)));
    say(message, `Saved ${data.pins.length} pin(s) and ${data.destinations.length} destination(s) to ${path}.`, "done");
  } catch (error) {
    sayError(message, "Your places were not saved", error);
  }
});

byId("import-file").addEventListener("change", async () => {
  const message = byId("import-message");
  const file = byId<HTMLInputElement>("import-file").files?.[0];
  if (!file) return;
  try {
    const { pins, destinations } = readExport(await file.text());
    for (const pin of pins) await addPin(pin as unknown as Pin);
    for (const d of destinations) await addDestination(d as unknown as Destination);
    say(message, `Imported ${pins.length} pins and ${destinations.length} destinations.`, "done");
  } catch (error) {
    sayError(message, "Nothing was imported", error);
  }
});
