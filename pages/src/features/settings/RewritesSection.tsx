import { ArrowDownIcon, ArrowUpIcon, PencilIcon, Trash2Icon } from "lucide-react";
import { useEffect, useEffectEvent, useId, useState } from "react";
import { Button } from "@/components/ui/button";
import { Input } from "@/components/ui/input";
import { Switch } from "@/components/ui/switch";
import {
  type Checked,
  checkRewrite,
  deleteRewrite,
  insertRewrite,
  type NewRewrite,
  type Rewrite,
  swapRewrites,
  toggleRewrite,
  updateRewrite,
} from "@/features/rules";

const EMPTY: NewRewrite = { name: "", pattern: "", replacement: "" };

/** The form for one rewrite; the engine checks the pattern and the replacement before it is stored. */
function RewriteForm({
  initial,
  onSave,
  onCancel,
}: {
  initial: NewRewrite;
  onSave: (rewrite: NewRewrite) => Promise<string | null>;
  onCancel: () => void;
}) {
  const id = useId();
  const [draft, setDraft] = useState(initial);
  const [problem, setProblem] = useState<string | null>(null);
  const field = (key: keyof NewRewrite, label: string, placeholder: string) => (
    <div className="grid gap-1">
      <label htmlFor={`${id}-${key}`} className="text-sm">
        {label}
      </label>
      <Input
        id={`${id}-${key}`}
        value={draft[key]}
        placeholder={placeholder}
        spellCheck={false}
        autoComplete="off"
        onChange={(event) => setDraft({ ...draft, [key]: event.target.value })}
      />
    </div>
  );
  const save = async () => {
    const checked = await checkRewrite(draft);
    const refused = checked.ok ? await onSave(checked.value) : checked.error;
    setProblem(refused);
  };
  return (
    <form
      data-slot="rewrite-form"
      className="grid gap-2 rounded-md border p-3"
      onSubmit={(event) => {
        event.preventDefault();
        void save();
      }}
    >
      {field("name", "Name", "Twitter to xcancel")}
      {field("pattern", "Find (a regular expression)", "//twitter\\.com/")}
      {field("replacement", "Replace with ($1 for the first group)", "//xcancel.com/")}
      {problem && (
        <p role="alert" data-slot="rewrite-problem" className="text-sm text-destructive">
          {problem}
        </p>
      )}
      <div className="flex gap-2">
        <Button type="submit">Save</Button>
        <Button type="button" variant="ghost" onClick={onCancel}>
          Cancel
        </Button>
      </div>
    </form>
  );
}

interface RewritesSectionProps {
  /** The rewrites as last read (kept by the page across tab switches); null before the first read. */
  rewrites: Checked<Rewrite[]> | null;
  /** Reads them again. */
  read: () => Promise<void>;
  /** Called after each write, so the tester asks again. */
  onChanged: () => void;
}

/**
 * The user's rewrites, in the order they run: each finds a pattern in the link (after it is
 * unwrapped and cleaned) and replaces it, before any rule sees the link.
 */
export function RewritesSection({ rewrites: answer, read, onChanged }: RewritesSectionProps) {
  const [editing, setEditing] = useState<number | "new" | null>(null);
  const [problem, setProblem] = useState<string | null>(null);
  const rewrites = answer?.ok ? answer.value : [];

  // Read once, as the section first shows; the page keeps the answer after that.
  const readIfUnread = useEffectEvent(() => {
    if (answer === null) void read();
  });
  useEffect(() => readIfUnread(), []);

  // Each write is followed by a read: after a failure it shows what is stored.
  const write = async (done: Promise<{ ok: true } | { ok: false; error: string }>, failure: string) => {
    const result = await done;
    setProblem(result.ok ? null : `${failure}: ${result.error}`);
    await read();
    onChanged();
    return result.ok ? null : result.error;
  };
  const save = async (target: number | "new", rewrite: NewRewrite) => {
    const refused =
      target === "new"
        ? await write(insertRewrite(rewrite), "Could not add the rewrite")
        : await write(updateRewrite(target, rewrite), "Could not save the rewrite");
    if (refused === null) setEditing(null);
    return refused;
  };

  return (
    <section className="mt-4 space-y-2" aria-labelledby="rewrites-heading">
      <h3 id="rewrites-heading" className="text-base font-medium">
        Rewrites
      </h3>
      <p className="text-sm text-muted-foreground">
        Each rewrite finds a regular expression in the link and replaces it, in this order, before the rules below see
        the link; the rewritten link is the one opened. A rewrite that would not give an http or https link is left out
        and the link goes on as it was.
      </p>
      <ul className="space-y-1" aria-label="Rewrites">
        {rewrites.map((rewrite, index) =>
          editing === rewrite.id ? (
            <li key={rewrite.id}>
              <RewriteForm initial={rewrite} onSave={(r) => save(rewrite.id, r)} onCancel={() => setEditing(null)} />
            </li>
          ) : (
            <li key={rewrite.id} data-slot="rewrite" className="flex items-center justify-between gap-2 text-sm">
              <span className="flex items-center gap-2 [overflow-wrap:anywhere]">
                <Switch
                  checked={rewrite.active !== 0}
                  aria-label={`Rewrite ${rewrite.name} on`}
                  onCheckedChange={(on) =>
                    void write(toggleRewrite(rewrite.id, on), `Could not switch the rewrite “${rewrite.name}”`)
                  }
                />
                <span>
                  <span className="font-medium">{rewrite.name}</span>: <code>{rewrite.pattern}</code> →{" "}
                  <code>{rewrite.replacement}</code>
                </span>
              </span>
              <span className="flex shrink-0 gap-1">
                <Button
                  size="icon"
                  variant="ghost"
                  aria-label={`Move ${rewrite.name} up`}
                  disabled={index === 0}
                  onClick={() =>
                    void write(swapRewrites(rewrite.id, rewrites[index - 1].id), "Could not move the rewrite")
                  }
                >
                  <ArrowUpIcon />
                </Button>
                <Button
                  size="icon"
                  variant="ghost"
                  aria-label={`Move ${rewrite.name} down`}
                  disabled={index === rewrites.length - 1}
                  onClick={() =>
                    void write(swapRewrites(rewrite.id, rewrites[index + 1].id), "Could not move the rewrite")
                  }
                >
                  <ArrowDownIcon />
                </Button>
                <Button
                  size="icon"
                  variant="ghost"
                  aria-label={`Edit ${rewrite.name}`}
                  onClick={() => setEditing(rewrite.id)}
                >
                  <PencilIcon />
                </Button>
                <Button
                  size="icon"
                  variant="ghost"
                  aria-label={`Delete ${rewrite.name}`}
                  onClick={() =>
                    void write(deleteRewrite(rewrite.id), `Could not delete the rewrite “${rewrite.name}”`)
                  }
                >
                  <Trash2Icon />
                </Button>
              </span>
            </li>
          ),
        )}
      </ul>
      {editing === "new" ? (
        <RewriteForm initial={EMPTY} onSave={(r) => save("new", r)} onCancel={() => setEditing(null)} />
      ) : (
        <Button variant="ghost" onClick={() => setEditing("new")}>
          Add rewrite
        </Button>
      )}
      {(problem ?? (answer && !answer.ok)) && (
        <p role="alert" data-slot="rewrites-problem" className="text-sm text-destructive">
          {problem ?? (answer && !answer.ok ? `Could not read the rewrites: ${answer.error}` : null)}
        </p>
      )}
    </section>
  );
}
