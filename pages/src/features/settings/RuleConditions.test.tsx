import { act, screen, waitFor, within } from "@testing-library/react";
import type { UserEvent } from "@testing-library/user-event";
import { describe, expect, it } from "vitest";
import { row, settle } from "@/test/fixtures";
import { noMatch, rulesDatabase, selectRows, settingsSide } from "@/test/rulesTable";
import { renderSettingsPage } from "@/test/settingsPage";

// Desktop entries as the catalogue lists them: a browser's profile shares its browser's file.
const installed = [
  { id: "app_1", name: "Firefox", path: "/usr/share/applications/firefox-esr.desktop" },
  { id: "app_2", name: "Firefox — work", path: "/usr/share/applications/firefox-esr.desktop" },
  { id: "app_3", name: "Slack", path: "/var/lib/flatpak/exports/share/applications/com.slack.Slack.desktop" },
  { id: "app_4", name: "XTerm", path: "/usr/share/applications/debian-xterm.desktop" },
];

const dialog = () => within(screen.getByRole("dialog"));
const rowOf = (name: string) => screen.getByRole("row", { name: new RegExp(`^${name}`) });

async function rulesTab(rows = [row(1, "Work", ["github.com"], "Firefox")], overrides = {}) {
  const db = rulesDatabase(rows);
  const page = await renderSettingsPage(
    settingsSide(db, { get_installed_apps: () => installed, ...overrides }),
    installed,
  );
  await page.user.click(screen.getByRole("tab", { name: "Rules" }));
  return { ...page, db };
}

async function choose(user: UserEvent, field: string, option: string) {
  await user.click(dialog().getByRole("combobox", { name: field }));
  await user.click(screen.getByRole("option", { name: option }));
}

const stored = (db: ReturnType<typeof rulesDatabase>, name: string) =>
  selectRows(db, "SELECT matchers, conditions, combination FROM rules WHERE name = ?", [name])[0];

// Many select and click steps each: room for a shared, busy machine.
const room = { timeout: 120_000 };

