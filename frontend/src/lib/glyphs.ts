// Map label glyphs, made at build time from the label fonts: for every range of 256 code points the
// font covers, a file of signed distance fields in the glyph format MapLibre reads (a protobuf of
// glyphs drawn at 24 px with a 3 px border; the value 192 on the outline, falling by 32 per pixel
// outwards). The map then reads a few small files instead of drawing every letter on a canvas of
// the page before its first frame.
import * as opentype from "opentype.js";
import { PbfWriter } from "pbf";

// The package is an ES module to bundlers and CommonJS to Node (where the build's config runs).
const parse: (buffer: ArrayBuffer) => unknown =
  (opentype as { parse?: (b: ArrayBuffer) => unknown }).parse ?? (opentype as unknown as { default: { parse: (b: ArrayBuffer) => unknown } }).default.parse;

export const GLYPH_SIZE = 24;
const BUFFER = 3;
const RADIUS = 8;
const CUTOFF = 0.25;
// Where MapLibre puts the origin of a glyph's "top" (above the em box): it aligns its own drawn
// glyphs with the same offset.
const TOP_OFFSET = 27;

export const glyphPath = (fontstack: string, start: number) => `glyphs/${fontstack}/${start}-${start + 255}.pbf`;

type Point = [number, number];
type Segment = [Point, Point];

interface PathCommand {
  type: string;
  x?: number;
  y?: number;
  x1?: number;
  y1?: number;
  x2?: number;
  y2?: number;
}

interface OpenTypeGlyph {
  index: number;
  advanceWidth?: number;
  getPath(x: number, y: number, size: number): { commands: PathCommand[] };
}

interface OpenTypeFont {
  unitsPerEm: number;
  charToGlyph(char: string): OpenTypeGlyph;
  tables: { cmap: { glyphIndexMap: Record<string, number> } };
}

export interface SdfGlyph {
  id: number;
  bitmap: Uint8Array; // (width + 6) x (height + 6), row by row
  width: number;
  height: number;
  left: number;
  top: number;
  advance: number;
}

// The outline as straight pieces, y upwards (curves cut into short ones).
export function outlineSegments(commands: PathCommand[]): Segment[] {
  const segments: Segment[] = [];
  let start: Point | undefined;
  let at: Point | undefined;
  const to = (p: Point) => {
    if (at && (at[0] !== p[0] || at[1] !== p[1])) segments.push([at, p]);
    at = p;
  };
  const pt = (x = 0, y = 0): Point => [x, -y];
  for (const c of commands) {
    if (c.type === "M") {
      if (at && start) to(start);
      start = at = pt(c.x, c.y);
    } else if (c.type === "L") to(pt(c.x, c.y));
    else if (c.type === "Q" && at) {
      const [p0, p1, p2] = [at, pt(c.x1, c.y1), pt(c.x, c.y)];
      for (let i = 1; i <= 8; i++) {
        const t = i / 8;
        const u = 1 - t;
        to([u * u * p0[0] + 2 * u * t * p1[0] + t * t * p2[0], u * u * p0[1] + 2 * u * t * p1[1] + t * t * p2[1]]);
      }
    } else if (c.type === "C" && at) {
      const [p0, p1, p2, p3] = [at, pt(c.x1, c.y1), pt(c.x2, c.y2), pt(c.x, c.y)];
      for (let i = 1; i <= 12; i++) {
        const t = i / 12;
        const u = 1 - t;
        const a = u * u * u;
        const b = 3 * u * u * t;
        const d = 3 * u * t * t;
        const e = t * t * t;
        to([a * p0[0] + b * p1[0] + d * p2[0] + e * p3[0], a * p0[1] + b * p1[1] + d * p2[1] + e * p3[1]]);
      }
    } else if (c.type === "Z" && start) {
      to(start);
      at = start;
    }
  }
  if (at && start) to(start);
  return segments;
}

function distanceToSegment(x: number, y: number, [[ax, ay], [bx, by]]: Segment): number {
  const dx = bx - ax;
  const dy = by - ay;
  const length = dx * dx + dy * dy;
  const t = length === 0 ? 0 : Math.max(0, Math.min(1, ((x - ax) * dx + (y - ay) * dy) / length));
  return Math.hypot(x - (ax + t * dx), y - (ay + t * dy));
}

// Beyond these distances (pixels; outside positive) the field is 0 or 255: only nearer pixels
// need their exact distance.
const FAR_OUTSIDE = RADIUS * (1 - CUTOFF);
const FAR_INSIDE = RADIUS * CUTOFF;

