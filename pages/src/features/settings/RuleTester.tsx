import { useEffect, useRef, useState } from "react";
import {
  type Checked,
  type Decision,
  explain,
  keysText,
  type ModifierKey,
  modifierKeys,
  type Origin,
} from "@/features/rules";
import { noRuleTarget, type NoRuleTarget } from "@/features/routing";
import { Input } from "@/components/ui/input";
import { Label } from "@/components/ui/label";
import { APP_LINK, COPY_LINK } from "@/lib/targets";
import { Button } from "@/components/ui/button";
import { Select, SelectContent, SelectItem, SelectTrigger, SelectValue } from "@/components/ui/select";
import { appIdProblem, type SourceApp } from "./sourceApps";

// Long enough to skip most keystrokes of a pasted or typed link, short enough to feel immediate.
const TESTER_DELAY_MS = 200;

interface RuleTesterProps {
  /** Changes whenever the rules may have: the answer depends on them, so it is asked again. */
  revision: number;
  /** The decision on show, or null when there is none. */
  onDecision: (decision: Decision | null) => void;
  /** The installed applications a link can be tested "as if from". */
  apps?: SourceApp[];
}

// The select's value for "no application": the source is unknown, as for most dropped links.
const UNKNOWN = "unknown";

/** The origin to test with; undefined when the user set none. */
function testedOrigin(apps: SourceApp[], chosen: string, typed: string, keys: ModifierKey[]): Origin | undefined {
  const id = typed.trim();
  const app = apps.find((a) => a.id === chosen);
  const source = id && !appIdProblem(id) ? { appId: id } : app ? { desktopId: app.id, name: app.name } : null;
  if (!source && keys.length === 0) return undefined;
  return { source, modifiers: modifierKeys.filter((key) => keys.includes(key)) };
}

/** Asks the routing engine what would open a link, without opening anything. */
export function RuleTester({ revision, onDecision, apps = [] }: RuleTesterProps) {
  const [text, setText] = useState("");
  const [chosen, setChosen] = useState(UNKNOWN);
  const [typed, setTyped] = useState("");
  const [keys, setKeys] = useState<ModifierKey[]>([]);
  const origin = testedOrigin(apps, chosen, typed, keys);
  // The effect below runs again when what the origin says changes, not when it is built anew.
  const originKey = JSON.stringify(origin ?? null);
  const [result, setResult] = useState<Checked<Decision> | null>(null);
  // For a link no rule decides: where it goes instead, read with the answer.
  const [otherwise, setOtherwise] = useState<NoRuleTarget | null>(null);
  const latest = useRef(0);

  useEffect(() => {
    // Both in one go, so the table marks the winner in the same render that names it.
    const show = (answer: Checked<Decision> | null, target: NoRuleTarget | null = null) => {
      setResult(answer);
      setOtherwise(target);
      onDecision(answer?.ok ? answer.value : null);
    };
    const asked = ++latest.current;
    const url = text.trim();
    if (url === "") {
      show(null);
      return;
    }
    const asIf = JSON.parse(originKey) as Origin | null;
    const timer = setTimeout(() => {
      void explain(url, asIf ?? undefined)
        .then(async (answer) => [answer, answer.ok && !answer.value.application ? await noRuleTarget() : null] as const)
        .then(([answer, target]) => {
          // An answer to an older text (or older rules) would show the wrong rule.
          if (asked === latest.current) show(answer, target);
        });
    }, TESTER_DELAY_MS);
    return () => clearTimeout(timer);
  }, [text, revision, onDecision, originKey]);

  const decision = result?.ok ? result.value : null;

  return (
    <div className="grid gap-2">
      <Label htmlFor="rule-tester">Test a link</Label>
      <Input
        id="rule-tester"
        type="url"
        placeholder="https://example.com/page"
        autoComplete="off"
        spellCheck={false}
        value={text}
        onChange={(event) => setText(event.target.value)}
      />
      <div className="flex flex-wrap items-center gap-2 text-sm" data-slot="rule-tester-origin">
        <span>As if from</span>
        <Select value={chosen} onValueChange={setChosen}>
          <SelectTrigger className="w-[200px]" aria-label="As if from application">
            <SelectValue />
          </SelectTrigger>
          <SelectContent>
            <SelectItem value={UNKNOWN}>an unknown application</SelectItem>
            {apps.map((app) => (
              <SelectItem key={app.id} value={app.id}>
                {app.name}
              </SelectItem>
            ))}
          </SelectContent>
        </Select>
        <Input
          aria-label="As if from application id"
          placeholder="or an app id"
          className="w-[160px]"
          autoComplete="off"
          spellCheck={false}
          value={typed}
          aria-invalid={typed.trim() !== "" && !!appIdProblem(typed.trim())}
          onChange={(event) => setTyped(event.target.value)}
        />
        <span>holding</span>
        <div className="flex gap-1" role="group" aria-label="Keys held">
          {modifierKeys.map((key) => (
            <Button
              key={key}
              size="sm"
              variant={keys.includes(key) ? "default" : "ghost"}
              className="border"
              aria-pressed={keys.includes(key)}
              onClick={() => setKeys((held) => (held.includes(key) ? held.filter((k) => k !== key) : [...held, key]))}
            >
              {keysText([key])}
            </Button>
          ))}
        </div>
      </div>
      {/* Long values (a prefix, a regular expression) break anywhere rather than widen the page. */}
      <div data-slot="rule-tester-result" aria-live="polite" className="space-y-1 text-sm [overflow-wrap:anywhere]">
        {result && !result.ok && (
          <p data-slot="rule-tester-error" className="text-muted-foreground">
            {result.error}
          </p>
        )}
        {decision && <DecisionView decision={decision} otherwise={otherwise} />}
      </div>
    </div>
  );
}

