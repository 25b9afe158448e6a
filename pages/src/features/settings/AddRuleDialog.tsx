import { type FormEvent, type ReactNode, useRef, useState } from "react";
import type { AppInfo } from "@/lib/installedApps";
import {
  checkMatcher,
  type Matcher,
  type MatcherKind,
  matcherKinds,
  type NewRule,
  type Rule,
  type RuleConditions,
} from "@/features/rules";
import { Button } from "@/components/ui/button";
import {
  Dialog,
  DialogBody,
  DialogContent,
  DialogDescription,
  DialogFooter,
  DialogHeader,
  DialogTitle,
  DialogTrigger,
} from "@/components/ui/dialog";
import { Input } from "@/components/ui/input";
import { Label } from "@/components/ui/label";
import { Select, SelectContent, SelectItem, SelectTrigger, SelectValue } from "@/components/ui/select";
import { cn } from "@/lib/utils";
import { OWN_TARGETS } from "@/lib/targets";
import { ConditionsEditor, type ConditionsForm, noConditions } from "./ConditionsEditor";
import { sourceApps } from "./sourceApps";

interface RuleForm {
  name: string;
  type: NewRule["type"];
  matchers: Matcher[];
  application: string;
  conditions: ConditionsForm;
}

interface RuleErrors {
  name?: string;
  application?: string;
  /** The list's own message. */
  matchers?: string;
  /** Per stored matcher; rows another client wrote may hold what this page would not add. */
  items?: ({ type?: string; value?: string } | undefined)[];
  source?: string;
}

const defaults: RuleForm = { name: "", type: "link", matchers: [], application: "", conditions: noConditions };

// What the form's conditions store; null for none.
function storedConditions({ source, apps, modifiers }: ConditionsForm): RuleConditions | null {
  const out: RuleConditions = {};
  if (source !== "any" && apps.length > 0) out.source = { not: source === "not", apps };
  if (modifiers.length > 0) out.modifiers = modifiers;
  return out.source || out.modifiers ? out : null;
}

// Texts are checked as typed (no trimming): a name of one blank is a name.
const filled = (text: unknown) => typeof text === "string" && text.length > 0;

function check(values: RuleForm): RuleErrors {
  const errors: RuleErrors = {};
  if (!filled(values.name)) errors.name = "Name is required";
  const conditions = storedConditions(values.conditions);
  // A rule of conditions alone (from an application, with a key held) takes every link.
  if (values.matchers.length === 0 && !conditions) errors.matchers = "At least one matcher or condition is required";
  if (values.conditions.source !== "any" && values.conditions.apps.length === 0)
    errors.source = "Choose at least one application";
  const items = values.matchers.map((m) => {
    const item: { type?: string; value?: string } = {};
    if (!(matcherKinds as readonly unknown[]).includes(m?.type)) item.type = "Unknown matcher kind";
    if (!filled(m?.value)) item.value = "Value is required";
    return item.type || item.value ? item : undefined;
  });
  if (items.some(Boolean)) errors.items = items;
  if (!filled(values.application)) errors.application = "Application is required";
  return errors;
}

const failed = (errors: RuleErrors) => Object.keys(errors).length > 0;

const kinds: Record<MatcherKind, { label: string; hint: string }> = {
  domain: { label: "Domain", hint: "The domain and its subdomains: github.com also matches gist.github.com." },
  host: { label: "Host", hint: "This exact host only: github.com does not match gist.github.com." },
  prefix: { label: "Prefix", hint: "Links that start with this text, such as https://github.com/lark/." },
  regex: { label: "Regex", hint: "A regular expression searched anywhere in the link." },
};

// A field's message line. Its room is kept while empty, so a message appearing moves no control.
function Message({ text, className }: { text?: string; className?: string }) {
  return <p className={cn("min-h-5 text-sm text-destructive", className)}>{text}</p>;
}

// A stored rule's matcher line; the item's own messages appear only when there are any.
function ItemMessage({ text }: { text?: string }) {
  return text ? <p className="text-sm text-destructive">{text}</p> : null;
}

// Lark Gate's own desktop entry: a rule sending links to it would send them round again.
const OWN_DESKTOP_FILE = "dev.larkgate.lark-gate.app.desktop";
const isOwnEntry = (app: AppInfo) => app.path === OWN_DESKTOP_FILE || app.path.endsWith(`/${OWN_DESKTOP_FILE}`);

