// The benchmark page: the interface's map code built on its own (run by map_bench.py with the
// front end's packages: `cd frontend && npx vite build --config ../bench/interface/vite.config.mjs`).
import { fileURLToPath } from "node:url";

export default {
  root: fileURLToPath(new URL("./page", import.meta.url)),
  base: "/bench/",
  logLevel: "warn",
  build: {
    outDir: fileURLToPath(new URL("./out/bench", import.meta.url)),
    emptyOutDir: true,
    target: "es2022",
    chunkSizeWarningLimit: 4000,
  },
};
