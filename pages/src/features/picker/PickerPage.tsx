import { useEffect, useId, useRef, useState, useSyncExternalStore } from "react";
import type { PickerState } from "@/lib/commands";
import { errorText, type HandlerApp, handlerApps } from "@/lib/handler";
import { openLink } from "@/lib/openLink";
import { invoke } from "@/lib/bridge";
import { Logger } from "@/lib/logger";
import { RulesDB } from "@/features/rules/RulesDB";
import { fallbackTarget } from "@/features/routing/route";

/**
 * The link shown, first of those waiting for a choice (the native side holds them in arrival
 * order): `id` names it in the answer, `waiting` counts it and those behind it, `last` is the id
 * of the last one waiting when this was sent.
 */
export type PickRequest = PickerState;

/** What the native side last said waits, for React to follow. */
export interface PickRequests {
  subscribe(onChange: () => void): () => void;
  current(): PickRequest | null;
}

export function createPickRequests() {
  let current: PickRequest | null = null;
  const listeners = new Set<() => void>();
  return {
    subscribe(onChange: () => void) {
      listeners.add(onChange);
      return () => void listeners.delete(onChange);
    },
    current: () => current,
    show(request: PickRequest | null) {
      current = request;
      for (const listener of listeners) listener();
    },
  };
}

// Applications come and go rarely; a list this fresh is shown as it is.
export const APPS_FRESH_MS = 5000;

/** Keys 1 to 9 choose the first nine applications shown. */
const NUMBERED = 9;

/** The link's host for a rule and for the checkbox: "www." says nothing about where a link belongs. */
export function ruleHost(url: string): string | null {
  let hostname: string;
  try {
    hostname = new URL(url).hostname;
  } catch {
    return null;
  }
  const host = hostname.replace(/^www\./, "");
  return host === "" ? null : host;
}

function shownHost(url: string): string {
  try {
    return new URL(url).host || url;
  } catch {
    return url;
  }
}

/** The application the links the user gives up on go to: loading, or its name (null: the opener's choice). */
type Fallback = { name: string | null } | null;

function hide(): void {
  invoke("window_hide", { label: "picker" }).catch((error: unknown) => {
    Logger.error("Error while hiding the picker: " + errorText(error));
  });
}

/** Adds a rule sending every link of host to application, as the Rules tab would store it. */
async function remember(host: string, application: string): Promise<void> {
  const checked = await RulesDB.checkMatcher({ type: "domain", value: host });
  if (!checked.ok) {
    Logger.error(`Not remembering ${host}: ${checked.error}`);
    return;
  }
  await RulesDB.insertRule({ name: host, type: "link", matchers: [{ type: "domain", value: checked.value }], application });
}

/**
 * Tells the native side the link is answered; the next one shows (or the window hides). Whether
 * it still waited: a link answered already is not opened again. When the answer cannot be given
 * the link opens all the same.
 */
async function answered(request: PickRequest): Promise<boolean> {
  try {
    return (await invoke("handler_picker_done", { id: request.id, dismissed: false })) !== false;
  } catch (error) {
    Logger.error("Error while answering for the link in the picker: " + errorText(error));
    return true;
  }
}

/** Every waiting link the user has seen counted, in the fallback application, in arrival order. */
async function openRest(request: PickRequest, fallback: string | null): Promise<void> {
  const links = await invoke("handler_picker_take", { through: request.last });
  for (const url of links ?? []) await openLink(url, fallback ?? undefined);
}

