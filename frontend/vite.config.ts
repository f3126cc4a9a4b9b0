// Builds the settings page (root: settings/) into the folder that the program embeds.
// The output folder is QUELVO_FRONTEND_DIST when set, else frontend/dist; `vite build --outDir`
// overrides both. The folder is not emptied first: the overlay pages and the page API script that
// the shell's build writes there stay.
import { resolve } from "node:path";
import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

const here = import.meta.dirname;
const outDir = process.env.QUELVO_FRONTEND_DIST
  ? resolve(process.cwd(), process.env.QUELVO_FRONTEND_DIST)
  : resolve(here, "dist");

export default defineConfig({
  root: resolve(here, "settings"),
  base: "/",
  publicDir: false,
  plugins: [react()],
  build: {
    outDir,
    emptyOutDir: false,
    assetsDir: "assets",
    target: "es2022",
  },
  test: {
    environment: "jsdom",
    include: ["tests/**/*.test.{ts,tsx}", resolve(here, "overlays/tests/**/*.test.ts")],
    setupFiles: ["tests/setup.ts"],
    restoreMocks: true,
    // Loading the whole page afresh takes a few seconds on a busy machine.
    testTimeout: 20000,
  },
});
