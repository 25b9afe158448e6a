import { zodResolver } from "@hookform/resolvers/zod";
import { type FormEvent, type ReactNode, useRef, useState } from "react";
import { Controller, type FieldErrors, useForm, useWatch } from "react-hook-form";
import { z } from "zod";
import type { AppInfo } from "@/installedApps";
import type { Matcher, NewRule } from "@/RulesDB";
import { Button } from "@/components/ui/button";
import { Dialog, DialogContent, DialogDescription, DialogHeader, DialogTitle, DialogTrigger } from "@/components/ui/dialog";
import { Input } from "@/components/ui/input";
import { Label } from "@/components/ui/label";
import { Select, SelectContent, SelectItem, SelectTrigger, SelectValue } from "@/components/ui/select";

// Texts are checked as typed (no trimming): a name of one blank is a name.
export const ruleSchema = z.object({
  name: z.string().min(1, "Name is required"),
  type: z.enum(["file", "link"]),
  matchers: z
    .array(z.object({ type: z.literal("domain"), value: z.string().min(1, "Value is required") }))
    .min(1, "At least one matcher is required"),
  application: z.string().min(1, "Application is required"),
});

type RuleForm = z.input<typeof ruleSchema>;

const defaults: RuleForm = { name: "", type: "link", matchers: [], application: "" };
const emptyMatcher: Matcher = { type: "domain", value: "" };

function Message({ text }: { text?: string }) {
  return text ? <p className="text-sm text-destructive">{text}</p> : null;
}

interface AddRuleDialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  installedApps: AppInfo[];
  /** Called with the validated rule; the dialog neither waits for it nor sees its outcome. */
  onAdd: (rule: NewRule) => void;
  /** The control that opens the dialog. */
  children: ReactNode;
}

/**
 * Kept mounted by the Rules tab while the dialog is closed, so the form and the pending matcher
 * survive closing and are dropped only with the tab's panel.
 */
export function AddRuleDialog({ open, onOpenChange, installedApps, onAdd, children }: AddRuleDialogProps) {
  const form = useForm<RuleForm, unknown, NewRule>({
    resolver: zodResolver(ruleSchema),
    defaultValues: defaults,
    // Only the name takes the focus, and only when it failed.
    shouldFocusError: false,
  });
  const { control, register, handleSubmit, setValue, setFocus, reset, formState } = form;
  const { errors } = formState;
  const matchers = useWatch({ control, name: "matchers" });
  const [pending, setPending] = useState<Matcher>(emptyMatcher);
  const nameInput = useRef<HTMLInputElement | null>(null);
  const name = register("name");

  // setValue without validation: the matchers message changes only on the next submission
  // (a field array would re-check the list on every Add / Remove).
  const setMatchers = (next: Matcher[]) => setValue("matchers", next as RuleForm["matchers"]);
  const addMatcher = () => {
    setMatchers([...matchers, { type: pending.type, value: pending.value }]);
    setPending(emptyMatcher);
  };

  const submit = async (event: FormEvent<HTMLFormElement>) => {
    let added = false;
    await handleSubmit(
      (rule) => {
        onAdd(rule);
        added = true;
      },
      (failed: FieldErrors<RuleForm>) => {
        if (failed.name) setFocus("name");
      },
    )(event);
    // Reset only once handleSubmit is done: a reset inside it would keep the form from counting
    // as submitted, and fields must keep being re-checked on change after a success too.
    if (added) {
      reset(defaults, { keepIsSubmitted: true });
      onOpenChange(false);
    }
  };

  return (
    <Dialog open={open} onOpenChange={onOpenChange}>
      <DialogTrigger asChild>{children}</DialogTrigger>
      <DialogContent
        onOpenAutoFocus={(event) => {
          event.preventDefault();
          nameInput.current?.focus();
        }}
      >
        <DialogHeader>
          <DialogTitle>Add New Rule</DialogTitle>
          <DialogDescription>Create a new rule to handle files or links.</DialogDescription>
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
            <div className="flex gap-2">
              <Select value={pending.type} onValueChange={(type) => setPending((p) => ({ ...p, type }))}>
                <SelectTrigger className="w-[200px]" aria-label="Matcher type">
                  <SelectValue placeholder="Select matcher type" />
                </SelectTrigger>
                <SelectContent>
                  <SelectItem value="domain">Domain</SelectItem>
                </SelectContent>
              </Select>
              {/* Outside the form values; Enter here submits the form, as in the Name input. */}
              <Input
                id="matcher-value"
                placeholder="Enter value"
                value={pending.value}
                onChange={(event) => setPending((p) => ({ ...p, value: event.target.value }))}
              />
              <Button onClick={addMatcher}>Add</Button>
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
                    {installedApps.map((app) => (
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
            <Button type="submit">Add Rule</Button>
          </div>
        </form>
      </DialogContent>
    </Dialog>
  );
}
