import { useState } from "react";
import { type Combination, keysText, type ModifierKey, modifierKeys } from "@/features/rules";
import { Button } from "@/components/ui/button";
import { Input } from "@/components/ui/input";
import { Label } from "@/components/ui/label";
import { Select, SelectContent, SelectItem, SelectTrigger, SelectValue } from "@/components/ui/select";
import { appIdProblem, type SourceApp, sourceName } from "./sourceApps";

/** The conditions as the dialog edits them. */
export interface ConditionsForm {
  source: "any" | "is" | "not";
  apps: string[];
  modifiers: ModifierKey[];
  combination: Combination;
}

export const noConditions: ConditionsForm = { source: "any", apps: [], modifiers: [], combination: "any" };

interface ConditionsEditorProps {
  value: ConditionsForm;
  onChange: (next: ConditionsForm) => void;
  apps: SourceApp[];
  /** Whether the "all of / any of" choice means something: the rule has more than one matcher. */
  severalMatchers: boolean;
  /** The source part's message, e.g. no application chosen. */
  error?: string;
}

/** Where a link must come from and which keys must be held, and how the matchers combine. */
export function ConditionsEditor({ value, onChange, apps, severalMatchers, error }: ConditionsEditorProps) {
  const [typed, setTyped] = useState("");
  const [typedError, setTypedError] = useState<string | null>(null);
  const name = sourceName(apps);
  const set = (next: Partial<ConditionsForm>) => onChange({ ...value, ...next });
  const addApp = (id: string) => {
    if (!value.apps.includes(id)) set({ apps: [...value.apps, id] });
  };
  const addTyped = () => {
    const id = typed.trim();
    const problem = appIdProblem(id);
    setTypedError(problem);
    if (problem) return;
    addApp(id);
    setTyped("");
  };
  const toggleKey = (key: ModifierKey) =>
    set({
      modifiers: value.modifiers.includes(key) ? value.modifiers.filter((k) => k !== key) : [...value.modifiers, key],
    });

  return (
    <fieldset className="space-y-3" aria-label="Conditions">
      {(severalMatchers || value.combination === "all") && (
        <div className="grid gap-2">
          <Label htmlFor="rule-combination">The link must match</Label>
          <Select
            value={value.combination}
            onValueChange={(combination) => set({ combination: combination as Combination })}
          >
            <SelectTrigger id="rule-combination" className="w-[260px]">
              <SelectValue />
            </SelectTrigger>
            <SelectContent>
              <SelectItem value="any">Any of its matchers</SelectItem>
              <SelectItem value="all">All of its matchers</SelectItem>
            </SelectContent>
          </Select>
        </div>
      )}

      <div className="grid gap-2">
        <Label htmlFor="rule-source" data-error={!!error}>
          Source application
        </Label>
        <Select value={value.source} onValueChange={(source) => set({ source: source as ConditionsForm["source"] })}>
          <SelectTrigger id="rule-source" className="w-[260px]" aria-invalid={!!error}>
            <SelectValue />
          </SelectTrigger>
          <SelectContent>
            <SelectItem value="any">From any application</SelectItem>
            <SelectItem value="is">Only from one of these</SelectItem>
            <SelectItem value="not">Not from any of these</SelectItem>
          </SelectContent>
        </Select>
        {value.source !== "any" && (
          <div className="space-y-2">
            {value.apps.length > 0 && (
              <ul className="space-y-1" aria-label="Source applications">
                {value.apps.map((id) => (
                  <li key={id} className="flex items-center justify-between gap-2 rounded-md border px-2 py-1">
                    <span className="min-w-0 truncate text-sm" title={id}>
                      {name(id) === id ? id : `${name(id)} (${id})`}
                    </span>
                    <Button
                      variant="ghost"
                      size="sm"
                      aria-label={`Remove ${name(id)}`}
                      onClick={() => set({ apps: value.apps.filter((a) => a !== id) })}
                    >
                      Remove
                    </Button>
                  </li>
                ))}
              </ul>
            )}
            <div className="flex gap-2">
              {/* Choosing adds at once; the field stays empty for the next one. */}
              <Select value="" onValueChange={addApp}>
                <SelectTrigger className="w-[200px]" aria-label="Add an installed application">
                  <SelectValue placeholder="Installed application…" />
                </SelectTrigger>
                <SelectContent>
                  {apps
                    .filter((app) => !value.apps.includes(app.id))
                    .map((app) => (
                      <SelectItem key={app.id} value={app.id}>
                        {app.name}
                      </SelectItem>
                    ))}
                </SelectContent>
              </Select>
              <Input
                aria-label="Application id"
                placeholder="or an app id, e.g. xterm"
                className="min-w-0"
                value={typed}
                aria-invalid={!!typedError}
                onChange={(event) => {
                  setTyped(event.target.value);
                  setTypedError(null);
                }}
                onKeyDown={(event) => {
                  if (event.key !== "Enter" || event.nativeEvent.isComposing) return;
                  event.preventDefault();
                  addTyped();
                }}
              />
              <Button aria-label="Add application id" onClick={addTyped}>
                Add
              </Button>
            </div>
            {typedError && (
              <p data-slot="source-error" className="text-sm text-destructive">
                {typedError}
              </p>
            )}
            {error && (
              <p data-slot="source-error" className="text-sm text-destructive">
                {error}
              </p>
            )}
            <p className="text-sm text-muted-foreground">A link whose source is unknown never meets this condition.</p>
          </div>
        )}
      </div>

      <div className="grid gap-2">
        <span className="text-sm font-medium" id="rule-keys">
          Keys held
        </span>
        <div className="flex gap-2" role="group" aria-labelledby="rule-keys">
          {modifierKeys.map((key) => (
            <Button
              key={key}
              size="sm"
              variant={value.modifiers.includes(key) ? "default" : "ghost"}
              className="border"
              aria-pressed={value.modifiers.includes(key)}
              onClick={() => toggleKey(key)}
            >
              {keysText([key])}
            </Button>
          ))}
        </div>
      </div>
    </fieldset>
  );
}
