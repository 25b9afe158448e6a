import { useState } from "react";
import { Button } from "@/components/ui/button";
import {
  Dialog,
  DialogBody,
  DialogContent,
  DialogDescription,
  DialogFooter,
  DialogHeader,
  DialogTitle,
} from "@/components/ui/dialog";
import { invoke } from "@/lib/bridge";
import { errorText } from "@/lib/errors";
import type { ImportPlan, PlannedImport } from "@/lib/commands";

const count = (n: number, one: string, many = `${one}s`) => `${n} ${n === 1 ? one : many}`;

/** The plan in a sentence: "2 rules added, 1 replaced; 3 left as they are." */
export function planSummary(plan: ImportPlan): string {
  const parts = [`${count(plan.added.length, "rule")} added`, `${plan.replaced.length} replaced`];
  if (plan.unchanged) parts.push(`${plan.unchanged} already the same`);
  let text = `${parts.join(", ")}; ${count(plan.left, "current rule")} left as ${plan.left === 1 ? "it is" : "they are"}.`;
  const rewrites = (plan.rewritesAdded?.length ?? 0) + (plan.rewritesReplaced?.length ?? 0);
  if (rewrites) text += ` ${count(rewrites, "rewrite")} added or replaced.`;
  const wrappers = plan.wrappersAdded.length + plan.wrappersReplaced.length;
  if (wrappers) text += ` ${count(wrappers, "wrapper")} added or replaced.`;
  if (plan.preferencesChanged.length) text += ` ${count(plan.preferencesChanged.length, "preference")} changed.`;
  return text;
}

function Names({ title, names }: { title: string; names: string[] }) {
  if (!names.length) return null;
  return (
    <section aria-label={title}>
      <h3 className="text-sm font-medium">{title}</h3>
      <ul className="max-h-40 list-disc overflow-y-auto pl-5 text-sm break-words">
        {names.map((name, i) => (
          <li key={i}>{name}</li>
        ))}
      </ul>
    </section>
  );
}

/**
 * Export… and Import… for the Rules tab. The file is chosen in the desktop's own chooser; an
 * import shows what it will add and replace and changes nothing until Import is pressed.
 */
export function RulesTransfer({ onImported }: { onImported?: () => void }) {
  const [planned, setPlanned] = useState<PlannedImport | null>(null);
  const [message, setMessage] = useState<{ text: string; problem: boolean } | null>(null);
  const [busy, setBusy] = useState(false);

  const run = async (work: () => Promise<void>) => {
    setMessage(null);
    setBusy(true);
    try {
      await work();
    } finally {
      setBusy(false);
    }
  };

  const exportRules = () =>
    run(async () => {
      try {
        const done = await invoke("rules_export");
        if (!done) return;
        const notes = done.notes.length ? ` ${done.notes.join("; ")}.` : "";
        setMessage({ text: `Exported ${count(done.rules, "rule")} to ${done.file}.${notes}`, problem: false });
      } catch (error) {
        setMessage({ text: `Could not export the rules: ${errorText(error)}`, problem: true });
      }
    });

  const planImport = () =>
    run(async () => {
      try {
        setPlanned(await invoke("rules_import_plan"));
      } catch (error) {
        setMessage({ text: `Nothing was imported: ${errorText(error)}`, problem: true });
      }
    });

  const cancel = () => {
    if (planned) void invoke("rules_import_cancel", { token: planned.token }).catch(() => undefined);
    setPlanned(null);
  };

  const confirm = () =>
    run(async () => {
      if (!planned) return;
      const { token, file, plan } = planned;
      setPlanned(null);
      try {
        await invoke("rules_import_apply", { token });
        setMessage({ text: `Imported ${file}: ${planSummary(plan)}`, problem: false });
        onImported?.();
      } catch (error) {
        setMessage({ text: `Nothing was imported: ${errorText(error)}`, problem: true });
      }
    });

  const plan = planned?.plan;
  const changes =
    plan &&
    (plan.added.length ||
      plan.replaced.length ||
      plan.rewritesAdded?.length ||
      plan.rewritesReplaced?.length ||
      plan.wrappersAdded.length ||
      plan.wrappersReplaced.length ||
      plan.preferencesChanged.length);
  return (
    <div className="mt-4 space-y-2">
      <div className="flex gap-2">
        <Button size="sm" disabled={busy} onClick={() => void exportRules()}>
          Export…
        </Button>
        <Button size="sm" disabled={busy} onClick={() => void planImport()}>
          Import…
        </Button>
      </div>
      {message && (
        <p
          role={message.problem ? "alert" : "status"}
          data-slot="transfer-message"
          className={`text-sm break-words ${message.problem ? "text-destructive" : "text-muted-foreground"}`}
        >
          {message.text}
        </p>
      )}
      <Dialog open={planned !== null} onOpenChange={(open) => !open && cancel()}>
        <DialogContent>
          <DialogHeader>
            <DialogTitle>Import {planned?.file}</DialogTitle>
            <DialogDescription>{plan ? planSummary(plan) : ""}</DialogDescription>
          </DialogHeader>
          {plan && (
            <DialogBody className="space-y-3">
              <Names title="Added" names={plan.added.map((r) => r.name)} />
              <Names title="Replaced" names={plan.replaced.map((r) => r.name)} />
              <Names title="Rewrites" names={[...(plan.rewritesAdded ?? []), ...(plan.rewritesReplaced ?? [])]} />
              <Names title="Wrappers" names={[...plan.wrappersAdded, ...plan.wrappersReplaced]} />
              <Names title="Preferences" names={plan.preferencesChanged} />
            </DialogBody>
          )}
          <DialogFooter>
            <Button variant="ghost" onClick={cancel}>
              Cancel
            </Button>
            <Button onClick={() => void confirm()} disabled={!changes}>
              Import
            </Button>
          </DialogFooter>
        </DialogContent>
      </Dialog>
    </div>
  );
}
