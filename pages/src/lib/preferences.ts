import { createStore } from "@xstate/store";
import {
  DEFAULT_ROUTING,
  type NoRuleAction,
  type PreferenceFile,
  readRoutingPreferences,
  type RoutingPreferences,
} from "./preferenceFile";
import { invoke } from "@/lib/bridge";
import { errorText } from "@/lib/errors";
import { Logger } from "@/lib/logger";

export { PreferenceFile } from "./preferenceFile";

export const DEFAULT_PREFERENCES: PreferenceValues = {
  launchAtLogin: false,
  contentProtected: true,
  rememberRecentLinks: false,
  ...DEFAULT_ROUTING,
};
export interface PreferenceValues extends RoutingPreferences {
  launchAtLogin: boolean;
  contentProtected: boolean;
  /** Whether the recent links are kept in the database across runs. */
  rememberRecentLinks: boolean;
}

// The stored preference where its key exists, its default where it does not.
export async function readPreferences(file: PreferenceFile): Promise<PreferenceValues> {
  const launchAtLogin = await file.get<boolean>("launchAtLogin");
  const contentProtected = await file.get<boolean>("contentProtected");
  // Only true keeps links on disk, as the native side reads it.
  const rememberRecentLinks = (await file.get<unknown>("rememberRecentLinks")) === true;
  return {
    launchAtLogin: launchAtLogin === undefined ? DEFAULT_PREFERENCES.launchAtLogin : launchAtLogin,
    contentProtected: contentProtected === undefined ? DEFAULT_PREFERENCES.contentProtected : contentProtected,
    rememberRecentLinks,
    ...(await readRoutingPreferences(file)),
  };
}

// The system side of a switch. Each answers once the system holds the value, or rejects.

function applyLaunchAtLogin(enabled: boolean): Promise<unknown> {
  return invoke(enabled ? "autostart_enable" : "autostart_disable");
}

async function applyContentProtected(value: boolean): Promise<void> {
  const labels = await invoke("window_list");
  // Without the drop zone window there is nothing to protect.
  if (labels.includes("main")) await invoke("window_set_content_protected", { label: "main", value });
}

// On: the links listed now are stored too; off: the stored ones are deleted.
function applyRememberRecentLinks(on: boolean): Promise<unknown> {
  return invoke("recent_remember", { on });
}

const effects: Partial<Record<keyof PreferenceValues, (value: never) => Promise<unknown>>> = {
  launchAtLogin: applyLaunchAtLogin,
  contentProtected: applyContentProtected,
  rememberRecentLinks: applyRememberRecentLinks,
};

const headings: Record<keyof PreferenceValues, string> = {
  launchAtLogin: "Launch at Startup",
  contentProtected: "Screen Recording Protection",
  fallbackApplication: "Otherwise open with",
  whenNoRuleMatches: "When no rule matches",
  holdShiftToChoose: "Hold Shift to choose",
  rememberRecentLinks: "Remember recent links",
};

type Key = keyof PreferenceValues;
type Value = PreferenceValues[Key];

type PreferenceEvents = {
  toggleLaunchAtLogin: { value: boolean };
  toggleContentProtected: { value: boolean };
  chooseFallbackApplication: { value: string };
  chooseWhenNoRuleMatches: { value: NoRuleAction };
  toggleHoldShiftToChoose: { value: boolean };
  toggleRememberRecentLinks: { value: boolean };
  /** A change that did not hold: the value goes back, unless a later change replaced it already. */
  restore: { key: Key; failed: Value; value: Value; message: string };
};
type PreferenceEmits = {
  persistToStore: { key: Key; value: Value; previous: Value };
  /** A change that did not hold, for the page to say so. */
  failed: { key: Key; message: string };
};

/**
 * The page's preferences. A flip sets the value first, then starts the system effect, then
 * writes the file, all in the same turn: the effect's first command goes out before store_set.
 * When either fails, the half that succeeded is undone and the value goes back, so the switch,
 * the system and settings.json keep agreeing; the page hears of it through `failed`.
 */
export function createPreferences(initial: PreferenceValues, file: PreferenceFile) {
  type Enqueue = { emit: { persistToStore: (e: PreferenceEmits["persistToStore"]) => void } };
  const change = <K extends Key>(context: PreferenceValues, key: K, value: PreferenceValues[K], enqueue: Enqueue) => {
    enqueue.emit.persistToStore({ key, value, previous: context[key] });
    return { ...context, [key]: value };
  };
  const store = createStore<PreferenceValues, PreferenceEvents, PreferenceEmits>({
    context: initial,
    on: {
      toggleLaunchAtLogin: (context, { value }, enqueue) => change(context, "launchAtLogin", value, enqueue),
      toggleContentProtected: (context, { value }, enqueue) => change(context, "contentProtected", value, enqueue),
      // Read by the drop-zone page each time a link has no rule; nothing to apply here.
      chooseFallbackApplication: (context, { value }, enqueue) =>
        change(context, "fallbackApplication", value, enqueue),
      chooseWhenNoRuleMatches: (context, { value }, enqueue) => change(context, "whenNoRuleMatches", value, enqueue),
      toggleHoldShiftToChoose: (context, { value }, enqueue) => change(context, "holdShiftToChoose", value, enqueue),
      toggleRememberRecentLinks: (context, { value }, enqueue) =>
        change(context, "rememberRecentLinks", value, enqueue),
      restore: (context, { key, failed, value, message }, enqueue) => {
        enqueue.emit.failed({ key, message });
        return context[key] === failed ? { ...context, [key]: value } : context;
      },
    },
  });

  const persist = async ({ key, value, previous }: PreferenceEmits["persistToStore"]) => {
    const effect = effects[key] as ((value: Value) => Promise<unknown>) | undefined;
    const [applied, written] = await Promise.allSettled([effect?.(value), file.set(key, value)]);
    if (applied.status === "fulfilled" && written.status === "fulfilled") return;
    const error = applied.status === "rejected" ? applied.reason : (written as PromiseRejectedResult).reason;
    Logger.error(`Error while changing ${key} `, error);
    // Undo what happened: the effect when it held, and the stored value always, as a failed save
    // still leaves the new value in the store's memory for the next save to write.
    const undone = await Promise.allSettled([
      applied.status === "fulfilled" ? effect?.(previous) : undefined,
      file.set(key, previous),
    ]);
    for (const result of undone)
      if (result.status === "rejected") Logger.error(`Error while undoing the change of ${key} `, result.reason);
    const what = applied.status === "rejected" ? "Could not change" : "Could not save";
    store.trigger.restore({
      key,
      failed: value,
      value: previous,
      message: `${what} “${headings[key]}”: ${errorText(error)}`,
    });
  };
  store.on("persistToStore", (e) => void persist(e));
  return store;
}

export type Preferences = ReturnType<typeof createPreferences>;
