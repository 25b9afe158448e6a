// Answers of a native side on which every command the drop-zone page sends works.
import type { Decision } from "@/features/rules/rules";
import { desktopApps, status } from "./desktop";

type Answer = (args: Record<string, unknown>) => unknown;

export const handles = {
  visibility: [1, "visibility"],
  separator: [2, "separator-1"],
  menu: [3, "menu-1"],
  icon: 7,
  tray: [9, "tray-icon"],
  /** The "open-url" listener's id. */
  listener: 11,
  store: 5,
  firstRun: 6,
} as const;

/** The engine's answer: `application` null when no rule matches. */
export function decision(url: string, application: string | null, host = "example.com"): Decision {
  const rule =
    application === null
      ? null
      : {
          id: 1,
          name: "Work",
          application,
          position: 1,
          matcher: { type: "domain", value: host },
          reason: `${host} equals ${host}`,
        };
  return { url, host, application, rule, reason: rule?.reason ?? "no rule matches", matches: rule ? [rule] : [] };
}

export const configDir = "/home/lark/.config/lark-gate";

/**
 * An answer function for fakeBridge / channelBridge. The main window starts visible and
 * window_hide / window_show change that. No rule matches, nothing is stored in settings.json, and
 * Lark Gate is the default handler with no previous one known, so links open without "-a".
 * `overrides` replaces single commands (throw to fail).
 */
export function nativeSide(overrides: Record<string, Answer> = {}) {
  let visible = true;
  return (cmd: string, args: Record<string, unknown>): unknown => {
    const own = overrides[cmd];
    if (own) return own(args);
    switch (cmd) {
      case "db_load":
        return "sqlite:lark-gate.db";
      case "menu_create":
        return { MenuItem: handles.visibility, Predefined: handles.separator, Menu: handles.menu }[String(args.kind)];
      case "app_default_window_icon":
        return handles.icon;
      case "tray_create":
        return handles.tray;
      case "path_resolve_directory":
        return configDir;
      case "window_is_visible":
        return visible;
      case "window_hide":
        visible = false;
        return null;
      case "window_show":
        visible = true;
        return null;
      case "window_list":
        return ["main"];
      case "event_listen":
        return handles.listener;
      case "handler_ready":
        return [];
      case "route_decide":
        return decision(String(args.url), null);
      case "store_load":
        return args.path === "first-run.json" ? handles.firstRun : handles.store;
      case "store_get":
        // Someone who has started Lark Gate before: its welcome card is behind them.
        return args.rid === handles.firstRun ? ["dismissed", true] : [null, false];
      case "handler_status":
        return status(true, null);
      case "handler_apps":
        return desktopApps;
      case "handler_installed":
        return (args.names as string[]).map(() => true);
      default:
        return null;
    }
  };
}
