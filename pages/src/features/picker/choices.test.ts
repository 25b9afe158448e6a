import { describe, expect, it } from "vitest";
import { type Choice, chosenAgain, frecency, HALF_LIFE_S, orderApps } from "./choices";

const now = 1_800_000_000;
const day = 24 * 3600;
const apps = ["Firefox", "Chromium", "Epiphany", "Lynx", "Dillo"].map((name) => ({ name }));

function choice(application: string, fields: Partial<Choice>): Choice {
  return { application, uses: 1, score: 1, scoredAt: now, pinnedAt: null, hidden: false, ...fields };
}
const learnt = (...list: Choice[]) => new Map(list.map((c) => [c.application, c]));
const order = (choices: Map<string, Choice>, showHidden = false) =>
  orderApps(apps, choices, now, showHidden).map(
    ({ app, pinned, hidden }) => app.name + (pinned ? "📌" : "") + (hidden ? "🙈" : ""),
  );

describe("the order the picker shows", () => {
  it.each([
    {
      name: "nothing learnt: the desktop's order",
      choices: learnt(),
      shows: ["Firefox", "Chromium", "Epiphany", "Lynx", "Dillo"],
    },
    {
      name: "chosen ones first, the most frecent first, the rest as given",
      choices: learnt(choice("Lynx", { score: 2 }), choice("Epiphany", { score: 5 })),
      shows: ["Epiphany", "Lynx", "Firefox", "Chromium", "Dillo"],
    },
    {
      // Ten choices two months ago are worth less than one today.
      name: "often but long ago counts less than once today",
      choices: learnt(choice("Dillo", { uses: 10, score: 10, scoredAt: now - 60 * day }), choice("Lynx", { score: 1 })),
      shows: ["Lynx", "Dillo", "Firefox", "Chromium", "Epiphany"],
    },
    {
      name: "pinned ones above all, in the order they were pinned",
      choices: learnt(
        choice("Epiphany", { score: 50 }),
        choice("Dillo", { score: 0, uses: 0, pinnedAt: now - 10 }),
        choice("Chromium", { score: 0, uses: 0, pinnedAt: now - 100 }),
      ),
      shows: ["Chromium📌", "Dillo📌", "Epiphany", "Firefox", "Lynx"],
    },
    {
      name: "hidden ones left out, however often chosen",
      choices: learnt(choice("Firefox", { score: 9, hidden: true }), choice("Lynx", { hidden: true, score: 0 })),
      shows: ["Chromium", "Epiphany", "Dillo"],
    },
    {
      name: "applications learnt that are no longer installed: nothing shown for them",
      choices: learnt(choice("Netscape", { score: 9, pinnedAt: now })),
      shows: ["Firefox", "Chromium", "Epiphany", "Lynx", "Dillo"],
    },
  ])("$name", ({ choices, shows }) => {
    expect(order(choices)).toEqual(shows);
  });

  it("shows the hidden ones last when asked, marked", () => {
    const choices = learnt(choice("Firefox", { score: 9, hidden: true }), choice("Lynx", { score: 1 }));
    expect(order(choices, true)).toEqual(["Lynx", "Chromium", "Epiphany", "Dillo", "Firefox🙈"]);
  });
});

describe("frecency", () => {
  it("halves every half-life and never grows: a clock set back counts as now", () => {
    expect(frecency({ score: 4, scoredAt: now }, now + HALF_LIFE_S)).toBeCloseTo(2);
    expect(frecency({ score: 4, scoredAt: now }, now + 2 * HALF_LIFE_S)).toBeCloseTo(1);
    expect(frecency({ score: 4, scoredAt: now }, now - day)).toBe(4);
  });

  it("adds one choice to what is left of the earlier ones", () => {
    const first = chosenAgain(undefined, "Lynx", now);
    expect(first).toEqual(choice("Lynx", {}));
    const again = chosenAgain(first, "Lynx", now + HALF_LIFE_S);
    expect(again).toEqual(choice("Lynx", { uses: 2, score: 1.5, scoredAt: now + HALF_LIFE_S }));
    // Pinned and hidden stay as they were.
    expect(chosenAgain({ ...again, pinnedAt: now }, "Lynx", now + HALF_LIFE_S).pinnedAt).toBe(now);
  });
});
