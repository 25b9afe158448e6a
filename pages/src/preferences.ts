import { createStore } from "@xstate/store";
import { invoke, Logger } from "./RulesDB";

export const DEFAULT_PREFERENCES = { launchAtLogin: false, contentProtected: true };
export type PreferenceValues = typeof DEFAULT_PREFERENCES;

// The page's handle on "settings.json": opened once, at its first use; later uses wait for that opening.
export class PreferenceFile {
  private opening: Promise<number> | undefined;

  private handle(): Promise<number> {
    this.opening ??= invoke<number>("store_load", { path: "settings.json" });
    return this.opening;
  }

  async get<T>(key: string): Promise<T | undefined> {
    const rid = await this.handle();
    const [value, exists] = await invoke<[T, boolean]>("store_get", { rid, key });
    return exists ? value : undefined;
  }

  async set(key: string, value: unknown): Promise<void> {
    const rid = await this.handle();
    await invoke("store_set", { rid, key, value });
  }
}

// The stored preference where its key exists, its default where it does not.
export async function readPreferences(file: PreferenceFile): Promise<PreferenceValues> {
  const launchAtLogin = await file.get<boolean>("launchAtLogin");
  const contentProtected = await file.get<boolean>("contentProtected");
  return {
    launchAtLogin: launchAtLogin === undefined ? DEFAULT_PREFERENCES.launchAtLogin : launchAtLogin,
    contentProtected: contentProtected === undefined ? DEFAULT_PREFERENCES.contentProtected : contentProtected,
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
};
type PreferenceEmits = {
  persistToStore: { key: keyof PreferenceValues; value: boolean };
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
    },
  });
  // A failed write is not caught: the switch keeps its value, the next window reads the older one.
  store.on("persistToStore", ({ key, value }) => void file.set(key, value));
  return store;
}

export type Preferences = ReturnType<typeof createPreferences>;
