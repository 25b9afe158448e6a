import { act, render, screen, within } from "@testing-library/react";
import userEvent, { type UserEvent } from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { deferred } from "@/test/channelBridge";
import { settle } from "@/test/fixtures";
import type { fakeBridge } from "@/test/fakeBridge";
import { loadPageSide } from "@/test/pageSide";
import { apps, rulesDatabase, settingsSide, statements } from "@/test/rulesTable";
import { PAGE_SIZE } from "./rulePages";
import { rewriteStatements } from "@/features/rules/rulesStore";
import { row } from "@/test/fixtures";
import { defaultPreferences, renderSettingsPage as renderPage } from "@/test/settingsPage";

const { insert } = statements;
const counted = {
  cmd: "db_select",
  args: { db: "sqlite:lark-gate.db", query: statements.selectSummary, values: [""] },
};
// A reload: the count, then the first page, which is all a short list shows.
const reloaded = [
  counted,
  { cmd: "db_select", args: { db: "sqlite:lark-gate.db", query: statements.selectPage, values: ["", PAGE_SIZE, 0] } },
];

const tab = (name: string) => screen.getByRole("tab", { name });
const dialog = () => screen.getByRole("dialog");
const inDialog = () => within(dialog());
const nameInput = () => inDialog().getByLabelText("Name");
const valueInput = () => inDialog().getByPlaceholderText("Enter value");
const inserts = (bridge: ReturnType<typeof fakeBridge>) =>
  bridge.commands().filter(({ cmd, args }) => cmd === "db_execute" && args.query === insert);

async function openDialog(user: UserEvent) {
  if (tab("Rules").getAttribute("aria-selected") !== "true") await user.click(tab("Rules"));
  await user.click(screen.getByRole("button", { name: "Add Rule" }));
  return dialog();
}

async function choose(user: UserEvent, field: string, option: string, index = 0) {
  await user.click(inDialog().getByRole("combobox", { name: field }));
  await user.click(screen.getAllByRole("option", { name: option })[index]);
}

// Adding waits for the native check of the matcher.
async function addMatcher(user: UserEvent, value: string) {
  if (value) await user.type(valueInput(), value);
  await user.click(inDialog().getByRole("button", { name: "Add" }));
  await act(settle);
}

const submit = (user: UserEvent) => user.click(inDialog().getByRole("button", { name: "Add Rule" }));

const messages = [
  "Name is required",
  "At least one matcher or condition is required",
  "Application is required",
  "Value is required",
];
const shownMessages = () => messages.filter((text) => screen.queryByText(text));

