// Builds the two overlay pages, each into one self-contained HTML file (its script and style
// sheet inline, no framework) in the folder that the program embeds: QUELVO_FRONTEND_DIST, else
// frontend/dist. Each page is built on its own, so no chunk is shared between them.
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { build } from "vite";

const here = import.meta.dirname;
const outDir = process.env.QUELVO_FRONTEND_DIST
  ? resolve(process.cwd(), process.env.QUELVO_FRONTEND_DIST)
  : resolve(here, "..", "dist");

// Replaces the page's script and style sheet references by their contents and drops the files.
function inlineAssets() {
  return {
    name: "quelvo-inline-assets",
    enforce: "post",
    generateBundle(_options, bundle) {
      for (const page of Object.values(bundle)) {
        if (page.type !== "asset" || !page.fileName.endsWith(".html")) continue;
        let html = String(page.source);
        for (const [name, file] of Object.entries(bundle)) {
          const body = file.type === "chunk" ? file.code : String(file.source);
          const escaped = name.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
          const script = new RegExp(`<script type="module"[^>]*src="/${escaped}"[^>]*></script>`);
          const style = new RegExp(`<link rel="stylesheet"[^>]*href="/${escaped}"[^>]*>`);
          const safe = body.replace(/<\/(script|style)/gi, "<\\/$1");
          if (script.test(html)) {
            html = html.replace(script, () => `<script type="module">${safe}</script>`);
            delete bundle[name];
          } else if (style.test(html)) {
            html = html.replace(style, () => `<style>${safe}</style>`);
            delete bundle[name];
          }
        }
        page.source = html;
      }
    },
  };
}

for (const page of ["overlay.html", "result-overlay.html"]) {
  await build({
    configFile: false,
    root: here,
    base: "/",
    publicDir: false,
    logLevel: "warn",
    plugins: [inlineAssets()],
    build: {
      outDir,
      emptyOutDir: false,
      target: "es2022",
      modulePreload: false,
      cssCodeSplit: false,
      assetsInlineLimit: 0,
      rollupOptions: { input: resolve(here, page) },
    },
  });
  const html = readFileSync(resolve(outDir, page), "utf8");
  if (/<script[^>]+src=|<link[^>]+stylesheet/.test(html)) {
    throw new Error(`${page} still loads a file of its own`);
  }
}

