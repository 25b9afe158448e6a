import { useCallback, useEffect, useRef, useState } from "react";
import { AboutTab } from "./AboutTab";
import { GeneralTab } from "./GeneralTab";
import { RulesTable } from "./RulesTable";
import { RulesTransfer } from "./RulesTransfer";
import { RewritesSection } from "./RewritesSection";
import { Button } from "@/components/ui/button";
import { Tabs, TabsContent, TabsList, TabsTrigger } from "@/components/ui/tabs";
import { Toast } from "@/components/ui/toast";
import { followChanges } from "./followChanges";
import { type AppInfo, loadInstalledApps } from "@/lib/installedApps";
import {
  type Checked,
  deleteRule as deleteStoredRule,
  getRewrites,
  getRulesPage,
  getRulesSummary,
  insertRule,
  moveRule as moveStoredRule,
  type NewRule,
  restoreRule,
  type Rewrite,
  type Rule,
  toggleRuleActive,
  updateRule,
} from "@/features/rules";
import { RulePages } from "./rulePages";
import type { Preferences } from "@/lib/preferences";
import type { PreferenceFile } from "@/lib/preferenceFile";
import { FirstRunCard } from "@/features/welcome";
import { listen } from "@/lib/events";
import { Logger } from "@/lib/logger";
import { RECENT_CHANGED, type RecentLink, recentLinks } from "@/lib/recent";
import { RecentTab } from "./RecentTab";

export interface SettingsPageProps {
  installedApps: AppInfo[];
  // Created once at start; outlives the General tab's panel, which is removed on every tab switch.
  preferences: Preferences;
  /** Shown at the top until dismissed, when the first start left it open. */
  firstRun?: { file: PreferenceFile; open: boolean };
}

// Long enough to notice and reach the button, short enough not to linger over the next action.
const UNDO_MS = 6000;

interface Deleted {
  rule: Rule;
  /** Counts the deletes: each one shows its notice afresh, for the whole time. */
  notice: number;
  /** The delete itself, null once done or why not: the rule is put back only once it is gone. */
  removed: Promise<string | null>;
}

