import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// Builds dev/harness.html (the page against a scripted bridge) into dev-dist/,
// apart from the production build.
const here = (path: string) => decodeURIComponent(new URL(path, import.meta.url).pathname);

export default defineConfig({
  plugins: [react()],
  publicDir: false,
  root: here("./dev"),
  base: "./",
  build: {
    outDir: here("./dev-dist"),
    emptyOutDir: true,
    target: "es2022",
    rollupOptions: { input: here("./dev/harness.html") },
  },
});
