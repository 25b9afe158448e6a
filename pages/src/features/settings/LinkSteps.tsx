import { useEffect, useId, useRef, useState } from "react";
import { Button } from "@/components/ui/button";
import { Input } from "@/components/ui/input";
import { Switch } from "@/components/ui/switch";
import { invoke } from "@/lib/bridge";
import { errorText } from "@/lib/errors";
import { Logger } from "@/lib/logger";
import { PreferenceFile } from "@/lib/preferenceFile";

/** A wrapper the user added: links on `host` (and under it) whose path matches carry the real link in `param`. */
export interface UserWrapper {
  name: string;
  host: string;
  subdomains: boolean;
  path: string;
  param: string;
}

export const WRAPPERS_KEY = "linkWrappers";
export const EXPAND_KEY = "expandShortLinks";
export const SHORT_HOSTS_KEY = "shortLinkHosts";
export const CLEAN_KEY = "removeTrackingParameters";

const file = new PreferenceFile();

const EMPTY: UserWrapper = { name: "", host: "", subdomains: false, path: "", param: "" };

const asList = <T,>(value: unknown, valid: (item: unknown) => item is T): T[] =>
  Array.isArray(value) ? value.filter(valid) : [];
const isWrapper = (item: unknown): item is UserWrapper =>
  typeof item === "object" && item !== null && typeof (item as UserWrapper).host === "string";
const isText = (item: unknown): item is string => typeof item === "string";

/** The form for one wrapper; the native side checks it and gives it back as it will be matched. */
function WrapperForm({
  initial,
  onSave,
  onCancel,
}: {
  initial: UserWrapper;
  onSave: (wrapper: UserWrapper) => Promise<void>;
  onCancel: () => void;
}) {
  const id = useId();
  const [draft, setDraft] = useState(initial);
  const [problem, setProblem] = useState<string | null>(null);
  const field = (key: "name" | "host" | "path" | "param", label: string, placeholder: string) => (
    <div className="grid gap-1">
      <label htmlFor={`${id}-${key}`} className="text-sm">
        {label}
      </label>
      <Input
        id={`${id}-${key}`}
        data-testid={`wrapper-${key}`}
        value={draft[key]}
        placeholder={placeholder}
        spellCheck={false}
        autoComplete="off"
        onChange={(event) => setDraft({ ...draft, [key]: event.target.value })}
      />
    </div>
  );
  const save = async () => {
    try {
      const checked = await invoke("route_check_wrapper", { ...draft });
      await onSave(checked);
    } catch (error) {
      setProblem(errorText(error));
    }
  };
  return (
    <form
      data-slot="wrapper-form"
      className="grid gap-2 rounded-md border p-3"
      onSubmit={(event) => {
        event.preventDefault();
        void save();
      }}
    >
      {field("name", "Name", "Mail gateway")}
      {field("host", "Host", "links.example.com")}
      <label className="flex items-center gap-2 text-sm">
        <Switch
          checked={draft.subdomains}
          data-testid="wrapper-subdomains"
          onCheckedChange={(subdomains) => setDraft({ ...draft, subdomains })}
        />
        Also the hosts under it
      </label>
      {field("path", "Path (ending in / for every path under it; empty for any)", "/redirect")}
      {field("param", "Parameter holding the link", "url")}
      {problem && (
        <p role="alert" data-slot="wrapper-problem" className="text-sm text-destructive">
          {problem}
        </p>
      )}
      <div className="flex gap-2">
        <Button type="submit" data-testid="wrapper-save">
          Save
        </Button>
        <Button type="button" variant="ghost" onClick={onCancel}>
          Cancel
        </Button>
      </div>
    </form>
  );
}

/**
 * The General tab's settings for the steps before a rule sees a link: the user's own wrappers and
 * the expansion of short links (off unless chosen: it asks the shortener over the network).
 */
