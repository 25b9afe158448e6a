import { invoke } from "./RulesDB";

export const DEFAULT_PREFERENCES = { launchAtLogin: false, contentProtected: true };
export type Preferences = typeof DEFAULT_PREFERENCES;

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
export async function readPreferences(file: PreferenceFile): Promise<Preferences> {
  const launchAtLogin = await file.get<boolean>("launchAtLogin");
  const contentProtected = await file.get<boolean>("contentProtected");
  return {
    launchAtLogin: launchAtLogin === undefined ? DEFAULT_PREFERENCES.launchAtLogin : launchAtLogin,
    contentProtected: contentProtected === undefined ? DEFAULT_PREFERENCES.contentProtected : contentProtected,
  };
}
