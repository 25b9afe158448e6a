import { act, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { settle } from "@/test/fixtures";
import { channelBridge } from "@/test/channelBridge";
import { apps, settingsSide, statements } from "@/test/rulesTable";
import { loadSettingsPage } from "@/test/settingsPage";

// The entry starts the page once per module graph, so every test loads a fresh one.
const loadPage = (answer: (cmd: string, args: Record<string, unknown>) => unknown) =>
  loadSettingsPage(() => channelBridge(answer));

const start = [
  { cmd: "db_load", args: { db: "sqlite:lark-gate.db" } },
  { cmd: "store_load", args: { path: "settings.json" } },
  { cmd: "store_get", args: { rid: 7, key: "launchAtLogin" } },
  { cmd: "store_get", args: { rid: 7, key: "contentProtected" } },
  { cmd: "store_get", args: { rid: 7, key: "rememberRecentLinks" } },
  { cmd: "store_get", args: { rid: 7, key: "fallbackApplication" } },
  { cmd: "store_get", args: { rid: 7, key: "whenNoRuleMatches" } },
  { cmd: "store_get", args: { rid: 7, key: "holdShiftToChoose" } },
  { cmd: "store_load", args: { path: "first-run.json" } },
  { cmd: "store_get", args: { rid: 7, key: "card" } },
  { cmd: "get_installed_apps", args: {} },
  // The General tab's section for the steps before matching has its own preference handle.
  { cmd: "store_load", args: { path: "settings.json" } },
  // The General tab, shown first, asks the desktop; then the page loads the rules.
  { cmd: "handler_status", args: {} },
  { cmd: "handler_apps", args: {} },
  // It listens for changes made elsewhere before it reads the rules.
  { cmd: "event_listen", args: { event: "rules-changed", handler: expect.stringMatching(/^__CHANNEL__:\d+$/) } },
  { cmd: "event_listen", args: { event: "apps-changed", handler: expect.stringMatching(/^__CHANNEL__:\d+$/) } },
  { cmd: "event_listen", args: { event: "recent-changed", handler: expect.stringMatching(/^__CHANNEL__:\d+$/) } },
  { cmd: "store_get", args: { rid: 7, key: "linkWrappers" } },
  { cmd: "store_get", args: { rid: 7, key: "expandShortLinks" } },
  { cmd: "store_get", args: { rid: 7, key: "shortLinkHosts" } },
  { cmd: "store_get", args: { rid: 7, key: "removeTrackingParameters" } },
  { cmd: "recent_list", args: {} },
  // The count and the first page, all the Rules tab shows at first.
  { cmd: "db_select", args: { db: "sqlite:lark-gate.db", query: statements.selectSummary, values: [""] } },
  { cmd: "db_select", args: { db: "sqlite:lark-gate.db", query: statements.selectPage, values: ["", 100, 0] } },
];

describe("settings page start", () => {
  it("opens the database, reads the preferences, fetches the apps once, renders on General, then reads the first rules once", async () => {
    const { bridge, log, loading } = loadPage(settingsSide());
    await act(() => loading);
    await act(settle);
    expect(bridge.commands()).toEqual(start);
    expect(log).toHaveBeenCalledExactlyOnceWith("Installed apps:", apps);
    expect(screen.getByRole("tab", { name: "General" })).toHaveAttribute("aria-selected", "true");
  });

  it("goes on with no applications when they cannot be fetched", async () => {
    const { bridge, error, loading } = loadPage(
      settingsSide([], {
        get_installed_apps: () => {
          throw "no folders";
        },
      }),
    );
    await act(() => loading);
    await act(settle);
    expect(bridge.commands()).toEqual(start);
    expect(error).toHaveBeenCalledExactlyOnceWith("Error getting installed apps:", "no folders");
    expect(screen.getAllByRole("tab")).toHaveLength(4);
  });

  it("stops with an empty window, logging nothing, when the preferences cannot be read", async () => {
    const { bridge, loading } = loadPage(
      settingsSide([], {
        store_get: () => {
          throw "The resource id 7 is invalid.";
        },
      }),
    );
    await expect(loading).rejects.toBe("The resource id 7 is invalid.");
    await settle();
    expect(bridge.commands()).toEqual(start.slice(0, 3));
    expect(bridge.logs()).toEqual([]);
    expect(document.getElementById("root")).toBeEmptyDOMElement();
  });

  it("stops with an empty window, logging nothing, when the database cannot be opened", async () => {
    const { bridge, loading } = loadPage(
      settingsSide([], {
        db_load: () => {
          throw "unable to open database file";
        },
      }),
    );
    await expect(loading).rejects.toBe("unable to open database file");
    await settle();
    expect(bridge.commands()).toEqual(start.slice(0, 1));
    expect(bridge.logs()).toEqual([]);
    expect(document.getElementById("root")).toBeEmptyDOMElement();
  });
});
