import {
  type Announcements,
  closestCenter,
  DndContext,
  type DragEndEvent,
  KeyboardSensor,
  type Modifier,
  PointerSensor,
  type UniqueIdentifier,
  useSensor,
  useSensors,
} from "@dnd-kit/core";
import {
  arrayMove,
  SortableContext,
  sortableKeyboardCoordinates,
  useSortable,
  verticalListSortingStrategy,
} from "@dnd-kit/sortable";
import { CSS } from "@dnd-kit/utilities";
import { GripVerticalIcon, PencilIcon, PlusIcon, Trash2Icon } from "lucide-react";
import { useRef, useState } from "react";
import type { AppInfo } from "@/lib/installedApps";
import type { Decision, NewRule, Rule } from "@/features/rules/rules";
import { AddRuleDialog } from "./AddRuleDialog";
import { RuleTester } from "./RuleTester";
import { Button } from "@/components/ui/button";
import { Input } from "@/components/ui/input";
import { Switch } from "@/components/ui/switch";
import { Table, TableBody, TableCell, TableHead, TableHeader, TableRow } from "@/components/ui/table";
import { cn } from "@/lib/utils";

interface RulesTableProps {
  rules: Rule[];
  installedApps: AppInfo[];
  dialogOpen: boolean;
  onDialogOpenChange: (open: boolean) => void;
  /** Both resolve to null once stored, else to why not (the dialog shows it and stays open). */
  onAdd: (rule: NewRule) => Promise<string | null>;
  onSave: (id: number, rule: NewRule) => Promise<string | null>;
  onToggle: (id: number, active: boolean) => void;
  onDelete: (rule: Rule) => void;
  /** The ids of every rule, in their new order. */
  onReorder: (ids: number[]) => void;
}

function matchesFilter(rule: Rule, needle: string): boolean {
  const texts = [rule.name, rule.application, ...(rule.parsedMatchers ?? []).map((m) => m.value)];
  return texts.some((text) => String(text).toLowerCase().includes(needle));
}

// Rows only move up and down.
const verticalOnly: Modifier = ({ transform }) => ({ ...transform, x: 0 });

export function RulesTable({
  rules,
  installedApps,
  dialogOpen,
  onDialogOpenChange,
  onAdd,
  onSave,
  onToggle,
  onDelete,
  onReorder,
}: RulesTableProps) {
  const [filter, setFilter] = useState("");
  const [editing, setEditing] = useState<Rule | null>(null);
  // The Edit button that opened the dialog: keyboard users carry on from there.
  const editButton = useRef<HTMLElement | null>(null);
  const edit = (rule: Rule, button: HTMLElement) => {
    editButton.current = button;
    setEditing(rule);
  };
  const [tested, setTested] = useState<Decision | null>(null);

  // An empty list says nothing (it may not have loaded): then no rule is marked.
  const installedNames = new Set(installedApps.map((app) => app.name));
  const missing = (rule: Rule) => installedNames.size > 0 && !!rule.application && !installedNames.has(rule.application);

  const needle = filter.trim().toLowerCase();
  const shown = needle ? rules.filter((rule) => matchesFilter(rule, needle)) : rules;
  // A filtered list has gaps, so a move within it says nothing certain about the whole order.
  const sortable = !needle;
  // Rules are for links; the column says something only when another client stored a file rule.
  const showType = rules.some((rule) => rule.type !== "link");

  const sensors = useSensors(
    useSensor(PointerSensor),
    useSensor(KeyboardSensor, { coordinateGetter: sortableKeyboardCoordinates }),
  );

  const nameOf = (id: UniqueIdentifier) => rules.find((rule) => rule.id === id)?.name ?? "";
  const placeOf = (id: UniqueIdentifier) => rules.findIndex((rule) => rule.id === id) + 1;
  const announcements: Announcements = {
    onDragStart: ({ active }) => `Picked up rule ${nameOf(active.id)}.`,
    onDragOver: ({ active, over }) =>
      over
        ? `Rule ${nameOf(active.id)} is at position ${placeOf(over.id)} of ${rules.length}.`
        : `Rule ${nameOf(active.id)} is no longer over the list.`,
    onDragEnd: ({ active, over }) =>
      over
        ? `Rule ${nameOf(active.id)} dropped at position ${placeOf(over.id)} of ${rules.length}.`
        : `Rule ${nameOf(active.id)} dropped.`,
    onDragCancel: ({ active }) => `Reordering cancelled. Rule ${nameOf(active.id)} stays at position ${placeOf(active.id)}.`,
  };

  const dropped = ({ active, over }: DragEndEvent) => {
    if (!over || active.id === over.id) return;
    const ids = rules.map((rule) => rule.id);
    onReorder(arrayMove(ids, ids.indexOf(Number(active.id)), ids.indexOf(Number(over.id))));
  };

  return (
    <div className="mt-4 space-y-4">
      <div className="flex items-center gap-2">
        <Input
          type="search"
          placeholder="Filter rules"
          aria-label="Filter rules"
          className="max-w-xs"
          value={filter}
          onChange={(event) => setFilter(event.target.value)}
        />
        <div className="ml-auto">
          <AddRuleDialog open={dialogOpen} onOpenChange={onDialogOpenChange} installedApps={installedApps} onSubmit={onAdd}>
            <Button>
              <PlusIcon />
              Add Rule
            </Button>
          </AddRuleDialog>
        </div>
      </div>
      <RuleTester rules={rules} onDecision={setTested} />
      {rules.length === 0 ? (
        <p className="py-6 text-center text-muted-foreground">No rules added yet</p>
      ) : shown.length === 0 ? (
        <p className="py-6 text-center text-muted-foreground">No rules match the filter</p>
      ) : (
        <DndContext
          sensors={sensors}
          collisionDetection={closestCenter}
          modifiers={[verticalOnly]}
          onDragEnd={dropped}
          accessibility={{
            announcements,
            screenReaderInstructions: {
              draggable:
                "To reorder a rule, press Space to pick it up, move it with the arrow keys, and press Space again to drop it. Escape cancels.",
            },
          }}
        >
          <Table>
            {/* The controls' columns are sized for them; the texts share the rest. */}
            <TableHeader>
              <TableRow>
                <TableHead className="w-10">
                  <span className="sr-only">Order</span>
                </TableHead>
                <TableHead className="w-[24%]">Name</TableHead>
                {showType && <TableHead className="w-14">Type</TableHead>}
                <TableHead>Matchers</TableHead>
                <TableHead className="w-[24%]">Application</TableHead>
                <TableHead className="w-16">Active</TableHead>
                <TableHead className="w-20">Actions</TableHead>
              </TableRow>
            </TableHeader>
            <TableBody>
              <SortableContext items={shown.map((rule) => rule.id)} strategy={verticalListSortingStrategy}>
                {shown.map((rule) => (
                  <RuleRow
                    key={rule.id}
                    rule={rule}
                    sortable={sortable}
                    winner={tested?.rule?.id === rule.id}
                    missing={missing(rule)}
                    showType={showType}
                    onToggle={onToggle}
                    onEdit={edit}
                    onDelete={onDelete}
                  />
                ))}
              </SortableContext>
            </TableBody>
          </Table>
        </DndContext>
      )}
      {editing && (
        <AddRuleDialog
          key={editing.id}
          open
          onOpenChange={(open) => {
            if (!open) setEditing(null);
          }}
          installedApps={installedApps}
          rule={editing}
          onSubmit={(values) => onSave(editing.id, values)}
          returnFocus={() => (editButton.current?.isConnected ? editButton.current : null)}
        />
      )}
    </div>
  );
}

