// The part of opentype.js (which ships no types) that the glyph maker uses.
declare module "opentype.js" {
  export function parse(buffer: ArrayBuffer): unknown;
}
