// Every HTML file of this folder (outside the build output and the packages) is a page of the
// program; pages are added by adding files, nothing here changes.
import { readFileSync, readdirSync } from "node:fs";
import { join, relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { defineConfig, type Plugin } from "vite";

const root = fileURLToPath(new URL(".", import.meta.url));
const skipped = new Set(["node_modules", "out", "public", "src", "test"]);

// Map labels are drawn from these fonts of the Debian packages fonts-dejavu-core and -extra, copied in at
// build time so that the map needs no network for its labels.
const fontDir = process.env.TOVRA_FONT_DIR ?? "/usr/share/fonts/truetype/dejavu";
const labelFonts = ["DejaVuSans.ttf", "DejaVuSans-Bold.ttf", "DejaVuSans-Oblique.ttf"];

function labelFontFiles(): Plugin {
  return {
    name: "tovra-label-fonts",
    generateBundle() {
      for (const name of labelFonts) {
        let source: Buffer;
        try {
          source = readFileSync(join(fontDir, name));
        } catch {
          this.error(`${join(fontDir, name)} is missing: install fonts-dejavu-core and fonts-dejavu-extra (scripts/setup.sh does)`);
        }
        this.emitFile({ type: "asset", fileName: `fonts/${name}`, source });
      }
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
  plugins: [labelFontFiles()],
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

