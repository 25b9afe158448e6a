import { act, screen, within } from "@testing-library/react";
import type { UserEvent } from "@testing-library/user-event";
import { describe, expect, it } from "vitest";
import { settle } from "@/test/fixtures";
import { row } from "@/test/fixtures";
import type { fakeBridge } from "@/test/fakeBridge";
import { apps, settingsSide } from "@/test/rulesTable";
import { renderSettingsPage } from "@/test/settingsPage";

type Bridge = ReturnType<typeof fakeBridge>;

const inDialog = () => within(screen.getByRole("dialog"));
const valueInput = () => inDialog().getByPlaceholderText("Enter value");
const matcherError = () => document.querySelector("[data-slot=matcher-error]");
const added = () =>
  inDialog()
    .queryAllByRole("listitem")
    .map((li) => li.firstChild?.firstChild?.textContent);
const writes = (bridge: Bridge) =>
  bridge
    .commands()
    .filter(({ cmd }) => cmd === "db_execute")
    .map(({ args }) => args);

async function rulesTab(answer = settingsSide(), installed = apps) {
  const page = await renderSettingsPage(answer, installed);
  await page.user.click(screen.getByRole("tab", { name: "Rules" }));
  return page;
}

async function choose(user: UserEvent, field: string, option: string) {
  await user.click(inDialog().getByRole("combobox", { name: field }));
  await user.click(screen.getByRole("option", { name: option }));
}

// The engine's check as the fake native side gives it: lower-cased, "bad" refused.
const engine = (rows = [row(1, "Work", ["github.com"], "Firefox")]) =>
  settingsSide(rows, {
    route_check_matcher: ({ value }) => {
      if (String(value).includes("bad")) throw `“${String(value)}” is not a valid host name`;
      return String(value).toLowerCase();
    },
  });

describe("a typed matcher not yet added", () => {
  // Each case: the dialog, what is in the value input at saving, and the matchers stored.
  it.each([
    {
      name: "is added on saving a new rule",
      open: (user: UserEvent) => user.click(screen.getByRole("button", { name: "Add Rule" })),
      typed: "GitLab.com",
      save: "Add Rule",
      stored: '[{"type":"domain","value":"gitlab.com"}]',
    },
    {
      name: "is added on saving an edited rule, after the matchers it has",
      open: (user: UserEvent) =>
        user.click(within(screen.getByRole("row", { name: /^Work/ })).getByRole("button", { name: "Edit" })),
      typed: "gitlab.com",
      save: "Save",
      stored: '[{"type":"domain","value":"github.com"},{"type":"domain","value":"gitlab.com"}]',
    },
    {
      name: "that the rule has already is saved once",
      open: (user: UserEvent) =>
        user.click(within(screen.getByRole("row", { name: /^Work/ })).getByRole("button", { name: "Edit" })),
      typed: "GitHub.com",
      save: "Save",
      stored: '[{"type":"domain","value":"github.com"}]',
    },
  ])("$name", async ({ open, typed, save, stored }) => {
    const { bridge, user } = await rulesTab(engine());
    await open(user);
    const name = inDialog().getByLabelText("Name");
    await user.clear(name);
    await user.type(name, "Code");
    if (save === "Add Rule") await choose(user, "Application", "Safari");
    await user.type(valueInput(), typed);
    await user.click(inDialog().getByRole("button", { name: save }));
    await act(settle);

    expect(screen.queryByRole("dialog")).not.toBeInTheDocument();
    expect(writes(bridge).map(({ values }) => (values as unknown[])[2])).toEqual([stored]);
  });

  it("that the engine refuses keeps the dialog open with the engine's message, saving nothing", async () => {
    const { bridge, user } = await rulesTab(engine([]));
    await user.click(screen.getByRole("button", { name: "Add Rule" }));
    await user.type(inDialog().getByLabelText("Name"), "Code");
    await choose(user, "Application", "Safari");
    await user.type(valueInput(), "bad host");
    await user.click(inDialog().getByRole("button", { name: "Add Rule" }));
    await act(settle);

    expect(matcherError()).toHaveTextContent("“bad host” is not a valid host name");
    // The refusal says what is wrong; "at least one" beside it would not.
    expect(inDialog().queryByText("At least one matcher or condition is required")).not.toBeInTheDocument();
    expect(valueInput()).toHaveValue("bad host");
    expect(valueInput()).toHaveFocus();
    expect(writes(bridge)).toEqual([]);

    // Corrected, the same Save goes through.
    await user.clear(valueInput());
    await user.type(valueInput(), "good.example");
    await user.click(inDialog().getByRole("button", { name: "Add Rule" }));
    await act(settle);
    expect(screen.queryByRole("dialog")).not.toBeInTheDocument();
    expect(writes(bridge).map(({ values }) => (values as unknown[])[2])).toEqual([
      '[{"type":"domain","value":"good.example"}]',
    ]);
  });

  it("is checked once when Enter and Save follow each other quickly", async () => {
    const { bridge, user } = await rulesTab(engine([]));
    await user.click(screen.getByRole("button", { name: "Add Rule" }));
    await user.type(inDialog().getByLabelText("Name"), "Code");
    await choose(user, "Application", "Safari");
    await user.type(valueInput(), "a.example{Enter}");
    await user.click(inDialog().getByRole("button", { name: "Add Rule" }));
    await act(settle);
    expect(writes(bridge).map(({ values }) => (values as unknown[])[2])).toEqual([
      '[{"type":"domain","value":"a.example"}]',
    ]);
  });
});