describe("Rules tab", () => {
  it("without rules shows the button and the empty text, and no table", async () => {
    const { user } = await renderPage();
    await user.click(tab("Rules"));
    expect(screen.getByRole("button", { name: "Add Rule" })).toBeInTheDocument();
    expect(screen.getByText("No rules added yet")).toBeInTheDocument();
    expect(screen.queryByRole("table")).not.toBeInTheDocument();
  });

  it("lists the rules in the order received, one line per matcher", async () => {
    const { user } = await renderPage(
      settingsSide([row(1, "Work", ["github.com", "gitlab.com"], "Safari"), row(2, "News", ["bbc.co.uk"], "Firefox")]),
    );
    await user.click(tab("Rules"));
    const [header, ...rows] = screen.getAllByRole("row");
    // Every rule is for links: no column to say so.
    expect(
      within(header)
        .getAllByRole("columnheader")
        .map((th) => th.textContent),
    ).toEqual(["Order", "Name", "Matchers", "Application", "Active", "Actions"]);
    expect(
      rows.map((r) =>
        within(r)
          .getAllByRole("cell")
          .map((td) => td.textContent),
      ),
    ).toEqual([
      ["", "Work", "domain = github.comdomain = gitlab.com", "Safari", "", ""],
      ["", "News", "domain = bbc.co.uk", "Firefox", "", ""],
    ]);
    expect(within(rows[0]).getByText("domain = gitlab.com")).toBeInTheDocument();
  });

  it("shows the Type column when another client stored a rule that is not for links", async () => {
    const { user } = await renderPage(
      settingsSide([
        row(1, "Work", ["github.com"], "Safari"),
        row(2, "Scans", ["scan.example"], "Viewer", { type: "file" }),
      ]),
    );
    await user.click(tab("Rules"));
    const [header, ...rows] = screen.getAllByRole("row");
    expect(
      within(header)
        .getAllByRole("columnheader")
        .map((th) => th.textContent),
    ).toContain("Type");
    expect(rows.map((r) => within(r).getAllByRole("cell")[2].textContent)).toEqual(["link", "file"]);
  });

  it("shows the empty text when the rules cannot be read, even if the table holds rules", async () => {
    const { user } = await renderPage(
      settingsSide([row(1, "Work", ["github.com"], "Safari")], {
        db_select: () => {
          throw "database is locked";
        },
      }),
    );
    await user.click(tab("Rules"));
    expect(screen.getByText("No rules added yet")).toBeInTheDocument();
  });

  it("loads the list once on mount and keeps it across tab switches", async () => {
    const { bridge, user } = await renderPage(settingsSide([row(1, "Work", ["github.com"], "Safari")]));
    // The General tab, shown first, reads the desktop's handlers and its preferences; not the rules.
    const rulesCommands = () =>
      bridge
        .commands()
        .filter(
          ({ cmd, args }) =>
            !cmd.startsWith("handler_") &&
            !cmd.startsWith("store_") &&
            !cmd.startsWith("recent_") &&
            args.event !== "recent-changed",
        );
    // It listens for changes made elsewhere first, so none falls between the reading and the listening.
    expect(rulesCommands()).toEqual([
      { cmd: "event_listen", args: { event: "rules-changed", handler: expect.stringMatching(/^__CHANNEL__:\d+$/) } },
      { cmd: "event_listen", args: { event: "apps-changed", handler: expect.stringMatching(/^__CHANNEL__:\d+$/) } },
      { cmd: "db_load", args: { db: "sqlite:lark-gate.db" } },
      ...reloaded,
    ]);
    await user.click(tab("Rules"));
    await user.click(tab("About"));
    await user.click(tab("Rules"));
    expect(screen.getByText("Work")).toBeInTheDocument();
    // The rewrites are read when the Rules tab first shows them, and kept as well.
    const rewrites = {
      cmd: "db_select",
      args: { db: "sqlite:lark-gate.db", query: rewriteStatements.select, values: [] },
    };
    expect(bridge.commands().filter(({ cmd }) => cmd === "db_select")).toEqual([...reloaded, rewrites]);
  });

  it.each([
    { outcome: "succeeds", answer: () => [1, 0], left: ["News"], logs: [], said: null, undo: true },
    {
      outcome: "fails",
      answer: () => {
        throw "constraint failed";
      },
      left: ["Work", "News"],
      logs: [
        [5, "Error while deleting the rule"],
        [5, "constraint failed"],
      ],
      said: "Could not delete the rule “Work”: constraint failed",
      undo: false,
    },
  ])(
    "deletes at once and reloads when the delete $outcome, saying so when it did not hold",
    async ({ answer, left, logs, said, undo }) => {
      const side = settingsSide([row(1, "Work", ["github.com"], "Safari"), row(2, "News", ["bbc.co.uk"], "Firefox")]);
      const { bridge, user } = await renderPage((cmd, args) =>
        cmd === "db_execute" && left.length === 2 ? answer() : side(cmd, args),
      );
      await user.click(tab("Rules"));
      const before = bridge.commands().length;
      await user.click(within(screen.getByRole("row", { name: /Work/ })).getByRole("button", { name: "Delete" }));
      await act(settle);

      expect(bridge.commands().slice(before)).toEqual([
        { cmd: "db_execute", args: { db: "sqlite:lark-gate.db", query: statements.remove, values: [1] } },
        ...reloaded,
      ]);
      expect(
        screen
          .getAllByRole("row")
          .slice(1)
          .map((r) => within(r).getAllByRole("cell")[1].textContent),
      ).toEqual(left);
      expect(bridge.logs()).toEqual(logs);
      expect(document.querySelector("[data-slot=rules-message]")?.textContent ?? null).toBe(said);
      expect(!!document.querySelector("[data-slot=undo-notice]")).toBe(undo);
    },
  );

  it("replaces the list with each reload in the order the answers arrive", async () => {
    const first = deferred();
    const side = settingsSide([row(1, "Work", ["github.com"], "Safari"), row(2, "News", ["bbc.co.uk"], "Firefox")]);
    let deletes = 0;
    const { user } = await renderPage((cmd, args) => {
      if (cmd === "db_execute" && deletes++ === 0) return first.promise.then(() => side(cmd, args));
      return side(cmd, args);
    });
    await user.click(tab("Rules"));
    await user.click(within(screen.getByRole("row", { name: /Work/ })).getByRole("button", { name: "Delete" }));
    // The second delete is answered (and its list shown) while the first still waits.
    await user.click(within(screen.getByRole("row", { name: /News/ })).getByRole("button", { name: "Delete" }));
    await act(settle);
    expect(screen.getByText("Work")).toBeInTheDocument();
    expect(screen.queryByText("News")).not.toBeInTheDocument();
    await act(async () => first.resolve(undefined));
    await act(settle);
    expect(screen.getByText("No rules added yet")).toBeInTheDocument();
  });
});

