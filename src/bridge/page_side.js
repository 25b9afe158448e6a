// The page side of the command bridge, injected into every page of the application before its
// scripts run. "@LABEL@" is replaced with the window's label.
(function () {
  "use strict";
  const label = @LABEL@;
  const port = () => window.webkit?.messageHandlers?.larkGate;

  function send(cmd, args) {
    return port()
      .postMessage({ cmd, args })
      .then((answer) => (answer.ok ? answer.value : Promise.reject(answer.value)));
  }

  function invoke(cmd, args) {
    return send(cmd, args === undefined ? {} : args);
  }

  Object.defineProperty(window, "__LARK_GATE__", {
    value: Object.freeze({ label, invoke }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
