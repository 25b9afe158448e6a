import { zodResolver } from "@hookform/resolvers/zod";
import { type FormEvent, type ReactNode, useRef, useState } from "react";
import { Controller, type FieldErrors, useForm, useWatch } from "react-hook-form";
// The functional build: only the checks used here are bundled.
import { z } from "zod/mini";
import type { AppInfo } from "@/installedApps";
import { type Matcher, type MatcherKind, matcherKinds, type NewRule, type Rule, RulesDB } from "@/RulesDB";
import { Button } from "@/components/ui/button";
import { Dialog, DialogContent, DialogDescription, DialogHeader, DialogTitle, DialogTrigger } from "@/components/ui/dialog";
import { Input } from "@/components/ui/input";
import { Label } from "@/components/ui/label";
import { Select, SelectContent, SelectItem, SelectTrigger, SelectValue } from "@/components/ui/select";

// Texts are checked as typed (no trimming): a name of one blank is a name.
export const ruleSchema = z.object({
  name: z.string().check(z.minLength(1, "Name is required")),
  type: z.enum(["file", "link"]),
  matchers: z
    .array(
      z.object({
        type: z.enum(matcherKinds, { error: "Unknown matcher kind" }),
        value: z.string().check(z.minLength(1, "Value is required")),
      }),
    )
    .check(z.minLength(1, "At least one matcher is required")),
  application: z.string().check(z.minLength(1, "Application is required")),
});

type RuleForm = z.input<typeof ruleSchema>;

const defaults: RuleForm = { name: "", type: "link", matchers: [], application: "" };

const kinds: Record<MatcherKind, { label: string; hint: string }> = {
  domain: { label: "Domain", hint: "The domain and its subdomains: github.com also matches gist.github.com." },
  host: { label: "Host", hint: "This exact host only: github.com does not match gist.github.com." },
  prefix: { label: "Prefix", hint: "Links that start with this text, such as https://github.com/lark/." },
  regex: { label: "Regex", hint: "A regular expression searched anywhere in the link." },
};

function Message({ text }: { text?: string }) {
  return text ? <p className="text-sm text-destructive">{text}</p> : null;
}

function formValues(rule: Rule): RuleForm {
  return {
    name: rule.name,
    type: rule.type === "file" ? "file" : "link",
    matchers: (rule.parsedMatchers ?? []) as RuleForm["matchers"],
    application: rule.application,
  };
}