describe("changes made elsewhere while the window is open", () => {
  // What the native side sends when `event` happens, to the page's listener of it.
  const emit = async (bridge: Awaited<ReturnType<typeof renderPage>>["bridge"], event: string) => {
    const listening = bridge.commands().find(({ cmd, args }) => cmd === "event_listen" && args.event === event);
    expect(listening, `a listener of ${event}`).toBeDefined();
    bridge.message(listening!.args.handler, { event, id: 1, payload: null });
    await act(settle);
  };

  it("shows rules another client wrote, and drops the ones it deleted", async () => {
    const db = rulesDatabase([row(1, "Work", ["github.com"], "Safari")]);
    const { bridge, user } = await renderPage(settingsSide(db));
    await user.click(tab("Rules"));
    expect(screen.getByText("Work")).toBeInTheDocument();

    // The picker's "Always open" or the sqlite3 shell, in the same table.
    db.run(`DELETE FROM rules; INSERT INTO rules (id, name, type, matchers, application, position)
            VALUES (2, 'example.com', 'link', '[{"type":"domain","value":"example.com"}]', 'Firefox', 1)`);
    await emit(bridge, "rules-changed");
    expect(screen.getByText("example.com", { selector: "td, td *" })).toBeInTheDocument();
    expect(screen.queryByText("Work")).not.toBeInTheDocument();
  });

  it("offers applications installed meanwhile in the rule dialog", async () => {
    let installed = apps;
    const { bridge, user } = await renderPage(settingsSide([], { get_installed_apps: () => installed }));
    installed = [...apps, { id: "app_bmV3", name: "Newly Installed", path: "/usr/share/applications/new.desktop" }];
    await emit(bridge, "apps-changed");
    await openDialog(user);
    await user.click(inDialog().getByRole("combobox", { name: "Application" }));
    expect(screen.getByRole("option", { name: "Newly Installed" })).toBeInTheDocument();
  });

  it("still loads the rules, and says why, when it cannot listen", async () => {
    const { bridge, user } = await renderPage(
      settingsSide([row(1, "Work", ["github.com"], "Safari")], {
        event_listen: () => {
          throw "not allowed";
        },
      }),
    );
    await user.click(tab("Rules"));
    expect(screen.getByText("Work")).toBeInTheDocument();
    expect(bridge.logs()).toEqual([
      [5, "Error while listening for rules-changed"],
      [5, "not allowed"],
      [5, "Error while listening for apps-changed"],
      [5, "not allowed"],
      [5, "Error while listening for recent-changed"],
      [5, "not allowed"],
    ]);
  });
});