export function LinkSteps() {
  const [wrappers, setWrappers] = useState<UserWrapper[]>([]);
  const [expand, setExpand] = useState(false);
  // On unless turned off: the file holds it only once the user changed it.
  const [clean, setClean] = useState(true);
  const [hosts, setHosts] = useState<string[]>([]);
  // Which wrapper is being edited: its index, "new", or none.
  const [editing, setEditing] = useState<number | "new" | null>(null);
  const [newHost, setNewHost] = useState("");
  const [problem, setProblem] = useState<string | null>(null);
  const expandId = useId();
  const cleanId = useId();
  const read = useRef(false);

  useEffect(() => {
    if (read.current) return;
    read.current = true;
    Promise.all([
      file.get<unknown>(WRAPPERS_KEY),
      file.get<unknown>(EXPAND_KEY),
      file.get<unknown>(SHORT_HOSTS_KEY),
      file.get<unknown>(CLEAN_KEY),
    ])
      .then(([w, e, h, c]) => {
        setWrappers(asList(w, isWrapper));
        setExpand(e === true);
        setHosts(asList(h, isText));
        setClean(c !== false);
      })
      .catch((error: unknown) => Logger.error("Error while reading the link steps' preferences", error));
  }, []);

  const store = async (key: string, value: unknown) => {
    try {
      await file.set(key, value);
      setProblem(null);
    } catch (error) {
      setProblem("Could not save the change: " + errorText(error));
      throw error;
    }
  };
  const saveWrappers = async (next: UserWrapper[]) => {
    await store(WRAPPERS_KEY, next);
    setWrappers(next);
    setEditing(null);
  };
  const addHost = async () => {
    try {
      const host = await invoke("route_check_short_host", { host: newHost });
      if (!hosts.includes(host)) {
        const next = [...hosts, host];
        await store(SHORT_HOSTS_KEY, next);
        setHosts(next);
      }
      setNewHost("");
      setProblem(null);
    } catch (error) {
      setProblem(errorText(error));
    }
  };

  return (
    <section className="space-y-4" aria-label="Before rules match">
      <div className="space-y-2">
        <h3 className="text-base font-medium">Your wrappers</h3>
        <p className="text-sm text-muted-foreground">
          Links that wrap another link (a mail or chat redirect). Rules see the link inside; the built-in ones (Outlook,
          Google, Slack, …) come first.
        </p>
        <ul className="space-y-1" aria-label="Your wrappers">
          {wrappers.map((wrapper, index) =>
            editing === index ? (
              <li key={index}>
                <WrapperForm
                  initial={wrapper}
                  onSave={(changed) => saveWrappers(wrappers.map((w, i) => (i === index ? changed : w)))}
                  onCancel={() => setEditing(null)}
                />
              </li>
            ) : (
              <li key={index} data-slot="wrapper" className="flex items-center justify-between gap-2 text-sm">
                <span className="[overflow-wrap:anywhere]">
                  <span className="font-medium">{wrapper.name}</span>: {wrapper.subdomains ? "*." : ""}
                  {wrapper.host}
                  {wrapper.path || "/…"}?{wrapper.param}=…
                </span>
                <span className="flex shrink-0 gap-1">
                  <Button size="sm" variant="ghost" onClick={() => setEditing(index)}>
                    Edit
                  </Button>
                  <Button
                    size="sm"
                    variant="ghost"
                    onClick={() => void saveWrappers(wrappers.filter((_, i) => i !== index)).catch(() => {})}
                  >
                    Remove
                  </Button>
                </span>
              </li>
            ),
          )}
        </ul>
        {editing === "new" ? (
          <WrapperForm
            initial={EMPTY}
            onSave={(w) => saveWrappers([...wrappers, w])}
            onCancel={() => setEditing(null)}
          />
        ) : (
          <Button variant="ghost" data-testid="add-wrapper" onClick={() => setEditing("new")}>
            Add wrapper
          </Button>
        )}
      </div>
      <div className="flex items-center justify-between gap-4">
        <div className="space-y-0.5">
          <h3 id={`${cleanId}-heading`} className="text-base font-medium">
            Remove tracking parameters
          </h3>
          <p id={`${cleanId}-description`} className="text-sm text-muted-foreground">
            Takes utm_source, fbclid, gclid and the like out of a link before rules see it and it opens (si only on
            YouTube and Spotify links). Nothing else in the link changes.
          </p>
        </div>
        <Switch
          checked={clean}
          data-testid="remove-tracking"
          aria-labelledby={`${cleanId}-heading`}
          aria-describedby={`${cleanId}-description`}
          onCheckedChange={(value) =>
            void store(CLEAN_KEY, value).then(
              () => setClean(value),
              () => {},
            )
          }
        />
      </div>
      <div className="space-y-2">
        <div className="flex items-center justify-between gap-4">
          <div className="space-y-0.5">
            <h3 id={`${expandId}-heading`} className="text-base font-medium">
              Expand short links
            </h3>
            <p id={`${expandId}-description`} className="text-sm text-muted-foreground">
              Rules see where a short link (t.co, bit.ly, lnkd.in, …) leads. This contacts the shortener over the
              network before the link opens, which tells it you opened the link; the answer is waited for at most 3
              seconds.
            </p>
          </div>
          <Switch
            checked={expand}
            data-testid="expand-short-links"
            aria-labelledby={`${expandId}-heading`}
            aria-describedby={`${expandId}-description`}
            onCheckedChange={(value) =>
              void store(EXPAND_KEY, value).then(
                () => setExpand(value),
                () => {},
              )
            }
          />
        </div>
        <ul className="space-y-1" aria-label="Your short-link hosts">
          {hosts.map((host) => (
            <li key={host} data-slot="short-host" className="flex items-center justify-between gap-2 text-sm">
              {host}
              <Button
                size="sm"
                variant="ghost"
                onClick={() => {
                  const next = hosts.filter((h) => h !== host);
                  void store(SHORT_HOSTS_KEY, next).then(
                    () => setHosts(next),
                    () => {},
                  );
                }}
              >
                Remove
              </Button>
            </li>
          ))}
        </ul>
        <form
          className="flex gap-2"
          onSubmit={(event) => {
            event.preventDefault();
            void addHost();
          }}
        >
          <Input
            aria-label="Short-link host"
            data-testid="short-host"
            placeholder="go.example.com"
            value={newHost}
            spellCheck={false}
            onChange={(event) => setNewHost(event.target.value)}
          />
          <Button type="submit" variant="ghost">
            Add host
          </Button>
        </form>
      </div>
      {problem && (
        <p role="alert" data-slot="link-steps-problem" className="text-sm text-destructive">
          {problem}
        </p>
      )}
    </section>
  );
}
