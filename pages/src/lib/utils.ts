import { clsx, type ClassValue } from "clsx";

// Plain joining: no call site passes a class that conflicts with a component's own, so
// tailwind-merge's conflict resolution would have nothing to do.
export function cn(...inputs: ClassValue[]) {
  return clsx(inputs);
}
