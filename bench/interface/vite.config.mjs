// The benchmark pages, built with the front end's packages (map_bench.py does it when they are
// missing, with --outDir inside the build folder of the program under test).
//   page/  the interface's own map code, read through localfile (localfile against loopback HTTP);
//   bare/  the reference: MapLibre and PMTiles alone, served by a loopback HTTP server.
import { fileURLToPath } from "node:url";

const here = (path) => fileURLToPath(new URL(path, import.meta.url));
// The bare page lives outside the front end; it takes the front end's copies of the packages.
const packages = here("../../frontend/node_modules/");

export default {
  root: here("./"),
  base: "./",
  logLevel: "warn",
  resolve: { alias: [{ find: /^(maplibre-gl|pmtiles)(\/.*)?$/, replacement: `${packages}$1$2` }] },
  build: {
    outDir: here("./out"),
    emptyOutDir: true,
    target: "es2022",
    chunkSizeWarningLimit: 4000,
    modulePreload: { polyfill: false },
    rollupOptions: { input: { page: here("./page/index.html"), bare: here("./bare/index.html") } },
  },
};
