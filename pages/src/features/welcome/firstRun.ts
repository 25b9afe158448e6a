import { openSettings } from "@/features/dropzone";
import { PreferenceFile } from "@/lib/preferenceFile";
import { Logger } from "@/lib/logger";

/**
 * A file of its own beside settings.json, so that the preferences a person sets stay all that file
 * holds. Its key is absent before the first start, "open" until the card is dismissed.
 */
export const FIRST_RUN_FILE = "first-run.json";
export const FIRST_RUN_KEY = "card";
export const firstRunFile = () => new PreferenceFile(FIRST_RUN_FILE);
export type FirstRunState = "open" | "dismissed";

/** Where the README explains rules; the card links there. */
export const RULES_HELP_URL = "https://larkgate.dev/#how-rules-match";

/**
 * On the very first start only: marks the card as open, then opens Settings, where it shows. The
 * mark is written first, so a start that ends half way does not open Settings again next time.
 */
export async function openSettingsOnFirstStart(file: PreferenceFile): Promise<boolean> {
  if ((await file.get(FIRST_RUN_KEY)) !== undefined) return false;
  try {
    await file.set(FIRST_RUN_KEY, "open" satisfies FirstRunState);
  } catch (error) {
    // Not remembered: showing it at every start would be worse than not at all.
    Logger.error("The first-run card is not shown: it could not be remembered", error);
    return false;
  }
  await openSettings();
  return true;
}

/** Whether the Settings window shows the card: only between the first start and its dismissal. */
export async function firstRunCardOpen(file: PreferenceFile): Promise<boolean> {
  return (await file.get(FIRST_RUN_KEY)) === ("open" satisfies FirstRunState);
}
