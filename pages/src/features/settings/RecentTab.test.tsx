import { act, screen, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import type { RecentLink } from "@/lib/recent";
import { settle } from "@/test/fixtures";
import { settingsSide } from "@/test/rulesTable";
import { renderSettingsPage } from "@/test/settingsPage";

const links: RecentLink[] = [
  {
    at: Date.now(),
    given: "https://t.co/abc",
    url: "https://www.news.example.org/story",
    source: "Thunderbird",
    target: "Firefox",
    via: "rule",
  },
  {
    at: Date.now() - 1000,
    given: "mailto:x@example.com",
    url: "mailto:x@example.com",
    source: "",
    target: "",
    via: "default",
  },
];

async function recentTab(overrides: Parameters<typeof settingsSide>[1] = {}) {
  let listed = links;
  const page = await renderSettingsPage(
    settingsSide([], {
      recent_list: () => listed,
      route_check_matcher: ({ value }) => String(value).toLowerCase(),
      ...overrides,
    }),
  );
  await page.user.click(screen.getByRole("tab", { name: "Recent links" }));
  return { ...page, relist: (next: RecentLink[]) => (listed = next) };
}

const rows = () => document.querySelectorAll("[data-slot=recent-link]");

describe("the Recent links tab", () => {
  it("lists each link with where it went and where it came from, newest first, and follows changes", async () => {
    const { bridge, relist } = await recentTab();
    expect(
      Array.from(rows(), (row) => Array.from(row.querySelectorAll("td"), (td) => td.textContent).slice(1, 4)),
    ).toEqual([
      ["https://www.news.example.org/story", "Firefox", "Thunderbird"],
      ["mailto:x@example.com", "the default application (no rule matched)", "Unknown"],
    ]);
    expect(rows()[0].querySelectorAll("td")[1].getAttribute("title")).toContain("Arrived as https://t.co/abc");
    // A link without a host has no site to make a rule for.
    expect(within(rows()[1] as HTMLElement).getByRole("button", { name: "Make a rule for this site" })).toBeDisabled();

    relist([]);
    const listening = bridge
      .commands()
      .find(({ cmd, args }) => cmd === "event_listen" && args.event === "recent-changed");
    bridge.message(listening!.args.handler, { event: "recent-changed", id: 1, payload: null });
    await act(settle);
    expect(screen.getByText("No links routed yet")).toBeInTheDocument();
  });

  it("opens a link again in the picker, saying where it came from, and tells when it cannot", async () => {
    let refuse = false;
    const { bridge, user } = await recentTab({
      handler_show_picker: () => {
        if (refuse) throw "the picker already has 5000 links waiting for a choice";
        return null;
      },
    });
    await user.click(within(rows()[0] as HTMLElement).getByRole("button", { name: "Open again…" }));
    await act(settle);
    expect(bridge.commands().filter(({ cmd }) => cmd === "handler_show_picker")).toEqual([
      {
        cmd: "handler_show_picker",
        args: { url: "https://www.news.example.org/story", given: "https://t.co/abc", from: "Recent links" },
      },
    ]);
    refuse = true;
    await user.click(within(rows()[0] as HTMLElement).getByRole("button", { name: "Open again…" }));
    await act(settle);
    expect(screen.getByRole("alert")).toHaveTextContent(
      "Could not open the picker: the picker already has 5000 links waiting",
    );
  });

  it("makes a rule for the site: the add-rule dialog starts with its domain", async () => {
    const { bridge, user } = await recentTab();
    await user.click(within(rows()[0] as HTMLElement).getByRole("button", { name: "Make a rule for this site" }));
    await act(settle);
    const dialog = within(screen.getByRole("dialog"));
    expect(dialog.getByRole("heading", { name: "Add New Rule" })).toBeInTheDocument();
    expect(dialog.getByLabelText("Name")).toHaveValue("news.example.org");
    expect(dialog.getAllByRole("listitem").map((item) => item.textContent)).toEqual([
      expect.stringContaining("news.example.org"),
    ]);
    expect(
      bridge
        .commands()
        .filter(({ cmd }) => cmd === "route_check_matcher")
        .map(({ args }) => args),
    ).toEqual([{ type: "domain", value: "news.example.org" }]);
  });
});
