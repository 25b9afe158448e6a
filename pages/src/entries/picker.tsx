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

const isCount = (value: unknown): value is number =>
  typeof value === "number" && Number.isSafeInteger(value) && value > 0;

/** Takes what the native side says waits; a link that is no absolute URL is answered as not opened. */
function receive(state: unknown): void {
  if (state === null) {
    requests.trigger.show({ request: null });
    return;
  }
  const { id, url, given, waiting, last, from } = (typeof state === "object" ? state : {}) as Record<string, unknown>;
  if (!isCount(id) || !isCount(waiting) || !isCount(last) || typeof url !== "string") {
    Logger.error("Not offering what arrived for the picker: " + JSON.stringify(state));
    return;
  }
  if (!URL.canParse(url)) {
    Logger.error("Not offering what arrived as a link, it is not an absolute URL: " + JSON.stringify(url));
    // Left waiting, it would stand before every link behind it.
    invoke("handler_picker_done", { id, dismissed: true }).catch((error: unknown) => {
      Logger.error("Error while setting aside what is not a link", error);
    });
    return;
  }
  requests.trigger.show({
    request: {
      id,
      url,
      waiting,
      last,
      ...(typeof given === "string" && given !== "" ? { given } : {}),
      ...(typeof from === "string" && from !== "" ? { from } : {}),
    },
  });
}

// Before anything is drawn: the native side may show the window with a link at any time.
try {
  await listen<unknown>("picker-url", receive);
  // Links that came before this page listened (or before it was reloaded) wait on the native side.
  receive(await invoke("handler_picker_ready"));
} catch (error) {
  Logger.error("Error while listening for links to offer", error);
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <Picker requests={requests} />
  </StrictMode>,
);
