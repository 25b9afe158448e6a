// The desktop as the handler commands describe it: its applications for web links and who is default.
import type { HandlerStatus, LinkApp } from "@/lib/handler";

export const desktopId = "dev.larkgate.lark-gate.app.desktop";

export const desktopApps: LinkApp[] = [
  {
    id: "firefox.desktop",
    name: "Firefox",
    icon: "data:image/png;base64,iVBORw0KGgo=",
    privateWindow: "Firefox — Private window",
  },
  { id: "chromium.desktop", name: "Chromium", icon: null, privateWindow: "Chromium — Private window" },
  { id: "chromium.desktop:Profile 1", name: "Chromium — Work", icon: null },
];

/** What handler_status answers; `previous` is the https default's name before Lark Gate. */
export function status(isDefault: boolean, previous: string | null = "Firefox"): HandlerStatus {
  const id = previous === null ? null : `${previous.toLowerCase()}.desktop`;
  return {
    isDefault,
    desktopId,
    previous: { http: id, https: id },
    previousNames: { http: previous, https: previous },
  };
}
