import { act, screen, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { settle } from "@/test/fixtures";
import { rulesDatabase, selectRows, settingsSide } from "@/test/rulesTable";
import { renderSettingsPage } from "@/test/settingsPage";

// A rules database holding two rewrites, the second switched off, stored out of id order.
function database() {
  const db = rulesDatabase();
  db.run(
    `INSERT INTO rewrites (id, name, pattern, replacement, active, position) VALUES
       (1, 'Old Reddit', 'www\\.reddit\\.com', 'old.reddit.com', 1, 2),
       (2, 'HTTPS', '^http:', 'https:', 0, 1)`,
  );
  return db;
}

const stored = (db: ReturnType<typeof database>) =>
  selectRows(db, "SELECT name, pattern, replacement, active FROM rewrites ORDER BY position IS NULL, position, id");

async function rewritesOf(db = database(), overrides = {}) {
  const page = await renderSettingsPage(settingsSide(db, overrides));
  await page.user.click(screen.getByRole("tab", { name: "Rules" }));
  await act(settle);
  return page;
}

const list = () => within(screen.getByRole("list", { name: "Rewrites" }));
const shown = () =>
  list()
    .queryAllByRole("listitem")
    .map((item) => item.textContent);

describe("the Rewrites section", () => {
  it("lists the stored rewrites in their order with their switches", async () => {
    await rewritesOf();
    expect(shown()).toEqual(["HTTPS: ^http: → https:", "Old Reddit: www\\.reddit\\.com → old.reddit.com"]);
    expect(list().getByRole("switch", { name: "Rewrite HTTPS on" })).toHaveAttribute("aria-checked", "false");
    expect(list().getByRole("switch", { name: "Rewrite Old Reddit on" })).toHaveAttribute("aria-checked", "true");
  });

  it("adds, edits, switches, moves and deletes, each change stored", async () => {
    const db = database();
    const { user } = await rewritesOf(db);
    await user.click(screen.getByRole("button", { name: "Add rewrite" }));
    await user.type(screen.getByLabelText("Name"), "xcancel");
    await user.type(screen.getByLabelText("Find (a regular expression)"), "twitter\\.com");
    await user.type(screen.getByLabelText("Replace with ($1 for the first group)"), "xcancel.com");
    await user.click(screen.getByRole("button", { name: "Save" }));
    await act(settle);
    expect(stored(db).at(-1)).toEqual({
      name: "xcancel",
      pattern: "twitter\\.com",
      replacement: "xcancel.com",
      active: 1,
    });

    await user.click(list().getByRole("button", { name: "Edit xcancel" }));
    const replacement = screen.getByLabelText("Replace with ($1 for the first group)");
    await user.clear(replacement);
    await user.type(replacement, "nitter.example");
    await user.click(screen.getByRole("button", { name: "Save" }));
    await act(settle);
    expect(stored(db).at(-1)?.replacement).toBe("nitter.example");

    await user.click(list().getByRole("switch", { name: "Rewrite HTTPS on" }));
    await act(settle);
    expect(stored(db)[0].active).toBe(1);

    await user.click(list().getByRole("button", { name: "Move xcancel up" }));
    await act(settle);
    expect(stored(db).map((r) => r.name)).toEqual(["HTTPS", "xcancel", "Old Reddit"]);
    expect(list().getByRole("button", { name: "Move HTTPS up" })).toBeDisabled();

    await user.click(list().getByRole("button", { name: "Delete Old Reddit" }));
    await act(settle);
    expect(stored(db).map((r) => r.name)).toEqual(["HTTPS", "xcancel"]);
    expect(shown()).toHaveLength(2);
  });

  it("moves rewrites another client stored without a place of their own", async () => {
    const db = database();
    db.run("UPDATE rewrites SET position = NULL");
    const { user } = await rewritesOf(db);
    await user.click(list().getByRole("button", { name: "Move HTTPS up" }));
    await act(settle);
    expect(stored(db).map((r) => r.name)).toEqual(["HTTPS", "Old Reddit"]);
  });

  it("shows why the engine refuses a rewrite and stores nothing", async () => {
    const db = database();
    const { user } = await rewritesOf(db, {
      route_check_rewrite: () => {
        throw "The replacement names group $2 but the pattern has 1 group";
      },
    });
    await user.click(screen.getByRole("button", { name: "Add rewrite" }));
    await user.type(screen.getByLabelText("Find (a regular expression)"), "(a)");
    await user.type(screen.getByLabelText("Replace with ($1 for the first group)"), "$2");
    await user.click(screen.getByRole("button", { name: "Save" }));
    await act(settle);
    expect(screen.getByRole("alert")).toHaveTextContent("names group $2");
    expect(stored(db)).toHaveLength(2);
  });

  it("shows a write the database refused, and what is stored", async () => {
    const db = database();
    const side = settingsSide(db);
    const { user } = await rewritesOf(db, {
      db_execute: (args: Record<string, unknown>) => {
        if (String(args.query).startsWith("DELETE FROM rewrites")) throw "database is locked";
        return side("db_execute", args);
      },
    });
    await user.click(list().getByRole("button", { name: "Delete HTTPS" }));
    await act(settle);
    expect(screen.getByRole("alert")).toHaveTextContent("Could not delete the rewrite “HTTPS”: database is locked");
    expect(shown()).toHaveLength(2);
  });
});
