// What the other features use of the drop zone: its tray's way of opening Settings.
export { openSettings } from "./tray";
