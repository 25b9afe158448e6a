import {
  type Announcements,
  closestCenter,
  DndContext,
  type DragEndEvent,
  type DragStartEvent,
  KeyboardSensor,
  type Modifier,
  PointerSensor,
  type UniqueIdentifier,
  useSensor,
  useSensors,
} from "@dnd-kit/core";
import {
  SortableContext,
  sortableKeyboardCoordinates,
  useSortable,
  verticalListSortingStrategy,
} from "@dnd-kit/sortable";
import { CSS } from "@dnd-kit/utilities";
import { defaultRangeExtractor, measureElement, type Range, useWindowVirtualizer } from "@tanstack/react-virtual";
import { GripVerticalIcon, PencilIcon, PlusIcon, Trash2Icon } from "lucide-react";
import { useCallback, useEffect, useLayoutEffect, useRef, useState, useSyncExternalStore } from "react";
import type { AppInfo } from "@/lib/installedApps";
import { conditionsSummary, type Decision, filterPattern, type NewRule, type Rule } from "@/features/rules";
import { AddRuleDialog } from "./AddRuleDialog";
import type { RulePages } from "./rulePages";
import { RuleTester } from "./RuleTester";
import { sourceApps, sourceName } from "./sourceApps";
import { Button } from "@/components/ui/button";
import { Input } from "@/components/ui/input";
import { Switch } from "@/components/ui/switch";
import { Table, TableBody, TableCell, TableHead, TableHeader, TableRow } from "@/components/ui/table";
import { cn } from "@/lib/utils";
import { isOwnTarget } from "@/lib/targets";

interface RulesTableProps {
  /** The rules on show, read page by page. */
  pages: RulePages;
  installedApps: AppInfo[];
  dialogOpen: boolean;
  onDialogOpenChange: (open: boolean) => void;
  /** Both resolve to null once stored, else to why not (the dialog shows it and stays open). */
  onAdd: (rule: NewRule) => Promise<string | null>;
  onSave: (id: number, rule: NewRule) => Promise<string | null>;
  onToggle: (id: number, active: boolean) => void;
  onDelete: (rule: Rule) => void;
  /** Rule `id` (at place `from`) takes the place of rule `to` (at place `toIndex`). */
  onMove: (id: number, to: number, from: number, toIndex: number) => void;
}

// A row of one matcher; taller rows are measured as they are drawn.
const ROW_HEIGHT = 49;
// Each key stroke would otherwise scan the whole table.
const FILTER_DELAY_MS = 150;
// A rule being dragged stays drawn while it is no further than this from the rows on show.
const HELD_WHILE_DRAGGED = 200;
// The filter goes into one LIKE pattern, whose length SQLite limits.
const FILTER_MAX_LENGTH = 500;

// Rows only move up and down.
const verticalOnly: Modifier = ({ transform }) => ({ ...transform, x: 0 });

// A row not laid out (jsdom, a hidden panel) measures 0: it keeps its estimate.
const measureRow: typeof measureElement = (element, entry, instance) =>
  measureElement(element, entry, instance) || ROW_HEIGHT;

function countText(shown: number, total: number, filtered: boolean): string {
  const rules = (n: number) => (n === 1 ? "1 rule" : `${n} rules`);
  return filtered ? `${shown} of ${rules(total)}` : rules(total);
}

