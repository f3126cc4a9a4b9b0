// Builds the settings page (root: settings/) into the folder that the program embeds.
// The output folder is QUELVO_FRONTEND_DIST when set, else frontend/dist; `vite build --outDir`
// overrides both. The folder is not emptied first: the overlay pages and the page API script that
// the shell's build writes there stay.
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import { deploymentValue as deploymentValueIn } from "./deployment-values.ts";

const here = import.meta.dirname;
const outDir = process.env.QUELVO_FRONTEND_DIST
  ? resolve(process.cwd(), process.env.QUELVO_FRONTEND_DIST)
  : resolve(here, "dist");

const deploymentValue = (name: string) =>
  deploymentValueIn(name, process.env, () => readFileSync(resolve(here, "../CMakeLists.txt"), "utf8"));

export default defineConfig({
  root: resolve(here, "settings"),
  base: "/",
  define: {
    __QUELVO_DEPLOYMENT__: JSON.stringify({
      analyticsHost: deploymentValue("QUELVO_ANALYTICS_HOST"),
      analyticsKey: deploymentValue("QUELVO_ANALYTICS_KEY"),
      websiteUrl: deploymentValue("QUELVO_WEBSITE_URL"),
    }),
  },
  // The page's icons, rendered from the application icon by the native build, are copied into
  // the output folder as they are; a build of the page alone goes without them.
  publicDir: process.env.QUELVO_PAGE_ICONS ? resolve(process.env.QUELVO_PAGE_ICONS) : false,
  plugins: [
    react(),
    // Under Vitest the analytics client's bundle is transformed from source, and its source map
    // names files that its package does not ship; without the map the test output stays quiet.
    process.env.VITEST && {
      name: "analytics-client-without-source-map",
      enforce: "pre",
      load(id: string) {
        const file = id.split("?")[0];
        if (!file.includes("/node_modules/posthog-js/dist/")) return null;
        return readFileSync(file, "utf8").replace(/\/\/# sourceMappingURL=\S+\s*$/, "");
      },
    },
  ],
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
