// Answers of a native side on which every command the drop-zone page sends works.

type Answer = (args: Record<string, unknown>) => unknown;

export const handles = {
  visibility: [1, "visibility"],
  separator: [2, "separator-1"],
  menu: [3, "menu-1"],
  icon: 7,
  tray: [9, "tray-icon"],
} as const;

export const configDir = "/home/lark/.config/lark-gate";

/**
 * An answer function for fakeBridge / channelBridge. The main window starts visible and
 * window_hide / window_show change that; `overrides` replaces single commands (throw to fail).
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
      default:
        return null;
    }
  };
}
