import { useEffect, useRef, useState } from "react";
import { AboutTab } from "./AboutTab";
import { GeneralTab } from "./GeneralTab";
import { RulesTable } from "./RulesTable";
import { Button } from "@/components/ui/button";
import { Tabs, TabsContent, TabsList, TabsTrigger } from "@/components/ui/tabs";
import { followChanges } from "./followChanges";
import { type AppInfo, loadInstalledApps } from "@/lib/installedApps";
import { type NewRule, type Rule } from "@/features/rules/rules";
import { RulePages } from "./rulePages";
import { RulesDB } from "@/features/rules/RulesDB";
import type { Preferences } from "@/lib/preferences";

export interface SettingsPageProps {
  installedApps: AppInfo[];
  // Created once at start; outlives the General tab's panel, which is removed on every tab switch.
  preferences: Preferences;
}

// Long enough to notice and reach the button, short enough not to linger over the next action.
const UNDO_MS = 6000;

interface Deleted {
  rule: Rule;
  /** The delete itself: the rule is put back only once it is gone. */
  removed: Promise<unknown>;
}

export function SettingsPage({ installedApps: initialApps, preferences }: SettingsPageProps) {
  // The rule list belongs to the page, so it survives tab switches.
  const [pages] = useState(() => new RulePages(RulesDB));
  const [installedApps, setInstalledApps] = useState(initialApps);
  const [dialogOpen, setDialogOpen] = useState(false);
  const [deleted, setDeleted] = useState<Deleted | null>(null);

  // Each flow replaces the list with its own reload, in the order the answers arrive.
  const reload = () => pages.reload();

  const loaded = useRef(false);
  useEffect(() => {
    // Once per page: StrictMode's second mount in development must not send a second db_select.
    if (loaded.current) return;
    loaded.current = true;
    // Rules and applications changed elsewhere show while the window is open. Listening comes
    // before the first read, so a rule written in between is not missed.
    void followChanges({
      rules: () => void reload(),
      apps: () => void loadInstalledApps().then(setInstalledApps),
    }).then(reload);
  }, []);

  useEffect(() => {
    if (!deleted) return;
    const timer = setTimeout(() => setDeleted(null), UNDO_MS);
    return () => clearTimeout(timer);
  }, [deleted]);

  // Toggles, deletes and moves show at once; the reload that follows has the last word.
  const addRule = (rule: NewRule) => void RulesDB.insertRule(rule).then(reload);
  const saveRule = (id: number, rule: NewRule) => void RulesDB.updateRule(id, rule).then(reload);
  const toggleRule = (id: number, active: boolean) => {
    pages.patch(id, { active: active ? 1 : 0 });
    void RulesDB.toggleRuleActive(id, active).then(reload);
  };
  const deleteRule = (rule: Rule) => {
    pages.remove(rule.id);
    const removed = RulesDB.deleteRule(rule.id);
    void removed.then(reload);
    setDeleted({ rule, removed });
  };
  const undoDelete = () => {
    if (!deleted) return;
    setDeleted(null);
    void deleted.removed.then(() => RulesDB.restoreRule(deleted.rule)).then(reload);
  };
  const moveRule = (id: number, to: number, from: number, toIndex: number) => {
    pages.move(from, toIndex);
    void RulesDB.moveRule(id, to).then(reload);
  };

  return (
    <div className="mx-auto w-full max-w-2xl p-6">
      <Tabs defaultValue="general">
        <TabsList>
          <TabsTrigger value="general">General</TabsTrigger>
          <TabsTrigger value="rules">Rules</TabsTrigger>
          <TabsTrigger value="about">About</TabsTrigger>
        </TabsList>
        <TabsContent value="general">
          <GeneralTab preferences={preferences} />
        </TabsContent>
        <TabsContent value="rules">
          <RulesTable
            pages={pages}
            installedApps={installedApps}
            dialogOpen={dialogOpen}
            onDialogOpenChange={setDialogOpen}
            onAdd={addRule}
            onSave={saveRule}
            onToggle={toggleRule}
            onDelete={deleteRule}
            onMove={moveRule}
          />
        </TabsContent>
        <TabsContent value="about">
          <AboutTab />
        </TabsContent>
      </Tabs>
      {deleted && (
        <div
          role="status"
          data-slot="undo-notice"
          className="fixed bottom-4 left-1/2 z-40 flex -translate-x-1/2 items-center gap-3 rounded-md border bg-background py-2 pr-2 pl-4 text-sm shadow-lg"
        >
          <span>Rule deleted</span>
          <Button variant="ghost" size="sm" onClick={undoDelete}>
            Undo
          </Button>
        </div>
      )}
    </div>
  );
}
