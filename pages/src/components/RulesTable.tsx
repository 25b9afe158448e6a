import { PlusIcon, Trash2Icon } from "lucide-react";
import type { AppInfo } from "@/installedApps";
import type { NewRule, Rule } from "@/RulesDB";
import { AddRuleDialog } from "@/components/AddRuleDialog";
import { Button } from "@/components/ui/button";
import { Table, TableBody, TableCell, TableHead, TableHeader, TableRow } from "@/components/ui/table";

interface RulesTableProps {
  rules: Rule[];
  installedApps: AppInfo[];
  dialogOpen: boolean;
  onDialogOpenChange: (open: boolean) => void;
  onAdd: (rule: NewRule) => void;
  onDelete: (id: number) => void;
}

export function RulesTable({ rules, installedApps, dialogOpen, onDialogOpenChange, onAdd, onDelete }: RulesTableProps) {
  return (
    <div className="mt-4 space-y-4">
      <div className="flex justify-end">
        <AddRuleDialog open={dialogOpen} onOpenChange={onDialogOpenChange} installedApps={installedApps} onAdd={onAdd}>
          <Button>
            <PlusIcon />
            Add Rule
          </Button>
        </AddRuleDialog>
      </div>
      {rules.length === 0 ? (
        <p className="py-6 text-center text-muted-foreground">No rules added yet</p>
      ) : (
        <Table>
          <TableHeader>
            <TableRow>
              <TableHead>Name</TableHead>
              <TableHead>Type</TableHead>
              <TableHead>Matchers</TableHead>
              <TableHead>Application</TableHead>
              <TableHead className="w-[100px]">Actions</TableHead>
            </TableRow>
          </TableHeader>
          <TableBody>
            {rules.map((rule) => (
              <TableRow key={rule.id}>
                <TableCell>{rule.name}</TableCell>
                <TableCell>{rule.type}</TableCell>
                <TableCell>
                  {rule.parsedMatchers?.map((matcher, index) => (
                    <div key={index}>
                      {matcher.type} = {matcher.value}
                    </div>
                  ))}
                </TableCell>
                <TableCell>{rule.application}</TableCell>
                <TableCell>
                  <Button variant="ghost" size="icon" className="size-8" aria-label="Delete" onClick={() => onDelete(rule.id)}>
                    <Trash2Icon />
                  </Button>
                </TableCell>
              </TableRow>
            ))}
          </TableBody>
        </Table>
      )}
    </div>
  );
}
