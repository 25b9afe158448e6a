import { useSelector } from "@xstate/store-react";
import { useId } from "react";
import { Switch } from "@/components/ui/switch";
import type { Preferences } from "@/preferences";

interface PreferenceRowProps {
  heading: string;
  description: string;
  checked: boolean;
  onCheckedChange: (value: boolean) => void;
  testId: string;
}

function PreferenceRow({ heading, description, checked, onCheckedChange, testId }: PreferenceRowProps) {
  const id = useId();
  return (
    <div className="flex items-center justify-between">
      <div className="space-y-0.5">
        <h3 id={`${id}-heading`} className="text-base font-medium">
          {heading}
        </h3>
        <p id={`${id}-description`} className="text-sm text-muted-foreground">
          {description}
        </p>
      </div>
      <Switch
        checked={checked}
        onCheckedChange={onCheckedChange}
        aria-labelledby={`${id}-heading`}
        aria-describedby={`${id}-description`}
        data-testid={testId}
      />
    </div>
  );
}

export function GeneralTab({ preferences }: { preferences: Preferences }) {
  // Straight from the store, so a switch shows the value the page holds, not one of its own.
  const launchAtLogin = useSelector(preferences, (s) => s.context.launchAtLogin);
  const contentProtected = useSelector(preferences, (s) => s.context.contentProtected);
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
      />
    </div>
  );
}
