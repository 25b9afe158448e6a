// The host Lark Gate routes by against the host a browser opens, for every link of
// tricky-links.json. Node's URL class is a WHATWG URL parser (the one browsers follow): it is the
// browser here. Usage: node browser_agreement.mjs PATH/TO/url_probe [tricky-links.json]
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";

const probe = process.argv[2];
const fixture = process.argv[3] ?? fileURLToPath(new URL("tricky-links.json", import.meta.url));
const groups = JSON.parse(readFileSync(fixture, "utf8"));
const links = Object.values(groups).flat();

const defaultPorts = { "http:": 80, "https:": 443, "ws:": 80, "wss:": 443, "ftp:": 21 };
const special = new Set(["http:", "https:", "ws:", "wss:", "ftp:", "file:"]);

function browser(text) {
  let u;
  try {
    u = new URL(text);
  } catch {
    return { ok: false };
  }
  let host = u.hostname;
  // Rules compare names without a trailing dot, and hosts of other schemes without case.
  if (host.length > 1 && host.endsWith(".") && !host.startsWith("[")) host = host.slice(0, -1);
  if (!special.has(u.protocol)) host = host.toLowerCase();
  const port = u.port !== "" ? Number(u.port) : (defaultPorts[u.protocol] ?? -1);
  return { ok: true, href: u.href, scheme: u.protocol.slice(0, -1), host, port };
}

const ours = JSON.parse(execFileSync(probe, { input: JSON.stringify(links), maxBuffer: 64 << 20 }).toString());
if (ours.length !== links.length) throw new Error(`the probe answered ${ours.length} of ${links.length} links`);

const show = (s) => JSON.stringify(s);
let opened = 0;
let agreed = 0;
const wrongHost = [];
const acceptedRefused = [];
const refusedOpened = [];
const otherDifferences = [];
links.forEach((text, i) => {
  const b = browser(text);
  const o = ours[i];
  if (!b.ok) {
    if (o.ok) acceptedRefused.push(`${show(text)}: a browser refuses it, we route it by host ${show(o.host)}`);
    return;
  }
  opened += 1;
  if (!o.ok) {
    refusedOpened.push(`${show(text)}: a browser opens ${b.href}, we refuse it: ${o.error}`);
    return;
  }
  if (o.host !== b.host) {
    wrongHost.push(`${show(text)}: a browser opens host ${show(b.host)}, we route by ${show(o.host)}`);
    return;
  }
  const same = o.href === b.href && o.port === b.port && o.scheme === b.scheme;
  if (same) agreed += 1;
  else otherDifferences.push(`${show(text)}: browser ${b.href} port ${b.port}; ours ${o.href} port ${o.port}`);
});

const percent = (100 * agreed) / opened;
console.log(`${links.length} links; a browser opens ${opened} of them`);
console.log(`same host, port, scheme and link as the browser: ${agreed} of ${opened} (${percent.toFixed(2)} %)`);
console.log(`routed by a different host than the browser opens: ${wrongHost.length}`);
console.log(`refused though a browser opens them: ${refusedOpened.length}`);
console.log(`routed though a browser refuses them: ${acceptedRefused.length}`);
for (const [title, list] of [
  ["DIFFERENT HOST", wrongHost],
  ["ACCEPTED, BROWSER REFUSES", acceptedRefused],
  ["REFUSED, BROWSER OPENS", refusedOpened],
  ["OTHER DIFFERENCES", otherDifferences],
])
  for (const line of list) console.log(`${title}: ${line}`);

// Never another host's rule; refusing is the safe side of a disagreement, but rare.
const failed = wrongHost.length > 0 || acceptedRefused.length > 0 || percent < 98;
process.exit(failed ? 1 : 0);
