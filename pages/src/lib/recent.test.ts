import { describe, expect, it } from "vitest";
import { describeTarget, shortLabel } from "./recent";

describe("a recent link's menu label", () => {
  it.each([
    {
      name: "host and path, no scheme or query",
      url: "https://www.example.com/a/b?q=1#top",
      label: "www.example.com/a/b",
    },
    { name: "only the host for the root", url: "https://example.com/", label: "example.com" },
    { name: "the port stays", url: "http://example.com:8080/x", label: "example.com:8080/x" },
    { name: "markup as text", url: "https://b.example/%3Cb%3Ebold%3C/b%3E", label: "b.example/<b>bold</b>" },
    {
      name: "underscores as they are (the menu doubles them)",
      url: "https://a.example/under_score",
      label: "a.example/under_score",
    },
    {
      name: "line breaks and tabs as blanks",
      url: "https://a.example/one%0Atwo%09three",
      label: "a.example/one two three",
    },
    { name: "a broken escape kept encoded", url: "https://a.example/%E0%A4%A", label: "a.example/%E0%A4%A" },
    { name: "a link without a host", url: "mailto:someone@example.com", label: "someone@example.com" },
    { name: "text no link, on one line", url: "not a\nlink", label: "not a link" },
  ])("$name", ({ url, label }) => {
    expect(shortLabel(url)).toBe(label);
  });

  it("shortens a 64 KiB link to the bound, with an ellipsis, whole characters only", () => {
    const long = "https://c.example/" + "é".repeat(64 * 1024);
    const label = shortLabel(long);
    expect(Array.from(label)).toHaveLength(60);
    expect(label).toBe("c.example/" + "é".repeat(49) + "…");
    expect(shortLabel("https://c.example/" + "😀".repeat(100), 12)).toBe("c.example/😀…");
  });
});

describe("where a recent link went", () => {
  it.each([
    { target: "Firefox", via: "rule", said: "Firefox" },
    { target: "Firefox", via: "picker", said: "Firefox (chosen in the picker)" },
    { target: "", via: "default", said: "the default application (no rule matched)" },
  ] as const)("$via: $said", ({ target, via, said }) => {
    expect(describeTarget({ target, via })).toBe(said);
  });
});
