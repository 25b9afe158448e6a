import { useState } from "react";
import { Button } from "@/components/ui/button";
import { errorText } from "@/lib/errors";
import { setDefaultHandler } from "@/lib/handler";
import { openLink } from "@/lib/openLink";
import type { PreferenceFile } from "@/lib/preferenceFile";
import { FIRST_RUN_KEY, type FirstRunState, RULES_HELP_URL } from "./firstRun";

export interface FirstRunCardProps {
  file: PreferenceFile;
  /** Called once the card is gone for good. */
  onDismissed: () => void;
  /** Called once Lark Gate is the link handler, for the General tab to show it. */
  onHandlerChanged: () => void;
}

/** What a first start needs to know: the drop zone, the link handler, where rules are explained. */
export function FirstRunCard({ file, onDismissed, onHandlerChanged }: FirstRunCardProps) {
  const [handler, setHandler] = useState<{ busy: boolean; done: boolean; message: string | null }>({
    busy: false,
    done: false,
    message: null,
  });
  const [dismissing, setDismissing] = useState<string | null>(null);

  const makeHandler = async () => {
    setHandler({ busy: true, done: false, message: null });
    try {
      const status = await setDefaultHandler(true);
      setHandler({
        busy: false,
        done: status.isDefault,
        message: status.isDefault ? null : "The desktop kept its default.",
      });
      onHandlerChanged();
    } catch (error) {
      setHandler({
        busy: false,
        done: false,
        message: `Could not make Lark Gate the link handler: ${errorText(error)}`,
      });
    }
  };

  const dismiss = async () => {
    try {
      await file.set(FIRST_RUN_KEY, "dismissed" satisfies FirstRunState);
      onDismissed();
    } catch (error) {
      // Hidden without being remembered it would come back at the next start; it stays instead.
      setDismissing(`Could not hide this for good: ${errorText(error)}`);
    }
  };

  return (
    <section
      aria-labelledby="first-run-heading"
      data-slot="first-run-card"
      className="mb-6 space-y-3 rounded-lg border bg-muted/40 p-4 text-sm"
    >
      <h2 id="first-run-heading" className="text-base font-semibold">
        Welcome to Lark Gate
      </h2>
      <p>
        The small square floating above your windows is the drop zone. Drag a link onto it, or click it and press
        Ctrl+V, and Lark Gate opens the link in the application your rules choose. Drag the square by its body to move
        it; right-click it for Settings.
      </p>
      <p>
        To route the links you click in other applications too (mail, chat, documents), make Lark Gate the
        desktop&apos;s link handler. The switch &ldquo;Open links from other applications&rdquo; below gives them back
        at any time.
      </p>
      <div className="flex flex-wrap items-center gap-3">
        <Button onClick={() => void makeHandler()} disabled={handler.busy || handler.done}>
          {handler.done ? "Lark Gate is the link handler" : "Make Lark Gate the link handler"}
        </Button>
        <a
          href={RULES_HELP_URL}
          className="text-primary underline underline-offset-4"
          onClick={(event) => {
            event.preventDefault();
            void openLink(RULES_HELP_URL);
          }}
        >
          How rules work
        </a>
        <Button variant="ghost" className="ml-auto" onClick={() => void dismiss()}>
          Got it
        </Button>
      </div>
      {(handler.message ?? dismissing) && (
        <p role="alert" className="text-destructive">
          {handler.message ?? dismissing}
        </p>
      )}
    </section>
  );
}
