// The page's size (not a test): the script and the style sheet of the built page against their
// targets, with their brotli sizes as they are embedded, and what the script carries, package by
// package, from a second build of the same page split by package into a temporary folder.
//
//   node scripts/bench-page-size.mjs [WEB_DIR]

import { mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { brotliCompressSync, constants } from "node:zlib";

const here = path.dirname(fileURLToPath(import.meta.url));
const web = path.resolve(process.argv[2] ?? path.join(here, "..", "web"));
const { build, loadConfigFromFile, mergeConfig } = await import(path.join(web, "node_modules", "vite", "dist", "node", "index.js"));

const brotli = (bytes) =>
  brotliCompressSync(bytes, { params: { [constants.BROTLI_PARAM_QUALITY]: 9, [constants.BROTLI_PARAM_LGWIN]: 22 } }).length;
const targets = { ".js": 224000, ".css": 13100 };

const assets = path.join(web, "dist", "assets");
for (const ext of [".js", ".css"]) {
  const name = readdirSync(assets).find((n) => n.endsWith(ext));
  const bytes = readFileSync(path.join(assets, name));
  const verdict = bytes.length <= targets[ext] ? "met" : "over";
  console.log(
    `${ext === ".js" ? "script" : "styles"} ${name}: ${bytes.length} bytes (brotli ${brotli(bytes)}); ` +
      `target <= ${targets[ext]}: ${verdict}`,
  );
}

// The same build, each package in a chunk of its own, to see where the script's bytes come from.
const out = mkdtempSync(path.join(tmpdir(), "hub-page-split-"));
try {
  const loaded = await loadConfigFromFile({ command: "build", mode: "production" }, path.join(web, "vite.config.ts"), web);
  const config = mergeConfig(loaded.config, {
    root: web,
    logLevel: "silent",
    build: {
      outDir: out,
      emptyOutDir: true,
      rollupOptions: {
        output: {
          manualChunks(id) {
            const match = /node_modules\/((?:@[^/]+\/)?[^/]+)/.exec(id);
            return match ? match[1].replace("/", "-") : "page";
          },
        },
      },
    },
  });
  await build(config);
  const chunks = readdirSync(path.join(out, "assets"))
    .filter((n) => n.endsWith(".js"))
    .map((n) => ({ name: n.replace(/-[\w-]{8}\.js$/, ""), size: readFileSync(path.join(out, "assets", n)).length }))
    .sort((a, b) => b.size - a.size);
  const react = JSON.parse(readFileSync(path.join(web, "node_modules", "react-dom", "package.json"), "utf8")).version;
  console.log(`what the script carries (react-dom ${react}): ${chunks.map((c) => `${c.name} ${c.size}`).join(", ")}`);
} finally {
  rmSync(out, { recursive: true, force: true });
}
