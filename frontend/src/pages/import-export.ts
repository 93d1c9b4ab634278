import { byId, explain, mountNavigation, say } from "../ui/layout";
import { addDestination, addPin, getDestinations, getPins, type Destination, type Pin } from "../lib/places";
import { readExport, EXPORT_FORMAT } from "../lib/export-file";

mountNavigation();

byId("export").addEventListener("click", async () => {
  const message = byId("export-message");
  try {
    const data = { format: EXPORT_FORMAT, exportedAt: new Date().toISOString(), pins: await getPins(), destinations: await getDestinations() };
    const url = URL.createObjectURL(new Blob([JSON.stringify(data, null, 2)], { type: "application/json" }));
    const a = document.createElement("a");
    a.href = url;
    a.download = `tovra-places-${data.exportedAt.slice(0, 10)}.json`;
    a.click();
    setTimeout(() => URL.revokeObjectURL(url), 10000);
    say(message, `Exported ${data.pins.length} pins and ${data.destinations.length} destinations.`, "done");
  } catch (error) {
    say(message, explain(error), "error");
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
    say(message, `Nothing was imported: ${explain(error)}`, "error");
  }
});
