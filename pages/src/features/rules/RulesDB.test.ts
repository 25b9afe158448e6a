import { act } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { settle } from "@/test/fixtures";
import { nativeSide } from "@/test/nativeSide";
import { loadPageSide } from "@/test/pageSide";

describe("opening the rules database", () => {
  const load = { cmd: "db_load", args: { db: "sqlite:lark-gate.db" } };
  // What db_load answers; not the connection string, so using the wrong one shows.
  const opened = "sqlite:/home/lark/.config/lark-gate/lark-gate.db";

  // A fresh module graph over the real page side bridge, whose calls wait for a manual answer.
  async function freshPage() {
    const page = loadPageSide();
    vi.stubGlobal("__LARK_GATE__", page.bridge);
    vi.resetModules();
    return { page, ...(await import("./RulesDB")) };
  }

  it("happens once, not at import, and every rule then names the answered handle", async () => {
    const { page, openRulesDB, getRulesPage, toggleRuleActive } = await freshPage();
    await settle();
    expect(page.sent()).toEqual([]);

    const first = openRulesDB();
    const second = openRulesDB();
    await vi.waitFor(() => expect(page.calls).toHaveLength(1));
    page.calls[0].answer(true, opened);
    expect(await first).toBe(await second);

    // Once open, a statement goes out in the same turn as the call.
    void getRulesPage("", 0, 100);
    void toggleRuleActive(2, false);
    const statements = page.sent().filter(({ cmd }) => cmd.startsWith("db_"));
    expect(statements.map(({ cmd, args }) => [cmd, (args as { db: unknown }).db])).toEqual([
      ["db_load", "sqlite:lark-gate.db"],
      ["db_select", opened],
      ["db_execute", opened],
    ]);
  });

  it("happens on the first use when no page opened it", async () => {
    const { page, getRulesPage } = await freshPage();
    const rules = getRulesPage("", 0, 100);
    await vi.waitFor(() => expect(page.calls).toHaveLength(1));
    expect(page.sent()).toEqual([load]);
    page.calls[0].answer(true, opened);
    await vi.waitFor(() => expect(page.calls).toHaveLength(2));
    expect(page.sent()[1]).toMatchObject({ cmd: "db_select", args: { db: opened } });
    page.calls[1].answer(true, []);
    await expect(rules).resolves.toEqual([]);
  });

  it("holds the drop-zone page back until the database is open", async () => {
    document.body.innerHTML = '<div id="root"></div>';
    const log = vi.spyOn(console, "log").mockImplementation(() => {});
    const { page } = await freshPage();
    const loading = import("@/entries/main");
    await vi.waitFor(() => expect(page.calls).toHaveLength(1));
    await settle();
    expect(page.sent()).toEqual([load]);
    expect(document.getElementById("root")).toBeEmptyDOMElement();

    page.calls[0].answer(true, opened);
    // Then the page takes links from other applications and builds its tray, each step after the
    // previous answer.
    const answer = nativeSide();
    for (const step of [
      "event_listen",
      "handler_ready",
      "menu_create",
      "menu_create",
      "menu_create",
      "app_default_window_icon",
      "tray_create",
    ]) {
      const index = page.calls.length;
      await vi.waitFor(() => expect(page.calls).toHaveLength(index + 1));
      const { cmd, args } = page.calls[index];
      expect(cmd).toBe(step);
      page.calls[index].answer(true, answer(cmd, args as Record<string, unknown>));
    }
    await act(() => loading);
    expect(document.querySelectorAll("#root > [data-drag-region]")).toHaveLength(1);
    log.mockRestore();
  });

  it.each([
    { name: "a text", error: "unable to open database file" },
    { name: "a structured value", error: { code: 14, text: "unable to open database file" } },
  ])("fails, logging nothing, when db_load rejects with $name", async ({ error }) => {
    const { page, openRulesDB } = await freshPage();
    const opening = openRulesDB();
    await vi.waitFor(() => expect(page.calls).toHaveLength(1));
    page.calls[0].answer(false, error);
    await expect(opening).rejects.toEqual(error);
    await settle();
    expect(page.sent()).toEqual([load]);
  });
});
