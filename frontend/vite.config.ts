// Every HTML file of this folder (outside the build output and the packages) is a page of the
// program; pages are added by adding files, nothing here changes.
import { readFileSync, readdirSync } from "node:fs";
import { join, relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { defineConfig, type Plugin } from "vite";
import { createRequire } from "node:module";
import { overviewTiles } from "./src/lib/overview-data";
import { fontGlyphRanges } from "./src/lib/glyphs";
import { LABEL_FONTS } from "./src/lib/label-fonts";

const root = fileURLToPath(new URL(".", import.meta.url));
const skipped = new Set(["node_modules", "out", "public", "src", "test"]);

// Map labels are drawn from these fonts of the Debian packages fonts-dejavu-core and -extra, made
// into the map's glyph files at build time (src/lib/glyphs.ts), so that the map needs no network,
// and draws no letter itself, for its labels.
const fontDir = process.env.TOVRA_FONT_DIR ?? "/usr/share/fonts/truetype/dejavu";

function labelGlyphFiles(): Plugin {
  return {
    name: "tovra-label-glyphs",
    generateBundle() {
      for (const [fontstack, name] of Object.entries(LABEL_FONTS)) {
        let source: Buffer;
        try {
          source = readFileSync(join(fontDir, name));
        } catch {
          this.error(`${join(fontDir, name)} is missing: install fonts-dejavu-core and fonts-dejavu-extra (scripts/setup.sh does)`);
        }
        for (const [fileName, glyphs] of fontGlyphRanges(fontstack, source)) this.emitFile({ type: "asset", fileName, source: glyphs });
      }
    },
  };
}

// The overview map's tiles of land, borders and inland waters, made from the Natural Earth data of
// the npm package world-atlas (see src/lib/overview-data.ts).
export function overviewFiles(): Plugin {
  return {
    name: "tovra-overview-geography",
    generateBundle() {
      const topology = createRequire(import.meta.url)("world-atlas/countries-50m.json");
      for (const [fileName, source] of overviewTiles(topology)) this.emitFile({ type: "asset", fileName, source });
    },
  };
}

function pages(dir: string): Record<string, string> {
  const found: Record<string, string> = {};
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) {
      if (!skipped.has(entry.name) && !entry.name.startsWith(".")) Object.assign(found, pages(path));
    } else if (entry.name.endsWith(".html")) {
      found[relative(root, path).replace(/\.html$/, "")] = path;
    }
  }
  return found;
}

export default defineConfig({
  root,
  base: "/",
  plugins: [labelGlyphFiles(), overviewFiles()],
  build: {
    // The program's build passes a folder of its own build tree, so that it writes nothing into the sources.
    outDir: process.env.TOVRA_FRONTEND_OUT ? resolve(process.env.TOVRA_FRONTEND_OUT) : resolve(root, "out"),
    emptyOutDir: true,
    target: "es2022",
    // MapLibre is one large module; splitting it gains nothing inside the program.
    chunkSizeWarningLimit: 2000,
    // The pages load their scripts from the program itself: no preload helper needed.
    modulePreload: { polyfill: false },
    rollupOptions: { input: pages(root) },
  },
});