describe("Add Rule dialog", () => {
  it("opens with its texts and the defaults, focus in the Name input", async () => {
    const { user } = await renderPage();
    const box = await openDialog(user);
    expect(within(box).getByRole("heading", { name: "Add New Rule" })).toBeInTheDocument();
    expect(within(box).getByText("Send the links that match to an application.")).toBeInTheDocument();
    expect(nameInput()).toHaveFocus();
    expect(nameInput()).toHaveValue("");
    // New rules are for links: nothing to choose, so no field for it.
    expect(within(box).queryByRole("combobox", { name: "Dropped Item Type" })).not.toBeInTheDocument();
    expect(within(box).queryByText(/files/)).not.toBeInTheDocument();
    expect(within(box).getByRole("combobox", { name: "Matcher type" })).toHaveTextContent("Domain");
    expect(within(box).getByRole("combobox", { name: "Application" })).toHaveTextContent("Select Application...");
    expect(valueInput()).toHaveValue("");
    expect(within(box).getByRole("button", { name: "Close" })).toBeInTheDocument();
    expect(shownMessages()).toEqual([]);
  });

  // Each case starts in the opened, untouched dialog; nothing may be saved.
  // `focused`: where the focus is afterwards; only a failed name moves it (to the Name input).
  it.each<{ name: string; steps: (user: UserEvent) => Promise<unknown>; shown: string[]; focused?: () => HTMLElement }>(
    [
      {
        name: "submitting untouched shows the three messages",
        steps: (user) => submit(user),
        shown: ["Name is required", "At least one matcher or condition is required", "Application is required"],
        focused: nameInput,
      },
      {
        name: "after a failed submission a typed name and an added matcher clear their messages at once",
        steps: async (user) => {
          await submit(user);
          await user.type(nameInput(), "Work");
          await addMatcher(user, "github.com");
        },
        shown: ["Application is required"],
        focused: () => inDialog().getByRole("button", { name: "Add" }),
      },
      {
        name: "after a failed submission a chosen application clears its message at once",
        steps: async (user) => {
          await submit(user);
          await choose(user, "Application", "Firefox");
        },
        shown: ["Name is required", "At least one matcher or condition is required"],
        focused: () => inDialog().getByRole("combobox", { name: "Application" }),
      },
      {
        name: "Enter in the value input adds the matcher without submitting",
        steps: async (user) => {
          await user.type(nameInput(), "Work");
          await choose(user, "Application", "Safari");
          await user.type(valueInput(), "example.com{Enter}");
        },
        shown: [],
        focused: valueInput,
      },
      {
        name: "after a failed submission removing the only matcher shows the list message at once",
        steps: async (user) => {
          await addMatcher(user, "github.com");
          await submit(user);
          expect(shownMessages()).toEqual(["Name is required", "Application is required"]);
          await user.click(inDialog().getByRole("button", { name: "Remove" }));
        },
        shown: ["Name is required", "At least one matcher or condition is required", "Application is required"],
      },
      {
        name: "Enter in the Name input submits",
        steps: (user) => user.type(nameInput(), "Work{Enter}"),
        shown: ["At least one matcher or condition is required", "Application is required"],
        focused: nameInput,
      },
      {
        name: "removing the only matcher shows the list message at the next submission",
        steps: async (user) => {
          await user.type(nameInput(), "Work");
          await addMatcher(user, "github.com");
          await choose(user, "Application", "Safari");
          await user.click(inDialog().getByRole("button", { name: "Remove" }));
          expect(shownMessages()).toEqual([]);
          await submit(user);
        },
        shown: ["At least one matcher or condition is required"],
        focused: () => inDialog().getByRole("button", { name: "Add Rule" }),
      },
    ],
  )("$name", async ({ steps, shown, focused }) => {
    const { bridge, user } = await renderPage();
    await openDialog(user);
    await steps(user);
    await act(settle);

    expect(shownMessages()).toEqual(shown);
    expect(dialog()).toBeInTheDocument();
    expect(inserts(bridge)).toEqual([]);
    if (focused) expect(focused()).toHaveFocus();
    expect(nameInput()).toHaveAttribute("aria-invalid", String(shown.includes("Name is required")));
  });

  it("adds the value on Enter, as the Add button does, and empties the input", async () => {
    const { bridge, user } = await renderPage();
    await openDialog(user);
    await user.type(valueInput(), "example.com{Enter}");
    await act(settle);
    expect(valueInput()).toHaveValue("");
    expect(
      within(inDialog().getByRole("list", { name: "Added matchers" })).getByText("domain: example.com"),
    ).toBeInTheDocument();
    expect(bridge.commands().filter(({ cmd }) => cmd === "route_check_matcher")).toHaveLength(1);
  });

  it("saves a valid rule in the stored form, closes, reloads and reopens with the defaults", async () => {
    const { bridge, user } = await renderPage();
    await openDialog(user);
    await user.type(nameInput(), "Work");
    await addMatcher(user, "github.com");
    await addMatcher(user, "gitlab.com");
    expect(
      within(inDialog().getByRole("list", { name: "Added matchers" }))
        .getAllByRole("listitem")
        .map((li) => li.firstChild?.firstChild?.textContent),
    ).toEqual(["domain: github.com", "domain: gitlab.com"]);
    await choose(user, "Application", "Safari");
    const before = bridge.commands().length;
    await submit(user);
    await act(settle);

    expect(bridge.commands().slice(before)).toEqual([
      {
        cmd: "db_execute",
        args: {
          db: "sqlite:lark-gate.db",
          query: insert,
          values: [
            "Work",
            "link",
            '[{"type":"domain","value":"github.com"},{"type":"domain","value":"gitlab.com"}]',
            "Safari",
            null,
            "any",
          ],
        },
      },
      ...reloaded,
    ]);
    expect(screen.queryByRole("dialog")).not.toBeInTheDocument();
    const saved = screen.getByRole("row", { name: /Work/ });
    expect(within(saved).getByText("domain = github.com")).toBeInTheDocument();
    expect(within(saved).getByText("domain = gitlab.com")).toBeInTheDocument();

    await openDialog(user);
    expect(nameInput()).toHaveValue("");
    expect(inDialog().getByRole("combobox", { name: "Application" })).toHaveTextContent("Select Application...");
    expect(inDialog().queryByRole("list", { name: "Added matchers" })).not.toBeInTheDocument();
    expect(shownMessages()).toEqual([]);

    // Past the first submission, a changed field is checked at once, even after a success.
    await user.type(nameInput(), "x");
    await user.clear(nameInput());
    expect(shownMessages()).toEqual(["Name is required"]);
  });

  it("passes a name of one blank as it is", async () => {
    const { bridge, user } = await renderPage();
    await openDialog(user);
    await user.type(nameInput(), " ");
    await addMatcher(user, "a.b");
    await choose(user, "Application", "Safari");
    await submit(user);
    await act(settle);
    expect(inserts(bridge).map(({ args }) => (args.values as unknown[])[0])).toEqual([" "]);
  });

  it("offers same-named applications as separate entries, either storing the name", async () => {
    const twins = [
      { id: "a", name: "Safari", path: "/Applications/Safari.app" },
      { id: "b", name: "Safari", path: "/Users/me/Applications/Safari.app" },
    ];
    // Radix keys its hidden native options by value and warns about the twins; the list itself is keyed by id.
    vi.spyOn(console, "error").mockImplementation(() => {});
    const { bridge, user } = await renderPage(settingsSide(), twins);
    await openDialog(user);
    await user.type(nameInput(), "Work");
    await addMatcher(user, "github.com");
    await choose(user, "Application", "Safari", 1);
    await submit(user);
    await act(settle);
    expect(inserts(bridge).map(({ args }) => (args.values as unknown[])[3])).toEqual(["Safari"]);
  });

  it("stays open after a failed insert with the reason and what was entered, and a later save stores it", async () => {
    const side = settingsSide();
    let full = true;
    const { bridge, user } = await renderPage((cmd, args) => {
      if (cmd === "db_execute" && full) throw "error returned from database: (code: 13) database or disk is full";
      return side(cmd, args);
    });
    await openDialog(user);
    await user.type(nameInput(), "Work");
    await addMatcher(user, "github.com");
    await choose(user, "Application", "Safari");
    await submit(user);
    await act(settle);

    expect(inDialog().getByRole("alert")).toHaveTextContent(
      "Could not add the rule: error returned from database: (code: 13) database or disk is full",
    );
    expect(nameInput()).toHaveValue("Work");
    expect(
      within(inDialog().getByRole("list", { name: "Added matchers" })).getByText("domain: github.com"),
    ).toBeInTheDocument();
    expect(inDialog().getByRole("combobox", { name: "Application" })).toHaveTextContent("Safari");
    // The list is read again, and shows what is stored.
    expect(bridge.commands().slice(-2)).toEqual(reloaded);
    expect(bridge.logs()).toEqual([
      [5, "Error while saving the data"],
      [5, "error returned from database: (code: 13) database or disk is full"],
    ]);
    expect(screen.getByText("No rules added yet")).toBeInTheDocument();

    full = false;
    await submit(user);
    await act(settle);
    expect(screen.queryByRole("dialog")).not.toBeInTheDocument();
    expect(inserts(bridge)).toHaveLength(2);
    expect(within(screen.getByRole("row", { name: /Work/ })).getByText("domain = github.com")).toBeInTheDocument();
  });

  it("cannot be saved twice while a save is under way", async () => {
    const held = deferred();
    const side = settingsSide();
    const { bridge, user } = await renderPage((cmd, args) =>
      cmd === "db_execute" ? held.promise.then(() => side(cmd, args)) : side(cmd, args),
    );
    await openDialog(user);
    await user.type(nameInput(), "Work");
    await addMatcher(user, "github.com");
    await choose(user, "Application", "Safari");
    await submit(user);
    expect(inDialog().getByRole("button", { name: "Add Rule" })).toBeDisabled();
    await user.keyboard("{Enter}");
    await act(async () => held.resolve(undefined));
    await act(settle);
    expect(inserts(bridge)).toHaveLength(1);
    expect(screen.queryByRole("dialog")).not.toBeInTheDocument();
  });

  it.each<{ how: string; close: (user: UserEvent) => Promise<unknown> }>([
    { how: "the close button", close: (user) => user.click(inDialog().getByRole("button", { name: "Close" })) },
    { how: "Escape", close: (user) => user.keyboard("{Escape}") },
    {
      how: "a press outside",
      close: (user) =>
        user.pointer({ keys: "[MouseLeft]", target: document.querySelector("[data-slot=dialog-overlay]")! }),
    },
  ])("closed with $how, shows what was entered when reopened", async ({ close }) => {
    const { bridge, user } = await renderPage();
    await openDialog(user);
    await user.type(nameInput(), "Work");
    await addMatcher(user, "github.com");
    await choose(user, "Application", "Firefox");
    await user.type(valueInput(), "gitlab");
    await close(user);
    expect(screen.queryByRole("dialog")).not.toBeInTheDocument();

    await openDialog(user);
    expect(nameInput()).toHaveValue("Work");
    expect(inDialog().getByText("domain: github.com")).toBeInTheDocument();
    expect(inDialog().getByRole("combobox", { name: "Application" })).toHaveTextContent("Firefox");
    expect(valueInput()).toHaveValue("gitlab");
    expect(inserts(bridge)).toEqual([]);
  });

  it.each<{ press: string; modifier: string; keys: string }>([
    { press: "a secondary-button press", modifier: "", keys: "[MouseRight]" },
    { press: "a Control-press", modifier: "Control", keys: "[MouseLeft]" },
  ])("stays open on $press outside", async ({ modifier, keys }) => {
    const { user } = await renderPage();
    await openDialog(user);
    if (modifier) await user.keyboard(`{${modifier}>}`);
    await user.pointer({ keys, target: document.querySelector("[data-slot=dialog-overlay]")! });
    expect(dialog()).toBeInTheDocument();
  });

  it("closes an open selection list first on Escape", async () => {
    const { user } = await renderPage();
    await openDialog(user);
    await user.click(inDialog().getByRole("combobox", { name: "Application" }));
    expect(screen.getByRole("listbox")).toBeInTheDocument();
    await user.keyboard("{Escape}");
    expect(screen.queryByRole("listbox")).not.toBeInTheDocument();
    expect(dialog()).toBeInTheDocument();
  });

  it("starts from the defaults after a tab switch", async () => {
    const { user } = await renderPage();
    await openDialog(user);
    await user.type(nameInput(), "Work");
    await addMatcher(user, "github.com");
    await user.type(valueInput(), "gitlab");
    await user.keyboard("{Escape}");
    await user.click(tab("General"));
    await openDialog(user);
    expect(nameInput()).toHaveValue("");
    expect(valueInput()).toHaveValue("");
    expect(inDialog().queryByText("domain: github.com")).not.toBeInTheDocument();
  });
});

