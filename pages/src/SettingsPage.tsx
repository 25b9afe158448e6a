export function SettingsPage() {
  return (
    <main className="min-h-screen bg-neutral-950 p-6 text-neutral-100">
      <h1 className="text-xl font-semibold">Lark Gate - Settings</h1>
      <p className="mt-2 text-sm text-neutral-400">Settings will appear here.</p>
    </main>
  );
}
