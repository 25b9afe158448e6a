import { fileURLToPath } from "node:url";
import tailwindcss from "@tailwindcss/vite";
import react from "@vitejs/plugin-react";
import { defineConfig } from "vite";

const here = (file: string) => fileURLToPath(new URL(file, import.meta.url));

export default defineConfig({
  // Root is pinned to this folder so the build works from any working directory.
  root: here("."),
  base: "/",
  // Nothing besides the bundle is shipped (the pages are embedded in the binary).
  publicDir: false,
  plugins: [react(), tailwindcss()],
  resolve: {
    alias: { "@": here("src") },
  },
  build: {
    outDir: "dist",
    sourcemap: false,
    // WebKitGTK supports modulepreload; the polyfill would also run before the
    // drop zone's first-script timestamp.
    modulePreload: { polyfill: false },
    rolldownOptions: {
      input: {
        main: here("index.html"),
        settings: here("settings.html"),
        picker: here("picker.html"),
      },
      output: {
        // Everything two or more pages load (React and src/features/rules/RulesDB.ts) goes into
        // one chunk with a stable name, so the native side sees a fixed file set.
        codeSplitting: {
          groups: [{ name: "RulesDB", minShareCount: 2 }],
        },
      },
    },
  },
});