describe("adding a matcher", () => {
  const matcherError = () => document.querySelector("[data-slot=matcher-error]");
  const checks = (bridge: ReturnType<typeof fakeBridge>) =>
    bridge
      .commands()
      .filter(({ cmd }) => cmd === "route_check_matcher")
      .map(({ args }) => args);
  const added = () =>
    inDialog()
      .queryAllByRole("listitem")
      .map((li) => li.firstChild?.firstChild?.textContent);

  it("offers the four kinds the engine matches by", async () => {
    const { user } = await renderPage();
    await openDialog(user);
    await user.click(inDialog().getByRole("combobox", { name: "Matcher type" }));
    expect(screen.getAllByRole("option").map((option) => option.textContent)).toEqual([
      "Domain",
      "Host",
      "Prefix",
      "Regex",
    ]);
  });

  it("stores the value the engine normalised, under the chosen kind, and keeps that kind for the next", async () => {
    const { bridge, user } = await renderPage(
      settingsSide([], { route_check_matcher: ({ value }) => String(value).toLowerCase().replace(/\.$/, "") }),
    );
    await openDialog(user);
    await user.type(nameInput(), "Work");
    await choose(user, "Matcher type", "Host");
    await addMatcher(user, "WWW.GitHub.com.");
    expect(checks(bridge)).toEqual([{ type: "host", value: "WWW.GitHub.com." }]);
    expect(added()).toEqual(["host: www.github.com"]);
    expect(valueInput()).toHaveValue("");
    expect(inDialog().getByRole("combobox", { name: "Matcher type" })).toHaveTextContent("Host");

    await choose(user, "Application", "Safari");
    await submit(user);
    await act(settle);
    expect(inserts(bridge).map(({ args }) => (args.values as unknown[])[2])).toEqual([
      '[{"type":"host","value":"www.github.com"}]',
    ]);
  });

  // Each case: what is typed (after the matchers already added), the kind, and the message shown.
  it.each<{ name: string; before?: string[]; kind?: string; value: string; message: string; asked: number }>([
    { name: "an empty value", value: "", message: "Enter a value", asked: 0 },
    { name: "a value of blanks", value: "   ", message: "Enter a value", asked: 0 },
    {
      name: "a value the engine refuses, in its own words",
      kind: "Regex",
      value: "(github",
      message: "U_REGEX_MISMATCHED_PAREN: Incorrectly nested parentheses in regexp pattern",
      asked: 1,
    },
    {
      name: "a matcher the rule has once normalised",
      before: ["github.com"],
      value: "GitHub.com",
      message: "This rule already has that matcher",
      asked: 2,
    },
  ])("refuses $name, with a message under the input", async ({ before = [], kind, value, message, asked }) => {
    const { bridge, user } = await renderPage(
      settingsSide([], {
        route_check_matcher: (args) => {
          if (args.type === "regex") throw "U_REGEX_MISMATCHED_PAREN: Incorrectly nested parentheses in regexp pattern";
          return String(args.value).toLowerCase();
        },
      }),
    );
    await openDialog(user);
    for (const earlier of before) await addMatcher(user, earlier);
    if (kind) await choose(user, "Matcher type", kind);
    await addMatcher(user, value);

    expect(matcherError()).toHaveTextContent(message);
    expect(valueInput()).toHaveAttribute("aria-invalid", "true");
    expect(valueInput()).toHaveAccessibleDescription(message);
    expect(valueInput()).toHaveValue(value);
    expect(added()).toEqual(before.map((b) => `domain: ${b}`));
    expect(checks(bridge)).toHaveLength(asked);

    // Editing the value takes the message away.
    await user.type(valueInput(), "x");
    expect(matcherError()).not.toBeInTheDocument();
    expect(valueInput()).toHaveAttribute("aria-invalid", "false");
  });

  it("drops a check answered after the value changed", async () => {
    const answer = deferred<string>();
    let asked = 0;
    const { user } = await renderPage(
      settingsSide([], { route_check_matcher: ({ value }) => (++asked === 1 ? answer.promise : value) }),
    );
    await openDialog(user);
    await user.type(valueInput(), "old.example");
    await user.click(inDialog().getByRole("button", { name: "Add" }));
    await user.clear(valueInput());
    await user.type(valueInput(), "new.example");
    await act(async () => answer.resolve("old.example"));
    await act(settle);
    expect(added()).toEqual([]);
    expect(valueInput()).toHaveValue("new.example");

    await user.click(inDialog().getByRole("button", { name: "Add" }));
    await act(settle);
    expect(added()).toEqual(["domain: new.example"]);
  });
});

