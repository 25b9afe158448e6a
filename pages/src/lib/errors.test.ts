import { describe, expect, it } from "vitest";
import { errorText } from "./errors";

describe("errorText", () => {
  it.each([
    ["an Error by its message", new TypeError("no such rule"), "no such rule"],
    ["a native refusal as it came", "database is locked", "database is locked"],
    ["anything else as JSON", { code: 13 }, '{"code":13}'],
  ])("reads %s", (_, error, text) => {
    expect(errorText(error)).toBe(text);
  });
});
