import { act, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Toast } from "./toast";

describe("Toast", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("times out once, after its duration, and a re-render does not start the time again", () => {
    const onTimeout = vi.fn();
    const { rerender } = render(
      <Toast duration={1000} onTimeout={onTimeout}>
        Rule deleted
      </Toast>,
    );
    expect(screen.getByRole("status")).toHaveTextContent("Rule deleted");
    act(() => vi.advanceTimersByTime(600));
    // A new callback on every render, as a parent's inline arrow gives.
    rerender(
      <Toast duration={1000} onTimeout={() => onTimeout()}>
        Rule deleted
      </Toast>,
    );
    act(() => vi.advanceTimersByTime(399));
    expect(onTimeout).not.toHaveBeenCalled();
    act(() => vi.advanceTimersByTime(1));
    expect(onTimeout).toHaveBeenCalledTimes(1);
  });

  it("starts afresh when mounted again under a new key", () => {
    const onTimeout = vi.fn();
    const toast = (key: number) => (
      <Toast key={key} duration={1000} onTimeout={onTimeout}>
        Rule deleted
      </Toast>
    );
    const { rerender } = render(toast(1));
    act(() => vi.advanceTimersByTime(600));
    rerender(toast(2));
    act(() => vi.advanceTimersByTime(999));
    expect(onTimeout).not.toHaveBeenCalled();
    act(() => vi.advanceTimersByTime(1));
    expect(onTimeout).toHaveBeenCalledTimes(1);
  });
});
