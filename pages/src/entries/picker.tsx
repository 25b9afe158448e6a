import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { invoke } from "@/lib/bridge";
import { listen } from "@/lib/events";
import { createPickRequests, Picker } from "@/features/picker/PickerPage";
import { openRulesDB } from "@/features/rules/RulesDB";
import { Logger } from "@/lib/logger";
import "./picker.css";

// The rules database first: a remembered choice becomes a rule.
await openRulesDB();

const requests = createPickRequests();

// Before anything is drawn: the native side may show the window with a link at any time.
try {
  await listen<{ url?: unknown } | null>("picker-url", (payload) => {
    const url = payload?.url;
    if (typeof url === "string" && URL.canParse(url)) requests.show(url);
    else Logger.error("Not offering what arrived as a link, it is not an absolute URL: " + JSON.stringify(url));
  });
  // A link shown before this page listened waits on the native side.
  const waiting = await invoke("handler_picker_ready");
  if (waiting && URL.canParse(waiting)) requests.show(waiting);
} catch (error) {
  Logger.error("Error while listening for links to offer", error);
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <Picker requests={requests} />
  </StrictMode>,
);
