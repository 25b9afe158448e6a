import { useCallback, useEffect, useRef, useState, type DragEvent, type MouseEvent } from "react";
// The one icon, not the whole set: the zone's page loads first and fast.
import Link2Icon from "lucide-react/icons/link-2";
import { invoke } from "@/lib/bridge";
import { Logger } from "@/lib/logger";
import { carriesLink, handleDrop, takeText, type Taken } from "./drop";
import { popUpZoneMenu } from "./menu";

// Long enough to be seen at the edge of sight, short enough to be over before the next drag.
export const DROPPED_MS = 800;
// Long enough to read two short words.
export const STATUS_MS = 2500;

export const HINT = "Drop a link here";

export interface Status {
  text: string;
  /** "error" when nothing was opened. */
  tone: "done" | "error";
}

/** What the zone says about a drop or a paste once its way is known. */
export function statusOf(taken: Taken): Status {
  switch (taken.kind) {
    case "opened":
      return { text: `Opened in ${taken.application ?? "the default app"}`, tone: "done" };
    case "copied":
      return { text: "Link copied", tone: "done" };
    case "asked":
      return { text: "No rule: asked", tone: "done" };
    case "failed":
      return { text: "Could not open", tone: "error" };
    case "not-a-link":
      return { text: "Not a link", tone: "error" };
  }
}

/** Ctrl+V (any layout's V, not Ctrl+Shift+V or AltGr). */
function isPaste(event: KeyboardEvent): boolean {
  return event.ctrlKey && !event.altKey && !event.metaKey && !event.shiftKey && event.key.toLowerCase() === "v";
}

/** `onMount` runs after every mount (twice under StrictMode in development). */
export function DropZone({ onMount }: { onMount?: () => void }) {
  const [dragOver, setDragOver] = useState(false);
  const [dropped, setDropped] = useState(false);
  const [status, setStatus] = useState<Status | null>(null);
  const droppedTimer = useRef<ReturnType<typeof setTimeout>>(undefined);
  const statusTimer = useRef<ReturnType<typeof setTimeout>>(undefined);
  // Only the latest drop or paste speaks: an earlier one that ends later says nothing.
  const latest = useRef(0);

  useEffect(() => {
    onMount?.();
  }, [onMount]);
  useEffect(
    () => () => {
      clearTimeout(droppedTimer.current);
      clearTimeout(statusTimer.current);
    },
    [],
  );

  const tell = useCallback((outcome: Promise<Taken>) => {
    const turn = ++latest.current;
    void outcome.then((taken) => {
      if (turn !== latest.current) return;
      clearTimeout(statusTimer.current);
      setStatus(statusOf(taken));
      statusTimer.current = setTimeout(() => setStatus(null), STATUS_MS);
    });
  }, []);

  const paste = useCallback(async () => {
    let text: string | null;
    try {
      text = await invoke("clipboard_read_text");
    } catch (error) {
      Logger.error("Error while reading the clipboard", error);
      text = null;
    }
    return takeText(text ?? "");
  }, []);

  // On the window, not the zone: the zone has no focus of its own while the window has it.
  useEffect(() => {
    const keyDown = (event: KeyboardEvent) => {
      if (!isPaste(event)) return;
      event.preventDefault();
      tell(paste());
    };
    window.addEventListener("keydown", keyDown);
    return () => window.removeEventListener("keydown", keyDown);
  }, [tell, paste]);

  // Without preventDefault on dragover the web view refuses drops.
  const over = (event: DragEvent<HTMLDivElement>) => {
    event.preventDefault();
    setDragOver(carriesLink(event.dataTransfer));
  };
  const drop = (event: DragEvent<HTMLDivElement>) => {
    setDragOver(false);
    const { taken, outcome } = handleDrop(event);
    tell(outcome);
    if (!taken) return;
    // A second drop within the confirmation starts it again.
    clearTimeout(droppedTimer.current);
    setDropped(true);
    droppedTimer.current = setTimeout(() => setDropped(false), DROPPED_MS);
  };
  const menu = (event: MouseEvent<HTMLDivElement>) => {
    // The web view's own menu (Reload, Inspect, ...) means nothing here.
    event.preventDefault();
    popUpZoneMenu().catch((error) => Logger.error("Error while showing the drop zone's menu", error));
  };

  return (
    <div
      className="drop-zone"
      data-drag-region=""
      data-drag-over={dragOver || undefined}
      data-dropped={dropped || undefined}
      title={HINT}
      aria-label={HINT}
      onDragEnter={over}
      onDragOver={over}
      onDragLeave={() => setDragOver(false)}
      onDrop={drop}
      onContextMenu={menu}
    >
      <Link2Icon className="drop-zone-icon" aria-hidden="true" />
      {status && (
        <span className="drop-zone-status" role="status" data-tone={status.tone}>
          {status.text}
        </span>
      )}
    </div>
  );
}
