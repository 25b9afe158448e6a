import { act, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { fakeBridge } from "@/test/fakeBridge";
import { settle } from "@/test/fixtures";

type Args = Record<string, unknown>;

/**
 * The native side for the section: a store in `stored`, and the checks as the native side makes
 * them (here: a host is lower-cased, an empty parameter or a host with a slash is refused).
 */
function side(stored: Args) {
  return fakeBridge((cmd, args) => {
    switch (cmd) {
      case "store_load":
        return 7;
      case "store_get":
        return String(args.key) in stored ? [stored[String(args.key)], true] : [null, false];
      case "store_set":
        stored[String(args.key)] = args.value;
        return null;
      case "route_check_wrapper": {
        const host = String(args.host).trim().toLowerCase();
        if (!String(args.param).trim()) throw "a wrapper needs the name of the parameter that holds the link";
        return {
          name: String(args.name || host),
          host,
          subdomains: args.subdomains === true,
          path: args.path,
          param: args.param,
        };
      }
      case "route_check_short_host": {
        const host = String(args.host).trim().toLowerCase();
        if (host.includes("/")) throw `“${host}” is not a host name, with a port if it needs one`;
        return host;
      }
      default:
        return null;
    }
  });
}

async function show(stored: Args) {
  const bridge = side(stored);
  vi.resetModules();
  const { LinkSteps } = await import("./LinkSteps");
  render(<LinkSteps />);
  await act(settle);
  return { bridge, user: userEvent.setup() };
}

const wrappers = () => within(screen.getByRole("list", { name: "Your wrappers" }));

beforeEach(() => {
  document.body.innerHTML = "";
});

describe("Your wrappers", () => {
  it("adds a wrapper as the native side checked it, edits and removes it, each change stored", async () => {
    const stored: Args = {};
    const { user, bridge } = await show(stored);
    await user.click(screen.getByRole("button", { name: "Add wrapper" }));
    await user.type(screen.getByLabelText("Name"), "Mail gate");
    await user.type(screen.getByLabelText("Host"), " Mail.Example ");
    await user.click(screen.getByTestId("wrapper-subdomains"));
    await user.type(screen.getByTestId("wrapper-path"), "/out/");
    await user.type(screen.getByTestId("wrapper-param"), "target");
    await user.click(screen.getByRole("button", { name: "Save" }));
    expect(bridge.calls.find(({ cmd }) => cmd === "route_check_wrapper")?.args).toMatchObject({
      name: "Mail gate",
      host: " Mail.Example ",
      subdomains: true,
    });
    expect(stored.linkWrappers).toEqual([
      { name: "Mail gate", host: "mail.example", subdomains: true, path: "/out/", param: "target" },
    ]);
    expect(wrappers().getByText("Mail gate")).toBeInTheDocument();

    await user.click(wrappers().getByRole("button", { name: "Edit" }));
    await user.clear(screen.getByTestId("wrapper-param"));
    await user.type(screen.getByTestId("wrapper-param"), "u");
    await user.click(screen.getByRole("button", { name: "Save" }));
    expect((stored.linkWrappers as Args[])[0].param).toBe("u");

    await user.click(wrappers().getByRole("button", { name: "Remove" }));
    expect(stored.linkWrappers).toEqual([]);
    expect(wrappers().queryAllByRole("listitem")).toHaveLength(0);
  });

  it("keeps a refused wrapper out of the store and says why", async () => {
    const stored: Args = {
      linkWrappers: [{ name: "Old", host: "old.example", subdomains: false, path: "", param: "u" }],
    };
    const { user } = await show(stored);
    expect(wrappers().getByText("Old")).toBeInTheDocument();
    await user.click(screen.getByRole("button", { name: "Add wrapper" }));
    await user.type(screen.getByLabelText("Host"), "x.example");
    await user.click(screen.getByRole("button", { name: "Save" }));
    expect(screen.getByRole("alert")).toHaveTextContent(
      "a wrapper needs the name of the parameter that holds the link",
    );
    expect(stored.linkWrappers).toHaveLength(1);
  });
});

describe("Short links", () => {
  it("is off unless chosen, says it contacts the shortener, and stores the choice and the hosts", async () => {
    const stored: Args = {};
    const { user } = await show(stored);
    const expand = screen.getByRole("switch", { name: "Expand short links" });
    expect(expand).toHaveAttribute("aria-checked", "false");
    expect(expand).toHaveAccessibleDescription(/contacts the shortener/);
    await user.click(expand);
    expect(stored.expandShortLinks).toBe(true);

    await user.type(screen.getByLabelText("Short-link host"), "127.0.0.1:8123");
    await user.click(screen.getByRole("button", { name: "Add host" }));
    expect(stored.shortLinkHosts).toEqual(["127.0.0.1:8123"]);
    await user.type(screen.getByLabelText("Short-link host"), "go.example/x");
    await user.click(screen.getByRole("button", { name: "Add host" }));
    expect(screen.getByRole("alert")).toHaveTextContent("is not a host name");
    expect(stored.shortLinkHosts).toEqual(["127.0.0.1:8123"]);
  });
});

describe("Remove tracking parameters", () => {
  it.each([
    { stored: {}, shown: "true" },
    { stored: { removeTrackingParameters: false }, shown: "false" },
  ])("is on unless turned off ($stored), and stores the choice", async ({ stored, shown }) => {
    const file: Args = { ...stored };
    const { user } = await show(file);
    const clean = screen.getByRole("switch", { name: "Remove tracking parameters" });
    expect(clean).toHaveAttribute("aria-checked", shown);
    await user.click(clean);
    expect(file.removeTrackingParameters).toBe(shown !== "true");
    expect(clean).toHaveAttribute("aria-checked", String(shown !== "true"));
  });
});
