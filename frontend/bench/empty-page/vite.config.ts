// Builds the benchmark's empty page with the settings page's React, plugin and build target into
// the folder given with --outDir.
import { resolve } from "node:path";
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

export default defineConfig({
  root: resolve(import.meta.dirname),
  base: "/",
  publicDir: false,
  plugins: [react()],
  build: { emptyOutDir: true, assetsDir: "assets", target: "es2022" },
});
