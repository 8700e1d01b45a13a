/// <reference types="vitest/config" />
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// The native build embeds everything under dist/ and serves it under a strict
// content-security policy, so the output must be exactly index.html plus hashed
// files: nothing inlined (no data: scripts or styles), no copied public folder.
export default defineConfig({
  plugins: [react()],
  publicDir: false,
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    // esbuild keeps a blank after every custom property's colon and rewrites no colour; this
    // minifier writes the same styles about a hundred bytes shorter.
    cssMinify: "lightningcss",
    modulePreload: { polyfill: false },
    sourcemap: false,
  },
  // `make dev`: the development build shows this server's page under its own origin, so the
  // live-reload client cannot take the server's address from the page's and is told it here.
  server: {
    host: "localhost",
    port: 1420,
    strictPort: true,
    hmr: { protocol: "ws", host: "localhost", clientPort: 1420 },
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
    restoreMocks: true,
    setupFiles: ["src/test/setup.ts"],
  },
});