function AppList({ request, apps, fallback }: { request: PickRequest; apps: HandlerApp[] | null; fallback: Fallback }) {
  const [filter, setFilter] = useState("");
  const [active, setActive] = useState(0);
  const [always, setAlways] = useState(false);
  // A link's showing ends with its first answer; keys that follow before the next link shows do nothing.
  const ended = useRef(false);
  const listId = useId();
  const filterRef = useRef<HTMLInputElement>(null);
  const activeRef = useRef<HTMLLIElement>(null);

  const host = ruleHost(request.url);
  const wanted = filter.trim().toLocaleLowerCase();
  const shown = (apps ?? []).filter((app) => app.name.toLocaleLowerCase().includes(wanted));
  const current = Math.min(active, Math.max(shown.length - 1, 0));

  useEffect(() => filterRef.current?.focus(), []);
  useEffect(() => activeRef.current?.scrollIntoView({ block: "nearest" }), [current]);

  const choose = (app: HandlerApp | undefined) => {
    if (!app || ended.current) return;
    ended.current = true;
    void answered(request).then((waited) => {
      if (!waited) return;
      void openLink(request.url, app.name);
      if (always && host) void remember(host, app.name);
    });
  };
  // Esc: this link only, recorded on the native side as the user's choice.
  const cancel = () => {
    if (ended.current) return;
    ended.current = true;
    invoke("handler_picker_done", { id: request.id, dismissed: true }).catch((error: unknown) => {
      Logger.error("Error while dismissing the link in the picker: " + errorText(error));
      ended.current = false;
    });
  };
  const sendRest = () => {
    if (!fallback || ended.current) return;
    ended.current = true;
    openRest(request, fallback.name).catch((error: unknown) => {
      Logger.error("Error while opening the waiting links: " + errorText(error));
      ended.current = false;
    });
  };

  // On the document: the keys work wherever the focus is (the filter, the checkbox or nowhere).
  const onKey = useRef<(event: KeyboardEvent) => void>(() => {});
  onKey.current = (event) => {
    if (event.isComposing || event.ctrlKey || event.altKey || event.metaKey) return;
    // A focused button takes its own Enter and Space.
    if (event.target instanceof HTMLButtonElement && (event.key === "Enter" || event.key === " ")) return;
    const move = (by: number) => {
      event.preventDefault();
      if (shown.length > 0) setActive((current + by + shown.length) % shown.length);
    };
    switch (event.key) {
      case "Escape":
        event.preventDefault();
        cancel();
        return;
      case "Enter":
        event.preventDefault();
        choose(shown[current]);
        return;
      case "ArrowDown":
        move(1);
        return;
      case "ArrowUp":
        move(-1);
        return;
    }
    const digit = /^[1-9]$/.test(event.key) ? Number(event.key) : 0;
    // A digit without an application to match it is typed into the filter.
    if (digit && digit <= shown.length) {
      event.preventDefault();
      choose(shown[digit - 1]);
    }
  };
  useEffect(() => {
    const listener = (event: KeyboardEvent) => onKey.current(event);
    document.addEventListener("keydown", listener);
    return () => document.removeEventListener("keydown", listener);
  }, []);

  const optionId = (index: number) => `${listId}-${index}`;
  return (
    <div className="flex h-full flex-col gap-2 p-3">
      <header className="min-w-0">
        <div className="flex items-baseline justify-between gap-2">
          <p className="text-xs text-muted-foreground">Open with</p>
          {request.waiting > 1 && (
            <p className="text-xs text-muted-foreground tabular-nums" data-testid="picker-position">
              {`1 of ${request.waiting}`}
            </p>
          )}
        </div>
        <h1 className="truncate text-base font-medium" data-testid="picker-host">
          {shownHost(request.url)}
        </h1>
        <p className="truncate text-xs text-muted-foreground" data-testid="picker-url" title={request.url}>
          {request.url}
        </p>
        {request.from && (
          <p className="truncate text-xs text-muted-foreground" data-testid="picker-from">
            {`From ${request.from}`}
          </p>
        )}
      </header>
      <input
        ref={filterRef}
        type="text"
        role="combobox"
        aria-label="Filter applications"
        aria-controls={listId}
        aria-expanded="true"
        aria-autocomplete="list"
        aria-activedescendant={shown.length > 0 ? optionId(current) : undefined}
        placeholder="Filter applications"
        autoComplete="off"
        spellCheck={false}
        value={filter}
        onChange={(event) => {
          setFilter(event.target.value);
          setActive(0);
        }}
        className="h-8 w-full rounded-md border border-input bg-input/30 px-2 text-sm outline-none placeholder:text-muted-foreground focus-visible:border-ring focus-visible:ring-[3px] focus-visible:ring-ring/50"
      />
      <ul id={listId} role="listbox" aria-label="Applications" className="min-h-0 flex-1 overflow-y-auto">
        {shown.map((app, index) => (
          <li
            key={app.id}
            id={optionId(index)}
            ref={index === current ? activeRef : undefined}
            role="option"
            aria-selected={index === current}
            data-app-id={app.id}
            onMouseMove={() => index !== current && setActive(index)}
            onClick={() => choose(app)}
            className="flex cursor-default items-center gap-2 rounded-sm px-2 py-1.5 text-sm select-none aria-selected:bg-accent aria-selected:text-accent-foreground"
          >
            <span aria-hidden="true" className="w-3 text-xs text-muted-foreground tabular-nums">
              {index < NUMBERED ? index + 1 : ""}
            </span>
            {app.icon ? <img src={app.icon} alt="" className="size-5" /> : <span className="size-5" />}
            <span className="truncate">{app.name}</span>
          </li>
        ))}
      </ul>
      {apps !== null && shown.length === 0 && (
        <p role="status" className="text-sm text-muted-foreground">
          {apps.length === 0 ? "No applications found" : "No application matches"}
        </p>
      )}
      {host && (
        <label className="flex items-center gap-2 text-sm">
          <input type="checkbox" checked={always} onChange={(event) => setAlways(event.target.checked)} />
          {`Always open ${host} with this application`}
        </label>
      )}
      {request.waiting > 1 && (
        <button
          type="button"
          disabled={!fallback}
          onClick={sendRest}
          className="h-8 truncate rounded-md border border-input px-2 text-sm hover:bg-accent hover:text-accent-foreground focus-visible:border-ring focus-visible:ring-[3px] focus-visible:ring-ring/50 focus-visible:outline-none disabled:opacity-50"
        >
          {`Open all ${request.waiting} with ${fallback ? (fallback.name ?? "the default application") : "…"}`}
        </button>
      )}
    </div>
  );
}

