import { dropOrigin, type Outcome, routeLink } from "@/features/routing";

/** The part of a drop event (React's or the DOM's) the handler uses. */
export interface DropEventLike {
  preventDefault(): void;
  readonly dataTransfer: { readonly types: ArrayLike<string>; getData(format: string): string } | null;
}

/** What became of a drop or a paste: routed, or nothing in it was a link. */
export type Taken = Outcome | { kind: "not-a-link" };

const URI_LIST = "text/uri-list";
const PLAIN_TEXT = "text/plain";

/** Whether a drag carries text that may be a link (its data can be read only on drop). */
export function carriesLink(data: { readonly types: ArrayLike<string> } | null): boolean {
  const types = Array.from(data?.types ?? []);
  return types.includes(URI_LIST) || types.includes(PLAIN_TEXT);
}

/**
 * The link text stands for: one absolute URL, blanks around it allowed. Anything with a blank
 * inside ("Note: call Bob" parses as a URL of scheme "note") or without a scheme is no link.
 */
export function linkIn(text: string): string | undefined {
  const candidate = text.trim();
  if (!candidate || /\s/.test(candidate) || !URL.canParse(candidate)) return undefined;
  return candidate;
}

/** The first entry of a URI list; lines starting with "#" are comments. */
function firstOfList(list: string): string {
  return (
    list
      .split("\n")
      .map((line) => line.trim())
      .find((line) => line && !line.startsWith("#")) ?? ""
  );
}

/** The link a drop carries: the URI list's first entry, else the plain text. */
function droppedLink(data: DropEventLike["dataTransfer"]): string | undefined {
  if (!data) return undefined;
  const types = Array.from(data.types ?? []);
  if (types.includes(URI_LIST)) return linkIn(firstOfList(data.getData(URI_LIST)));
  if (types.includes(PLAIN_TEXT)) return linkIn(data.getData(PLAIN_TEXT));
  return undefined;
}

/**
 * Routes text that should be a link (a paste, an arriving link); anything else is answered
 * "not-a-link" and nothing is opened. Never rejects.
 */
export async function takeText(text: string): Promise<Taken> {
  const link = linkIn(text);
  // The link goes out as given, not in the parser's normalised form.
  return link === undefined ? { kind: "not-a-link" } : routeLink(link);
}

/**
 * Opens the first link of a drop; a drop without one (files, plain words) opens nothing. Answers
 * at once whether a link was taken, and with the promise of what became of it. Never rejects.
 */
export function handleDrop(event: DropEventLike): { taken: boolean; outcome: Promise<Taken> } {
  // Otherwise the web view navigates to whatever was dropped.
  event.preventDefault();
  const link = droppedLink(event.dataTransfer);
  if (link === undefined) return { taken: false, outcome: Promise.resolve({ kind: "not-a-link" }) };
  return { taken: true, outcome: dropOrigin().then((origin) => routeLink(link, origin)) };
}
