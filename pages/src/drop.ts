import { RulesDB } from "./RulesDB";
import { openLink } from "./openLink";

/** The part of a drop event (React's or the DOM's) the handler uses. */
export interface DropEventLike {
  preventDefault(): void;
  readonly dataTransfer: { readonly types: ArrayLike<string>; getData(format: string): string } | null;
}

/** Opens the first link of a drop; anything without a URI list (files, plain text) is ignored. */
export function handleDrop(event: DropEventLike): void {
  // Otherwise the web view navigates to whatever was dropped.
  event.preventDefault();
  const data = event.dataTransfer;
  if (!data || !Array.from(data.types ?? []).includes("text/uri-list")) return;
  // Only the first line counts, even a "#" comment; trim drops the CR of CRLF lists.
  const text = data.getData("text/uri-list").split("\n")[0].trim();
  void openDropped(text);
}

async function openDropped(text: string): Promise<void> {
  // Not caught on purpose: text that is no absolute URL ends here, opening and logging nothing.
  new URL(text);
  // No decision (the engine failed) opens with the default handler.
  const decision = await RulesDB.decide(text);
  // The link goes out as dropped, not in the parser's normalised form.
  void openLink(text, decision?.application ?? undefined);
}
