import { useEffect, type DragEvent } from "react";
import { handleDrop } from "./drop";

// Without preventDefault on dragover the web view refuses drops.
function allowDrop(event: DragEvent<HTMLDivElement>) {
  event.preventDefault();
}

/** `onMount` runs after every mount (twice under StrictMode in development). */
export function DropZone({ onMount }: { onMount?: () => void }) {
  useEffect(() => {
    onMount?.();
  }, [onMount]);
  return <div className="drop-zone" data-drag-region="" onDragOver={allowDrop} onDrop={handleDrop} />;
}
