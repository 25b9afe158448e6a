import { describe, expect, it } from "vitest";
import { openLink } from "./openLink";
import { fakeBridge } from "@/test/fakeBridge";

const url = "https://example.com/a?b=c";

describe("openLink", () => {
  it.each([
    { name: "without application", application: undefined, record: `${url},`, args: [url] },
    { name: "with an empty application", application: "", record: `${url},`, args: [url] },
    { name: "with an application", application: "Firefox", record: `${url},Firefox`, args: ["-a", "Firefox", url] },
    {
      name: "with an application name that has spaces and quotes, passed whole",
      application: `Google "Chrome" Beta`,
      record: `${url},Google "Chrome" Beta`,
      args: ["-a", `Google "Chrome" Beta`, url],
    },
  ])("$name: logs the link and runs open", async ({ application, record, args }) => {
    const bridge = fakeBridge(() => ({ code: 0, signal: null, stdout: "", stderr: "" }));
    await expect(openLink(url, application)).resolves.toBe(true);
    expect(bridge.commands()).toEqual([{ cmd: "shell_execute", args: { program: "open", args, options: {} } }]);
    expect(bridge.logs()).toEqual([[3, record]]);
  });

  it("logs the link before open has answered", () => {
    const bridge = fakeBridge((cmd) => (cmd === "shell_execute" ? new Promise(() => {}) : null));
    void openLink(url);
    expect(bridge.logs()).toEqual([[3, `${url},`]]);
  });

  it("answers false for a failing exit code, logging nothing more: the opener told the user", async () => {
    const bridge = fakeBridge(() => ({ code: 1, signal: null, stdout: "", stderr: "Unable to find application" }));
    await expect(openLink(url, "Nothing")).resolves.toBe(false);
    expect(bridge.logs()).toEqual([[3, `${url},Nothing`]]);
  });

  it.each([
    { name: "a text", error: "program not allowed", records: [[5, "program not allowed"]] },
    {
      name: "an Error",
      error: Object.assign(new Error("spawn failed"), { stack: "Error: spawn failed\n    at run (x.js:1:1)" }),
      records: [
        [5, "Error Name Error"],
        [5, "Error Message spawn failed"],
        [1, "Error: spawn failed\n    at run (x.js:1:1)"],
      ],
    },
  ])("logs a failure with $name and answers false", async ({ error, records }) => {
    const bridge = fakeBridge((cmd) => {
      if (cmd === "shell_execute") throw error;
      return null;
    });
    await expect(openLink(url, "Firefox")).resolves.toBe(false);
    expect(bridge.logs()).toEqual([[3, `${url},Firefox`], [5, `Error while opening the URL ${url}`], ...records]);
  });
});