describe("tabs", () => {
  it("opens on General with only its panel present", async () => {
    await renderPage();
    expect(screen.getAllByRole("tab").map((t) => t.textContent)).toEqual(["General", "Rules", "Recent links", "About"]);
    expect(tab("General")).toHaveAttribute("aria-selected", "true");
    expect(screen.getAllByRole("tabpanel")).toHaveLength(1);
  });

  it.each([
    { from: "About", keys: "{ArrowRight}", to: "General" },
    { from: "General", keys: "{ArrowLeft}", to: "About" },
    { from: "General", keys: "{ArrowRight}", to: "Rules" },
    { from: "Rules", keys: "{End}", to: "About" },
    { from: "About", keys: "{Home}", to: "General" },
  ])("$keys on $from focuses and selects $to", async ({ from, keys, to }) => {
    const { user } = await renderPage();
    await user.click(tab(from));
    await user.keyboard(keys);
    expect(tab(to)).toHaveFocus();
    expect(tab(to)).toHaveAttribute("aria-selected", "true");
    expect(screen.getAllByRole("tabpanel")).toHaveLength(1);
  });

  it.each(["{Enter}", " "])("selects the focused tab with %j", async (key) => {
    const { user } = await renderPage();
    // Focus without selecting: the strip is reached by keyboard, then moved with manual focus.
    tab("About").focus();
    await user.keyboard(key);
    expect(tab("About")).toHaveAttribute("aria-selected", "true");
  });
});

