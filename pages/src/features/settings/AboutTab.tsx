// The maker's site; the page support turns the new-context click into shell_open.
export const MAKER_SITE = "https://lark-gate.app";

export function AboutTab() {
  return (
    <div className="mt-4 space-y-4">
      <h2 className="text-lg font-medium">Lark Gate</h2>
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
