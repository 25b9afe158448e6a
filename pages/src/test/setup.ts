import "@testing-library/jest-dom/vitest";
import { cleanup } from "@testing-library/react";
import { afterEach } from "vitest";

// jsdom lacks these; Radix primitives call them. Node-environment tests have no DOM.
if (typeof window !== "undefined") {
  class ResizeObserverStub {
    observe() {}
    unobserve() {}
    disconnect() {}
  }
  globalThis.ResizeObserver ??= ResizeObserverStub as unknown as typeof ResizeObserver;

  Element.prototype.hasPointerCapture ??= () => false;
  Element.prototype.setPointerCapture ??= () => {};
  Element.prototype.releasePointerCapture ??= () => {};
  Element.prototype.scrollIntoView ??= () => {};

  // jsdom does not scroll: the page's offset is set and announced as a browser would.
  window.scrollTo = ((x: number | ScrollToOptions, y?: number) => {
    const top = typeof x === "object" ? (x.top ?? window.scrollY) : (y ?? 0);
    Object.defineProperty(window, "scrollY", { value: top, configurable: true });
    Object.defineProperty(window, "pageYOffset", { value: top, configurable: true });
    window.dispatchEvent(new Event("scroll"));
  }) as typeof window.scrollTo;
  afterEach(() => window.scrollTo(0, 0));

  afterEach(() => cleanup());
}
