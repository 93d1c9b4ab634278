import { describe, expect, it } from "vitest";
import { contrastOf, contrastRatio, luminance, over, parseColor } from "./contrast";

describe("colours as CSS writes them", () => {
  it.each([
    ["#fff", [255, 255, 255, 1]],
    ["#0008", [0, 0, 0, 0x88 / 255]],
    ["#124e60", [0x12, 0x4e, 0x60, 1]],
    ["#124E6080", [0x12, 0x4e, 0x60, 0x80 / 255]],
    ["rgb(18, 78, 96)", [18, 78, 96, 1]],
    ["rgba(0, 0, 0, 0.5)", [0, 0, 0, 0.5]],
    ["rgb(0 0 0 / 0.25)", [0, 0, 0, 0.25]],
    ["rgb(100% 0% 0%)", [255, 0, 0, 1]],
  ])("%s", (text, rgba) => {
    expect(parseColor(text)).toEqual(rgba);
  });

  it.each(["red", "#12", "#12345", "rgb(1, 2)", "hsl(0 0% 0%)", "rgb(a, b, c)"])("%s is not read", (text) => {
    expect(parseColor(text)).toBeUndefined();
  });
});

describe("contrast ratios as WCAG 2 computes them", () => {
  it.each([
    ["#000000", "#ffffff", 21],
    ["#ffffff", "#ffffff", 1],
    ["#777777", "#ffffff", 4.48],
    ["#767676", "#ffffff", 4.54],
    ["#f4f8f9", "#e6f0f3", 1.08], // the first-start hint before it got its own text colour
    ["#91888b", "#e2dfda", 2.59], // the basemap's street labels on land
  ])("%s on %s: %s", (fg, bg, ratio) => {
    expect(contrastOf(fg, bg)).toBeCloseTo(ratio, 2);
  });

  it("is the same both ways", () => {
    const a = parseColor("#124e60")!;
    const b = parseColor("#e8f3f5")!;
    expect(contrastRatio(a, b)).toBeCloseTo(contrastRatio(b, a), 10);
  });

  it("lays a see-through colour over what is below", () => {
    expect(over([0, 0, 0, 0.5], [255, 255, 255, 1])).toEqual([127.5, 127.5, 127.5, 1]);
    expect(contrastOf("rgba(0, 0, 0, 0.5)", "#ffffff")).toBeCloseTo(contrastOf("#808080", "#ffffff"), 1);
    expect(luminance([255, 255, 255])).toBeCloseTo(1, 10);
  });
});