function formValues(rule: Rule): RuleForm {
  const stored = rule.parsedConditions;
  return {
    name: rule.name,
    type: rule.type === "file" ? "file" : "link",
    matchers: rule.parsedMatchers ?? [],
    application: rule.application,
    conditions: {
      source: stored?.source ? (stored.source.not ? "not" : "is") : "any",
      apps: stored?.source?.apps ?? [],
      modifiers: stored?.modifiers ?? [],
      combination: rule.combination === "all" ? "all" : "any",
    },
  };
}

interface AddRuleDialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  installedApps: AppInfo[];
  /** The rule being edited; without one the dialog adds a new rule. */
  rule?: Rule;
  /** Adding: the name and matchers the form starts with (a rule for a site from the recent links). */
  prefill?: Pick<NewRule, "name" | "matchers">;
  /**
   * Stores the validated rule. Resolves to null once stored, else to why not: the dialog then
   * stays open with that reason and the values as they were.
   */
  onSubmit: (rule: NewRule) => Promise<string | null>;
  /** The control that opens the dialog, if any. */
  children?: ReactNode;
  /** Where the focus goes on closing when the dialog has no control of its own. */
  returnFocus?: () => HTMLElement | null;
}

/**
 * Adding: kept mounted by the Rules tab while the dialog is closed, so the form and the pending
 * matcher survive closing and are dropped only with the tab's panel. Editing: mounted afresh for
 * each rule, starting from its stored values.
 */
