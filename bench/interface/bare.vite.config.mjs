// The map benchmark's reference page (bare/), built with the front end's packages:
// `cd frontend && npx vite build --config ../bench/interface/bare.vite.config.mjs`.
import { fileURLToPath } from "node:url";

export default {
  root: fileURLToPath(new URL("./bare", import.meta.url)),
  base: "/bare/",
  logLevel: "warn",
  build: {
    outDir: fileURLToPath(new URL("./out/bare", import.meta.url)),
    emptyOutDir: true,
    target: "es2022",
    chunkSizeWarningLimit: 4000,
  },
};