describe("the application list", () => {
  const lark = {
    id: "app_lark",
    name: "Lark Gate",
    path: "/home/me/.local/share/applications/dev.larkgate.lark-gate.app.desktop",
  };

  it("offers Lark Gate's own targets first, never Lark Gate itself", async () => {
    const { user } = await rulesTab(settingsSide(), [...apps, lark]);
    await user.click(screen.getByRole("button", { name: "Add Rule" }));
    await user.click(inDialog().getByRole("combobox", { name: "Application" }));
    expect(screen.getAllByRole("option").map((o) => o.textContent)).toEqual([
      "The application for this link",
      "Copy link",
      "Safari",
      "Firefox",
    ]);
  });

  it("stores the application for this link as the rule's target", async () => {
    const { bridge, user } = await rulesTab(engine([]));
    await user.click(screen.getByRole("button", { name: "Add Rule" }));
    await user.type(inDialog().getByLabelText("Name"), "Meetings");
    await choose(user, "Application", "The application for this link");
    await user.type(valueInput(), "zoom.us");
    await user.click(inDialog().getByRole("button", { name: "Add Rule" }));
    await act(settle);
    expect(writes(bridge).map(({ values }) => (values as unknown[])[3])).toEqual(["The application for this link"]);
  });

  it("still shows it as chosen in a rule that names it", async () => {
    const { bridge, user } = await rulesTab(settingsSide([row(1, "Loop", ["a.example"], "Lark Gate")]), [
      ...apps,
      lark,
    ]);
    await user.click(within(screen.getByRole("row", { name: /^Loop/ })).getByRole("button", { name: "Edit" }));
    expect(inDialog().getByRole("combobox", { name: "Application" })).toHaveTextContent("Lark Gate");
    await user.click(inDialog().getByRole("button", { name: "Save" }));
    await act(settle);
    expect(writes(bridge).map(({ values }) => (values as unknown[])[3])).toEqual(["Lark Gate"]);
  });
});

describe("the kind of dropped item", () => {
  it.each([
    { name: "a link rule", type: "link", offered: null },
    { name: "a file rule another client stored", type: "file", offered: ["Link", "File"] },
  ])("is a choice only in $name", async ({ type, offered }) => {
    const { user } = await rulesTab(settingsSide([row(1, "Scans", ["scan.example"], "Firefox", { type })]));
    await user.click(within(screen.getByRole("row", { name: /^Scans/ })).getByRole("button", { name: "Edit" }));
    const field = inDialog().queryByRole("combobox", { name: "Dropped Item Type" });
    if (offered === null) {
      expect(field).not.toBeInTheDocument();
      return;
    }
    await user.click(field!);
    expect(screen.getAllByRole("option").map((o) => o.textContent)).toEqual(offered);
  });
});

describe("long values in the table", () => {
  const long = (start: string) => start + "x".repeat(300 - start.length);
  const name = long("Name ");
  const prefix = long("https://example.com/");
  const app = long("Browser ");

  it("keep every control of the row, the whole value a hover away", async () => {
    const rule = row(1, name, [], app, { matchers: JSON.stringify([{ type: "prefix", value: prefix }]) });
    const { user } = await rulesTab(settingsSide([rule]));
    const tr = document.querySelector<HTMLElement>("tr[data-rule-id='1']")!;
    for (const text of [name, `prefix = ${prefix}`, app]) {
      const holder = within(tr).getByText(text);
      expect(holder.closest("[title]")).toHaveAttribute("title", text);
    }
    for (const [role, label] of [
      ["switch", "Active"],
      ["button", "Edit"],
      ["button", "Delete"],
      ["button", "Reorder"],
    ])
      expect(within(tr).getByRole(role, { name: label })).toBeInTheDocument();

    // And in the dialog, the added matcher's whole value.
    await user.click(within(tr).getByRole("button", { name: "Edit" }));
    expect(inDialog().getByText(`prefix: ${prefix}`)).toHaveAttribute("title", `prefix: ${prefix}`);
    expect(added()).toEqual([`prefix: ${prefix}`]);
  });
});