// The names the General tab gives these settings.
const OTHERWISE = "“Otherwise open with”";
const ASK = "“When no rule matches” is set to “Ask me”";

/** What opens a link no rule decides, and why, in the General tab's words. */
function noRuleTexts(target: NoRuleTarget | null): { opens: string; why: string } {
  if (target?.ask)
    return { opens: "Lark Gate asks which application to open it in", why: `No rule matches, and ${ASK}.` };
  if (target?.application)
    return { opens: `Opens in ${target.application}`, why: `No rule matches, so it opens with ${OTHERWISE}.` };
  return { opens: "No application found to open it", why: `No rule matches, and ${OTHERWISE} has no application.` };
}

function DecisionView({ decision, otherwise }: { decision: Decision; otherwise: NoRuleTarget | null }) {
  const {
    application,
    rule,
    reason,
    matches,
    unwrapped = [],
    unwrapStopped,
    expanded = [],
    expandStopped,
    cleaned,
    rewritten = [],
    rewriteStopped,
  } = decision;
  const others = rule ? matches.filter((match) => match.id !== rule.id) : matches;
  const fallback = application ? null : noRuleTexts(otherwise);
  return (
    <>
      {expanded.map((hop, index) => (
        <p key={index} data-slot="rule-tester-expanded" className="text-muted-foreground">
          Expanded (short link): {hop}
        </p>
      ))}
      {expandStopped && (
        <p data-slot="rule-tester-expanded" className="text-muted-foreground">
          Not expanded: {expandStopped}; the short link is kept
        </p>
      )}
      {unwrapped.map((step, index) => (
        <p key={index} data-slot="rule-tester-unwrapped" className="text-muted-foreground">
          Unwrapped (by {step.by}): {step.url}
        </p>
      ))}
      {unwrapStopped && (
        <p data-slot="rule-tester-unwrapped" className="text-muted-foreground">
          Not unwrapped: {unwrapStopped}; it opens as given
        </p>
      )}
      {cleaned && (
        <p data-slot="rule-tester-cleaned" className="text-muted-foreground">
          Cleaned (removed {cleaned.removed.join(", ")}): {cleaned.url}
        </p>
      )}
      {rewritten.map((step, index) => (
        <p key={index} data-slot="rule-tester-rewritten" className="text-muted-foreground">
          Rewritten (by {step.by}): {step.url}
        </p>
      ))}
      {rewriteStopped && (
        <p data-slot="rule-tester-rewritten" className="text-muted-foreground">
          Not rewritten: {rewriteStopped}; it goes on as it was
        </p>
      )}
      {decision.given !== undefined && decision.url !== decision.given && (
        <p data-slot="rule-tester-final" className="text-muted-foreground">
          Opens the link: {decision.url}
        </p>
      )}
      <p data-slot="rule-tester-opens" className="font-medium">
        {application === COPY_LINK
          ? "Copied to the clipboard"
          : application === APP_LINK
            ? "Opens in its own application, else where no rule decides"
            : application
              ? `Opens in ${application}`
              : fallback!.opens}
      </p>
      {rule ? (
        <p data-slot="rule-tester-winner">
          Rule <span className="font-medium">{rule.name}</span>: {reason}
        </p>
      ) : (
        <p data-slot="rule-tester-winner" className="text-muted-foreground">
          {fallback?.why ?? reason}
        </p>
      )}
      {others.length > 0 && (
        <div data-slot="rule-tester-others" className="text-muted-foreground">
          <p>Also matching:</p>
          <ul className="list-disc pl-5" aria-label="Also matching">
            {others.map((match) => (
              <li key={match.id}>
                {match.name}: {match.reason}
              </li>
            ))}
          </ul>
        </div>
      )}
    </>
  );
}
