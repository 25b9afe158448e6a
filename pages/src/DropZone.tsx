import type { DragEvent } from "react";

// Without preventDefault on dragover the web view refuses drops.
function allowDrop(event: DragEvent<HTMLDivElement>) {
  event.preventDefault();
}

export function DropZone() {
  return <div className="drop-zone" data-drag-region="" onDragOver={allowDrop} />;
}
