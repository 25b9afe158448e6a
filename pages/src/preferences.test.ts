import { describe, expect, it } from "vitest";
import { fakeBridge } from "./test/fakeBridge";

describe("preferences at start", () => {
  it.each([
    ["nothing stored", {}, { launchAtLogin: false, contentProtected: true }],
    ["both stored", { launchAtLogin: true, contentProtected: false }, { launchAtLogin: true, contentProtected: false }],
    ["one stored", { contentProtected: false }, { launchAtLogin: false, contentProtected: false }],
  ])("%s", async (_name, stored: Record<string, unknown>, expected) => {
    const bridge = fakeBridge((cmd, args) => {
      if (cmd === "db_load") return "sqlite:lark-gate.db";
      if (cmd === "store_load") return 3;
      if (cmd === "store_get") return args.key as string in stored ? [stored[args.key as string], true] : [null, false];
      return null;
    });
    const { PreferenceFile, readPreferences } = await import("./preferences");
    const file = new PreferenceFile();
    expect(await readPreferences(file)).toEqual(expected);
    await file.get("launchAtLogin");
    // The file is opened once, however often it is read.
    expect(bridge.commands().filter((c) => c.cmd === "store_load")).toEqual([{ cmd: "store_load", args: { path: "settings.json" } }]);
  });
});
