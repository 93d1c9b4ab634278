// Map labels read at 4.5:1 or more: every text colour of the style against its halo and against
// the land, water and background it is drawn over, in both themes.
import { namedFlavor } from "@protomaps/basemaps";
import { describe, expect, it } from "vitest";
import { regionStyle } from "./style";
import { AA_NORMAL_TEXT, contrastOf } from "../ui/contrast";

// Every colour literal in a paint value (a plain colour or an expression holding several).
function colours(value: unknown): string[] {
  if (typeof value === "string") return /^(#|rgb)/.test(value) ? [value] : [];
  if (Array.isArray(value)) return value.flatMap(colours);
  return [];
}

describe.each(["light", "dark"] as const)("the %s map", (theme) => {
  const style = regionStyle(["gridton"], theme);
  const flavor = namedFlavor(theme);
  const symbols = style.layers.filter((l) => l.type === "symbol" && l.paint && "text-color" in l.paint);
  const cases = symbols.flatMap((layer) => {
    const paint = layer.paint as Record<string, unknown>;
    const halo = colours(paint["text-halo-color"])[0];
    // Road labels lie on roads, the rest on land or water; water labels on water.
    const under = /water|ocean/.test(layer.id) ? [flavor.water] : [flavor.earth, flavor.background];
    // A text in the colour of its own halo is the basemap's way of leaving a kind unlabelled.
    return colours(paint["text-color"])
      .filter((text) => text.toLowerCase() !== halo?.toLowerCase())
      .map((text) => [layer.id.replace(/^gridton\//, ""), text, halo ? [halo, ...under] : under] as const);
  });

  it("has labels to check", () => {
    expect(cases.length).toBeGreaterThan(10);
  });

  it.each(cases)("%s: %s", (_layer, text, backgrounds) => {
    for (const background of backgrounds) expect(contrastOf(text, background), `on ${background}`).toBeGreaterThanOrEqual(AA_NORMAL_TEXT);
  });
});
