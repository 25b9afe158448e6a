// What the Settings page uses of the first-run welcome.
export { FirstRunCard } from "./FirstRunCard";