describe("the rule dialog's conditions", room, () => {
  it("adds a rule of conditions alone: not from an installed application, with Shift held", async () => {
    const { user, db } = await rulesTab();
    await user.click(screen.getByRole("button", { name: "Add Rule" }));
    await user.type(dialog().getByLabelText("Name"), "Elsewhere");
    await choose(user, "Application", "XTerm");
    await choose(user, "Source application", "Not from any of these");
    // Each desktop file once: the profile is no application of its own.
    await user.click(dialog().getByRole("combobox", { name: "Add an installed application" }));
    expect(screen.getAllByRole("option").map((o) => o.textContent)).toEqual(["Firefox", "Slack", "XTerm"]);
    await user.click(screen.getByRole("option", { name: "Slack" }));
    await user.click(dialog().getByRole("button", { name: "Shift" }));
    expect(dialog().getByRole("button", { name: "Shift" })).toHaveAttribute("aria-pressed", "true");
    await user.click(dialog().getByRole("button", { name: "Add Rule" }));
    await act(settle);

    expect(screen.queryByRole("dialog")).not.toBeInTheDocument();
    expect(stored(db, "Elsewhere")).toEqual({
      matchers: "[]",
      conditions: '{"source":{"not":true,"apps":["com.slack.Slack.desktop"]},"modifiers":["shift"]}',
      combination: "any",
    });
    expect(within(rowOf("Elsewhere")).getByText("not from Slack, holding Shift")).toBeInTheDocument();
  });

  it("takes a typed application id, refusing one no desktop could report", async () => {
    const { user, db } = await rulesTab();
    await user.click(within(rowOf("Work")).getByRole("button", { name: "Edit" }));
    await choose(user, "Source application", "Only from one of these");
    await user.type(dialog().getByLabelText("Application id"), "a/b{Enter}");
    expect(dialog().getByText("An application id has no slashes or control characters")).toBeInTheDocument();
    await user.clear(dialog().getByLabelText("Application id"));
    await user.type(dialog().getByLabelText("Application id"), "Thunderbird");
    await user.click(dialog().getByRole("button", { name: "Add application id" }));
    expect(
      within(dialog().getByRole("list", { name: "Source applications" })).getByText("Thunderbird"),
    ).toBeInTheDocument();
    await user.click(dialog().getByRole("button", { name: "Save" }));
    await act(settle);
    expect(stored(db, "Work")).toMatchObject({ conditions: '{"source":{"not":false,"apps":["Thunderbird"]}}' });
    expect(within(rowOf("Work")).getByText("from Thunderbird")).toBeInTheDocument();
  });

  it.each([
    { name: "neither a matcher nor a condition", source: null, shown: "At least one matcher or condition is required" },
    {
      name: "a source condition without an application",
      source: "Only from one of these",
      shown: "Choose at least one application",
    },
  ])("refuses $name, storing nothing", async ({ source, shown }) => {
    const { user, db } = await rulesTab();
    await user.click(screen.getByRole("button", { name: "Add Rule" }));
    await user.type(dialog().getByLabelText("Name"), "Empty");
    await choose(user, "Application", "XTerm");
    if (source) await choose(user, "Source application", source);
    await user.click(dialog().getByRole("button", { name: "Add Rule" }));
    await act(settle);
    expect(dialog().getByText(shown)).toBeInTheDocument();
    expect(selectRows(db, "SELECT count(*) AS n FROM rules")).toEqual([{ n: 1 }]);
  });

  it("shows a stored rule's conditions, keeps them on saving, and drops them when set back to any application", async () => {
    const conditions = '{"source":{"not":false,"apps":["com.slack.Slack.desktop"]},"modifiers":["ctrl"]}';
    const rows = [
      row(1, "Chat", [], "Firefox", {
        matchers: '[{"type":"domain","value":"github.com"},{"type":"regex","value":"/pull/"}]',
        conditions,
        combination: "all",
      }),
    ];
    const { user, db } = await rulesTab(rows);
    expect(within(rowOf("Chat")).getByText("all of these, from Slack, holding Ctrl")).toBeInTheDocument();

    await user.click(within(rowOf("Chat")).getByRole("button", { name: "Edit" }));
    expect(dialog().getByRole("combobox", { name: "The link must match" })).toHaveTextContent("All of its matchers");
    expect(dialog().getByRole("combobox", { name: "Source application" })).toHaveTextContent("Only from one of these");
    expect(dialog().getByRole("button", { name: "Ctrl" })).toHaveAttribute("aria-pressed", "true");
    await user.click(dialog().getByRole("button", { name: "Save" }));
    await act(settle);
    expect(stored(db, "Chat")).toMatchObject({ conditions, combination: "all" });

    await user.click(within(rowOf("Chat")).getByRole("button", { name: "Edit" }));
    await choose(user, "Source application", "From any application");
    await user.click(dialog().getByRole("button", { name: "Ctrl" }));
    await choose(user, "The link must match", "Any of its matchers");
    await user.click(dialog().getByRole("button", { name: "Save" }));
    await act(settle);
    expect(stored(db, "Chat")).toMatchObject({ conditions: null, combination: "any" });
    expect(within(rowOf("Chat")).queryByText(/from Slack/)).not.toBeInTheDocument();
  });

  it("marks a rule whose stored conditions cannot be read, in the list and in the dialog", async () => {
    const { user } = await rulesTab([row(1, "Odd", ["github.com"], "Firefox", { conditions: '{"weekday":["mon"]}' })]);
    expect(within(rowOf("Odd")).getByText("conditions unreadable")).toBeInTheDocument();
    await user.click(within(rowOf("Odd")).getByRole("button", { name: "Edit" }));
    expect(document.querySelector("[data-slot=conditions-unreadable]")).toHaveTextContent("takes part in no decision");
  });
});

describe("testing a link as if from an application", room, () => {
  it("asks the engine with the chosen application or typed id and the held keys", async () => {
    const asked: unknown[] = [];
    const { user } = await rulesTab(undefined, {
      route_decide: (args: Record<string, unknown>) => {
        asked.push(args.origin);
        return noMatch(String(args.url));
      },
    });
    const field = screen.getByLabelText("Test a link");
    await user.type(field, "https://github.com/");
    await waitFor(() => expect(asked).toHaveLength(1));
    expect(asked[0]).toBeUndefined();

    await user.click(screen.getByRole("combobox", { name: "As if from application" }));
    await user.click(screen.getByRole("option", { name: "Slack" }));
    await waitFor(() => expect(asked).toHaveLength(2));
    expect(asked[1]).toEqual({ source: { desktopId: "com.slack.Slack.desktop", name: "Slack" }, modifiers: [] });

    await user.click(within(screen.getByRole("group", { name: "Keys held" })).getByRole("button", { name: "Shift" }));
    await waitFor(() => expect(asked).toHaveLength(3));
    expect(asked[2]).toEqual({ source: { desktopId: "com.slack.Slack.desktop", name: "Slack" }, modifiers: ["shift"] });

    // A typed id stands for an application the catalogue does not list.
    await user.type(screen.getByLabelText("As if from application id"), "xterm");
    await waitFor(() => expect(asked.at(-1)).toEqual({ source: { appId: "xterm" }, modifiers: ["shift"] }));
  });
});
