import { useEffect, useRef, useState } from "react";
import { type Checked, type Decision, type Rule } from "@/features/rules/rules";
import { RulesDB } from "@/features/rules/RulesDB";
import { Input } from "@/components/ui/input";
import { Label } from "@/components/ui/label";

// Long enough to skip most keystrokes of a pasted or typed link, short enough to feel immediate.
const TESTER_DELAY_MS = 200;

interface RuleTesterProps {
  /** The rules as shown; a change asks again, since the answer depends on them. */
  rules: Rule[];
  /** The decision on show, or null when there is none. */
  onDecision: (decision: Decision | null) => void;
}

/** Asks the routing engine what would open a link, without opening anything. */
export function RuleTester({ rules, onDecision }: RuleTesterProps) {
  const [text, setText] = useState("");
  const [result, setResult] = useState<Checked<Decision> | null>(null);
  const latest = useRef(0);

  useEffect(() => {
    // Both in one go, so the table marks the winner in the same render that names it.
    const show = (answer: Checked<Decision> | null) => {
      setResult(answer);
      onDecision(answer?.ok ? answer.value : null);
    };
    const asked = ++latest.current;
    const url = text.trim();
    if (url === "") {
      show(null);
      return;
    }
    const timer = setTimeout(() => {
      void RulesDB.explain(url).then((answer) => {
        // An answer to an older text (or older rules) would show the wrong rule.
        if (asked === latest.current) show(answer);
      });
    }, TESTER_DELAY_MS);
    return () => clearTimeout(timer);
  }, [text, rules, onDecision]);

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
      <div data-slot="rule-tester-result" aria-live="polite" className="space-y-1 text-sm">
        {result && !result.ok && (
          <p data-slot="rule-tester-error" className="text-muted-foreground">
            {result.error}
          </p>
        )}
        {decision && <DecisionView decision={decision} />}
      </div>
    </div>
  );
}

function DecisionView({ decision }: { decision: Decision }) {
  const { application, rule, reason, matches } = decision;
  const others = rule ? matches.filter((match) => match.id !== rule.id) : matches;
  return (
    <>
      <p data-slot="rule-tester-opens" className="font-medium">
        {application ? `Opens in ${application}` : "Opens with the default handler"}
      </p>
      {rule ? (
        <p data-slot="rule-tester-winner">
          Rule <span className="font-medium">{rule.name}</span>: {reason}
        </p>
      ) : (
        <p data-slot="rule-tester-winner" className="text-muted-foreground">
          {reason}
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
