import { routeLink } from "./route";

/** The part of a drop event (React's or the DOM's) the handler uses. */
export interface DropEventLike {
  preventDefault(): void;
  readonly dataTransfer: { readonly types: ArrayLike<string>; getData(format: string): string } | null;
}

/** Whether a drag carries links (its data can be read only on drop). */
export function carriesLink(data: { readonly types: ArrayLike<string> } | null): boolean {
  return !!data && Array.from(data.types ?? []).includes("text/uri-list");
}

/**
 * Opens the first link of a drop; anything without a URI list (files, plain text) is ignored.
 * Answers whether a link was taken.
 */
export function handleDrop(event: DropEventLike): boolean {
  // Otherwise the web view navigates to whatever was dropped.
  event.preventDefault();
  const data = event.dataTransfer;
  if (!data || !carriesLink(data)) return false;
  // Only the first line counts, even a "#" comment; trim drops the CR of CRLF lists.
  const text = data.getData("text/uri-list").split("\n")[0].trim();
  void openDropped(text);
  return URL.canParse(text);
}

async function openDropped(text: string): Promise<void> {
  // Not caught on purpose: text that is no absolute URL ends here, opening and logging nothing.
  new URL(text);
  // The link goes out as dropped, not in the parser's normalised form.
  await routeLink(text);
}
