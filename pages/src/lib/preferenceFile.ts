import { invoke } from "@/lib/bridge";
import { Logger } from "@/lib/logger";

// The page's handle on "settings.json" (or another store file of the program's): opened once, at
// its first use; later uses wait for that opening.
export class PreferenceFile {
  private opening: Promise<number> | undefined;

  constructor(private readonly path = "settings.json") {}

  private handle(): Promise<number> {
    this.opening ??= invoke("store_load", { path: this.path });
    return this.opening;
  }

  async get<T>(key: string): Promise<T | undefined> {
    const rid = await this.handle();
    const [value, exists] = await invoke("store_get", { rid, key });
    return exists ? (value as T) : undefined;
  }

  /** Answers once the value is on disk; rejects with the reason when it could not be written. */
  async set(key: string, value: unknown): Promise<void> {
    const rid = await this.handle();
    await invoke("store_set", { rid, key, value });
    await invoke("store_save", { rid });
  }
}

/** What happens to a link no rule decides: opened with the fallback application, or the picker asks. */
export const noRuleActions = ["fallback", "ask"] as const;
export type NoRuleAction = (typeof noRuleActions)[number];

export interface RoutingPreferences {
  /** The application name links without a rule open in; null: the previous default handler. */
  fallbackApplication: string | null;
  whenNoRuleMatches: NoRuleAction;
  /** Shift held as a link arrives or lands opens the picker for it, whatever the rules say. */
  holdShiftToChoose: boolean;
}

export const DEFAULT_ROUTING: RoutingPreferences = {
  fallbackApplication: null,
  whenNoRuleMatches: "fallback",
  holdShiftToChoose: true,
};

// settings.json can be edited by hand: a value of the wrong kind is reported and its default used.
function checked<T>(key: string, value: unknown, valid: (value: unknown) => value is T, fallback: T): T {
  if (value === undefined) return fallback;
  if (valid(value)) return value;
  Logger.error(`Ignoring the stored ${key}, which is not a valid value: ${JSON.stringify(value)}`);
  return fallback;
}

const isName = (value: unknown): value is string => typeof value === "string" && value.trim() !== "";
const isBoolean = (value: unknown): value is boolean => typeof value === "boolean";
const isAction = (value: unknown): value is NoRuleAction => noRuleActions.includes(value as NoRuleAction);

/** The routing preferences as stored now (another window may have just changed them). */
export async function readRoutingPreferences(file: PreferenceFile): Promise<RoutingPreferences> {
  const [fallbackApplication, whenNoRuleMatches, holdShiftToChoose] = await Promise.all([
    file.get<unknown>("fallbackApplication"),
    file.get<unknown>("whenNoRuleMatches"),
    file.get<unknown>("holdShiftToChoose"),
  ]);
  return {
    fallbackApplication: checked(
      "fallbackApplication",
      fallbackApplication,
      isName,
      DEFAULT_ROUTING.fallbackApplication,
    ),
    whenNoRuleMatches: checked("whenNoRuleMatches", whenNoRuleMatches, isAction, DEFAULT_ROUTING.whenNoRuleMatches),
    holdShiftToChoose: checked("holdShiftToChoose", holdShiftToChoose, isBoolean, DEFAULT_ROUTING.holdShiftToChoose),
  };
}
