import { useEffect, useRef, useState, type DragEvent } from "react";
import { carriesLink, handleDrop } from "@/features/routing/drop";

// Long enough to be seen at the edge of sight, short enough to be over before the next drag.
export const DROPPED_MS = 800;

/** `onMount` runs after every mount (twice under StrictMode in development). */
export function DropZone({ onMount }: { onMount?: () => void }) {
  const [dragOver, setDragOver] = useState(false);
  const [dropped, setDropped] = useState(false);
  const droppedTimer = useRef<ReturnType<typeof setTimeout>>(undefined);

  useEffect(() => {
    onMount?.();
  }, [onMount]);
  useEffect(() => () => clearTimeout(droppedTimer.current), []);

  // Without preventDefault on dragover the web view refuses drops.
  const over = (event: DragEvent<HTMLDivElement>) => {
    event.preventDefault();
    setDragOver(carriesLink(event.dataTransfer));
  };
  const drop = (event: DragEvent<HTMLDivElement>) => {
    setDragOver(false);
    if (!handleDrop(event)) return;
    // A second drop within the confirmation starts it again.
    clearTimeout(droppedTimer.current);
    setDropped(true);
    droppedTimer.current = setTimeout(() => setDropped(false), DROPPED_MS);
  };

  return (
    <div
      className="drop-zone"
      data-drag-region=""
      data-drag-over={dragOver || undefined}
      data-dropped={dropped || undefined}
      onDragEnter={over}
      onDragOver={over}
      onDragLeave={() => setDragOver(false)}
      onDrop={drop}
    />
  );
}