// One glyph's distance field, from its outline at 24 px.
export function sdfGlyph(id: number, segments: Segment[], advance: number): SdfGlyph {
  if (segments.length === 0) return { id, bitmap: new Uint8Array(0), width: 0, height: 0, left: 0, top: -TOP_OFFSET, advance };
  let [x0, y0, x1, y1] = [Infinity, Infinity, -Infinity, -Infinity];
  for (const [[ax, ay], [bx, by]] of segments) {
    x0 = Math.min(x0, ax, bx);
    x1 = Math.max(x1, ax, bx);
    y0 = Math.min(y0, ay, by);
    y1 = Math.max(y1, ay, by);
  }
  const left = Math.floor(x0);
  const bottom = Math.floor(y0);
  const topEdge = Math.ceil(y1);
  const width = Math.ceil(x1) - left;
  const height = topEdge - bottom;
  const w = width + 2 * BUFFER;
  const h = height + 2 * BUFFER;
  // Pixel centres: column c at x = left - BUFFER + c + 0.5, row r at y = topEdge + BUFFER - r - 0.5.
  const colOf = (x: number) => x - (left - BUFFER) - 0.5;
  const rowOf = (y: number) => topEdge + BUFFER - 0.5 - y;
  const distance = new Float64Array(w * h).fill(Infinity);
  const reach = Math.max(FAR_OUTSIDE, FAR_INSIDE) + 1;
  for (const segment of segments) {
    const [[ax, ay], [bx, by]] = segment;
    const c0 = Math.max(0, Math.floor(colOf(Math.min(ax, bx) - reach)));
    const c1 = Math.min(w - 1, Math.ceil(colOf(Math.max(ax, bx) + reach)));
    const r0 = Math.max(0, Math.floor(rowOf(Math.max(ay, by) + reach)));
    const r1 = Math.min(h - 1, Math.ceil(rowOf(Math.min(ay, by) - reach)));
    for (let r = r0; r <= r1; r++) {
      const y = topEdge + BUFFER - r - 0.5;
      for (let c = c0; c <= c1; c++) {
        const i = r * w + c;
        const d = distanceToSegment(left - BUFFER + c + 0.5, y, segment);
        if (d < distance[i]) distance[i] = d;
      }
    }
  }
  const bitmap = new Uint8Array(w * h);
  const crossings: { x: number; dir: number }[] = [];
  for (let r = 0; r < h; r++) {
    // Inside by non-zero winding along the row (TrueType's fill rule).
    const y = topEdge + BUFFER - r - 0.5;
    crossings.length = 0;
    for (const [[ax, ay], [bx, by]] of segments) {
      if ((ay <= y && by > y) || (by <= y && ay > y)) crossings.push({ x: ax + ((y - ay) / (by - ay)) * (bx - ax), dir: by > ay ? 1 : -1 });
    }
    crossings.sort((a, b) => a.x - b.x);
    let k = 0;
    let winding = 0;
    for (let c = 0; c < w; c++) {
      const x = left - BUFFER + c + 0.5;
      while (k < crossings.length && crossings[k].x < x) winding += crossings[k++].dir;
      const d = Math.min(distance[r * w + c], reach);
      const signed = winding !== 0 ? -d : d;
      bitmap[r * w + c] = Math.max(0, Math.min(255, Math.round(255 - 255 * (signed / RADIUS + CUTOFF))));
    }
  }
  return { id, bitmap, width, height, left, top: topEdge - TOP_OFFSET, advance };
}

export function writeGlyphRange(fontstack: string, start: number, glyphs: SdfGlyph[]): Uint8Array {
  const pbf = new PbfWriter();
  pbf.writeMessage(1, (_: unknown, p: PbfWriter) => {
    p.writeStringField(1, fontstack);
    p.writeStringField(2, `${start}-${start + 255}`);
    for (const g of glyphs) {
      p.writeMessage(3, (_g: unknown, q: PbfWriter) => {
        q.writeVarintField(1, g.id);
        if (g.bitmap.length) q.writeBytesField(2, g.bitmap);
        q.writeVarintField(3, g.width);
        q.writeVarintField(4, g.height);
        q.writeSVarintField(5, g.left);
        q.writeSVarintField(6, g.top);
        q.writeVarintField(7, g.advance);
      }, undefined);
    }
  }, undefined);
  return pbf.finish();
}

// Every range the font has a glyph in, up to the end of the basic plane (or only the ranges
// starting at the code points of `only`).
export function fontGlyphRanges(fontstack: string, fontFile: ArrayBuffer | Uint8Array, only?: Set<number>): Map<string, Uint8Array> {
  const font = parse(fontFile instanceof Uint8Array ? fontFile.buffer.slice(fontFile.byteOffset, fontFile.byteOffset + fontFile.byteLength) : fontFile) as unknown as OpenTypeFont;
  const scale = GLYPH_SIZE / font.unitsPerEm;
  const byRange = new Map<number, SdfGlyph[]>();
  for (const key of Object.keys(font.tables.cmap.glyphIndexMap)) {
    const codePoint = Number(key);
    if (codePoint > 0xffff || codePoint < 0x20 || (only && !only.has(codePoint - (codePoint % 256)))) continue;
    const glyph = font.charToGlyph(String.fromCodePoint(codePoint));
    if (!glyph || glyph.index === 0) continue;
    const segments = outlineSegments(glyph.getPath(0, 0, GLYPH_SIZE).commands);
    const start = codePoint - (codePoint % 256);
    const list = byRange.get(start) ?? [];
    list.push(sdfGlyph(codePoint, segments, Math.round((glyph.advanceWidth ?? 0) * scale)));
    byRange.set(start, list);
  }
  const files = new Map<string, Uint8Array>();
  for (const [start, glyphs] of [...byRange].sort((a, b) => a[0] - b[0])) files.set(glyphPath(fontstack, start), writeGlyphRange(fontstack, start, glyphs));
  return files;
}
