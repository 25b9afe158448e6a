import { act, fireEvent, render } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { DropZone } from "./DropZone";
import { fakeBridge } from "./test/fakeBridge";

describe("DropZone", () => {
  it("is a single empty element marked as the window drag region", () => {
    const { container } = render(<DropZone />);
    expect(container.children).toHaveLength(1);
    const zone = container.firstElementChild!;
    expect(zone).toHaveAttribute("data-drag-region");
    expect(zone).toBeEmptyDOMElement();
  });

  it("cancels the default dragover so drops are accepted", () => {
    const { container } = render(<DropZone />);
    // fireEvent returns false once a handler called preventDefault.
    expect(fireEvent.dragOver(container.firstElementChild!)).toBe(false);
  });
});

describe("drop-zone entry", () => {
  it("logs the start-up mark the benchmark parses and mounts the drop zone", async () => {
    document.body.innerHTML = '<div id="root"></div>';
    const info = vi.spyOn(console, "info").mockImplementation(() => {});
    // The page loads RulesDB, which opens the database first.
    fakeBridge((cmd) => (cmd === "db_load" ? "sqlite:lark-gate.db" : null));

    await act(() => import("./main"));

    expect(info).toHaveBeenCalledExactlyOnceWith(expect.stringMatching(/^lark-gate: first script \d{13}$/));
    expect(document.querySelectorAll("#root > [data-drag-region]")).toHaveLength(1);
  });
});
