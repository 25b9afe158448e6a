import { listen } from "@/lib/events";
import { errorText } from "@/lib/errors";
import { handlerApps, handlerStatus } from "@/lib/handler";
import { openLink } from "@/lib/openLink";
import { DEFAULT_ROUTING, PreferenceFile, readRoutingPreferences, type RoutingPreferences } from "@/lib/preferenceFile";
import { invoke } from "@/lib/bridge";
import type { LinkOrigin } from "@/lib/commands";
import { Logger } from "@/lib/logger";
import { decide } from "@/features/rules";
import { APP_LINK, appLink, COPY_LINK, copyLink } from "@/lib/targets";
import { recordRouted, type RecentVia } from "@/lib/recent";
import type { Decision, ModifierKey, Origin } from "@/lib/decision";

// One handle for the page's lifetime; the values are read anew for every link.
const preferences = new PreferenceFile();

async function routingPreferences(): Promise<RoutingPreferences> {
  try {
    return await readRoutingPreferences(preferences);
  } catch (error) {
    // The link still opens, as if nothing had been chosen.
    Logger.error("Error while reading the preferences", error);
    return DEFAULT_ROUTING;
  }
}

/**
 * The application that was the desktop's default for https links before Lark Gate, when it can
 * still open them; otherwise none, and the opener takes the first handler that is not Lark Gate.
 */
async function previousDefault(): Promise<string | undefined> {
  try {
    const [status, apps] = await Promise.all([handlerStatus(), handlerApps()]);
    const name = status.previousNames.https;
    return name && apps.some((app) => app.name === name) ? name : undefined;
  } catch (error) {
    Logger.error("Error while looking up the previous default application", error);
    return undefined;
  }
}

/** Where the link came from, as rule conditions ask about it: unknown parts stay unknown. */
function asRuleOrigin(origin: LinkOrigin): Origin {
  return {
    source:
      origin.certainty === "unknown" || (!origin.desktopId && !origin.appId)
        ? null
        : {
            desktopId: origin.desktopId,
            name: origin.name,
            appId: origin.appId,
            how: origin.how,
            certainty: origin.certainty,
          },
    modifiers: origin.modifiersKnown ? origin.modifiers.map((key) => key.toLowerCase() as ModifierKey) : null,
  };
}

/** Whether the picker took the link; when it cannot be shown the link opens all the same. */
async function askUser(url: string, given: string, origin?: LinkOrigin): Promise<boolean> {
  try {
    await invoke("handler_show_picker", {
      url,
      ...(url === given ? {} : { given }),
      ...(origin?.name ? { from: origin.name } : {}),
    });
    return true;
  } catch (error) {
    Logger.error("Error while showing the picker: " + errorText(error));
    return false;
  }
}

/** What became of a routed link, for the zone to tell. `application` is absent when the opener chose. */
export type Outcome =
  { kind: "opened"; application?: string } | { kind: "copied" } | { kind: "asked" } | { kind: "failed" };

async function open(url: string, application?: string): Promise<Outcome> {
  return (await openLink(url, application)) ? { kind: "opened", application } : { kind: "failed" };
}

/** Whether an application of that name is there; when that cannot be told, it is taken to be. */
async function installed(application: string): Promise<boolean> {
  try {
    const [found] = await invoke("handler_installed", { names: [application] });
    return found !== false;
  } catch (error) {
    Logger.error("Error while looking up the application " + application + ": " + errorText(error));
    return true;
  }
}

/** Tells the user their rule's target could not take the link and where it went instead. */
async function tellMissing(url: string, summary: string, instead: string): Promise<void> {
  try {
    await invoke("handler_notify", { summary, body: `${url}\n${instead}` });
  } catch (error) {
    Logger.error(`Error while telling that ${summary.replace(/^Could not/, "it could not")}: ${errorText(error)}`);
  }
}

/** The log keeps the link as it arrived and the one opened, with the steps between and why one stopped. */
function logSteps(given: string, decision: Decision): void {
  for (const hop of decision.expanded ?? []) Logger.info(`${given} expanded (short link): ${hop}`);
  if (decision.expandStopped) Logger.info(`${given} is kept, not expanded: ${decision.expandStopped}`);
  for (const step of decision.unwrapped ?? []) Logger.info(`${given} unwrapped by ${step.by}: ${step.url}`);
  if (decision.unwrapStopped) Logger.info(`${given} opens as given, not unwrapped: ${decision.unwrapStopped}`);
  if (decision.cleaned)
    Logger.info(`${given} cleaned (removed ${decision.cleaned.removed.join(", ")}): ${decision.cleaned.url}`);
  for (const step of decision.rewritten ?? []) Logger.info(`${given} rewritten by ${step.by}: ${step.url}`);
  if (decision.rewriteStopped) Logger.info(`${given} is not rewritten: ${decision.rewriteStopped}`);
  if (decision.url !== given) Logger.info(`Routed ${given} as ${decision.url}`);
}

/**
 * Opens a link, dropped or sent by another application, in its rule's application. A link no
 * rule decides (or that the engine could not decide on), or whose rule names an application that
 * is not installed, goes to the picker when the user asked for that, else to the fallback
 * application; a notification says when the rule's application was missing. Never rejects.
 */