export function RulesTable({
  pages,
  installedApps,
  dialogOpen,
  onDialogOpenChange,
  onAdd,
  onSave,
  onToggle,
  onDelete,
  onMove,
}: RulesTableProps) {
  useSyncExternalStore(pages.subscribe, pages.snapshot);
  const [filter, setFilter] = useState("");
  const [editing, setEditing] = useState<Rule | null>(null);
  // The Edit button that opened the dialog: keyboard users carry on from there.
  const editButton = useRef<HTMLElement | null>(null);
  const edit = (rule: Rule, button: HTMLElement) => {
    editButton.current = button;
    setEditing(rule);
  };
  const [tested, setTested] = useState<Decision | null>(null);

  useEffect(() => {
    const pattern = filterPattern(filter);
    const timer = setTimeout(() => void pages.setPattern(pattern), pattern ? FILTER_DELAY_MS : 0);
    return () => clearTimeout(timer);
  }, [filter, pages]);

  // An empty list says nothing (it may not have loaded): then no rule is marked.
  const installedNames = new Set(installedApps.map((app) => app.name));
  const missing = (rule: Rule) =>
    installedNames.size > 0 &&
    !!rule.application &&
    !installedNames.has(rule.application) &&
    !isOwnTarget(rule.application);
  const sources = sourceApps(installedApps);
  const appName = sourceName(sources);

  const { total, shown, otherTypes } = pages.summary;
  const filtered = pages.pattern !== "";
  // A filtered list has gaps, so a move within it says nothing certain about the whole order.
  const sortable = !filtered && filterPattern(filter) === "";

  // Where the list starts in the page, which is what scrolls.
  const body = useRef<HTMLTableSectionElement>(null);
  const [margin, setMargin] = useState(0);
  // Measured after every render, as anything above may have moved it; setting only a changed
  // margin ends the chain.
  // eslint-disable-next-line react-hooks/exhaustive-deps -- no dependency list on purpose
  useLayoutEffect(() => {
    const top = body.current ? body.current.getBoundingClientRect().top + window.scrollY : 0;
    if (Math.abs(top - margin) > 0.5) setMargin(top);
  });

  const [dragged, setDragged] = useState<number | null>(null);
  const rangeExtractor = useCallback(
    (range: Range) => {
      const drawn = defaultRangeExtractor(range);
      if (dragged === null || drawn.length === 0) return drawn;
      const [first, last] = [drawn[0], drawn[drawn.length - 1]];
      if (dragged >= first - HELD_WHILE_DRAGGED && dragged < first)
        return [...Array.from({ length: first - dragged }, (_, i) => dragged + i), ...drawn];
      if (dragged <= last + HELD_WHILE_DRAGGED && dragged > last)
        return [...drawn, ...Array.from({ length: dragged - last }, (_, i) => last + 1 + i)];
      return drawn;
    },
    [dragged],
  );
  const virtualizer = useWindowVirtualizer({
    count: shown,
    estimateSize: () => ROW_HEIGHT,
    overscan: 8,
    scrollMargin: margin,
    rangeExtractor,
    measureElement: measureRow,
    // React 19 warns of flushSync during a render; a scroll's new rows may wait a frame.
    useFlushSync: false,
  });
  const items = virtualizer.getVirtualItems();
  const first = items.length ? items[0].index : 0;
  const last = items.length ? items[items.length - 1].index : -1;
  useEffect(() => pages.show(first, last), [pages, first, last]);
  const before = items.length ? items[0].start - margin : 0;
  const after = items.length ? virtualizer.getTotalSize() - (items[items.length - 1].end - margin) : 0;
  const drawn = items.map((item) => ({ item, rule: pages.at(item.index) }));
  const columns = otherTypes ? 7 : 6;

  const sensors = useSensors(
    useSensor(PointerSensor),
    useSensor(KeyboardSensor, { coordinateGetter: sortableKeyboardCoordinates }),
  );

  const nameOf = (id: UniqueIdentifier) => pages.at(pages.indexOf(Number(id)))?.name ?? "";
  const placeOf = (id: UniqueIdentifier) => pages.indexOf(Number(id)) + 1;
  const announcements: Announcements = {
    onDragStart: ({ active }) => `Picked up rule ${nameOf(active.id)}.`,
    onDragOver: ({ active, over }) =>
      over
        ? `Rule ${nameOf(active.id)} is at position ${placeOf(over.id)} of ${shown}.`
        : `Rule ${nameOf(active.id)} is no longer over the list.`,
    onDragEnd: ({ active, over }) =>
      over
        ? `Rule ${nameOf(active.id)} dropped at position ${placeOf(over.id)} of ${shown}.`
        : `Rule ${nameOf(active.id)} dropped.`,
    onDragCancel: ({ active }) =>
      `Reordering cancelled. Rule ${nameOf(active.id)} stays at position ${placeOf(active.id)}.`,
  };

  const picked = ({ active }: DragStartEvent) => setDragged(pages.indexOf(Number(active.id)));
  const dropped = ({ active, over }: DragEndEvent) => {
    setDragged(null);
    if (!over || active.id === over.id) return;
    const from = pages.indexOf(Number(active.id));
    const to = pages.indexOf(Number(over.id));
    if (from < 0 || to < 0) return;
    onMove(Number(active.id), Number(over.id), from, to);
  };

  return (
    <div className="mt-4 space-y-4">
      <div className="flex items-center gap-2">
        <Input
          type="search"
          placeholder="Filter rules"
          aria-label="Filter rules"
          className="max-w-xs"
          maxLength={FILTER_MAX_LENGTH}
          value={filter}
          onChange={(event) => setFilter(event.target.value)}
        />
        {pages.counted && total > 0 && (
          <span data-slot="rules-count" className="text-sm text-muted-foreground" aria-live="polite">
            {countText(shown, total, filtered)}
          </span>
        )}
        <div className="ml-auto">
          <AddRuleDialog
            open={dialogOpen}
            onOpenChange={onDialogOpenChange}
            installedApps={installedApps}
            onSubmit={onAdd}
          >
            <Button>
              <PlusIcon />
              Add Rule
            </Button>
          </AddRuleDialog>
        </div>
      </div>
      <RuleTester revision={pages.revision} onDecision={setTested} apps={sources} />
      {!pages.counted ? null : total === 0 ? (
        <p className="py-6 text-center text-muted-foreground">No rules added yet</p>
      ) : shown === 0 ? (
        <p className="py-6 text-center text-muted-foreground">No rules match the filter</p>
      ) : (
        <DndContext
          sensors={sensors}
          collisionDetection={closestCenter}
          modifiers={[verticalOnly]}
          onDragStart={picked}
          onDragEnd={dropped}
          onDragCancel={() => setDragged(null)}
          accessibility={{
            announcements,
            screenReaderInstructions: {
              draggable:
                "To reorder a rule, press Space to pick it up, move it with the arrow keys, and press Space again to drop it. Escape cancels.",
            },
          }}
        >
          <Table aria-rowcount={shown + 1}>
            {/* The controls' columns are sized for them; the texts share the rest. */}
            <TableHeader>
              <TableRow aria-rowindex={1}>
                <TableHead className="w-10">
                  <span className="sr-only">Order</span>
                </TableHead>
                <TableHead className="w-[24%]">Name</TableHead>
                {otherTypes && <TableHead className="w-14">Type</TableHead>}
                <TableHead>Matchers</TableHead>
                <TableHead className="w-[24%]">Application</TableHead>
                <TableHead className="w-16">Active</TableHead>
                <TableHead className="w-20">Actions</TableHead>
              </TableRow>
            </TableHeader>
            {/* Only the rows near the window are drawn; the spacers stand for the rest. */}
            <TableBody ref={body}>
              {before > 0 && <tr aria-hidden="true" data-slot="rules-spacer" style={{ height: before }} />}
              <SortableContext
                items={drawn.flatMap(({ rule }) => (rule ? [rule.id] : []))}
                strategy={verticalListSortingStrategy}
              >
                {drawn.map(({ item, rule }) =>
                  rule ? (
                    <RuleRow
                      key={rule.id}
                      index={item.index}
                      measure={virtualizer.measureElement}
                      rule={rule}
                      sortable={sortable}
                      winner={tested?.rule?.id === rule.id}
                      missing={missing(rule)}
                      showType={otherTypes}
                      appName={appName}
                      onToggle={onToggle}
                      onEdit={edit}
                      onDelete={onDelete}
                    />
                  ) : (
                    <TableRow
                      key={`loading-${item.index}`}
                      ref={virtualizer.measureElement}
                      data-index={item.index}
                      data-loading
                      aria-rowindex={item.index + 2}
                      aria-busy="true"
                    >
                      <TableCell colSpan={columns} className="text-muted-foreground" style={{ height: ROW_HEIGHT }}>
                        <span className="sr-only">Loading</span>
                      </TableCell>
                    </TableRow>
                  ),
                )}
              </SortableContext>
              {after > 0 && <tr aria-hidden="true" data-slot="rules-spacer" style={{ height: after }} />}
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
  /** Its place in the list, for the virtualizer. */
  index: number;
  measure: (node: Element | null) => void;
  rule: Rule;
  sortable: boolean;
  winner: boolean;
  /** Its application is not installed: its links go where no rule decides. */
  missing: boolean;
  showType: boolean;
  /** An application's name for a source condition's id. */
  appName: (id: string) => string;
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

function RuleRow({
  index,
  measure,
  rule,
  sortable,
  winner,
  missing,
  showType,
  appName,
  onToggle,
  onEdit,
  onDelete,
}: RuleRowProps) {
  const { attributes, listeners, setNodeRef, setActivatorNodeRef, transform, transition, isDragging } = useSortable({
    id: rule.id,
    disabled: !sortable,
  });
  const active = rule.active !== 0;
  // Off rules stay readable but step back; the controls keep full strength.
  const dim = cn(!active && "opacity-50");
  const ref = useCallback(
    (node: HTMLTableRowElement | null) => {
      setNodeRef(node);
      measure(node);
    },
    [setNodeRef, measure],
  );
  return (
    <TableRow
      ref={ref}
      data-index={index}
      aria-rowindex={index + 2}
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
        <ConditionsCell rule={rule} appName={appName} />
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

/** The rule's conditions in a few words under its matchers: "from Slack", "holding Shift". */
function ConditionsCell({ rule, appName }: { rule: Rule; appName: (id: string) => string }) {
  const { parsedConditions: conditions } = rule;
  if (conditions === undefined && rule.conditions != null)
    return (
      <div data-slot="rule-conditions" className="text-sm text-destructive" title="The rule takes part in no decision">
        conditions unreadable
      </div>
    );
  const parts = [
    ...(rule.combination === "all" && (rule.parsedMatchers?.length ?? 0) > 1 ? ["all of these"] : []),
    ...(conditions ? conditionsSummary(conditions, appName) : []),
  ];
  if (parts.length === 0) return null;
  const text = parts.join(", ");
  return (
    <div data-slot="rule-conditions" className="truncate text-sm text-muted-foreground" title={text}>
      {text}
    </div>
  );
}