interface RuleRowProps {
  rule: Rule;
  sortable: boolean;
  winner: boolean;
  /** Its application is not installed: its links go where no rule decides. */
  missing: boolean;
  showType: boolean;
  onToggle: (id: number, active: boolean) => void;
  onEdit: (rule: Rule, button: HTMLElement) => void;
  onDelete: (rule: Rule) => void;
}

/** A cell cut to its column; the whole text shows on hover. */
function TextCell({ text, className }: { text: string; className?: string }) {
  return (
    <TableCell className={cn("truncate", className)} title={text}>
      {text}
    </TableCell>
  );
}

function RuleRow({ rule, sortable, winner, missing, showType, onToggle, onEdit, onDelete }: RuleRowProps) {
  const { attributes, listeners, setNodeRef, setActivatorNodeRef, transform, transition, isDragging } = useSortable({
    id: rule.id,
    disabled: !sortable,
  });
  const active = rule.active !== 0;
  // Off rules stay readable but step back; the controls keep full strength.
  const dim = cn(!active && "opacity-50");
  return (
    <TableRow
      ref={setNodeRef}
      style={{ transform: CSS.Translate.toString(transform), transition }}
      data-rule-id={rule.id}
      data-active={active}
      data-winner={winner || undefined}
      data-dragging={isDragging || undefined}
      className={cn(
        "data-[winner=true]:bg-primary/15 data-[winner=true]:outline data-[winner=true]:outline-primary/60",
        "data-[dragging=true]:relative data-[dragging=true]:z-10 data-[dragging=true]:bg-muted",
      )}
    >
      <TableCell>
        <Button
          ref={setActivatorNodeRef}
          variant="ghost"
          size="icon"
          className="cursor-grab touch-none"
          {...attributes}
          {...listeners}
          aria-label="Reorder"
          title={sortable ? undefined : "Clear the filter to reorder"}
          disabled={!sortable}
        >
          <GripVerticalIcon />
        </Button>
      </TableCell>
      <TextCell className={dim} text={rule.name} />
      {showType && <TextCell className={dim} text={rule.type} />}
      <TableCell className={dim}>
        {rule.parsedMatchers?.map((matcher, index) => {
          const text = `${matcher.type} = ${matcher.value}`;
          return (
            <div key={index} className="truncate" title={text}>
              {text}
            </div>
          );
        })}
      </TableCell>
      <TableCell className={dim}>
        <div className="truncate" title={rule.application}>
          {rule.application}
        </div>
        {missing && (
          <span
            data-testid="not-installed"
            title="Its links open as if no rule matched"
            className="inline-block rounded border border-destructive/60 px-1.5 text-xs text-destructive"
          >
            Not installed
          </span>
        )}
      </TableCell>
      <TableCell>
        <Switch aria-label="Active" checked={active} onCheckedChange={(checked) => onToggle(rule.id, checked)} />
      </TableCell>
      <TableCell>
        <div className="flex items-center gap-1">
          <Button variant="ghost" size="icon" aria-label="Edit" onClick={(event) => onEdit(rule, event.currentTarget)}>
            <PencilIcon />
          </Button>
          <Button variant="ghost" size="icon" aria-label="Delete" onClick={() => onDelete(rule)}>
            <Trash2Icon />
          </Button>
        </div>
      </TableCell>
    </TableRow>
  );
}
