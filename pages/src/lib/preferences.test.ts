import { describe, expect, it } from "vitest";
import { settle } from "@/test/fixtures";
import { fakeBridge } from "@/test/fakeBridge";

const defaults = {
  launchAtLogin: false,
  contentProtected: true,
  fallbackApplication: null,
  whenNoRuleMatches: "fallback",
  holdShiftToChoose: true,
  rememberRecentLinks: false,
};

/** A bridge over a store holding `stored`; `logs` shows what the page reported. */
function storeBridge(stored: Record<string, unknown>) {
  return fakeBridge((cmd, args) => {
    if (cmd === "db_load") return "sqlite:lark-gate.db";
    if (cmd === "store_load") return 3;
    if (cmd === "store_get") return (args.key as string) in stored ? [stored[args.key as string], true] : [null, false];
    return null;
  });
}

describe("preferences at start", () => {
  it.each([
    ["nothing stored", {}, {}, []],
    [
      "both switches stored",
      { launchAtLogin: true, contentProtected: false },
      { launchAtLogin: true, contentProtected: false },
      [],
    ],
    ["one switch stored", { contentProtected: false }, { contentProtected: false }, []],
    [
      "the routing choices stored",
      { fallbackApplication: "Chromium — Work", whenNoRuleMatches: "ask", holdShiftToChoose: false },
      { fallbackApplication: "Chromium — Work", whenNoRuleMatches: "ask", holdShiftToChoose: false },
      [],
    ],
    // settings.json may have been edited by hand: each bad value is reported and its default used.
    [
      "routing values of the wrong kind",
      { fallbackApplication: 3, whenNoRuleMatches: "sometimes", holdShiftToChoose: "yes" },
      {},
      [
        [5, "Ignoring the stored fallbackApplication, which is not a valid value: 3"],
        [5, 'Ignoring the stored whenNoRuleMatches, which is not a valid value: "sometimes"'],
        [5, 'Ignoring the stored holdShiftToChoose, which is not a valid value: "yes"'],
      ],
    ],
    [
      "a blank application name",
      { fallbackApplication: "  " },
      {},
      [[5, 'Ignoring the stored fallbackApplication, which is not a valid value: "  "']],
    ],
  ])("%s", async (_name, stored: Record<string, unknown>, expected, logs) => {
    const bridge = storeBridge(stored);
    const { PreferenceFile, readPreferences } = await import("./preferences");
    const file = new PreferenceFile();
    expect(await readPreferences(file)).toEqual({ ...defaults, ...expected });
    await file.get("launchAtLogin");
    // The file is opened once, however often it is read.
    expect(bridge.commands().filter((c) => c.cmd === "store_load")).toEqual([
      { cmd: "store_load", args: { path: "settings.json" } },
    ]);
    expect(bridge.logs()).toEqual(logs);
  });
});

describe("Preferences store", () => {
  // A fresh file sends store_load as soon as it is written to, which shows when persisting began.
  it.each([
    { event: "toggleLaunchAtLogin", key: "launchAtLogin", value: true, effect: "autostart_enable" },
    { event: "toggleLaunchAtLogin", key: "launchAtLogin", value: false, effect: "autostart_disable" },
    { event: "toggleContentProtected", key: "contentProtected", value: false, effect: "window_list" },
  ] as const)("$event $value: state, then $effect, then persistToStore", async ({ event, key, value, effect }) => {
    const { createPreferences, DEFAULT_PREFERENCES, PreferenceFile } = await import("./preferences");
    const preferences = createPreferences(
      { ...DEFAULT_PREFERENCES, launchAtLogin: !value, contentProtected: !value },
      new PreferenceFile(),
    );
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
    expect(emitted).toEqual([{ type: "persistToStore", key, value, previous: !value }]);
    await settle();
    // Written through to disk at once: a failed write is heard while the switch still shows it.
    expect(seen.slice(2)).toEqual([
      ["store_set", value],
      ["store_save", value],
    ]);
  });
});

describe("routing choices", () => {
  it.each([
    { event: "chooseFallbackApplication", key: "fallbackApplication", value: "Chromium" },
    { event: "chooseWhenNoRuleMatches", key: "whenNoRuleMatches", value: "ask" },
    { event: "toggleHoldShiftToChoose", key: "holdShiftToChoose", value: false },
  ] as const)("$event: the new value, stored and nothing else sent", async ({ event, key, value }) => {
    const bridge = storeBridge({});
    const { createPreferences, DEFAULT_PREFERENCES, PreferenceFile } = await import("./preferences");
    const preferences = createPreferences(DEFAULT_PREFERENCES, new PreferenceFile());
    preferences.trigger[event]({ value } as never);
    expect(preferences.getSnapshot().context[key]).toBe(value);
    await settle();
    expect(bridge.commands().filter(({ cmd }) => cmd !== "db_load")).toEqual([
      { cmd: "store_load", args: { path: "settings.json" } },
      { cmd: "store_set", args: { rid: 3, key, value } },
      { cmd: "store_save", args: { rid: 3 } },
    ]);
  });
});
