// @vitest-environment node
import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";

// The palettes as the style sheet writes them: the light one on :root, the dark one under the
// desktop's dark preference.
const css = readFileSync(new URL("./theme.css", import.meta.url), "utf8");

function variables(block: string): Map<string, string> {
  return new Map([...block.matchAll(/--([\w-]+):\s*([^;]+);/g)].map(([, name, value]) => [name, value.trim()]));
}

const light = variables(/^:root\s*{([^}]*)}/m.exec(css)?.[1] ?? "");
const dark = variables(/@media \(prefers-color-scheme: dark\)\s*{\s*:root\s*{([^}]*)}/.exec(css)?.[1] ?? "");

// Relative luminance of a grey written as oklch(L 0 0) (OKLab's L is the cube root of it).
function luminance(value: string | undefined): number {
  const grey = /^oklch\(([\d.]+) 0 0\)$/.exec(value ?? "");
  if (!grey) throw new Error(`not a grey: ${value}`);
  return Number(grey[1]) ** 3;
}

function contrast(a: string | undefined, b: string | undefined): number {
  const [x, y] = [luminance(a), luminance(b)].sort((p, q) => q - p);
  return (x + 0.05) / (y + 0.05);
}

describe("the two palettes", () => {
  it("each colour of the light palette has its dark counterpart", () => {
    expect(light.size).toBeGreaterThan(0);
    const colours = [...light.keys()].filter((name) => name !== "radius");
    expect([...dark.keys()].sort()).toEqual(colours.sort());
    // A dark palette that is the light one again would not be one.
    expect(dark.get("background")).not.toBe(light.get("background"));
  });

  it.each([
    // text, on, at least (WCAG: 4.5 for body text, 3 for larger text and controls)
    ["foreground", "background", 4.5],
    ["muted-foreground", "background", 4.5],
    ["popover-foreground", "popover", 4.5],
    ["primary-foreground", "primary", 4.5],
    ["accent-foreground", "accent", 4.5],
    ["muted-foreground", "muted", 3],
    ["primary", "background", 3],
  ])("%s on %s reads in both (at least %s:1)", (text, on, least) => {
    for (const palette of [light, dark])
      expect(contrast(palette.get(text), palette.get(on))).toBeGreaterThanOrEqual(least);
  });
});
