import { useEffect, useRef, useState } from "react";
import { AboutTab } from "@/components/AboutTab";
import { GeneralTab } from "@/components/GeneralTab";
import { RulesTable } from "@/components/RulesTable";
import { Tabs, TabsContent, TabsList, TabsTrigger } from "@/components/ui/tabs";
import type { AppInfo } from "./installedApps";
import { type NewRule, type Rule, RulesDB } from "./RulesDB";
import type { Preferences } from "./preferences";

export interface SettingsPageProps {
  installedApps: AppInfo[];
  // Created once at start; outlives the General tab's panel, which is removed on every tab switch.
  preferences: Preferences;
}

export function SettingsPage({ installedApps, preferences }: SettingsPageProps) {
  const [rules, setRules] = useState<Rule[]>([]);
  const [dialogOpen, setDialogOpen] = useState(false);

  // Each flow replaces the list with its own reload, in the order the answers arrive.
  const reload = () => RulesDB.getAllRules().then(setRules);

  const loaded = useRef(false);
  useEffect(() => {
    // Once per page: StrictMode's second mount in development must not send a second db_select.
    if (loaded.current) return;
    loaded.current = true;
    void reload();
  }, []);

  const addRule = (rule: NewRule) => void RulesDB.insertRule(rule).then(reload);
  const deleteRule = (id: number) => void RulesDB.deleteRule(id).then(reload);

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
            rules={rules}
            installedApps={installedApps}
            dialogOpen={dialogOpen}
            onDialogOpenChange={setDialogOpen}
            onAdd={addRule}
            onDelete={deleteRule}
          />
        </TabsContent>
        <TabsContent value="about">
          <AboutTab />
        </TabsContent>
      </Tabs>
    </div>
  );
}