export async function routeLink(given: string, origin?: LinkOrigin): Promise<Outcome> {
  if (origin) Logger.info(`${given} arrived ${origin.said}`);
  const source = origin && origin.certainty !== "unknown" ? origin.name : "";
  // Each decision carried out joins the recent links; the picker lists the links it is given.
  const listed = (outcome: Outcome, url: string, target: string | undefined, via: RecentVia): Outcome => {
    if (outcome.kind === "opened" || outcome.kind === "copied")
      void recordRouted({ given, url, source, target: target ?? "", via });
    return outcome;
  };
  if (origin?.modifiersKnown && origin.modifiers.includes("Shift") && (await routingPreferences()).holdShiftToChoose) {
    Logger.info(`Shift was held: the picker asks where ${given} opens`);
    if (await askUser(given, given, origin)) return { kind: "asked" };
  }
  const decision = await decide(given, origin && asRuleOrigin(origin));
  // The link as a browser reads it, which the rule was chosen for, is the one opened.
  const url = decision?.url ?? given;
  if (decision) logSteps(given, decision);
  const chosen = decision?.application || undefined;
  // Why the rule's target could not take the link, for the note that says where it went instead.
  let missed: { summary: string } | undefined;
  if (chosen === COPY_LINK) {
    const why = await copyLink(url);
    if (why === null) return listed({ kind: "copied" }, url, COPY_LINK, "rule");
    Logger.info(`${url} was not copied (${why}): it goes where no rule decides`);
    missed = { summary: `Could not copy the link: ${why}` };
  } else if (chosen === APP_LINK) {
    const own = await appLink(url);
    if ("url" in own) {
      Logger.info(`${url} opens in ${own.application} as ${own.url} (${own.by})`);
      // Opened as the scheme's handler opens it: the application checked above.
      if (await openLink(own.url))
        return listed({ kind: "opened", application: own.application }, own.url, APP_LINK, "rule");
      Logger.info(`${own.url} did not open in ${own.application}: ${url} goes where no rule decides`);
    } else Logger.info(`${url} does not open in an application of its own (${own.why}): it goes where no rule decides`);
  } else if (chosen && (await installed(chosen))) return listed(await open(url, chosen), url, chosen, "rule");
  else if (chosen) {
    Logger.info(`${chosen} is not installed: ${url} goes where no rule decides`);
    missed = { summary: `${chosen} is not installed` };
  }

  const { fallbackApplication, whenNoRuleMatches } = await routingPreferences();
  if (whenNoRuleMatches === "ask" && (await askUser(url, given, origin))) {
    if (missed) await tellMissing(url, missed.summary, "Choose where to open it.");
    return { kind: "asked" };
  }
  const fallback = fallbackApplication ?? (await previousDefault());
  const outcome = listed(await open(url, fallback), url, fallback, "default");
  if (missed)
    await tellMissing(
      url,
      missed.summary,
      `Opened in ${fallback ?? "the default application for such links"} instead.`,
    );
  return outcome;
}

function routeArriving(text: unknown, origin?: unknown): void {
  if (typeof text !== "string" || !URL.canParse(text)) {
    Logger.error("Not opening what arrived as a link, it is not an absolute URL: " + JSON.stringify(text));
    return;
  }
  void routeLink(text, isOrigin(origin) ? origin : undefined);
}

function isOrigin(value: unknown): value is LinkOrigin {
  const o = value as LinkOrigin | null;
  return (
    typeof o === "object" &&
    o !== null &&
    typeof o.name === "string" &&
    typeof o.said === "string" &&
    Array.isArray(o.modifiers)
  );
}

/** Where the drop that just landed came from, as the native side saw it; undefined when it cannot tell. */
export async function dropOrigin(): Promise<LinkOrigin | undefined> {
  try {
    const origin = await invoke("handler_drop_origin");
    return isOrigin(origin) ? origin : undefined;
  } catch (error) {
    Logger.error("Error while asking where the drop came from: " + errorText(error));
    return undefined;
  }
}

/**
 * Takes links from other applications: listens for "open-url", then tells the native side the
 * page is ready and routes the links that came before. Never rejects; without the listener the
 * page still handles drops.
 */
export async function receiveLinks(): Promise<void> {
  try {
    await listen<{ url?: unknown; origin?: unknown } | null>("open-url", (payload) =>
      routeArriving(payload?.url, payload?.origin),
    );
  } catch (error) {
    Logger.error("Error while listening for links from other applications", error);
    return;
  }
  try {
    const pending = await invoke("handler_ready");
    for (const url of pending ?? []) routeArriving(url);
  } catch (error) {
    Logger.error("Error while fetching the links that arrived at start", error);
  }
}

/** Where a link no rule decides goes: the picker, or an application (null: none is known). */
export type NoRuleTarget = { ask: true } | { ask: false; application: string | null };

/**
 * What routeLink does with a link no rule decides, named: the picker under "Ask me", else the
 * application chosen under "Otherwise open with", else the one it stands for when nothing is
 * chosen (the default before Lark Gate, else the first application for web links, which is the
 * one the opener takes). Never rejects.
 */
export async function noRuleTarget(): Promise<NoRuleTarget> {
  const preferences = await routingPreferences();
  if (preferences.whenNoRuleMatches === "ask") return { ask: true };
  return { ask: false, application: await fallbackFrom(preferences) };
}

async function fallbackFrom({ fallbackApplication }: RoutingPreferences): Promise<string | null> {
  if (fallbackApplication) return fallbackApplication;
  const previous = await previousDefault();
  if (previous) return previous;
  try {
    return (await handlerApps())[0]?.name ?? null;
  } catch (error) {
    Logger.error("Error while listing the applications for web links", error);
    return null;
  }
}

/**
 * The application "Otherwise open with" stands for, named as noRuleTarget names it whatever
 * "When no rule matches" says: the picker sends the links the user gives up on there. Never rejects.
 */
export async function fallbackTarget(): Promise<string | null> {
  return fallbackFrom(await routingPreferences());
}
