import { createStore } from "@xstate/store";
import {
  DEFAULT_ROUTING,
  type NoRuleAction,
  type PreferenceFile,
  readRoutingPreferences,
  type RoutingPreferences,
} from "./preferenceFile";
import { invoke, Logger } from "./RulesDB";

export { PreferenceFile } from "./preferenceFile";

export const DEFAULT_PREFERENCES: PreferenceValues = {
  launchAtLogin: false,
  contentProtected: true,
  ...DEFAULT_ROUTING,
};
export interface PreferenceValues extends RoutingPreferences {
  launchAtLogin: boolean;
  contentProtected: boolean;
}

// The stored preference where its key exists, its default where it does not.
export async function readPreferences(file: PreferenceFile): Promise<PreferenceValues> {
  const launchAtLogin = await file.get<boolean>("launchAtLogin");
  const contentProtected = await file.get<boolean>("contentProtected");
  return {
    launchAtLogin: launchAtLogin === undefined ? DEFAULT_PREFERENCES.launchAtLogin : launchAtLogin,
    contentProtected: contentProtected === undefined ? DEFAULT_PREFERENCES.contentProtected : contentProtected,
    ...(await readRoutingPreferences(file)),
  };
}

// The effects below are started and left running: a flip never waits on the system.

function applyLaunchAtLogin(enabled: boolean): void {
  invoke(enabled ? "autostart_enable" : "autostart_disable").catch((error: unknown) => {
    Logger.error("Error while toggling launch at login ", error);
  });
}

// Failures are not caught: they show up as unhandled rejections and nowhere else.
async function applyContentProtected(value: boolean): Promise<void> {
  const labels = await invoke<string[]>("window_list");
  // Without the drop zone window there is nothing to protect.
  if (labels.includes("main")) void invoke("window_set_content_protected", { label: "main", value });
}

type PreferenceEvents = {
  toggleLaunchAtLogin: { value: boolean };
  toggleContentProtected: { value: boolean };
  chooseFallbackApplication: { value: string };
  chooseWhenNoRuleMatches: { value: NoRuleAction };
};
type PreferenceEmits = {
  persistToStore: { key: keyof PreferenceValues; value: PreferenceValues[keyof PreferenceValues] };
};

/**
 * The page's preferences. A flip sets the value first, then starts the system effect, then
 * writes the file, all in the same turn: the effect's first command goes out before store_set,
 * and the new value stays whatever the effect or the write answers.
 */
export function createPreferences(initial: PreferenceValues, file: PreferenceFile) {
  const store = createStore<PreferenceValues, PreferenceEvents, PreferenceEmits>({
    context: initial,
    on: {
      toggleLaunchAtLogin: (context, { value }, enqueue) => {
        enqueue.effect(() => applyLaunchAtLogin(value));
        enqueue.emit.persistToStore({ key: "launchAtLogin", value });
        return { ...context, launchAtLogin: value };
      },
      toggleContentProtected: (context, { value }, enqueue) => {
        enqueue.effect(() => void applyContentProtected(value));
        enqueue.emit.persistToStore({ key: "contentProtected", value });
        return { ...context, contentProtected: value };
      },
      // Read by the drop-zone page each time a link has no rule; nothing to apply here.
      chooseFallbackApplication: (context, { value }, enqueue) => {
        enqueue.emit.persistToStore({ key: "fallbackApplication", value });
        return { ...context, fallbackApplication: value };
      },
      chooseWhenNoRuleMatches: (context, { value }, enqueue) => {
        enqueue.emit.persistToStore({ key: "whenNoRuleMatches", value });
        return { ...context, whenNoRuleMatches: value };
      },
    },
  });
  // A failed write is not caught: the switch keeps its value, the next window reads the older one.
  store.on("persistToStore", ({ key, value }) => void file.set(key, value));
  return store;
}

export type Preferences = ReturnType<typeof createPreferences>;