interface AddRuleDialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  installedApps: AppInfo[];
  /** The rule being edited; without one the dialog adds a new rule. */
  rule?: Rule;
  /** Called with the validated rule; the dialog neither waits for it nor sees its outcome. */
  onSubmit: (rule: NewRule) => void;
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
  onSubmit,
  children,
  returnFocus,
}: AddRuleDialogProps) {
  const form = useForm<RuleForm, unknown, NewRule>({
    resolver: zodResolver(ruleSchema),
    defaultValues: rule ? formValues(rule) : defaults,
    // Only the name takes the focus, and only when it failed.
    shouldFocusError: false,
  });
  const { control, register, handleSubmit, setValue, getValues, setFocus, reset, formState } = form;
  const { errors } = formState;
  const matchers = useWatch({ control, name: "matchers" });
  const [pending, setPending] = useState<Matcher>({ type: "domain", value: "" });
  const [matcherError, setMatcherError] = useState<string | null>(null);
  // Bumped whenever the pending matcher changes, so a check answered for an older one is dropped.
  const attempt = useRef(0);
  const checking = useRef(false);
  const nameInput = useRef<HTMLInputElement | null>(null);
  const name = register("name");

  // An application the rule names but this machine lacks must still show as chosen.
  const apps =
    rule && rule.application && !installedApps.some((app) => app.name === rule.application)
      ? [...installedApps, { id: `stored:${rule.application}`, name: rule.application, path: "" }]
      : installedApps;

  const editPending = (next: Partial<Matcher>) => {
    attempt.current++;
    checking.current = false;
    setMatcherError(null);
    setPending((p) => ({ ...p, ...next }));
  };

  // setValue without validation: the matchers message changes only on the next submission
  // (a field array would re-check the list on every Add / Remove).
  const setMatchers = (next: Matcher[]) => setValue("matchers", next as RuleForm["matchers"]);

  const addMatcher = async () => {
    if (checking.current) return;
    const candidate = pending;
    if (candidate.value.trim() === "") {
      setMatcherError("Enter a value");
      return;
    }
    const mine = ++attempt.current;
    checking.current = true;
    const checked = await RulesDB.checkMatcher(candidate);
    if (mine !== attempt.current) return;
    checking.current = false;
    if (!checked.ok) {
      setMatcherError(checked.error);
      return;
    }
    // Compared once normalised: "GitHub.com" is the "github.com" the rule already has.
    const current = getValues("matchers");
    if (current.some((m) => m.type === candidate.type && m.value === checked.value)) {
      setMatcherError("This rule already has that matcher");
      return;
    }
    setMatchers([...current, { type: candidate.type, value: checked.value }]);
    // The kind stays: several matchers of one kind are usually added in a row.
    setPending({ type: candidate.type, value: "" });
  };

  const submit = async (event: FormEvent<HTMLFormElement>) => {
    let done = false;
    await handleSubmit(
      (values) => {
        onSubmit(values);
        done = true;
      },
      (failed: FieldErrors<RuleForm>) => {
        if (failed.name) setFocus("name");
      },
    )(event);
    // Reset only once handleSubmit is done: a reset inside it would keep the form from counting
    // as submitted, and fields must keep being re-checked on change after a success too.
    if (done) {
      if (!rule) reset(defaults, { keepIsSubmitted: true });
      onOpenChange(false);
    }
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
            {rule ? "Change how this rule handles links." : "Create a new rule to handle files or links."}
          </DialogDescription>
        </DialogHeader>
        <form onSubmit={(event) => void submit(event)} noValidate className="space-y-4">
          <div className="grid gap-2">
            <Label htmlFor="rule-name" data-error={!!errors.name}>
              Name
            </Label>
            <Input
              id="rule-name"
              aria-invalid={!!errors.name}
              {...name}
              ref={(element) => {
                name.ref(element);
                nameInput.current = element;
              }}
            />
            <Message text={errors.name?.message} />
          </div>

          <div className="grid gap-2">
            <Label htmlFor="rule-type" data-error={!!errors.type}>
              Dropped Item Type
            </Label>
            <Controller
              control={control}
              name="type"
              render={({ field }) => (
                <Select value={field.value} onValueChange={field.onChange}>
                  <SelectTrigger id="rule-type" aria-invalid={!!errors.type} onBlur={field.onBlur}>
                    <SelectValue placeholder="Select type" />
                  </SelectTrigger>
                  <SelectContent>
                    <SelectItem value="link">Link</SelectItem>
                    {/* Only to show a stored file rule as it is; new rules are for links. */}
                    {rule?.type === "file" && <SelectItem value="file">File</SelectItem>}
                  </SelectContent>
                </Select>
              )}
            />
            <Message text={errors.type?.message} />
          </div>

          <div className="space-y-4">
            <Label htmlFor="matcher-value" data-error={!!errors.matchers}>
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
                {/* Outside the form values; Enter here submits the form, as in the Name input. */}
                <Input
                  id="matcher-value"
                  placeholder="Enter value"
                  value={pending.value}
                  aria-invalid={!!matcherError}
                  aria-describedby={matcherError ? "matcher-error" : "matcher-hint"}
                  onChange={(event) => editPending({ value: event.target.value })}
                />
                <Button onClick={() => void addMatcher()}>Add</Button>
              </div>
              {matcherError ? (
                <p id="matcher-error" data-slot="matcher-error" className="text-sm text-destructive">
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
                      <span className="text-sm">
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
                    <Message text={errors.matchers?.[index]?.type?.message} />
                    <Message text={errors.matchers?.[index]?.value?.message} />
                  </li>
                ))}
              </ul>
            )}
            {errors.matchers?.message && (
              <p className="text-sm font-medium text-destructive">{errors.matchers.message}</p>
            )}
          </div>

          <div className="grid gap-2">
            <Label htmlFor="rule-application" data-error={!!errors.application}>
              Application
            </Label>
            <Controller
              control={control}
              name="application"
              render={({ field }) => (
                <Select value={field.value} onValueChange={field.onChange}>
                  <SelectTrigger
                    id="rule-application"
                    className="w-[200px]"
                    aria-invalid={!!errors.application}
                    onBlur={field.onBlur}
                  >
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
              )}
            />
            <Message text={errors.application?.message} />
          </div>

          <div className="flex justify-end">
            <Button type="submit">{rule ? "Save" : "Add Rule"}</Button>
          </div>
        </form>
      </DialogContent>
    </Dialog>
  );
}
