import { CopyIcon, EllipsisIcon, EyeIcon, EyeOffIcon, PinIcon, PinOffIcon } from "lucide-react";
import { createStore } from "@xstate/store";
import { useSelector } from "@xstate/store-react";
import { useCallback, useEffect, useEffectEvent, useId, useRef, useState } from "react";
import type { PickerState } from "@/lib/commands";
import { errorText } from "@/lib/errors";
import { handlerApps, type LinkApp } from "@/lib/handler";
import { openLink } from "@/lib/openLink";
import { invoke } from "@/lib/bridge";
import { Logger } from "@/lib/logger";
import { checkMatcher, insertRule } from "@/features/rules";
import { fallbackTarget } from "@/features/routing";
import { APP_LINK, type AppLink, appLink, COPY_LINK, copyLink } from "@/lib/targets";
import { recordRouted } from "@/lib/recent";
import {
  type Choice,
  chose,
  hidden as hiddenChoice,
  loadChoices,
  nowSeconds,
  type Ordered,
  orderApps,
  pinned as pinnedChoice,
  updateChoice,
} from "./choices";

/**
 * The link shown, first of those waiting for a choice (the native side holds them in arrival
 * order): `id` names it in the answer, `waiting` counts it and those behind it, `last` is the id
 * of the last one waiting when this was sent.
 */
export type PickRequest = PickerState;

/** What the native side last said waits (null: nothing), for React to follow. */
export function createPickRequests() {
  return createStore({
    context: { current: null as PickRequest | null },
    on: {
      show: (_, { request }: { request: PickRequest | null }) => ({ current: request }),
    },
  });
}

export type PickRequests = ReturnType<typeof createPickRequests>;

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
  const checked = await checkMatcher({ type: "domain", value: host });
  if (!checked.ok) {
    Logger.error(`Not remembering ${host}: ${checked.error}`);
    return;
  }
  await insertRule({
    name: host,
    type: "link",
    matchers: [{ type: "domain", value: checked.value }],
    application,
  });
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

/** The recent links' entry for a link the user sent to target here. */
function picked(request: PickRequest, target: string) {
  return {
    given: request.given ?? request.url,
    url: request.url,
    source: request.from ?? "",
    target,
    via: "picker" as const,
  };
}

/** Every waiting link the user has seen counted, in the fallback application, in arrival order. */
async function openRest(request: PickRequest, fallback: string | null): Promise<void> {
  const links = await invoke("handler_picker_take", { through: request.last });
  for (const url of links ?? [])
    if (await openLink(url, fallback ?? undefined))
      void recordRouted({ given: url, url, source: "", target: fallback ?? "", via: "picker" });
}

/** Where an entry's menu shows, in the window's coordinates, and for which application. */
interface EntryMenu {
  name: string;
  x: number;
  y: number;
}

const MENU_WIDTH = 176;
const MENU_HEIGHT = 72;

/** The menu of one entry: pin or unpin, hide or show again. */
function EntryMenuView({
  menu,
  entry,
  onPin,
  onHide,
  onClose,
}: {
  menu: EntryMenu;
  entry: Ordered<LinkApp>;
  onPin: (pinned: boolean) => void;
  onHide: (hidden: boolean) => void;
  onClose: () => void;
}) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    ref.current?.querySelector<HTMLButtonElement>("[role=menuitem]")?.focus();
    const away = (event: PointerEvent) => {
      if (!ref.current?.contains(event.target as Node)) onClose();
    };
    document.addEventListener("pointerdown", away);
    return () => document.removeEventListener("pointerdown", away);
  }, [onClose]);
  // Wholly inside the window, however near its edge the pointer was.
  const left = Math.max(0, Math.min(menu.x, window.innerWidth - MENU_WIDTH));
  const top = Math.max(0, Math.min(menu.y, window.innerHeight - MENU_HEIGHT));
  const item =
    "flex w-full items-center gap-2 rounded-sm px-2 py-1.5 text-left text-sm outline-none hover:bg-accent focus-visible:bg-accent";
  return (
    <div
      ref={ref}
      role="menu"
      aria-label={`Options for ${entry.app.name}`}
      style={{ left, top, width: MENU_WIDTH }}
      className="fixed z-10 rounded-md border border-border bg-popover p-1 text-popover-foreground shadow-md"
    >
      <button type="button" role="menuitem" className={item} onClick={() => onPin(!entry.pinned)}>
        {entry.pinned ? (
          <PinOffIcon className="size-4" aria-hidden="true" />
        ) : (
          <PinIcon className="size-4" aria-hidden="true" />
        )}
        {entry.pinned ? "Unpin" : "Pin to top"}
      </button>
      <button type="button" role="menuitem" className={item} onClick={() => onHide(!entry.hidden)}>
        {entry.hidden ? (
          <EyeIcon className="size-4" aria-hidden="true" />
        ) : (
          <EyeOffIcon className="size-4" aria-hidden="true" />
        )}
        {entry.hidden ? "Show in the list" : "Hide"}
      </button>
    </div>
  );
}

