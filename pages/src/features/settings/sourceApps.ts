// The applications a link can come from, as rules and the tester name them: the desktop id of an
// installed entry (its file's name), or an application id someone typed.
import type { AppInfo } from "@/lib/installedApps";

export interface SourceApp {
  /** The desktop id, e.g. "org.gnome.Terminal.desktop". */
  id: string;
  name: string;
}

// Lark Gate's own entry: no link comes from it.
const OWN_DESKTOP_FILE = "dev.larkgate.lark-gate.app.desktop";

/**
 * One entry per desktop file, by name: a browser's profiles share their browser's file and are
 * not applications of their own.
 */
export function sourceApps(installed: AppInfo[]): SourceApp[] {
  const seen = new Set<string>();
  const out: SourceApp[] = [];
  for (const app of installed) {
    const id = app.path.slice(app.path.lastIndexOf("/") + 1);
    if (!id.endsWith(".desktop") || id === OWN_DESKTOP_FILE || seen.has(id)) continue;
    seen.add(id);
    out.push({ id, name: app.name });
  }
  return out;
}

/** An application's name for a stored id: the installed entry's name, else the id as it is. */
export function sourceName(apps: SourceApp[]): (id: string) => string {
  const names = new Map(apps.map((app) => [app.id, app.name]));
  return (id) => names.get(id) ?? id;
}

const MAX_APP_ID = 255;

/** Why a typed application id cannot name a source, or null when it can. */
export function appIdProblem(text: string): string | null {
  if (text === "") return "Enter an application id";
  if (text.length > MAX_APP_ID) return `An application id has at most ${MAX_APP_ID} characters`;
  // eslint-disable-next-line no-control-regex -- control characters are what this refuses
  if (/[\u0000-\u001f\u007f/]/.test(text)) return "An application id has no slashes or control characters";
  return null;
}
