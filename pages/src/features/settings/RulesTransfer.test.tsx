import { act, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import type { ImportPlan, PlannedImport } from "@/lib/commands";
import { fakeBridge } from "@/test/fakeBridge";
import { settle } from "@/test/fixtures";
import { RulesTransfer } from "./RulesTransfer";

const plan = (over: Partial<ImportPlan> = {}): ImportPlan => ({
  added: [
    { name: "Work", type: "link" },
    { name: "News", type: "link" },
  ],
  replaced: [{ name: "Mail", type: "link" }],
  unchanged: 0,
  left: 3,
  wrappersAdded: [],
  wrappersReplaced: [],
  preferencesChanged: [],
  ...over,
});

const planned = (over: Partial<ImportPlan> = {}): PlannedImport => ({ token: 4, file: "rules.json", plan: plan(over) });

// The native side: what the chooser and the planner answer, and the import's own answer.
function start(answers: Partial<Record<string, () => unknown>>) {
  const bridge = fakeBridge((cmd) => {
    const answer = answers[cmd];
    return answer ? answer() : null;
  });
  const imported = vi.fn();
  render(<RulesTransfer onImported={imported} />);
  return { bridge, imported, user: userEvent.setup() };
}

const dialog = () => screen.queryByRole("dialog");
const importButton = () => screen.getByRole("button", { name: "Import…" });

describe("importing rules", () => {
  it("shows what the file adds and replaces, and imports only on confirmation", async () => {
    const { bridge, imported, user } = start({ rules_import_plan: () => planned(), rules_import_apply: () => plan() });
    await user.click(importButton());
    await act(settle);
    const shown = dialog()!;
    expect(within(shown).getByRole("heading", { name: "Import rules.json" })).toBeInTheDocument();
    expect(shown).toHaveTextContent("2 rules added, 1 replaced; 3 current rules left as they are.");
    expect(
      within(within(shown).getByRole("region", { name: "Added" }))
        .getAllByRole("listitem")
        .map((li) => li.textContent),
    ).toEqual(["Work", "News"]);
    expect(within(shown).getByRole("region", { name: "Replaced" })).toHaveTextContent("Mail");
    expect(bridge.commands().map((c) => c.cmd)).toEqual(["rules_import_plan"]);

    await user.click(within(shown).getByRole("button", { name: "Import" }));
    await act(settle);
    expect(bridge.commands()).toContainEqual({ cmd: "rules_import_apply", args: { token: 4 } });
    expect(dialog()).toBeNull();
    expect(imported).toHaveBeenCalledOnce();
    expect(screen.getByRole("status")).toHaveTextContent("Imported rules.json: 2 rules added, 1 replaced");
  });

  it("changes nothing when cancelled, and lets the native side drop the plan", async () => {
    const { bridge, imported, user } = start({ rules_import_plan: () => planned() });
    await user.click(importButton());
    await act(settle);
    await user.click(within(dialog()!).getByRole("button", { name: "Cancel" }));
    await act(settle);
    expect(dialog()).toBeNull();
    expect(bridge.commands().map((c) => c.cmd)).toEqual(["rules_import_plan", "rules_import_cancel"]);
    expect(imported).not.toHaveBeenCalled();
  });

  it.each([
    {
      name: "a file that is refused, with its first problem",
      answers: {
        rules_import_plan: () => {
          throw 'rules.json: rules[3].matchers[0].kind: unknown kind "foo"; it is domain, host, prefix or regex';
        },
      },
      shown: 'Nothing was imported: rules.json: rules[3].matchers[0].kind: unknown kind "foo"',
    },
    {
      name: "a plan the rules changed under",
      answers: {
        rules_import_plan: () => planned(),
        rules_import_apply: () => {
          throw "the rules changed since the import was planned; nothing was imported, plan it again";
        },
      },
      shown: "Nothing was imported: the rules changed since the import was planned",
    },
  ])("says so for $name", async ({ answers, shown }) => {
    const { imported, user } = start(answers);
    await user.click(importButton());
    await act(settle);
    if (dialog()) await user.click(within(dialog()!).getByRole("button", { name: "Import" }));
    await act(settle);
    expect(screen.getByRole("alert")).toHaveTextContent(shown);
    expect(imported).not.toHaveBeenCalled();
  });

  it("offers no import of a file that changes nothing", async () => {
    const { user } = start({ rules_import_plan: () => planned({ added: [], replaced: [], unchanged: 2 }) });
    await user.click(importButton());
    await act(settle);
    expect(dialog()).toHaveTextContent("0 rules added, 0 replaced, 2 already the same");
    expect(within(dialog()!).getByRole("button", { name: "Import" })).toBeDisabled();
  });

  it("does nothing when the chooser is cancelled", async () => {
    const { bridge, user } = start({ rules_import_plan: () => null });
    await user.click(importButton());
    await act(settle);
    expect(dialog()).toBeNull();
    expect(screen.queryByRole("alert")).toBeNull();
    expect(bridge.commands().map((c) => c.cmd)).toEqual(["rules_import_plan"]);
  });
});

describe("exporting rules", () => {
  it("names the file written and what was left out", async () => {
    const { user } = start({
      rules_export: () => ({
        file: "/home/u/rules.json",
        rules: 1,
        wrappers: 0,
        preferences: 2,
        notes: ['rule 7 ("Broken") left out: its matchers are not a list of {type, value}'],
      }),
    });
    await user.click(screen.getByRole("button", { name: "Export…" }));
    await act(settle);
    expect(screen.getByRole("status")).toHaveTextContent(
      'Exported 1 rule to /home/u/rules.json. rule 7 ("Broken") left out: its matchers are not a list of {type, value}.',
    );
  });
});
