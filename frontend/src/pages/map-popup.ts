// The pieces the map page shows over the map and in its lists: the actions of a place (route ends,
// saving it as a pin or an emergency destination), the forms that save one, and the symbols drawn
// for the route's ends, destinations and the person's position.
import "./map-popup.css";
import { element } from "../ui/layout";
import { categoryWord, DESTINATION_KINDS } from "../lib/places";

export interface Spot {
  name: string;
  lat: number;
  lon: number;
}

export const positionText = (lat: number, lon: number) =>
  Number.isFinite(lat) && Number.isFinite(lon) ? `${lat.toFixed(5)}, ${lon.toFixed(5)}` : "no position";

// Records from imports or other devices may lack a usable position: they are listed, not drawn.
export const onTheMap = (lat: unknown, lon: unknown): boolean =>
  typeof lat === "number" && typeof lon === "number" && Math.abs(lat) <= 90 && Math.abs(lon) <= 180;

export function button(text: string, onClick: () => void, attributes: Partial<Record<string, string>> = {}): HTMLButtonElement {
  const b = element("button", { type: "button", text, ...attributes });
  b.addEventListener("click", (event) => {
    event.stopPropagation();
    onClick();
  });
  return b;
}

export function popupRoot(kind: string, title: string, detail?: string): HTMLDivElement {
  const root = element("div", { className: "map-popup", "data-popup": kind });
  root.append(element("div", { className: "title", text: title }));
  if (detail) root.append(element("div", { className: "detail", text: detail }));
  return root;
}

export interface SaveHandlers {
  pin(spot: Spot, name: string): Promise<void>;
  destination(spot: Spot, name: string, category: string): Promise<void>;
}

// A small form that names a place and saves it; it replaces itself with nothing once saved.
export function saveForm(kind: "pin" | "destination", spot: Spot, save: SaveHandlers, after: () => void): HTMLFormElement {
  const form = element("form", { className: "place-save", "data-save": kind });
  const name = element("input", {
    type: "text",
    maxlength: "120",
    "aria-label": kind === "pin" ? "Name of the pin" : "Name of the emergency destination",
    placeholder: kind === "pin" ? "Name of the pin" : "Name (e.g. Aunt’s house)",
  });
  name.value = spot.name;
  form.append(name);
  let category: HTMLSelectElement | undefined;
  if (kind === "destination") {
    category = element("select", { "aria-label": "Kind of destination" });
    for (const k of DESTINATION_KINDS) category.append(element("option", { value: k, text: categoryWord(k) }));
    form.append(category);
  }
  const problem = element("div", { className: "detail", role: "alert" });
  problem.hidden = true;
  form.append(element("button", { type: "submit", className: "primary", text: kind === "pin" ? "Save pin" : "Save destination" }), problem);
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    event.stopPropagation();
    try {
      if (kind === "pin") await save.pin(spot, name.value);
      else await save.destination(spot, name.value, category?.value ?? "custom");
      form.remove();
      after();
    } catch (error) {
      problem.textContent = error instanceof Error ? error.message : String(error);
      problem.hidden = false;
    }
  });
  queueMicrotask(() => name.focus());
  return form;
}

// Opens one save form under `host` at a time; the same button again closes it.
export function toggleSaveForm(host: HTMLElement, kind: "pin" | "destination", spot: Spot, save: SaveHandlers, after: () => void): void {
  const open = host.querySelector<HTMLFormElement>("form.place-save");
  const same = open?.dataset.save === kind;
  open?.remove();
  if (!same) host.append(saveForm(kind, spot, save, after));
}

export function routeEndElement(which: "from" | "to", name: string): HTMLDivElement {
  return element("div", {
    className: `route-end-marker ${which === "from" ? "start" : "end"}`,
    title: `${which === "from" ? "Start" : "Arrival"}: ${name}`,
    "data-end": which,
    text: which === "from" ? "A" : "B",
  });
}

const DESTINATION_SIGNS: Record<string, string> = { shelter: "⌂", hospital: "✚", family: "♥", meeting: "⚑" };

export function destinationElement(name: string, category: string | undefined): HTMLDivElement {
  const sign = DESTINATION_SIGNS[(category ?? "").toLowerCase()] ?? "★";
  return element("div", {
    className: "destination-symbol",
    title: `Emergency destination: ${name} (${categoryWord(category)})`,
    "data-destination": name,
    text: sign,
  });
}

export function positionElement(): HTMLDivElement {
  return element("div", { className: "position-dot", title: "This computer’s position" });
}
