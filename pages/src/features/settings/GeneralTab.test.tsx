import { act, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { channelBridge, deferred, unhandledRejections } from "@/test/channelBridge";
import { settle } from "@/test/fixtures";
import { desktopApps, status } from "@/test/desktop";
import { settingsSide } from "@/test/rulesTable";
import { loadSettingsPage } from "@/test/settingsPage";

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
    store_save: () => null,
    autostart_enable: () => null,
    autostart_disable: () => null,
    window_list: () => ["main", "settings"],
    window_set_content_protected: () => null,
    ...overrides,
  });
}

// What WKWebView on macOS and WebKitGTK on Linux say they are.
const MAC = "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko)";
const LINUX = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.0 Safari/605.1.15";
const desktopIs = (agent: string) => vi.spyOn(navigator, "userAgent", "get").mockReturnValue(agent);

// The protection's own tests run where it works; what Linux shows instead is tested on its own.
beforeEach(() => {
  desktopIs(MAC);
});

/** Starts the page; `sent` lists the commands that followed the start. */
async function startPage(side = nativeSide()) {
  const { bridge, loading } = loadSettingsPage(() => channelBridge(side));
  await act(() => loading);
  await act(settle);
  const started = bridge.commands().length;
  // Each store_set is followed by its store_save; the failure tests below look at those.
  const sent = (withSaves = false) =>
    bridge
      .commands()
      .slice(started)
      .filter(({ cmd }) => withSaves || cmd !== "store_save");
  return { bridge, user: userEvent.setup(), sent };
}

describe("General tab at start", () => {
  it.each([
    { stored: {}, launchOn: false, protectionOn: true },
    { stored: { launchAtLogin: true, contentProtected: false }, launchOn: true, protectionOn: false },
    { stored: { contentProtected: false }, launchOn: false, protectionOn: false },
  ])(
    "with $stored shows launch $launchOn and protection $protectionOn, applying nothing",
    async ({ stored, launchOn, protectionOn }) => {
      const { bridge } = await startPage(nativeSide({ ...stored }));
      expect(screen.getByRole("tab", { name: "General" })).toHaveAttribute("aria-selected", "true");
      expect([isOn(launch()), isOn(protection())]).toEqual([launchOn, protectionOn]);
      expect(bridge.commands().map(({ cmd }) => cmd)).toEqual([
        "db_load",
        "store_load",
        "store_get",
        "store_get",
        // Remember recent links.
        "store_get",
        "store_get",
        "store_get",
        // Hold Shift to choose.
        "store_get",
        // Whether the first start left its welcome card open.
        "store_load",
        "store_get",
        "get_installed_apps",
        // The steps before matching: the user's wrappers, short links and tracking removal.
        "store_load",
        "handler_status",
        "handler_apps",
        "event_listen",
        "event_listen",
        // The recent links' changes, then the steps before matching.
        "event_listen",
        "store_get",
        "store_get",
        "store_get",
        "store_get",
        "recent_list",
        // The rules' count and their first page.
        "db_select",
        "db_select",
      ]);
    },
  );

  it("shows each row's heading and description, the description naming the switch", async () => {
    await startPage();
    expect(screen.getByRole("heading", { name: "Launch at Startup" })).toBeInTheDocument();
    expect(launch()).toHaveAccessibleDescription("Automatically start Lark Gate when you log in");
    expect(protection()).toHaveAccessibleDescription(
      "Prevent screenshots and screen recordings from capturing the app window",
    );
  });
});

describe("the protection on a Linux desktop", () => {
  it.each([
    { stored: {}, on: true },
    { stored: { contentProtected: false }, on: false },
  ])("with $stored shows the stored value, disabled, and says it has no effect", async ({ stored, on }) => {
    desktopIs(LINUX);
    const { user, sent } = await startPage(nativeSide({ ...stored }));
    expect(protection()).toBeDisabled();
    expect(isOn(protection())).toBe(on);
    expect(screen.getByText(/^Has no effect on Linux desktops/)).toBeInTheDocument();
    expect(protection()).toHaveAccessibleDescription(/capturing the app window Has no effect on Linux desktops/);

    // Nothing applied, nothing stored: the file keeps what it holds.
    await user.click(protection());
    await act(settle);
    expect(isOn(protection())).toBe(on);
    expect(sent()).toEqual([]);
    // Launch at login is not affected.
    expect(launch()).toBeEnabled();
  });

  it("leaves the switch alone where the desktop can hide a window", async () => {
    await startPage();
    expect(protection()).toBeEnabled();
    expect(screen.queryByText(/Has no effect/)).not.toBeInTheDocument();
  });
});

