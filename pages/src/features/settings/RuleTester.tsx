import { useEffect, useRef, useState } from "react";
import { type Checked, type Decision } from "@/features/rules/rules";
import { RulesDB } from "@/features/rules/RulesDB";
import { noRuleTarget, type NoRuleTarget } from "@/features/routing/route";
import { Input } from "@/components/ui/input";
import { Label } from "@/components/ui/label";
import { COPY_LINK } from "@/lib/targets";

// Long enough to skip most keystrokes of a pasted or typed link, short enough to feel immediate.
const TESTER_DELAY_MS = 200;

interface RuleTesterProps {
  /** Changes whenever the rules may have: the answer depends on them, so it is asked again. */
  revision: number;
  /** The decision on show, or null when there is none. */
  onDecision: (decision: Decision | null) => void;
}

/** Asks the routing engine what would open a link, without opening anything. */
export function RuleTester({ revision, onDecision }: RuleTesterProps) {
  const [text, setText] = useState("");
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
    const timer = setTimeout(() => {
      void RulesDB.explain(url)
        .then(async (answer) => [answer, answer.ok && !answer.value.application ? await noRuleTarget() : null] as const)
        .then(([answer, target]) => {
          // An answer to an older text (or older rules) would show the wrong rule.
          if (asked === latest.current) show(answer, target);
        });
    }, TESTER_DELAY_MS);
    return () => clearTimeout(timer);
  }, [text, revision, onDecision]);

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
  if (target?.ask) return { opens: "Lark Gate asks which application to open it in", why: `No rule matches, and ${ASK}.` };
  if (target?.application)
    return { opens: `Opens in ${target.application}`, why: `No rule matches, so it opens with ${OTHERWISE}.` };
  return { opens: "No application found to open it", why: `No rule matches, and ${OTHERWISE} has no application.` };
}

function DecisionView({ decision, otherwise }: { decision: Decision; otherwise: NoRuleTarget | null }) {
  const { application, rule, reason, matches, unwrapped = [], unwrapStopped, expanded = [], expandStopped } = decision;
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
      {decision.given !== undefined && decision.url !== decision.given && (
        <p data-slot="rule-tester-final" className="text-muted-foreground">
          Opens the link: {decision.url}
        </p>
      )}
      <p data-slot="rule-tester-opens" className="font-medium">
        {application === COPY_LINK ? "Copied to the clipboard" : application ? `Opens in ${application}` : fallback!.opens}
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
