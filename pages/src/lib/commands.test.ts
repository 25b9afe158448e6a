import { readFile } from "node:fs/promises";
import { describe, expect, expectTypeOf, it } from "vitest";
import { invoke } from "./bridge";
import type { HandlerStatus, Row } from "./commands";

describe("the command map", () => {
  it("names exactly the commands the pages are granted, and the program's own", async () => {
    // Tests run from the pages folder.
    const config = JSON.parse(await readFile("../config/app.json", "utf8"));
    const granted: string[] = [];
    for (const name of config.security.capabilities as string[]) {
      const capability = JSON.parse(await readFile(`../config/capabilities/${name}.json`, "utf8"));
      granted.push(...Object.values(capability.permissions as Record<string, string[]>).flat());
    }
    const source = await readFile("src/lib/commands.ts", "utf8");
    const mapped = [...source.matchAll(/^ {2}(\w+): Command</gm)].map((match) => match[1]);
    expect(mapped.sort()).toEqual([...granted, "get_installed_apps"].sort());
  });

  it("types each call's arguments and answer", () => {
    // Never run: the compiler checks these lines.
    const calls = () => {
      expectTypeOf(invoke("db_select", { db: "sqlite:lark-gate.db", query: "SELECT 1" })).resolves.toEqualTypeOf<
        Row[]
      >();
      expectTypeOf(invoke("handler_status")).resolves.toEqualTypeOf<HandlerStatus>();
      expectTypeOf(invoke("path_resolve_directory", { directory: 13 })).resolves.toBeString();
      // @ts-expect-error: the query is missing
      void invoke("db_select", { db: "sqlite:lark-gate.db" });
      // @ts-expect-error: no such command
      void invoke("db_drop", {});
      // @ts-expect-error: 24 is no directory kind
      void invoke("path_resolve_directory", { directory: 24 });
      // @ts-expect-error: the link is missing
      void invoke("handler_show_picker");
    };
    expectTypeOf(calls).toBeFunction();
  });
});