describe("flipping a switch", () => {
  // The effect's answers are held back: the switch and the write must not wait for them.
  it.each([
    { name: "launch on", stored: {}, flip: launch, to: true, first: enable, then: [], key: "launchAtLogin" },
    {
      name: "launch off",
      stored: { launchAtLogin: true },
      flip: launch,
      to: false,
      first: disable,
      then: [],
      key: "launchAtLogin",
    },
    {
      name: "protection off",
      stored: {},
      flip: protection,
      to: false,
      first: list,
      then: [protect(false)],
      key: "contentProtected",
    },
    {
      name: "protection on",
      stored: { contentProtected: false },
      flip: protection,
      to: true,
      first: list,
      then: [protect(true)],
      key: "contentProtected",
    },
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

  it("keeps the store's value across tab switches, sending only the reads of the tabs on the way", async () => {
    const { user, sent } = await startPage();
    await user.click(launch());
    await user.click(protection());
    await act(settle);
    const flipped = sent().length;
    await user.click(screen.getByRole("tab", { name: "About" }));
    await user.click(screen.getByRole("tab", { name: "General" }));
    await act(settle);
    expect([isOn(launch()), isOn(protection())]).toEqual([true, false]);
    expect(sent().slice(flipped)).toEqual([
      // The About tab on the way shows the version.
      { cmd: "app_version", args: {} },
      { cmd: "handler_status", args: {} },
      { cmd: "handler_apps", args: {} },
      { cmd: "store_get", args: { rid: 7, key: "linkWrappers" } },
      { cmd: "store_get", args: { rid: 7, key: "expandShortLinks" } },
      { cmd: "store_get", args: { rid: 7, key: "shortLinkHosts" } },
      { cmd: "store_get", args: { rid: 7, key: "removeTrackingParameters" } },
    ]);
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

describe("a change that does not hold", () => {
  const save = { cmd: "store_save", args: { rid: 7 } };
  const message = () => screen.getByRole("alert");
  const noRule = () => screen.getByRole("combobox", { name: "When no rule matches" });
  const fail = (text: string) => () => {
    throw text;
  };

  it.each([
    { command: "autostart_enable", stored: {}, from: false, first: enable },
    { command: "autostart_disable", stored: { launchAtLogin: true }, from: true, first: disable },
  ])(
    "$command fails: the switch and settings.json go back, and the page says why",
    async ({ command, stored, from, first }) => {
      const unhandled = unhandledRejections();
      const refusal = "cannot write the autostart entry: Permission denied";
      const file: Args = { ...stored };
      const { bridge, user, sent } = await startPage(nativeSide(file, { [command]: fail(refusal) }));
      await user.click(launch());
      await act(settle);
      expect(isOn(launch())).toBe(from);
      expect(file).toEqual({ launchAtLogin: from });
      expect(sent(true)).toEqual([first, store("launchAtLogin", !from), save, store("launchAtLogin", from), save]);
      expect(message()).toHaveTextContent(`Could not change “Launch at Startup”: ${refusal}`);
      expect(bridge.logs()).toEqual([
        [5, "Error while changing launchAtLogin "],
        [5, refusal],
      ]);
      expect(unhandled).toEqual([]);
    },
  );

  // A read-only configuration folder: the autostart entry must not stay changed while settings.json
  // cannot say so.
  it.each([
    { stored: {}, from: false, effects: [enable, disable] },
    { stored: { launchAtLogin: true }, from: true, effects: [disable, enable] },
  ])(
    "settings.json cannot be written, launch $from: the autostart entry is put back",
    async ({ stored, from, effects }) => {
      const refusal = "cannot write settings.json: Read-only file system";
      const { user, sent } = await startPage(nativeSide({ ...stored }, { store_save: fail(refusal) }));
      await user.click(launch());
      await act(settle);
      expect(isOn(launch())).toBe(from);
      expect(sent(true).filter(({ cmd }) => cmd.startsWith("autostart"))).toEqual(effects);
      expect(message()).toHaveTextContent(`Could not save “Launch at Startup”: ${refusal}`);
    },
  );

  it.each([
    { command: "window_set_content_protected", reverted: [protect(false)] },
    { command: "store_save", reverted: [protect(false), protect(true)] },
    { command: "window_list", reverted: [] },
  ])("protection, $command fails: the switch and the window go back", async ({ command, reverted }) => {
    const { user, sent } = await startPage(nativeSide({}, { [command]: fail(`${command} failed`) }));
    await user.click(protection());
    await act(settle);
    expect(isOn(protection())).toBe(true);
    expect(sent().filter(({ cmd }) => cmd === "window_set_content_protected")).toEqual(reverted);
    expect(message()).toHaveTextContent(`${command} failed`);
  });

  it("a routing choice that cannot be saved goes back; the next change that holds clears the message", async () => {
    let saves = 0;
    const file: Args = {};
    const { user } = await startPage(
      nativeSide(file, { store_save: () => (++saves === 1 ? fail("No space left on device")() : null) }),
    );
    await user.click(noRule());
    await user.click(screen.getByRole("option", { name: "Ask me" }));
    await act(settle);
    expect(noRule()).toHaveTextContent("Open with “Otherwise open with”");
    expect(message()).toHaveTextContent("Could not save “When no rule matches”: No space left on device");
    expect(file).toEqual({ whenNoRuleMatches: "fallback" });

    await user.click(launch());
    await act(settle);
    expect(screen.queryByRole("alert")).toBeNull();
    expect(isOn(launch())).toBe(true);
  });
});

describe("opening links from other applications", () => {
  const handlerSwitch = () => screen.getByRole("switch", { name: "Open links from other applications" });
  const setDefault = (enabled: boolean) => ({ cmd: "handler_set_default", args: { enabled } });
  const readStatus = { cmd: "handler_status", args: {} };

  it("shows the desktop's own state, read again each time the tab is shown", async () => {
    // The desktop's settings may change it while the window is open.
    const answers = [status(true), status(false)];
    const { user } = await startPage(nativeSide({}, { handler_status: () => answers.shift() }));
    expect(isOn(handlerSwitch())).toBe(true);
    expect(handlerSwitch()).toHaveAccessibleDescription(
      "Make Lark Gate the default web browser, so that links clicked anywhere follow your rules",
    );
    await user.click(screen.getByRole("tab", { name: "Rules" }));
    await user.click(screen.getByRole("tab", { name: "General" }));
    await act(settle);
    expect(isOn(handlerSwitch())).toBe(false);
  });

  it.each([
    { from: false, to: true },
    { from: true, to: false },
  ])(
    "flips from $from to $to: shows it at once, held until the desktop answers, and stores nothing",
    async ({ from, to }) => {
      const answer = deferred();
      const { user, sent } = await startPage(
        nativeSide({}, { handler_status: () => status(from), handler_set_default: () => answer.promise }),
      );
      await user.click(handlerSwitch());
      await act(settle);
      expect(isOn(handlerSwitch())).toBe(to);
      // A second flip must wait for the desktop's answer.
      expect(handlerSwitch()).toBeDisabled();
      expect(sent()).toEqual([setDefault(to)]);

      await act(async () => answer.resolve(status(to)));
      await act(settle);
      expect(isOn(handlerSwitch())).toBe(to);
      expect(handlerSwitch()).toBeEnabled();
      expect(sent()).toEqual([setDefault(to)]);
    },
  );

  it("shows what the desktop answers, even when it is not what was asked for", async () => {
    const { user } = await startPage(nativeSide({}, { handler_set_default: () => status(false) }));
    await user.click(handlerSwitch());
    await act(settle);
    expect(isOn(handlerSwitch())).toBe(false);
  });

  it("puts the switch back and says why when the desktop refuses, then reads the state again", async () => {
    const refusal = "cannot write /home/lark/.config/mimeapps.list: Permission denied";
    let attempts = 0;
    const { bridge, user, sent } = await startPage(
      nativeSide(
        {},
        {
          handler_set_default: ({ enabled }) => {
            if (++attempts === 1) throw refusal;
            return status(Boolean(enabled));
          },
        },
      ),
    );
    await user.click(handlerSwitch());
    await act(settle);
    expect(isOn(handlerSwitch())).toBe(false);
    expect(handlerSwitch()).toBeEnabled();
    expect(screen.getByRole("alert")).toHaveTextContent(
      `Could not change the default application for links: ${refusal}`,
    );
    expect(sent()).toEqual([setDefault(true), readStatus]);
    expect(bridge.logs()).toEqual([
      [5, "Error while changing the default application for links"],
      [5, refusal],
    ]);

    // The message goes with the next attempt.
    await user.click(handlerSwitch());
    await act(settle);
    expect(screen.queryByRole("alert")).toBeNull();
    expect(isOn(handlerSwitch())).toBe(true);
  });

  it("offers no switch to flip when the desktop's state cannot be read, and says why", async () => {
    await startPage(
      nativeSide(
        {},
        {
          handler_status: () => {
            throw "no default applications database";
          },
        },
      ),
    );
    expect(isOn(handlerSwitch())).toBe(false);
    expect(handlerSwitch()).toBeDisabled();
    expect(screen.getByRole("alert")).toHaveTextContent(
      "Could not read the default application for links: no default applications database",
    );
  });
});

describe("routing choices", () => {
  const fallback = () => screen.getByRole("combobox", { name: "Otherwise open with" });
  const noRule = () => screen.getByRole("combobox", { name: "When no rule matches" });

  it.each([
    { name: "nothing chosen: the previous default", stored: {}, previous: "Chromium", shows: "Chromium" },
    {
      name: "nothing chosen, the previous default gone: the first",
      stored: {},
      previous: "Netscape",
      shows: "Firefox",
    },
    { name: "nothing chosen, no previous default: the first", stored: {}, previous: null, shows: "Firefox" },
    {
      name: "a choice: that one",
      stored: { fallbackApplication: "Chromium — Work" },
      previous: "Chromium",
      shows: "Chromium — Work",
    },
    {
      name: "a choice no longer installed: kept, and marked",
      stored: { fallbackApplication: "Netscape" },
      previous: "Firefox",
      shows: "Netscape (not found)",
    },
  ])("the fallback application with $name", async ({ stored, previous, shows }) => {
    await startPage(nativeSide({ ...stored }, { handler_status: () => status(true, previous) }));
    expect(fallback()).toHaveTextContent(shows);
    expect(fallback()).toBeEnabled();
    expect(fallback()).toHaveAccessibleDescription("The application for links that no rule matches");
  });

  it("lists the desktop's applications in its order, and stores the one chosen", async () => {
    const stored: Args = {};
    const { user, sent } = await startPage(nativeSide(stored));
    await user.click(fallback());
    expect(screen.getAllByRole("option").map((option) => option.textContent)).toEqual(
      desktopApps.map((app) => app.name),
    );
    await user.click(screen.getByRole("option", { name: "Chromium — Work" }));
    await act(settle);
    expect(fallback()).toHaveTextContent("Chromium — Work");
    expect(sent()).toEqual([store("fallbackApplication", "Chromium — Work")]);

    // The next Settings window shows the stored choice.
    await startPage(nativeSide(stored));
    expect(fallback()).toHaveTextContent("Chromium — Work");
  });

  it.each([
    { name: "no applications", apps: () => [] },
    {
      name: "applications that cannot be listed",
      apps: () => {
        throw "no GIO";
      },
    },
  ])("offers nothing to choose with $name", async ({ apps }) => {
    await startPage(nativeSide({}, { handler_apps: apps }));
    expect(fallback()).toBeDisabled();
    expect(fallback()).toHaveTextContent("No applications found");
  });

  it.each([
    { stored: {}, shows: "Open with “Otherwise open with”" },
    { stored: { whenNoRuleMatches: "ask" }, shows: "Ask me" },
    { stored: { whenNoRuleMatches: "never" }, shows: "Open with “Otherwise open with”" },
  ])("shows $stored as $shows for links no rule matches", async ({ stored, shows }) => {
    await startPage(nativeSide({ ...stored }));
    expect(noRule()).toHaveTextContent(shows);
  });

  it("stores each choice of what to do with links no rule matches", async () => {
    const stored: Args = {};
    const { user, sent } = await startPage(nativeSide(stored));
    await user.click(noRule());
    expect(screen.getAllByRole("option").map((option) => option.textContent)).toEqual([
      "Open with “Otherwise open with”",
      "Ask me",
    ]);
    await user.click(screen.getByRole("option", { name: "Ask me" }));
    await user.click(noRule());
    await user.click(screen.getByRole("option", { name: "Open with “Otherwise open with”" }));
    await act(settle);
    expect(sent()).toEqual([store("whenNoRuleMatches", "ask"), store("whenNoRuleMatches", "fallback")]);
    expect(stored).toEqual({ whenNoRuleMatches: "fallback" });
  });
});
