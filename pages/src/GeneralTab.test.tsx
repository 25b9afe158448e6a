import { act, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it } from "vitest";
import { channelBridge, deferred, settle, unhandledRejections } from "./test/channelBridge";
import { settingsSide } from "./test/rulesTable";
import { loadSettingsPage } from "./test/settingsPage";

type Args = Record<string, unknown>;
type Overrides = Record<string, (args: Args) => unknown>;

const launch = () => screen.getByRole("switch", { name: "Launch at Startup" });
const protection = () => screen.getByRole("switch", { name: "Screen Recording Protection" });
const isOn = (element: HTMLElement) => element.getAttribute("aria-checked") === "true";

const enable = { cmd: "autostart_enable", args: {} };
const disable = { cmd: "autostart_disable", args: {} };
const list = { cmd: "window_list", args: {} };
const protect = (value: boolean) => ({ cmd: "window_set_content_protected", args: { label: "main", value } });
const store = (key: string, value: unknown) => ({ cmd: "store_set", args: { rid: 7, key, value } });

/**
 * A native side whose preference store lives in `stored` (kept across page loads, as the native
 * store outlives the window), with the drop zone's window present and every command succeeding.
 */
function nativeSide(stored: Args = {}, overrides: Overrides = {}) {
  return settingsSide([], {
    store_get: ({ key }) => (String(key) in stored ? [stored[String(key)], true] : [null, false]),
    store_set: ({ key, value }) => {
      stored[String(key)] = value;
      return null;
    },
    autostart_enable: () => null,
    autostart_disable: () => null,
    window_list: () => ["main", "settings"],
    window_set_content_protected: () => null,
    ...overrides,
  });
}

/** Starts the page; `sent` lists the commands that followed the start. */
async function startPage(side = nativeSide()) {
  const { bridge, loading } = loadSettingsPage(() => channelBridge(side));
  await act(() => loading);
  await act(settle);
  const started = bridge.commands().length;
  return { bridge, user: userEvent.setup(), sent: () => bridge.commands().slice(started) };
}

describe("General tab at start", () => {
  it.each([
    { stored: {}, launchOn: false, protectionOn: true },
    { stored: { launchAtLogin: true, contentProtected: false }, launchOn: true, protectionOn: false },
    { stored: { contentProtected: false }, launchOn: false, protectionOn: false },
  ])("with $stored shows launch $launchOn and protection $protectionOn, applying nothing", async ({ stored, launchOn, protectionOn }) => {
    const { bridge } = await startPage(nativeSide({ ...stored }));
    expect(screen.getByRole("tab", { name: "General" })).toHaveAttribute("aria-selected", "true");
    expect([isOn(launch()), isOn(protection())]).toEqual([launchOn, protectionOn]);
    expect(bridge.commands().map(({ cmd }) => cmd)).toEqual([
      "db_load",
      "store_load",
      "store_get",
      "store_get",
      "get_installed_apps",
      "db_select",
    ]);
  });

  it("shows each row's heading and description, the description naming the switch", async () => {
    await startPage();
    expect(screen.getByRole("heading", { name: "Launch at Startup" })).toBeInTheDocument();
    expect(launch()).toHaveAccessibleDescription("Automatically start Lark Gate when you log in");
    expect(protection()).toHaveAccessibleDescription(
      "Prevent screenshots and screen recordings from capturing the app window",
    );
  });
});

