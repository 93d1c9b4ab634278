// Every HTML file of this folder (outside the build output and the packages) is a page of the
// program; pages are added by adding files, nothing here changes.
import { readdirSync } from "node:fs";
import { join, relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { defineConfig } from "vite";

const root = fileURLToPath(new URL(".", import.meta.url));
const skipped = new Set(["node_modules", "out", "public", "src"]);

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
  build: {
    outDir: resolve(root, "out"),
    emptyOutDir: true,
    target: "es2020",
    // The pages load their scripts from the program itself: no preload helper needed.
    modulePreload: { polyfill: false },
    rollupOptions: { input: pages(root) },
  },
});