export function SettingsPage({ installedApps: initialApps, preferences, firstRun }: SettingsPageProps) {
  const [firstRunOpen, setFirstRunOpen] = useState(firstRun?.open ?? false);
  // The General tab reads the handler's state as it mounts; the card's button changes it.
  const [handlerChanges, setHandlerChanges] = useState(0);
  // The rule list belongs to the page, so it survives tab switches.
  const [pages] = useState(() => new RulePages({ getRulesPage, getRulesSummary }));
  const [installedApps, setInstalledApps] = useState(initialApps);
  const [dialogOpen, setDialogOpen] = useState(false);
  const [deleted, setDeleted] = useState<Deleted | null>(null);
  // The recent links, kept by the page like the rules; read again whenever the list changes.
  const [recent, setRecent] = useState<RecentLink[] | null>(null);
  // Read when the Rules tab first shows them, then kept; again after each change.
  const [rewrites, setRewrites] = useState<Checked<Rewrite[]> | null>(null);
  const rewritesAsked = useRef(0);
  const readRewrites = async () => {
    const turn = ++rewritesAsked.current;
    const answer = await getRewrites();
    // An older answer would show rewrites that have changed since.
    if (turn === rewritesAsked.current) setRewrites(answer);
  };

  // Each flow replaces the list with its own reload, in the order the answers arrive.
  const reload = useCallback(() => pages.reload(), [pages]);

  const loaded = useRef(false);
  useEffect(() => {
    // Once per page: StrictMode's second mount in development must not send a second db_select.
    if (loaded.current) return;
    loaded.current = true;
    // Rules and applications changed elsewhere show while the window is open. Listening comes
    // before the first read, so a rule written in between is not missed.
    void followChanges({
      rules: () => {
        if (rewritesAsked.current > 0) void readRewrites();
        void reload();
      },
      apps: () => void loadInstalledApps().then(setInstalledApps),
    }).then(reload);
    const readRecent = () => void recentLinks().then(setRecent);
    listen(RECENT_CHANGED, readRecent).then(readRecent, (error: unknown) => {
      Logger.error(`Error while listening for ${RECENT_CHANGED}`, error);
      readRecent();
    });
  }, [reload]);

  // The last write that did not hold, for the person to read; the next write clears it.
  const [problem, setProblem] = useState<string | null>(null);
  // Each write is followed by a reload: after a failure it puts back what is stored.
  const stored = async (write: () => Promise<Checked<unknown>>, failure: string): Promise<string | null> => {
    setProblem(null);
    const result = await write();
    void reload();
    if (result.ok) return null;
    setProblem(`${failure}: ${result.error}`);
    return result.error;
  };

  // Toggles, deletes and moves show at once; the reload that follows has the last word.
  // The dialogs show their own failures and stay open.
  const addRule = async (rule: NewRule) => {
    setProblem(null);
    const result = await insertRule(rule);
    void reload();
    return result.ok ? null : result.error;
  };
  const saveRule = async (id: number, rule: NewRule) => {
    setProblem(null);
    const result = await updateRule(id, rule);
    void reload();
    return result.ok ? null : result.error;
  };
  const toggleRule = (id: number, active: boolean) => {
    pages.patch(id, { active: active ? 1 : 0 });
    const name = pages.at(pages.indexOf(id))?.name ?? "";
    void stored(() => toggleRuleActive(id, active), `Could not turn the rule “${name}” ${active ? "on" : "off"}`);
  };
  const deleteRule = (rule: Rule) => {
    pages.remove(rule.id);
    const removed = stored(() => deleteStoredRule(rule.id), `Could not delete the rule “${rule.name}”`);
    // Undo is offered only for a rule that is gone.
    void removed.then((refused) => {
      if (refused !== null) setDeleted((shown) => (shown?.rule.id === rule.id ? null : shown));
    });
    setDeleted((shown) => ({ rule, removed, notice: (shown?.notice ?? 0) + 1 }));
  };
  const undoDelete = () => {
    if (!deleted) return;
    setDeleted(null);
    void deleted.removed.then((refused) => {
      if (refused === null)
        void stored(() => restoreRule(deleted.rule), `Could not put the rule “${deleted.rule.name}” back`);
    });
  };
  const moveRule = (id: number, to: number, from: number, toIndex: number) => {
    pages.move(from, toIndex);
    void stored(() => moveStoredRule(id, to), "Could not move the rule");
  };

  return (
    <div className="mx-auto w-full max-w-2xl p-6">
      {firstRun && firstRunOpen && (
        <FirstRunCard
          file={firstRun.file}
          onDismissed={() => setFirstRunOpen(false)}
          onHandlerChanged={() => setHandlerChanges((n) => n + 1)}
        />
      )}
      <Tabs defaultValue="general">
        <TabsList>
          <TabsTrigger value="general">General</TabsTrigger>
          <TabsTrigger value="rules">Rules</TabsTrigger>
          <TabsTrigger value="recent">Recent links</TabsTrigger>
          <TabsTrigger value="about">About</TabsTrigger>
        </TabsList>
        <TabsContent value="general">
          <GeneralTab key={handlerChanges} preferences={preferences} />
        </TabsContent>
        <TabsContent value="rules">
          {problem && (
            <p role="alert" data-slot="rules-message" className="mt-4 text-sm break-words text-destructive">
              {problem}
            </p>
          )}
          <RewritesSection rewrites={rewrites} read={readRewrites} onChanged={() => void reload()} />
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
          <RulesTransfer onImported={() => void reload()} />
        </TabsContent>
        <TabsContent value="recent">
          <RecentTab links={recent} installedApps={installedApps} onAddRule={addRule} />
        </TabsContent>
        <TabsContent value="about">
          <AboutTab />
        </TabsContent>
      </Tabs>
      {deleted && (
        <Toast
          key={deleted.notice}
          data-slot="undo-notice"
          duration={UNDO_MS}
          onTimeout={() => setDeleted(null)}
          action={
            <Button variant="ghost" size="sm" onClick={undoDelete}>
              Undo
            </Button>
          }
        >
          Rule deleted
        </Toast>
      )}
    </div>
  );
}
