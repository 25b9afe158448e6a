import { describe, expect, it } from "vitest";
import { settle } from "./test/channelBridge";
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

describe("Preferences store", () => {
  // A fresh file sends store_load as soon as it is written to, which shows when persisting began.
  it.each([
    { event: "toggleLaunchAtLogin", key: "launchAtLogin", value: true, effect: "autostart_enable" },
    { event: "toggleLaunchAtLogin", key: "launchAtLogin", value: false, effect: "autostart_disable" },
    { event: "toggleContentProtected", key: "contentProtected", value: false, effect: "window_list" },
  ] as const)("$event $value: state, then $effect, then persistToStore", async ({ event, key, value, effect }) => {
    const { createPreferences, PreferenceFile } = await import("./preferences");
    const preferences = createPreferences({ launchAtLogin: !value, contentProtected: !value }, new PreferenceFile());
    // Each command with the value the store held when it went out.
    const seen: [string, boolean][] = [];
    fakeBridge((cmd) => {
      seen.push([cmd, preferences.getSnapshot().context[key]]);
      return cmd === "store_load" ? 3 : cmd === "window_list" ? [] : null;
    });
    const emitted: unknown[] = [];
    preferences.on("persistToStore", (e) => emitted.push(e));

    preferences.trigger[event]({ value });
    expect(seen).toEqual([
      [effect, value],
      ["store_load", value],
    ]);
    expect(emitted).toEqual([{ type: "persistToStore", key, value }]);
    await settle();
    expect(seen.slice(2)).toEqual([["store_set", value]]);
  });
});