export function AddRuleDialog({
  open,
  onOpenChange,
  installedApps,
  rule,
  prefill,
  onSubmit,
  children,
  returnFocus,
}: AddRuleDialogProps) {
  const [values, setValues] = useState<RuleForm>(() =>
    rule ? formValues(rule) : prefill ? { ...defaults, name: prefill.name, matchers: prefill.matchers } : defaults,
  );
  const [errors, setErrors] = useState<RuleErrors>({});
  // Past the first submission (a successful one too), a changed field is checked at once.
  const [submitted, setSubmitted] = useState(false);
  // The same, for checks that finish after an await.
  const wasSubmitted = useRef(false);
  // Read after the native check's await, which may outlive several edits: every change of the
  // values (and of the pending matcher) writes it before the state.
  const latest = useRef(values);
  const { matchers } = values;
  const [pending, setPendingState] = useState<Matcher>({ type: "domain", value: "" });
  const latestPending = useRef(pending);
  const setPending = (next: Matcher) => {
    latestPending.current = next;
    setPendingState(next);
  };
  const [matcherError, setMatcherError] = useState<string | null>(null);
  // Why the last save did not store the rule; the next attempt clears it.
  const [saveError, setSaveError] = useState<string | null>(null);
  const [storing, setStoring] = useState(false);
  // Bumped whenever the pending matcher changes, so a check answered for an older one is dropped.
  const attempt = useRef(0);
  const checking = useRef(false);
  const saving = useRef(false);
  const valueInput = useRef<HTMLInputElement | null>(null);
  const nameInput = useRef<HTMLInputElement | null>(null);

  const setField = (field: "name" | "type" | "application", value: string) => {
    const next = { ...latest.current, [field]: value };
    latest.current = next;
    setValues(next);
    if (submitted && field !== "type") setErrors((e) => ({ ...e, [field]: check(next)[field] }));
  };

  // An application the rule names but this machine lacks (or Lark Gate itself, which is not
  // offered) must still show as chosen.
  // Lark Gate's own targets first ("Copy link"), then the applications.
  const offered = [
    ...OWN_TARGETS.map((name) => ({ id: `target:${name}`, name, path: "" })),
    ...installedApps.filter((app) => !isOwnEntry(app)),
  ];
  const apps =
    rule && rule.application && !offered.some((app) => app.name === rule.application)
      ? [...offered, { id: `stored:${rule.application}`, name: rule.application, path: "" }]
      : offered;

  const setConditions = (next: ConditionsForm) => {
    latest.current = { ...latest.current, conditions: next };
    setValues(latest.current);
    if (wasSubmitted.current) {
      const { matchers, source } = check(latest.current);
      setErrors((e) => ({ ...e, matchers, source }));
    }
  };
  const sources = sourceApps(installedApps);
  // Text another client stored that this page cannot read: saving puts the conditions shown instead.
  const unreadableConditions = !!rule && rule.parsedConditions === undefined && rule.conditions != null;

  const editPending = (next: Partial<Matcher>) => {
    attempt.current++;
    checking.current = false;
    setMatcherError(null);
    setPending({ ...latestPending.current, ...next });
  };

  // Past a submission, the list's messages follow each change, as the other fields' do.
  const setMatchers = (next: Matcher[]) => {
    latest.current = { ...latest.current, matchers: next };
    setValues(latest.current);
    if (wasSubmitted.current) {
      const { matchers, items } = check(latest.current);
      setErrors((e) => ({ ...e, matchers, items }));
    }
  };

  /**
   * Checks the typed matcher with the engine and adds it. "added" also when the rule has it
   * already and `duplicateIsFine` (saving: the value is there either way); "refused" with the
   * message shown; "stale" when the value changed meanwhile or another check is running.
   */
  const addMatcher = async (duplicateIsFine = false): Promise<"added" | "refused" | "stale"> => {
    if (checking.current) return "stale";
    const candidate = latestPending.current;
    if (candidate.value.trim() === "") {
      setMatcherError("Enter a value");
      return "refused";
    }
    const mine = ++attempt.current;
    checking.current = true;
    const checked = await checkMatcher(candidate);
    if (mine !== attempt.current) return "stale";
    checking.current = false;
    if (!checked.ok) {
      setMatcherError(checked.error);
      return "refused";
    }
    // Compared once normalised: "GitHub.com" is the "github.com" the rule already has.
    const current = latest.current.matchers;
    const known = current.some((m) => m.type === candidate.type && m.value === checked.value);
    if (known && !duplicateIsFine) {
      setMatcherError("This rule already has that matcher");
      return "refused";
    }
    if (!known) setMatchers([...current, { type: candidate.type, value: checked.value }]);
    // The kind stays: several matchers of one kind are usually added in a row.
    setPending({ type: candidate.type, value: "" });
    return "added";
  };

  const submit = async (event: FormEvent<HTMLFormElement>) => {
    event.preventDefault();
    if (saving.current) return;
    setSubmitted(true);
    wasSubmitted.current = true;
    // A typed matcher not yet added counts: it is checked and added first, as Add would.
    let typed: "added" | "refused" | "stale" | "none" = "none";
    if (latestPending.current.value.trim() !== "") {
      saving.current = true;
      try {
        typed = await addMatcher(true);
      } finally {
        saving.current = false;
      }
    }
    const values = latest.current;
    const found = check(values);
    // A refused value has its own message; "at least one" beside it would say less.
    if (typed === "refused") delete found.matchers;
    setErrors(found);
    if (typed === "refused" || typed === "stale" || failed(found)) {
      // The name takes the focus when it failed, else a refused value.
      if (found.name) nameInput.current?.focus();
      else if (typed === "refused") valueInput.current?.focus();
      return;
    }
    saving.current = true;
    setStoring(true);
    setSaveError(null);
    let refused: string | null;
    try {
      refused = await onSubmit({
        name: values.name,
        type: values.type,
        matchers: values.matchers.map((m) => ({ type: m.type, value: m.value })),
        application: values.application,
        conditions: storedConditions(values.conditions),
        combination: values.conditions.combination,
      });
    } catch (error) {
      refused = error instanceof Error ? error.message : String(error);
    } finally {
      saving.current = false;
      setStoring(false);
    }
    if (refused !== null) {
      setSaveError(`Could not ${rule ? "save" : "add"} the rule: ${refused}`);
      return;
    }
    if (!rule) {
      latest.current = defaults;
      setValues(defaults);
    }
    onOpenChange(false);
  };

  const hint = kinds[pending.type as MatcherKind]?.hint;

  return (
    <Dialog open={open} onOpenChange={onOpenChange}>
      {children && <DialogTrigger asChild>{children}</DialogTrigger>}
      <DialogContent
        onOpenAutoFocus={(event) => {
          event.preventDefault();
          nameInput.current?.focus();
        }}
        onCloseAutoFocus={(event) => {
          const target = returnFocus?.();
          if (!target) return;
          event.preventDefault();
          target.focus();
        }}
      >
        <DialogHeader>
          <DialogTitle>{rule ? "Edit Rule" : "Add New Rule"}</DialogTitle>
          <DialogDescription>
            {rule ? "Change how this rule handles links." : "Send the links that match to an application."}
          </DialogDescription>
        </DialogHeader>
        <form onSubmit={(event) => void submit(event)} noValidate className="flex min-h-0 flex-col gap-4">
          <DialogBody className="space-y-4">
            <div className="grid gap-2">
              <Label htmlFor="rule-name" data-error={!!errors.name}>
                Name
              </Label>
              <Input
                id="rule-name"
                name="name"
                aria-invalid={!!errors.name}
                value={values.name}
                onChange={(event) => setField("name", event.target.value)}
                ref={nameInput}
              />
              <Message text={errors.name} />
            </div>

            {/* Rules are for links; only a file rule another client stored has a choice to make. */}
            {rule?.type === "file" && (
              <div className="grid gap-2">
                <Label htmlFor="rule-type">Dropped Item Type</Label>
                <Select value={values.type} onValueChange={(type) => setField("type", type)}>
                  <SelectTrigger id="rule-type">
                    <SelectValue placeholder="Select type" />
                  </SelectTrigger>
                  <SelectContent>
                    <SelectItem value="link">Link</SelectItem>
                    <SelectItem value="file">File</SelectItem>
                  </SelectContent>
                </Select>
              </div>
            )}

            <div className="space-y-2">
              <Label htmlFor="matcher-value" data-error={!!(errors.matchers || errors.items)}>
                Matchers
              </Label>
              <div className="space-y-2">
                <div className="flex gap-2">
                  <Select value={pending.type} onValueChange={(type) => editPending({ type })}>
                    <SelectTrigger className="w-[200px]" aria-label="Matcher type">
                      <SelectValue placeholder="Select matcher type" />
                    </SelectTrigger>
                    <SelectContent>
                      {matcherKinds.map((kind) => (
                        <SelectItem key={kind} value={kind}>
                          {kinds[kind].label}
                        </SelectItem>
                      ))}
                    </SelectContent>
                  </Select>
                  {/* Outside the form values until added; Enter here adds, as the button does. */}
                  <Input
                    id="matcher-value"
                    ref={valueInput}
                    placeholder="Enter value"
                    className="min-w-0"
                    value={pending.value}
                    aria-invalid={!!matcherError}
                    aria-describedby={matcherError ? "matcher-error" : "matcher-hint"}
                    onChange={(event) => editPending({ value: event.target.value })}
                    onKeyDown={(event) => {
                      if (event.key !== "Enter" || event.nativeEvent.isComposing) return;
                      event.preventDefault();
                      void addMatcher();
                    }}
                  />
                  <Button onClick={() => void addMatcher()}>Add</Button>
                </div>
                {matcherError ? (
                  <p id="matcher-error" data-slot="matcher-error" className="text-sm break-words text-destructive">
                    {matcherError}
                  </p>
                ) : (
                  hint && (
                    <p id="matcher-hint" className="text-sm text-muted-foreground">
                      {hint}
                    </p>
                  )
                )}
              </div>
              {matchers.length > 0 && (
                <ul className="space-y-2" aria-label="Added matchers">
                  {matchers.map((matcher, index) => (
                    <li key={index} className="rounded-md border p-2">
                      <div className="flex items-center justify-between gap-2">
                        <span className="min-w-0 truncate text-sm" title={`${matcher.type}: ${matcher.value}`}>
                          {matcher.type}: {matcher.value}
                        </span>
                        <Button
                          variant="ghost"
                          size="sm"
                          onClick={() => setMatchers(matchers.filter((_, i) => i !== index))}
                        >
                          Remove
                        </Button>
                      </div>
                      <ItemMessage text={errors.items?.[index]?.type} />
                      <ItemMessage text={errors.items?.[index]?.value} />
                    </li>
                  ))}
                </ul>
              )}
              <Message text={errors.matchers} className="font-medium" />
            </div>

            <div className="space-y-2">
              <p className="text-sm leading-none font-medium">Conditions</p>
              {unreadableConditions && (
                <p data-slot="conditions-unreadable" className="text-sm text-destructive">
                  This rule&apos;s stored conditions cannot be read, so it takes part in no decision. Saving stores the
                  conditions shown here.
                </p>
              )}
              <ConditionsEditor
                value={values.conditions}
                onChange={setConditions}
                apps={sources}
                severalMatchers={matchers.length > 1}
                error={errors.source}
              />
            </div>

            <div className="grid gap-2">
              <Label htmlFor="rule-application" data-error={!!errors.application}>
                Application
              </Label>
              <Select value={values.application} onValueChange={(app) => setField("application", app)}>
                <SelectTrigger id="rule-application" className="w-[200px]" aria-invalid={!!errors.application}>
                  <SelectValue placeholder="Select Application..." />
                </SelectTrigger>
                <SelectContent>
                  {apps.map((app) => (
                    <SelectItem key={app.id} value={app.name}>
                      {app.name}
                    </SelectItem>
                  ))}
                </SelectContent>
              </Select>
              <Message text={errors.application} />
            </div>
          </DialogBody>
          {saveError && (
            <p role="alert" data-slot="save-error" className="text-sm break-words text-destructive">
              {saveError}
            </p>
          )}
          <DialogFooter>
            <Button type="submit" disabled={storing}>
              {rule ? "Save" : "Add Rule"}
            </Button>
          </DialogFooter>
        </form>
      </DialogContent>
    </Dialog>
  );
}
