import { act, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it } from "vitest";
import { settle } from "@/test/fixtures";
import { channelBridge } from "@/test/channelBridge";
import { settingsSide } from "@/test/rulesTable";
import { loadSettingsPage } from "@/test/settingsPage";
import { RULES_HELP_URL } from "./firstRun";

type Args = Record<string, unknown>;

// The Settings window as it starts, with the welcome card's mark as `stored` says.
async function start(stored: [unknown, boolean], overrides: Record<string, (args: Args) => unknown> = {}) {
  const { bridge, loading } = loadSettingsPage(() =>
    channelBridge(
      settingsSide([], {
        store_load: ({ path }) => (path === "first-run.json" ? 8 : 7),
        store_get: ({ rid }) => (rid === 8 ? stored : [null, false]),
        store_set: () => null,
        store_save: () => null,
        ...overrides,
      }),
    ),
  );
  await act(() => loading);
  await act(settle);
  return { bridge, user: userEvent.setup() };
}

const card = () => screen.queryByRole("region", { name: "Welcome to Lark Gate" });
const handlerSwitch = () => screen.getByRole("switch", { name: "Open links from other applications" });

describe("the first-run card", () => {
  it.each([
    { name: "shows while the first start left it open", stored: ["open", true] as [unknown, boolean], shown: true },
    { name: "stays away once dismissed", stored: ["dismissed", true] as [unknown, boolean], shown: false },
    { name: "stays away before any start marked it", stored: [null, false] as [unknown, boolean], shown: false },
  ])("$name", async ({ stored, shown }) => {
    await start(stored);
    expect(card() !== null).toBe(shown);
  });

  it("explains the drop zone and links to the rules' explanation, opened in the browser", async () => {
    const { bridge, user } = await start(["open", true]);
    expect(card()).toHaveTextContent("drop zone");
    await user.click(within(card()!).getByRole("link", { name: "How rules work" }));
    await act(settle);
    expect(bridge.commands()).toContainEqual({
      cmd: "shell_execute",
      args: { program: "open", args: [RULES_HELP_URL], options: {} },
    });
  });

  it("makes Lark Gate the link handler, and the General tab's switch shows it", async () => {
    let isDefault = false;
    const status = () => ({
      isDefault,
      previous: { http: null, https: null },
      previousNames: { http: null, https: null },
    });
    const { bridge, user } = await start(["open", true], {
      handler_status: () => status(),
      handler_set_default: ({ enabled }) => {
        isDefault = Boolean(enabled);
        return status();
      },
    });
    expect(handlerSwitch()).not.toBeChecked();
    await user.click(screen.getByRole("button", { name: "Make Lark Gate the link handler" }));
    await act(settle);
    expect(bridge.commands()).toContainEqual({ cmd: "handler_set_default", args: { enabled: true } });
    expect(screen.getByRole("button", { name: "Lark Gate is the link handler" })).toBeDisabled();
    expect(handlerSwitch()).toBeChecked();
  });

  it("says why when the desktop refuses, and the button can be tried again", async () => {
    const { user } = await start(["open", true], {
      handler_set_default: () => {
        throw "mimeapps.list cannot be read";
      },
    });
    await user.click(screen.getByRole("button", { name: "Make Lark Gate the link handler" }));
    await act(settle);
    expect(within(card()!).getByRole("alert")).toHaveTextContent(
      "Could not make Lark Gate the link handler: mimeapps.list cannot be read",
    );
    expect(screen.getByRole("button", { name: "Make Lark Gate the link handler" })).toBeEnabled();
  });

  it("is dismissed for good: the mark is written, then the card goes", async () => {
    const { bridge, user } = await start(["open", true]);
    await user.click(screen.getByRole("button", { name: "Got it" }));
    await act(settle);
    const written = bridge.commands().filter(({ cmd }) => cmd.startsWith("store_s"));
    expect(written).toEqual([
      { cmd: "store_set", args: { rid: 8, key: "card", value: "dismissed" } },
      { cmd: "store_save", args: { rid: 8 } },
    ]);
    expect(card()).toBeNull();
  });

  it("stays, saying so, when the dismissal cannot be written", async () => {
    const { user } = await start(["open", true], {
      store_save: () => {
        throw "disk full";
      },
    });
    await user.click(screen.getByRole("button", { name: "Got it" }));
    await act(settle);
    expect(within(card()!).getByRole("alert")).toHaveTextContent("Could not hide this for good: disk full");
  });
});
