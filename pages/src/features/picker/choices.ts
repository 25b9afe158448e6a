import { selectChoiceRows, upsertChoice } from "@/features/rules";
import { Database } from "@/lib/database";
import { errorText } from "@/lib/errors";
import { Logger } from "@/lib/logger";

/** What the picker has learnt of one application (named as `open -a` takes it). */
export interface Choice {
  application: string;
  /** How often it was chosen. */
  uses: number;
  /** The choices, each worth less as it ages, as they stood at `scoredAt`. */
  score: number;
  /** Unix seconds. */
  scoredAt: number;
  /** Unix seconds when pinned; null when not pinned. */
  pinnedAt: number | null;
  hidden: boolean;
}

/** A choice is worth half as much after this long (seconds). */
export const HALF_LIFE_S = 14 * 24 * 3600;

/** The score of a choice carried forward to `now` (Unix seconds); never grows with time. */
export function frecency(choice: Pick<Choice, "score" | "scoredAt">, now: number): number {
  const age = Math.max(0, now - choice.scoredAt);
  return choice.score * 0.5 ** (age / HALF_LIFE_S);
}

/** The choice once the user has chosen it again at `now`. */
export function chosenAgain(choice: Choice | undefined, application: string, now: number): Choice {
  if (!choice) return { application, uses: 1, score: 1, scoredAt: now, pinnedAt: null, hidden: false };
  return {
    ...choice,
    uses: choice.uses + 1,
    score: frecency(choice, now) + 1,
    scoredAt: Math.max(choice.scoredAt, now),
  };
}

/** The applications as the picker shows them, each marked; the hidden ones only when asked for. */
export interface Ordered<T> {
  app: T;
  pinned: boolean;
  hidden: boolean;
}

/**
 * Pinned applications first (in the order they were pinned), then those chosen before, most
 * frecent first, then the rest in the order given. Hidden ones are left out unless `showHidden`,
 * and then come last.
 */
export function orderApps<T extends { name: string }>(
  apps: readonly T[],
  choices: ReadonlyMap<string, Choice>,
  now: number,
  showHidden = false,
): Ordered<T>[] {
  const ranked = apps.map((app, index) => {
    const choice = choices.get(app.name);
    return {
      app,
      index,
      pinned: choice?.pinnedAt != null,
      pinnedAt: choice?.pinnedAt ?? 0,
      hidden: choice?.hidden ?? false,
      score: choice ? frecency(choice, now) : 0,
    };
  });
  const group = (r: (typeof ranked)[number]) => (r.hidden ? 3 : r.pinned ? 0 : r.score > 0 ? 1 : 2);
  return ranked
    .filter((r) => showHidden || !r.hidden)
    .sort(
      (a, b) =>
        group(a) - group(b) || (group(a) === 0 ? a.pinnedAt - b.pinnedAt : 0) || b.score - a.score || a.index - b.index,
    )
    .map(({ app, pinned, hidden }) => ({ app, pinned, hidden }));
}

const isNumber = (value: unknown): value is number => typeof value === "number" && Number.isFinite(value);

/** A row as stored; rows that do not read as one (a hand-edited database) are left out. */
function choiceOf(row: Record<string, unknown>): Choice | null {
  const { application, uses, score, scored_at, pinned_at, hidden } = row;
  if (typeof application !== "string" || !isNumber(uses) || !isNumber(score) || !isNumber(scored_at)) return null;
  if (pinned_at !== null && !isNumber(pinned_at)) return null;
  return {
    application,
    uses: Math.max(0, uses),
    // A score from the future or below nothing orders nothing.
    score: Math.max(0, score),
    scoredAt: scored_at,
    pinnedAt: pinned_at,
    hidden: hidden === 1 || hidden === true,
  };
}

export const nowSeconds = () => Math.floor(Date.now() / 1000);

let opening: Promise<Database> | undefined;
const database = () => (opening ??= Database.load("sqlite:lark-gate.db"));

/** What the picker has learnt, by application; empty (and the error logged) when it cannot be read. */
export async function loadChoices(): Promise<Map<string, Choice>> {
  const choices = new Map<string, Choice>();
  try {
    const rows = await selectChoiceRows(await database());
    for (const row of rows) {
      const choice = choiceOf(row);
      if (choice) choices.set(choice.application, choice);
      else Logger.info("Skipping a picker choice that does not read as one: " + JSON.stringify(row));
    }
  } catch (error) {
    Logger.error("Error while reading what the picker learnt: " + errorText(error));
  }
  return choices;
}

async function store(choice: Choice): Promise<void> {
  await upsertChoice(await database(), {
    application: choice.application,
    uses: choice.uses,
    score: choice.score,
    scored_at: choice.scoredAt,
    pinned_at: choice.pinnedAt,
    hidden: choice.hidden ? 1 : 0,
  });
}

const blank = (application: string): Choice => ({
  application,
  uses: 0,
  score: 0,
  scoredAt: 0,
  pinnedAt: null,
  hidden: false,
});

/**
 * Changes what is known of one application, in `choices` and in the database; answers the new
 * map. A write that fails is logged, and the picker goes on with what it had.
 */
export async function updateChoice(
  choices: ReadonlyMap<string, Choice>,
  application: string,
  change: (choice: Choice) => Choice,
): Promise<Map<string, Choice>> {
  const next = new Map(choices);
  const changed = change(choices.get(application) ?? blank(application));
  next.set(application, changed);
  try {
    await store(changed);
  } catch (error) {
    Logger.error(`Error while saving the picker's choice for ${application}: ${errorText(error)}`);
    return new Map(choices);
  }
  return next;
}

export const chose = (now: number) => (choice: Choice) =>
  choice.uses === 0 && choice.score === 0
    ? { ...chosenAgain(undefined, choice.application, now), pinnedAt: choice.pinnedAt, hidden: choice.hidden }
    : chosenAgain(choice, choice.application, now);
export const pinned = (pinned: boolean, now: number) => (choice: Choice) => ({
  ...choice,
  pinnedAt: pinned ? now : null,
});
export const hidden = (hidden: boolean) => (choice: Choice) => ({
  ...choice,
  hidden,
  // A hidden application is not also kept at the top.
  pinnedAt: hidden ? null : choice.pinnedAt,
});
