import { useSelector } from "@xstate/store-react";
import { type ReactNode, useEffect, useId, useRef, useState } from "react";
import { Select, SelectContent, SelectItem, SelectTrigger, SelectValue } from "@/components/ui/select";
import { Switch } from "@/components/ui/switch";
import { errorText } from "@/lib/errors";
import { type HandlerStatus, handlerStatus, type LinkApp, loadLinkApps, setDefaultHandler } from "@/lib/handler";
import { type NoRuleAction, noRuleActions } from "@/lib/preferenceFile";
import type { Preferences } from "@/lib/preferences";
import { Logger } from "@/lib/logger";
import { canHideFromCaptures } from "@/lib/platform";
import { LinkSteps } from "./LinkSteps";

interface RowProps {
  heading: string;
  description: string;
  /** The control, named by the heading and described by the description. */
  control: (labels: { "aria-labelledby": string; "aria-describedby": string }) => ReactNode;
}

function Row({ heading, description, control }: RowProps) {
  const id = useId();
  return (
    <div className="flex items-center justify-between gap-4">
      <div className="space-y-0.5">
        <h3 id={`${id}-heading`} className="text-base font-medium">
          {heading}
        </h3>
        <p id={`${id}-description`} className="text-sm text-muted-foreground">
          {description}
        </p>
      </div>
      {control({ "aria-labelledby": `${id}-heading`, "aria-describedby": `${id}-description` })}
    </div>
  );
}

interface PreferenceRowProps {
  heading: string;
  description: string;
  checked: boolean;
  onCheckedChange: (value: boolean) => void;
  testId: string;
  disabled?: boolean;
  /** Why the switch is off limits, shown under the row and describing the switch too. */
  note?: string;
}

function PreferenceRow({ heading, description, checked, onCheckedChange, testId, disabled, note }: PreferenceRowProps) {
  const noteId = useId();
  return (
    <div className="space-y-1">
      <Row
        heading={heading}
        description={description}
        control={(labels) => (
          <Switch
            checked={checked}
            onCheckedChange={onCheckedChange}
            disabled={disabled}
            data-testid={testId}
            {...labels}
            aria-describedby={note ? `${labels["aria-describedby"]} ${noteId}` : labels["aria-describedby"]}
          />
        )}
      />
      {note && (
        <p id={noteId} data-slot="preference-note" className="text-sm text-muted-foreground italic">
          {note}
        </p>
      )}
    </div>
  );
}

// Said where the switch would be, so nobody trusts a protection the desktop cannot give.
const NO_CAPTURE_PROTECTION =
  "Has no effect on Linux desktops: X11 and Wayland give a window no way to keep itself out of screenshots and screen recordings.";

/**
 * Whether Lark Gate is the desktop's handler of web links, read from the desktop each time the
 * tab is shown (the user may have changed it in the desktop's own settings), and the applications
 * that could open the links instead.
 */
function useDesktopHandler() {
  const [status, setStatus] = useState<HandlerStatus | null>(null);
  const [apps, setApps] = useState<LinkApp[] | null>(null);
  // The state asked for while the desktop is being changed.
  const [wanted, setWanted] = useState<boolean | null>(null);
  const [message, setMessage] = useState<string | null>(null);

  const read = useRef(false);
  useEffect(() => {
    // Once per showing: StrictMode's second mount in development is not a new showing.
    if (read.current) return;
    read.current = true;
    handlerStatus().then(setStatus, (error: unknown) => {
      setMessage("Could not read the default application for links: " + errorText(error));
    });
    void loadLinkApps().then(setApps);
  }, []);

  const change = async (enabled: boolean) => {
    setWanted(enabled);
    setMessage(null);
    try {
      setStatus(await setDefaultHandler(enabled));
    } catch (error) {
      Logger.error("Error while changing the default application for links", error);
      setMessage("Could not change the default application for links: " + errorText(error));
      // The desktop may hold part of the change: show what it holds now.
      handlerStatus().then(setStatus, () => {});
    } finally {
      setWanted(null);
    }
  };

  return {
    status,
    apps,
    message,
    checked: wanted ?? status?.isDefault ?? false,
    busy: status === null || wanted !== null,
    change: (enabled: boolean) => void change(enabled),
  };
}

const noRuleLabels: Record<NoRuleAction, string> = {
  fallback: "Open with “Otherwise open with”",
  ask: "Ask me",
};

