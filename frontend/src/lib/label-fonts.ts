// The map style's font names and the Debian fonts its labels are made from (fonts-dejavu-core and
// -extra); the glyph files are made from them at build time, under the style's names.
export const LABEL_FONTS: Record<string, string> = {
  "Noto Sans Regular": "DejaVuSans.ttf",
  "Noto Sans Medium": "DejaVuSans-Bold.ttf",
  "Noto Sans Italic": "DejaVuSans-Oblique.ttf",
};

// Where the map reads them: one file per font and range of 256 code points.
export const GLYPHS_URL = "/glyphs/{fontstack}/{range}.pbf";
