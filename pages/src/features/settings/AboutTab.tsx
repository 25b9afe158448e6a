import { useEffect, useRef, useState } from "react";
import { invoke } from "@/lib/bridge";
import { Logger } from "@/lib/logger";

// The maker's site; the page support turns the new-context click into shell_open.
export const MAKER_SITE = "https://lark-gate.app";

/** The program's version, as the native side was built with it; null until known or when it cannot be read. */
function useVersion() {
  const [version, setVersion] = useState<string | null>(null);
  const read = useRef(false);
  useEffect(() => {
    // Once per showing: StrictMode's second mount in development is not a new showing.
    if (read.current) return;
    read.current = true;
    invoke("app_version").then(setVersion, (error: unknown) => Logger.error("Error while reading the version", error));
  }, []);
  return version;
}

export function AboutTab() {
  const version = useVersion();
  return (
    <div className="mt-4 space-y-4">
      <h2 className="text-lg font-medium">Lark Gate</h2>
      {version && (
        <p data-slot="about-version" className="text-sm">
          Version {version}
        </p>
      )}
      <p className="text-sm text-muted-foreground">
        Visit{" "}
        <a href={MAKER_SITE} target="_blank" rel="noopener noreferrer" className="text-primary hover:underline">
          lark-gate.app
        </a>{" "}
        for more information.
      </p>
    </div>
  );
}
