import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { DropZone } from "@/features/dropzone/DropZone";
import { createTray } from "@/features/dropzone/tray";
import { receiveLinks } from "@/features/routing/route";
import { openRulesDB } from "@/features/rules/RulesDB";
import { firstRunFile, openSettingsOnFirstStart } from "@/features/welcome/firstRun";
import { invoke } from "@/lib/bridge";
import { Logger } from "@/lib/logger";
import "./main.css";

// Before anything else, as links are routed by their rules; a failure stops the page here.
await openRulesDB();

// Then: a link clicked in another application may be what started the program, and a tray that
// cannot be made must not lose it.
await receiveLinks();

// Not caught: when the tray cannot be made the page stops here, without a drop zone.
const tray = await createTray();

let mounted = false;
function onMount() {
  // StrictMode mounts twice in development; this belongs to the page load, not to a mount.
  if (mounted) return;
  mounted = true;
  // Not debugging: the log names the configuration directory of each run, and the console shows
  // the tray's handle; both are part of the page's start and its tests.
  invoke("path_resolve_directory", { directory: 13 }).then(
    (path) => Logger.info(path),
    () => {},
  );
  console.log(tray);
  // The very first start opens Settings on its welcome card; never again.
  void openSettingsOnFirstStart(firstRunFile());
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <DropZone onMount={onMount} />
  </StrictMode>,
);
