import { readFileSync, existsSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { PbfReader } from "pbf";
import { fontGlyphRanges, glyphPath, outlineSegments, sdfGlyph, writeGlyphRange, type SdfGlyph } from "./glyphs";

// A 10 px square from (0,0) to (10,10), y up, as a path in the font's y-down commands.
const SQUARE = outlineSegments([
  { type: "M", x: 0, y: 0 },
  { type: "L", x: 10, y: 0 },
  { type: "L", x: 10, y: -10 },
  { type: "L", x: 0, y: -10 },
  { type: "Z" },
]);

// Reads a range file back with the field numbers MapLibre reads.
function readRange(data: Uint8Array): { name: string; range: string; glyphs: SdfGlyph[] } {
  const out = { name: "", range: "", glyphs: [] as SdfGlyph[] };
  new PbfReader(data).readFields((tag, _o, pbf) => {
    if (tag !== 1) return;
    pbf.readMessage((t, _s, p) => {
      if (t === 1) out.name = p.readString();
      else if (t === 2) out.range = p.readString();
      else if (t === 3) {
        const g = { id: 0, bitmap: new Uint8Array(0), width: 0, height: 0, left: 0, top: 0, advance: 0 };
        p.readMessage((f, _g, q) => {
          if (f === 1) g.id = q.readVarint();
          else if (f === 2) g.bitmap = q.readBytes();
          else if (f === 3) g.width = q.readVarint();
          else if (f === 4) g.height = q.readVarint();
          else if (f === 5) g.left = q.readSVarint();
          else if (f === 6) g.top = q.readSVarint();
          else if (f === 7) g.advance = q.readVarint();
        }, g);
        out.glyphs.push(g);
      }
    }, out);
  }, out);
  return out;
}

describe("glyph distance fields", () => {
  const g = sdfGlyph(65, SQUARE, 12);
  const at = (col: number, row: number) => g.bitmap[row * (g.width + 6) + col];

  it("measures the glyph's box with a 3 px border", () => {
    expect({ width: g.width, height: g.height, left: g.left, top: g.top, advance: g.advance }).toEqual({ width: 10, height: 10, left: 0, top: 10 - 27, advance: 12 });
    expect(g.bitmap.length).toBe(16 * 16);
  });

  it.each([
    ["deep inside", 8, 8, 255, 255],
    ["half a pixel inside the edge", 3, 8, 200, 215],
    ["half a pixel outside the edge", 2, 8, 168, 184],
    ["the corner of the border", 0, 0, 40, 80],
  ])("%s", (_name, col, row, low, high) => {
    expect(at(col, row)).toBeGreaterThanOrEqual(low);
    expect(at(col, row)).toBeLessThanOrEqual(high);
  });

  it("is symmetric for a symmetric shape", () => {
    for (let r = 0; r < 16; r++) for (let c = 0; c < 16; c++) expect(at(c, r)).toBe(at(15 - c, r));
  });

  it("leaves a space without a picture", () => {
    expect(sdfGlyph(32, [], 7)).toMatchObject({ width: 0, height: 0, advance: 7, bitmap: new Uint8Array(0) });
  });

  it("cuts curves into pieces that end where the curve ends", () => {
    const s = outlineSegments([{ type: "M", x: 0, y: 0 }, { type: "Q", x1: 5, y1: -10, x: 10, y: 0 }, { type: "Z" }]);
    expect(s.length).toBe(9);
    expect(s[7][1][0]).toBeCloseTo(10);
    expect(s[8][1][0]).toBeCloseTo(0);
    expect(Math.abs(s[7][1][1]) + Math.abs(s[8][1][1])).toBeLessThan(1e-9);
  });

  it("writes a range that reads back whole", () => {
    const file = writeGlyphRange("Test Sans", 0, [g, sdfGlyph(32, [], 7)]);
    const read = readRange(file);
    expect(read.name).toBe("Test Sans");
    expect(read.range).toBe("0-255");
    expect(read.glyphs[0]).toEqual(g);
    expect(read.glyphs[1]).toMatchObject({ id: 32, width: 0, advance: 7 });
  });
});

const DEJAVU = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
describe.skipIf(!existsSync(DEJAVU))("glyphs of a label font", () => {
  it("makes the Latin range with the letters of street names", () => {
    const files = fontGlyphRanges("Noto Sans Medium", readFileSync(DEJAVU), new Set([0, 0x400, 0x4e00]));
    const latin = readRange(files.get(glyphPath("Noto Sans Medium", 0))!);
    const a = latin.glyphs.find((x) => x.id === "A".codePointAt(0))!;
    // DejaVu Sans Bold's capital A: about 17 px wide and tall at 24 px, its top 17 px above the line.
    expect(a.width).toBeGreaterThanOrEqual(16);
    expect(a.width).toBeLessThanOrEqual(19);
    expect(a.top).toBe(18 - 27);
    expect(latin.glyphs.some((x) => x.id === "é".codePointAt(0))).toBe(true);
    expect(files.has(glyphPath("Noto Sans Medium", 0x400))).toBe(true); // Cyrillic
    expect(files.has(glyphPath("Noto Sans Medium", 0x4e00))).toBe(false); // no Chinese in DejaVu
  }, 60_000);
});
