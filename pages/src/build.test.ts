// @vitest-environment node
import { build, type Rolldown } from "vite";
import { describe, expect, it } from "vitest";

// The native side embeds these files by name, so the output set must stay fixed.
describe("production build", () => {
  it("emits exactly the two pages, their entries and styles, and one shared chunk", async () => {
    const result = await build({
      configFile: new URL("../vite.config.ts", import.meta.url).pathname,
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
      "assets/settings-[hash].css",
      "assets/settings-[hash].js",
      "index.html",
      "settings.html",
    ]);
  });
});
