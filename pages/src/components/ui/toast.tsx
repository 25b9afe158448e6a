import { type ComponentProps, type ReactNode, useEffect, useEffectEvent } from "react";
import { cn } from "@/lib/utils";

interface ToastProps extends Omit<ComponentProps<"div">, "role"> {
  /** Milliseconds on show; it goes once they pass. Mount it again (a new key) to start afresh. */
  duration: number;
  onTimeout: () => void;
  /** A control after the text, e.g. an Undo button. */
  action?: ReactNode;
}

/**
 * A short notice at the bottom of the window. It takes no focus and no keys of its own: the action
 * is an ordinary control in the tab order.
 */
export function Toast({ duration, onTimeout, action, className, children, ...props }: ToastProps) {
  const timedOut = useEffectEvent(onTimeout);
  useEffect(() => {
    const timer = setTimeout(() => timedOut(), duration);
    return () => clearTimeout(timer);
  }, [duration]);
  return (
    <div
      role="status"
      data-slot="toast"
      className={cn(
        "fixed bottom-4 left-1/2 z-40 flex -translate-x-1/2 items-center gap-3 rounded-md border bg-background py-2 pr-2 pl-4 text-sm shadow-lg",
        className,
      )}
      {...props}
    >
      <span>{children}</span>
      {action}
    </div>
  );
}