describe("About tab", () => {
  it.each([
    { answer: () => "0.1.0", shown: "Version 0.1.0", logs: [] },
    {
      answer: () => {
        throw "Command app_version not allowed";
      },
      shown: null,
      logs: [
        [5, "Error while reading the version"],
        [5, "Command app_version not allowed"],
      ],
    },
  ])("shows the version the native side reports: $shown", async ({ answer, shown, logs }) => {
    const { bridge, user } = await renderPage(settingsSide([], { app_version: answer }));
    await user.click(tab("About"));
    await act(settle);
    const version = document.querySelector("[data-slot=about-version]");
    expect(version?.textContent ?? null).toBe(shown);
    expect(bridge.commands().filter(({ cmd }) => cmd === "app_version")).toHaveLength(1);
    expect(bridge.logs()).toEqual(logs);
  });

  it("shows the heading and the paragraph with the maker's link", async () => {
    const { user } = await renderPage();
    await user.click(tab("About"));
    expect(screen.getByRole("heading", { name: "Lark Gate" })).toBeInTheDocument();
    const link = screen.getByRole("link");
    expect(link.parentElement).toHaveTextContent(/^Visit lark-gate\.app for more information\.$/);
    expect(link).toHaveAttribute("href", "https://lark-gate.app");
    expect(link).toHaveAttribute("target", "_blank");
    expect(link).toHaveAttribute("rel", "noopener noreferrer");
  });

  it("hands the link to shell_open through the page support and stays on About", async () => {
    const page = loadPageSide({ label: "settings" });
    vi.stubGlobal("__LARK_GATE__", { ...page.bridge, invoke: () => Promise.resolve([]) });
    vi.resetModules();
    const { SettingsPage } = await import("./SettingsPage");
    const user = userEvent.setup({ document: page.win.document });
    render(<SettingsPage installedApps={[]} preferences={await defaultPreferences()} />, {
      container: page.win.document.body.appendChild(page.win.document.createElement("div")),
    });
    const about = within(page.win.document.body);
    await user.click(about.getByRole("tab", { name: "About" }));
    await user.click(about.getByRole("link"));

    expect(page.sent()).toEqual([{ cmd: "shell_open", args: { path: "https://lark-gate.app/" } }]);
    expect(about.getByRole("tab", { name: "About" })).toHaveAttribute("aria-selected", "true");
    expect(page.win.location.href).toBe("about:blank");
  });
});