function FallbackSelect({
  apps,
  status,
  chosen,
  onChoose,
  labels,
}: {
  apps: LinkApp[] | null;
  status: HandlerStatus | null;
  chosen: string | null;
  onChoose: (name: string) => void;
  labels: { "aria-labelledby": string; "aria-describedby": string };
}) {
  const names = (apps ?? []).map((app) => app.name);
  const previous = status?.previousNames.https;
  // What opens the links when nothing is chosen: the handler before Lark Gate, else the first.
  const shown = chosen ?? (previous && names.includes(previous) ? previous : names[0]);
  // A chosen application that has gone stays visible: links still go to it.
  const missing = apps !== null && chosen !== null && !names.includes(chosen);
  const empty = apps !== null && apps.length === 0 && !missing;
  const placeholder = apps === null ? "Loading…" : "No applications found";

  return (
    <Select value={shown ?? ""} onValueChange={onChoose} disabled={apps === null || empty}>
      <SelectTrigger className="w-80 shrink-0" data-testid="fallback-application" {...labels}>
        <SelectValue placeholder={placeholder} />
      </SelectTrigger>
      <SelectContent>
        {(apps ?? []).map((app) => (
          <SelectItem key={app.id} value={app.name}>
            {app.icon && <img src={app.icon} alt="" className="size-4" />}
            {app.name}
          </SelectItem>
        ))}
        {missing && <SelectItem value={chosen}>{`${chosen} (not found)`}</SelectItem>}
      </SelectContent>
    </Select>
  );
}

export function GeneralTab({ preferences }: { preferences: Preferences }) {
  // Straight from the store, so a control shows the value the page holds, not one of its own.
  const launchAtLogin = useSelector(preferences, (s) => s.context.launchAtLogin);
  const contentProtected = useSelector(preferences, (s) => s.context.contentProtected);
  const fallbackApplication = useSelector(preferences, (s) => s.context.fallbackApplication);
  const whenNoRuleMatches = useSelector(preferences, (s) => s.context.whenNoRuleMatches);
  const holdShiftToChoose = useSelector(preferences, (s) => s.context.holdShiftToChoose);
  const rememberRecentLinks = useSelector(preferences, (s) => s.context.rememberRecentLinks);
  const handler = useDesktopHandler();
  const hidesFromCaptures = canHideFromCaptures();
  // The last change that did not hold; the next change clears it.
  const [problem, setProblem] = useState<string | null>(null);
  useEffect(() => {
    const failed = preferences.on("failed", ({ message }) => setProblem(message));
    const changed = preferences.on("persistToStore", () => setProblem(null));
    return () => {
      failed.unsubscribe();
      changed.unsubscribe();
    };
  }, [preferences]);

  return (
    <div className="mt-4 space-y-4">
      <PreferenceRow
        heading="Launch at Startup"
        description="Automatically start Lark Gate when you log in"
        checked={launchAtLogin}
        onCheckedChange={(value) => preferences.trigger.toggleLaunchAtLogin({ value })}
        testId="launch-at-login"
      />
      <PreferenceRow
        heading="Screen Recording Protection"
        description="Prevent screenshots and screen recordings from capturing the app window"
        checked={contentProtected}
        onCheckedChange={(value) => preferences.trigger.toggleContentProtected({ value })}
        testId="content-protected"
        disabled={!hidesFromCaptures}
        note={hidesFromCaptures ? undefined : NO_CAPTURE_PROTECTION}
      />
      {problem && (
        <p role="alert" data-slot="preference-message" className="text-sm text-destructive">
          {problem}
        </p>
      )}
      <PreferenceRow
        heading="Open links from other applications"
        description="Make Lark Gate the default web browser, so that links clicked anywhere follow your rules"
        checked={handler.checked}
        onCheckedChange={handler.change}
        disabled={handler.busy}
        testId="default-handler"
      />
      {handler.message && (
        <p role="alert" data-slot="handler-message" className="text-sm text-destructive">
          {handler.message}
        </p>
      )}
      <Row
        heading="Otherwise open with"
        description="The application for links that no rule matches"
        control={(labels) => (
          <FallbackSelect
            apps={handler.apps}
            status={handler.status}
            chosen={fallbackApplication}
            onChoose={(value) => preferences.trigger.chooseFallbackApplication({ value })}
            labels={labels}
          />
        )}
      />
      <Row
        heading="When no rule matches"
        description="Open such links at once, or choose the application each time"
        control={(labels) => (
          <Select
            value={whenNoRuleMatches}
            onValueChange={(value) => preferences.trigger.chooseWhenNoRuleMatches({ value: value as NoRuleAction })}
          >
            <SelectTrigger className="w-80 shrink-0" data-testid="when-no-rule-matches" {...labels}>
              <SelectValue />
            </SelectTrigger>
            <SelectContent>
              {noRuleActions.map((action) => (
                <SelectItem key={action} value={action}>
                  {noRuleLabels[action]}
                </SelectItem>
              ))}
            </SelectContent>
          </Select>
        )}
      />
      <PreferenceRow
        heading="Hold Shift to choose"
        description="Shift held as a link arrives or is dropped opens the picker for it, whatever the rules say (X11 desktops)"
        checked={holdShiftToChoose}
        onCheckedChange={(value) => preferences.trigger.toggleHoldShiftToChoose({ value })}
        testId="hold-shift-to-choose"
      />
      <PreferenceRow
        heading="Remember recent links"
        description="Keep the list of recent links after Lark Gate ends. Off: the list lives in memory only, and switching it off deletes the stored one"
        checked={rememberRecentLinks}
        onCheckedChange={(value) => preferences.trigger.toggleRememberRecentLinks({ value })}
        testId="remember-recent-links"
      />
      <LinkSteps />
    </div>
  );
}
