/**
 * Whether a window can keep itself out of screenshots and screen recordings on this desktop: macOS
 * lets it; X11 and Wayland have no such thing, so there the attribute is kept but does nothing.
 */
export function canHideFromCaptures(): boolean {
  return /\bMac OS X\b/.test(navigator.userAgent);
}
