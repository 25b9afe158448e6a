// @vitest-environment node
import { build, type Rolldown } from "vite";
import { describe, expect, it } from "vitest";

// The native side embeds whatever the build emits; this guards the shape the pages rely on:
// three documents, their entries and styles, the shared chunk, and the bundler's own helpers in a
// file of their own.
describe("production build", () => {
  it("emits exactly the three pages, their entries and styles, the shared chunk and the runtime", async () => {
    const result = await build({
      configFile: new URL("../../vite.config.ts", import.meta.url).pathname,
      logLevel: "silent",
      build: { write: false },
    });
    const outputs = (Array.isArray(result) ? result : [result]) as Rolldown.RolldownOutput[];
    const names = outputs.flatMap((o) => o.output.map((file) => file.fileName));
    // Sorted after the hashes are masked: their letters would decide the order otherwise.
    const pattern = names.map((n) => n.replace(/-[\w-]{8}\./, "-[hash].")).sort();

    expect(pattern).toEqual([
      "assets/RulesDB-[hash].js",
      "assets/main-[hash].css",
      "assets/main-[hash].js",
      "assets/picker-[hash].css",
      "assets/picker-[hash].js",
      "assets/rolldown-runtime-[hash].js",
      "assets/settings-[hash].css",
      "assets/settings-[hash].js",
      "index.html",
      "picker.html",
      "settings.html",
    ]);
  });
});
