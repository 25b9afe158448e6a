// The page side of the command bridge, injected into every page of the application before its
// scripts run. The native side replaces the label placeholder below with the window's label as a
// JSON string.
(function () {
  "use strict";
  // A second injection keeps the first bridge (the global cannot be redefined anyway).
  if (Object.prototype.hasOwnProperty.call(window, "__LARK_GATE__")) return;

  const label = @LABEL@;

  // Transport. Calls made before the message handler exists are held, then sent in call order.
  const port = () => window.webkit?.messageHandlers?.larkGate;
  const held = [];
  let readyTimer = null;

  // The native side sends its envelope as JSON text: parsing it here costs far less than having
  // WebKit build the value on the native side and clone it across.
  function envelopeOf(reply) {
    if (typeof reply !== "string") return reply;
    try {
      return JSON.parse(reply);
    } catch {
      return undefined;
    }
  }

  function post(message) {
    // The Promise wrapper turns a synchronous throw of postMessage into a rejection.
    return new Promise((resolve) => resolve(port().postMessage(message))).then((reply) => {
      const answer = envelopeOf(reply);
      if (answer === null || typeof answer !== "object") return Promise.reject("malformed answer from the native side");
      return answer.ok ? answer.value : Promise.reject(answer.value);
    });
  }

  function sendHeld() {
    if (!port()) return;
    clearInterval(readyTimer);
    readyTimer = null;
    for (const call of held.splice(0)) call.resolve(post(call.message));
  }

  // `options` is accepted for callers that pass it; nothing is sent for it yet.
  function invoke(cmd, args = {}, options) {
    return new Promise((resolve) => {
      // Sent as JSON text: that applies toJSON (Channel), which structured clone ignores,
      // snapshots the arguments at call time, and crosses to the native side far faster than a
      // cloned value the native side would have to turn into JSON itself.
      const argsText = JSON.stringify(args);
      if (argsText === undefined) throw new TypeError(`the arguments of ${String(cmd)} are not JSON`);
      const message = `{"cmd":${JSON.stringify(cmd) ?? "null"},"args":${argsText}}`;
      if (port() && held.length === 0) {
        resolve(post(message));
        return;
      }
      held.push({ message, resolve });
      readyTimer ??= setInterval(sendHeld, 50);
    });
  }

  // Callbacks the native side calls by id through runCallback.
  const callbacks = new Map();

  function freshId() {
    const word = new Uint32Array(1);
    do crypto.getRandomValues(word);
    while (callbacks.has(word[0]));
    return word[0];
  }

  function transformCallback(fn, once = false) {
    const id = freshId();
    callbacks.set(
      id,
      once
        ? (value) => {
            callbacks.delete(id);
            return fn(value);
          }
        : fn,
    );
    return id;
  }

  function unregisterCallback(id) {
    callbacks.delete(id);
  }

  function runCallback(id, value) {
    const fn = callbacks.get(id);
    if (fn) fn(value);
  }

  // A packet or a fetch answer carries either a JSON message or raw bytes.
  function payloadOf(packet) {
    const raw = packet !== null && typeof packet === "object" ? packet.raw : undefined;
    return Array.isArray(raw) ? new Uint8Array(raw).buffer : packet?.message;
  }

  class Channel {
    #id;
    #handler = null;
    #next = 0; // index of the next message to hand over
    #arrived = new Map(); // index -> packet, waiting for lower indexes
    #fetching = false; // a fetched message holds back every later one
    #backlog = []; // messages that came before onmessage was set

    constructor() {
      this.#id = transformCallback((packet) => this.#receive(packet));
    }

    get id() {
      return this.#id;
    }

    get onmessage() {
      return this.#handler;
    }

    set onmessage(handler) {
      this.#handler = handler;
      while (this.#handler && this.#backlog.length > 0) this.#hand(this.#backlog.shift());
    }

    toJSON() {
      return "__CHANNEL__:" + this.#id;
    }

    #receive(packet) {
      const index = packet?.index;
      // Repeats and strays are dropped so each message is handed over once.
      if (!Number.isInteger(index) || index < this.#next) return;
      this.#arrived.set(index, packet);
      this.#pump();
    }

    #pump() {
      while (!this.#fetching && this.#arrived.has(this.#next)) {
        const index = this.#next++;
        const packet = this.#arrived.get(index);
        this.#arrived.delete(index);
        if (packet.end) {
          unregisterCallback(this.#id);
          this.#arrived.clear();
          return;
        }
        if (!packet.fetch) {
          this.#deliver(payloadOf(packet));
          continue;
        }
        this.#fetching = true;
        invoke("__channel_fetch", { channel: this.#id, index })
          .then(
            (found) => this.#deliver(payloadOf(found)),
            // Skipping the lost message beats stalling the channel for good.
            (reason) => console.error(`lark-gate: channel ${this.#id} lost message ${index}:`, reason),
          )
          .finally(() => {
            this.#fetching = false;
            this.#pump();
          });
      }
    }

    #deliver(message) {
      // While a backlog is left, newer messages queue behind it to keep the order.
      if (this.#handler && this.#backlog.length === 0) this.#hand(message);
      else this.#backlog.push(message);
    }

    #hand(message) {
      try {
        this.#handler(message);
      } catch (error) {
        // A throwing handler must not stop the messages after it.
        if (typeof reportError === "function") reportError(error);
        else console.error(error);
      }
    }
  }

  class Resource {
    #rid;

    constructor(rid) {
      this.#rid = rid;
    }

    get rid() {
      return this.#rid;
    }

    close() {
      return invoke("resource_close", { rid: this.#rid });
    }
  }

  // Page support. Listeners sit on window at capture phase, so they exist from document start and
  // page handlers that stop propagation cannot hide a click from them.
  const ignore = () => {};
  const outsideLink = /^(?:https?:\/\/|mailto:|tel:)/;

  // New windows are refused by the native side; such links open in the system's handler instead.
  window.addEventListener(
    "click",
    (event) => {
      if (event.button !== 0 || event.defaultPrevented) return;
      const link = event.target?.closest?.("a");
      if (!link || link.target !== "_blank" || typeof link.href !== "string" || !outsideLink.test(link.href)) return;
      event.preventDefault();
      invoke("shell_open", { path: link.href });
    },
    true,
  );

  let doublePressAt = null;
  window.addEventListener(
    "mousedown",
    (event) => {
      doublePressAt = null;
      if (event.button !== 0 || !event.target?.closest?.("[data-drag-region]")) return;
      if (event.detail === 1) invoke("window_start_dragging").catch(ignore);
      else if (event.detail === 2) doublePressAt = { x: event.clientX, y: event.clientY };
    },
    true,
  );
  window.addEventListener(
    "mouseup",
    (event) => {
      const at = doublePressAt;
      doublePressAt = null;
      // Only a double click released where it was pressed; a drag that ends elsewhere is no toggle.
      if (at && event.button === 0 && event.detail === 2 && event.clientX === at.x && event.clientY === at.y)
        invoke("window_toggle_maximize").catch(ignore);
    },
    true,
  );

  for (const kind of [Channel, Resource]) {
    Object.freeze(kind.prototype);
    Object.freeze(kind);
  }
  Object.defineProperty(window, "__LARK_GATE__", {
    value: Object.freeze({ label, invoke, transformCallback, unregisterCallback, runCallback, Channel, Resource }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