describe("flipping a switch", () => {
  // The effect's answers are held back: the switch and the write must not wait for them.
  it.each([
    { name: "launch on", stored: {}, flip: launch, to: true, first: enable, then: [], key: "launchAtLogin" },
    { name: "launch off", stored: { launchAtLogin: true }, flip: launch, to: false, first: disable, then: [], key: "launchAtLogin" },
    { name: "protection off", stored: {}, flip: protection, to: false, first: list, then: [protect(false)], key: "contentProtected" },
    { name: "protection on", stored: { contentProtected: false }, flip: protection, to: true, first: list, then: [protect(true)], key: "contentProtected" },
  ])("$name: shows it at once, starts the effect, then stores it", async ({ stored, flip, to, first, then, key }) => {
    const effect = deferred();
    const held = () => effect.promise;
    const { bridge, user, sent } = await startPage(
      nativeSide(stored, { autostart_enable: held, autostart_disable: held, window_list: held }),
    );
    await user.click(flip());
    await act(settle);
    expect(isOn(flip())).toBe(to);
    expect(sent()).toEqual([first, store(key, to)]);

    await act(async () => effect.resolve(first === list ? ["main", "settings"] : null));
    await act(settle);
    expect(sent()).toEqual([first, store(key, to), ...then]);
    expect(bridge.logs()).toEqual([]);
  });

  it("leaves the protection alone when the drop zone's window is not there", async () => {
    const { user, sent } = await startPage(nativeSide({}, { window_list: () => ["settings"] }));
    await user.click(protection());
    await act(settle);
    expect(sent()).toEqual([list, store("contentProtected", false)]);
    expect(isOn(protection())).toBe(false);
  });

  it.each([
    { flip: launch, key: "launchAtLogin", effects: [enable, disable] },
    { flip: protection, key: "contentProtected", effects: [list, list] },
  ])("twice quickly on $key: two effects and two writes, in the order of the flips", async ({ flip, key, effects }) => {
    const pending = () => new Promise(() => {});
    const { user, sent } = await startPage(
      nativeSide({}, { autostart_enable: pending, autostart_disable: pending, window_list: pending }),
    );
    const before = isOn(flip());
    await user.click(flip());
    await user.click(flip());
    await act(settle);
    expect(sent()).toEqual([effects[0], store(key, !before), effects[1], store(key, before)]);
    expect(isOn(flip())).toBe(before);
  });

  it.each([" ", "{Enter}"])("flips the focused switch with %j", async (key) => {
    const { user, sent } = await startPage();
    act(() => launch().focus());
    await user.keyboard(key);
    await act(settle);
    expect(isOn(launch())).toBe(true);
    expect(sent()).toEqual([enable, store("launchAtLogin", true)]);
  });

  it("keeps the store's value across tab switches, sending nothing on the way", async () => {
    const { user, sent } = await startPage();
    await user.click(launch());
    await user.click(protection());
    await act(settle);
    const flipped = sent().length;
    await user.click(screen.getByRole("tab", { name: "About" }));
    await user.click(screen.getByRole("tab", { name: "General" }));
    expect([isOn(launch()), isOn(protection())]).toEqual([true, false]);
    expect(sent()).toHaveLength(flipped);
  });

  it("shows the flipped values in the next Settings window", async () => {
    const stored: Args = {};
    const first = await startPage(nativeSide(stored));
    await first.user.click(launch());
    await first.user.click(protection());
    await act(settle);
    expect(stored).toEqual({ launchAtLogin: true, contentProtected: false });

    await startPage(nativeSide(stored));
    expect([isOn(launch()), isOn(protection())]).toEqual([true, false]);
  });
});

describe("a failing effect or write", () => {
  it.each([
    { command: "autostart_enable", stored: {}, to: true, first: enable },
    { command: "autostart_disable", stored: { launchAtLogin: true }, to: false, first: disable },
  ])("$command: logs the error, keeps the switch and still stores the value", async ({ command, stored, to, first }) => {
    const unhandled = unhandledRejections();
    const refusal = "app path doesn't exist: /Applications/Lark Gate.app/Contents/MacOS/lark-gate";
    const { bridge, user, sent } = await startPage(
      nativeSide(stored, {
        [command]: () => {
          throw refusal;
        },
      }),
    );
    await user.click(launch());
    await act(settle);
    expect(isOn(launch())).toBe(to);
    expect(sent()).toEqual([first, store("launchAtLogin", to)]);
    expect(bridge.logs()).toEqual([
      [5, "Error while toggling launch at login "],
      [5, refusal],
    ]);
    expect(unhandled).toEqual([]);
  });

  // Not caught by the page: nothing is logged, the failure surfaces as an unhandled rejection.
  it.each([
    { command: "window_list", sent: [list, store("contentProtected", false)] },
    { command: "window_set_content_protected", sent: [list, store("contentProtected", false), protect(false)] },
    { command: "store_set", sent: [list, store("contentProtected", false), protect(false)] },
  ])("$command: lets the failure surface and keeps the switch", async ({ command, sent: expected }) => {
    const unhandled = unhandledRejections();
    const { bridge, user, sent } = await startPage(
      nativeSide({}, {
        [command]: () => {
          throw `${command} failed`;
        },
      }),
    );
    await user.click(protection());
    await act(settle);
    expect(isOn(protection())).toBe(false);
    expect(sent()).toEqual(expect.arrayContaining(expected));
    expect(sent()).toHaveLength(expected.length);
    expect(sent()[0]).toEqual(list);
    expect(bridge.logs()).toEqual([]);
    expect(unhandled).toEqual([`${command} failed`]);
  });
});
