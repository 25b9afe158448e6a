import { useState } from "react";
import type { AppInfo } from "@/lib/installedApps";
import { checkMatcher, type Matcher, type NewRule } from "@/features/rules";
import { describeTarget, openAgain, type RecentLink } from "@/lib/recent";
import { errorText } from "@/lib/errors";
import { Logger } from "@/lib/logger";
import { Button } from "@/components/ui/button";
import { Table, TableBody, TableCell, TableHead, TableHeader, TableRow } from "@/components/ui/table";
import { AddRuleDialog } from "./AddRuleDialog";

/** The site a rule for the link would name: its host without a leading "www."; null for links without one. */
export function siteOf(url: string): string | null {
  let hostname: string;
  try {
    hostname = new URL(url).hostname;
  } catch {
    return null;
  }
  const host = hostname.replace(/^www\./, "");
  return host === "" ? null : host;
}

function when(at: number): string {
  const date = new Date(at);
  const today = new Date().toDateString() === date.toDateString();
  return today ? date.toLocaleTimeString() : date.toLocaleString();
}

interface RecentTabProps {
  /** Newest first; null while loading. */
  links: RecentLink[] | null;
  installedApps: AppInfo[];
  /** Stores a rule as the Rules tab's dialog does: null once stored, else why not. */
  onAddRule: (rule: NewRule) => Promise<string | null>;
}

/** The links routed lately, each offered again in the picker or made into a rule for its site. */
export function RecentTab({ links, installedApps, onAddRule }: RecentTabProps) {
  const [problem, setProblem] = useState<string | null>(null);
  // The rule dialog, prefilled for one site; a fresh dialog for each.
  const [prefill, setPrefill] = useState<{ key: number; name: string; matchers: Matcher[] } | null>(null);

  const again = (link: RecentLink) => {
    setProblem(null);
    openAgain(link).catch((error: unknown) => {
      Logger.error(`Error while offering ${link.url} again: ${errorText(error)}`);
      setProblem(`Could not open the picker: ${errorText(error)}`);
    });
  };
  const makeRule = async (link: RecentLink) => {
    setProblem(null);
    const site = siteOf(link.url);
    if (!site) return;
    // As the Rules tab stores a domain: normalised by the engine.
    const checked = await checkMatcher({ type: "domain", value: site });
    if (!checked.ok) {
      setProblem(`Cannot make a rule for ${site}: ${checked.error}`);
      return;
    }
    setPrefill({ key: Date.now(), name: checked.value, matchers: [{ type: "domain", value: checked.value }] });
  };

  return (
    <div className="mt-4 space-y-4">
      <p className="text-sm text-muted-foreground">
        The last links Lark Gate routed, newest first. They are kept after it ends only with “Remember recent links” on
        (General).
      </p>
      {problem && (
        <p role="alert" data-slot="recent-message" className="text-sm break-words text-destructive">
          {problem}
        </p>
      )}
      {links === null ? null : links.length === 0 ? (
        <p className="py-6 text-center text-muted-foreground">No links routed yet</p>
      ) : (
        <Table>
          <TableHeader>
            <TableRow>
              <TableHead className="w-20">Time</TableHead>
              <TableHead>Link</TableHead>
              <TableHead className="w-[22%]">Went to</TableHead>
              <TableHead className="w-[16%]">From</TableHead>
              <TableHead className="w-36">
                <span className="sr-only">Actions</span>
              </TableHead>
            </TableRow>
          </TableHeader>
          <TableBody>
            {links.map((link) => (
              <TableRow key={`${link.at}-${link.url}`} data-slot="recent-link">
                <TableCell className="text-muted-foreground">{when(link.at)}</TableCell>
                <TableCell
                  className="max-w-0 truncate"
                  title={link.given === link.url ? link.url : `${link.url}\nArrived as ${link.given}`}
                >
                  {link.url}
                </TableCell>
                <TableCell className="truncate">{describeTarget(link)}</TableCell>
                <TableCell className="truncate">{link.source || "Unknown"}</TableCell>
                <TableCell className="space-y-1 text-right">
                  <Button size="sm" onClick={() => again(link)}>
                    Open again…
                  </Button>
                  <Button variant="ghost" size="sm" disabled={!siteOf(link.url)} onClick={() => void makeRule(link)}>
                    Make a rule for this site
                  </Button>
                </TableCell>
              </TableRow>
            ))}
          </TableBody>
        </Table>
      )}
      {prefill && (
        <AddRuleDialog
          key={prefill.key}
          open
          onOpenChange={(open) => {
            if (!open) setPrefill(null);
          }}
          installedApps={installedApps}
          prefill={{ name: prefill.name, matchers: prefill.matchers }}
          onSubmit={onAddRule}
        />
      )}
    </div>
  );
}