/** Shown when no link waits (the window shown by other means): Esc still hides it. */
function NoLink() {
  useEffect(() => {
    const listener = (event: KeyboardEvent) => {
      if (event.key === "Escape") hide();
    };
    document.addEventListener("keydown", listener);
    return () => document.removeEventListener("keydown", listener);
  }, []);
  return <p className="p-3 text-sm text-muted-foreground">No link to open</p>;
}

/** The "Open with" window's page: which application opens the link the native side sent. */
export function Picker({ requests }: { requests: PickRequests }) {
  const request = useSyncExternalStore(requests.subscribe, requests.current);
  const [apps, setApps] = useState<HandlerApp[] | null>(null);
  const loadedAt = useRef<number | null>(null);
  const [fallback, setFallback] = useState<Fallback>(null);
  const fallbackAt = useRef<number | null>(null);
  const many = (request?.waiting ?? 0) > 1;

  const load = () => {
    loadedAt.current = Date.now();
    handlerApps().then(setApps, (error: unknown) => {
      Logger.error("Error while listing the applications that open links", error);
      setApps((apps) => apps ?? []);
    });
  };

  // Once at start (not again for StrictMode's second mount), then at a showing when it has aged.
  useEffect(() => {
    if (loadedAt.current === null) load();
  }, []);
  const shownId = request?.id;
  useEffect(() => {
    if (shownId !== undefined && loadedAt.current !== null && Date.now() - loadedAt.current > APPS_FRESH_MS) load();
  }, [shownId]);
  // Named only when more than one link waits, as fresh as the applications.
  useEffect(() => {
    if (!many || (fallbackAt.current !== null && Date.now() - fallbackAt.current <= APPS_FRESH_MS)) return;
    fallbackAt.current = Date.now();
    void fallbackTarget().then((name) => setFallback({ name }));
  }, [many, shownId]);

  // Each link starts afresh: empty filter, first application, checkbox clear; the count of those
  // waiting behind it changes nothing of that.
  return request ? <AppList key={request.id} request={request} apps={apps} fallback={fallback} /> : <NoLink />;
}