/** Ctrl+C, as no layout's AltGr or Shift makes it. */
function isCopy(event: KeyboardEvent): boolean {
  return event.ctrlKey && !event.altKey && !event.metaKey && !event.shiftKey && event.key.toLowerCase() === "c";
}

/** Text the user selected in a field of the page: Ctrl+C copies that, not the link. */
function selectedText(): boolean {
  const field = document.activeElement;
  if (field instanceof HTMLInputElement) return (field.selectionEnd ?? 0) > (field.selectionStart ?? 0);
  return (document.getSelection()?.toString() ?? "") !== "";
}

function AppList({
  request,
  apps,
  fallback,
  choices,
  learn,
}: {
  request: PickRequest;
  apps: LinkApp[] | null;
  fallback: Fallback;
  /** What the picker has learnt: the order, the pinned and hidden entries. */
  choices: ReadonlyMap<string, Choice>;
  /** Records a change of what the picker knows of one application. */
  learn: (application: string, change: (choice: Choice) => Choice) => void;
}) {
  const [filter, setFilter] = useState("");
  const [active, setActive] = useState(0);
  const [always, setAlways] = useState(false);
  const [showHidden, setShowHidden] = useState(false);
  const [menu, setMenu] = useState<EntryMenu | null>(null);
  // Why the last attempt (a copy) did not take the link; the link still waits.
  const [problem, setProblem] = useState<string | null>(null);
  // A link's showing ends with its first answer; keys that follow before the next link shows do nothing.
  const ended = useRef(false);
  const listId = useId();
  const filterRef = useRef<HTMLInputElement>(null);
  const activeRef = useRef<HTMLLIElement>(null);

  const host = ruleHost(request.url);
  const wanted = filter.trim().toLocaleLowerCase();
  // The order shown is the order the number keys follow.
  const shown = orderApps(apps ?? [], choices, nowSeconds(), showHidden).filter(({ app }) =>
    app.name.toLocaleLowerCase().includes(wanted),
  );
  const hiddenCount = (apps ?? []).filter((app) => choices.get(app.name)?.hidden).length;
  const current = Math.min(active, Math.max(shown.length - 1, 0));
  const menuEntry = menu ? shown.find(({ app }) => app.name === menu.name) : undefined;

  useEffect(() => filterRef.current?.focus(), []);
  useEffect(() => activeRef.current?.scrollIntoView({ block: "nearest" }), [current]);

  // The link's own application (a Zoom meeting's Zoom), when the desktop has it: offered above the list.
  // Kept with the link it answers for, so the next link shows none until its own answer comes.
  const [ownAnswer, setOwnAnswer] = useState<{ url: string; own: AppLink | null } | null>(null);
  const own = ownAnswer?.url === request.url ? ownAnswer.own : null;
  useEffect(() => {
    let current = true;
    const url = request.url;
    void appLink(url).then((answer) => {
      if (current) setOwnAnswer({ url, own: "url" in answer ? answer : null });
    });
    return () => {
      current = false;
    };
  }, [request.url]);
  const chooseOwn = (target: AppLink) => {
    if (ended.current) return;
    ended.current = true;
    void answered(request).then(async (waited) => {
      if (!waited) return;
      Logger.info(`${request.url} opens in ${target.application} as ${target.url} (${target.by})`);
      // Gone since it was offered: the link goes where the user gives links up to.
      if (await openLink(target.url)) void recordRouted({ ...picked(request, APP_LINK), url: target.url });
      else if (await openLink(request.url, fallback?.name ?? undefined))
        void recordRouted(picked(request, fallback?.name ?? ""));
      if (always && host) await remember(host, APP_LINK);
    });
  };

  // privately: in the browser's private window (Shift+Enter); nothing for an application without one.
  const choose = (app: LinkApp | undefined, privately = false) => {
    const target = privately ? app?.privateWindow : app?.name;
    if (!app || !target || ended.current) return;
    const chosen = app.name;
    ended.current = true;
    void answered(request).then(async (waited) => {
      if (!waited) return;
      if (await openLink(request.url, target)) void recordRouted(picked(request, target));
      if (always && host) await remember(host, target);
      learn(chosen, chose(nowSeconds()));
    });
  };
  // Ctrl+C: the link to the clipboard, and the link is answered. Not copied: it stays, with why.
  const copy = () => {
    if (ended.current) return;
    ended.current = true;
    setProblem(null);
    void copyLink(request.url).then(async (why) => {
      if (why !== null) {
        ended.current = false;
        setProblem(`Could not copy the link: ${why}`);
        return;
      }
      if (!(await answered(request))) return;
      void recordRouted(picked(request, COPY_LINK));
      if (always && host) await remember(host, COPY_LINK);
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
  const closeMenu = useCallback(() => {
    setMenu(null);
    filterRef.current?.focus();
  }, []);
  const openMenu = (name: string, x: number, y: number) => setMenu({ name, x, y });

  // On the document: the keys work wherever the focus is (the filter, the checkbox or nowhere).
  const onKey = useEffectEvent((event: KeyboardEvent) => {
    if (event.isComposing) return;
    if (menu) {
      // The menu's own keys; its items take Enter and Space as buttons do.
      const items = [...document.querySelectorAll<HTMLButtonElement>("[role=menu] [role=menuitem]")];
      const at = items.indexOf(document.activeElement as HTMLButtonElement);
      if (event.key === "Escape" || event.key === "Tab") {
        event.preventDefault();
        closeMenu();
      } else if (event.key === "ArrowDown" || event.key === "ArrowUp") {
        event.preventDefault();
        items[(at + (event.key === "ArrowDown" ? 1 : -1) + items.length) % items.length]?.focus();
      }
      return;
    }
    if (isCopy(event) && !selectedText()) {
      event.preventDefault();
      copy();
      return;
    }
    if (event.ctrlKey || event.altKey || event.metaKey) return;
    // The menu of the entry shown active, as a right-click opens it.
    if (event.key === "ContextMenu" || (event.shiftKey && event.key === "F10")) {
      event.preventDefault();
      const entry = shown[current];
      const rect = activeRef.current?.getBoundingClientRect();
      if (entry) openMenu(entry.app.name, rect ? rect.left + 24 : 0, rect ? rect.bottom : 0);
      return;
    }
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
        choose(shown[current]?.app, event.shiftKey);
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
      choose(shown[digit - 1].app);
    }
  });
  useEffect(() => {
    const listener = (event: KeyboardEvent) => onKey(event);
    document.addEventListener("keydown", listener);
    return () => document.removeEventListener("keydown", listener);
  }, []);

  const optionId = (index: number) => `${listId}-${index}`;
  const secondary =
    "h-8 truncate rounded-md border border-input px-2 text-sm hover:bg-accent hover:text-accent-foreground focus-visible:border-ring focus-visible:ring-[3px] focus-visible:ring-ring/50 focus-visible:outline-none disabled:opacity-50";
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
        <div className="flex items-center gap-1">
          <p
            className="min-w-0 flex-1 truncate text-xs text-muted-foreground"
            data-testid="picker-url"
            title={request.given ? `${request.url}\nAs it arrived: ${request.given}` : request.url}
          >
            {request.url}
          </p>
          <button
            type="button"
            onClick={copy}
            aria-label="Copy link"
            title="Copy link (Ctrl+C)"
            className="rounded-sm p-0.5 text-muted-foreground hover:bg-accent hover:text-accent-foreground focus-visible:ring-[3px] focus-visible:ring-ring/50 focus-visible:outline-none"
          >
            <CopyIcon className="size-3.5" aria-hidden="true" />
          </button>
        </div>
        {/* Where the link came from, when the native side knows. */}
        {request.from && (
          <p className="truncate text-xs text-muted-foreground" data-testid="picker-from" title={request.from}>
            {`From ${request.from}`}
          </p>
        )}
      </header>
      {problem && (
        <p role="alert" className="text-xs break-words text-destructive">
          {problem}
        </p>
      )}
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
      {own && (
        <button
          type="button"
          data-testid="picker-app-link"
          title={own.url}
          onClick={() => chooseOwn(own)}
          className={secondary}
        >
          {`Open in ${own.application}`}
        </button>
      )}
      <ul id={listId} role="listbox" aria-label="Applications" className="min-h-0 flex-1 overflow-y-auto">
        {shown.map(({ app, pinned, hidden }, index) => (
          <li
            key={app.id}
            id={optionId(index)}
            ref={index === current ? activeRef : undefined}
            role="option"
            aria-selected={index === current}
            data-app-id={app.id}
            data-pinned={pinned || undefined}
            data-hidden={hidden || undefined}
            onMouseMove={() => index !== current && setActive(index)}
            onClick={() => choose(app)}
            onContextMenu={(event) => {
              event.preventDefault();
              setActive(index);
              openMenu(app.name, event.clientX, event.clientY);
            }}
            className="group flex cursor-default items-center gap-2 rounded-sm px-2 py-1.5 text-sm select-none aria-selected:bg-accent aria-selected:text-accent-foreground data-hidden:opacity-60"
          >
            <span aria-hidden="true" className="w-3 text-xs text-muted-foreground tabular-nums">
              {index < NUMBERED ? index + 1 : ""}
            </span>
            {app.icon ? <img src={app.icon} alt="" className="size-5" /> : <span className="size-5" />}
            <span className="min-w-0 flex-1 truncate">{app.name}</span>
            {pinned && <PinIcon aria-hidden="true" className="size-3.5 text-muted-foreground" />}
            {/* The pointer's way to the menu; the keyboard's is Shift+F10. */}
            <button
              type="button"
              tabIndex={-1}
              aria-hidden="true"
              data-slot="entry-menu"
              onClick={(event) => {
                event.stopPropagation();
                const rect = event.currentTarget.getBoundingClientRect();
                setActive(index);
                openMenu(app.name, rect.right - MENU_WIDTH, rect.bottom);
              }}
              className="invisible rounded-sm p-0.5 text-muted-foreground group-hover:visible group-aria-selected:visible hover:bg-background"
            >
              <EllipsisIcon className="size-4" />
            </button>
          </li>
        ))}
      </ul>
      {menu && menuEntry && (
        <EntryMenuView
          menu={menu}
          entry={menuEntry}
          onClose={closeMenu}
          // The order changes: the first entry is the active one again.
          onPin={(pinned) => {
            learn(menuEntry.app.name, pinnedChoice(pinned, nowSeconds()));
            setActive(0);
            closeMenu();
          }}
          onHide={(hidden) => {
            learn(menuEntry.app.name, hiddenChoice(hidden));
            setActive(0);
            closeMenu();
          }}
        />
      )}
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
      {(hiddenCount > 0 || showHidden) && (
        <button
          type="button"
          aria-pressed={showHidden}
          onClick={() => setShowHidden(!showHidden)}
          className={secondary}
        >
          {showHidden ? "Leave the hidden out" : `Show hidden (${hiddenCount})`}
        </button>
      )}
      {request.waiting > 1 && (
        <button type="button" disabled={!fallback} onClick={sendRest} className={secondary}>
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
  const request = useSelector(requests, (state) => state.context.current);
  const [apps, setApps] = useState<LinkApp[] | null>(null);
  const loadedAt = useRef<number | null>(null);
  const [fallback, setFallback] = useState<Fallback>(null);
  const fallbackAt = useRef<number | null>(null);
  const many = (request?.waiting ?? 0) > 1;
  // What the picker learnt, read once: this page is the only one that changes it.
  const [choices, setChoices] = useState<ReadonlyMap<string, Choice>>(() => new Map());
  const latestChoices = useRef<ReadonlyMap<string, Choice>>(choices);
  const learnt = useRef<Promise<void> | null>(null);
  // One change after another, each from the one before.
  const writes = useRef(Promise.resolve());

  const load = () => {
    loadedAt.current = Date.now();
    learnt.current ??= loadChoices().then((read) => {
      latestChoices.current = read;
      setChoices(read);
    });
    // The list shows in its learnt order from the first: the number keys follow what is shown.
    Promise.all([handlerApps(), learnt.current]).then(
      ([apps]) => setApps(apps),
      (error: unknown) => {
        Logger.error("Error while listing the applications that open links", error);
        setApps((apps) => apps ?? []);
      },
    );
  };
  const learn = useCallback((application: string, change: (choice: Choice) => Choice) => {
    writes.current = writes.current.then(async () => {
      latestChoices.current = await updateChoice(latestChoices.current, application, change);
      setChoices(latestChoices.current);
    });
  }, []);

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
  return request ? (
    <AppList key={request.id} request={request} apps={apps} fallback={fallback} choices={choices} learn={learn} />
  ) : (
    <NoLink />
  );
}
