#pragma once

#include "glib/ptr.h"

#include <webkit2/webkit2.h>

#include <cstdio>

namespace platform {

// Developer switch: page console lines are echoed by this process, which flushes each line (the
// web process's own echo is buffered and may never appear).
inline constexpr char const* console_echo_script = R"js((() => {
  const port = window.webkit.messageHandlers.larkGateConsole;
  for (const level of ["log", "info", "warn", "error", "debug"]) {
    const original = console[level].bind(console);
    console[level] = (...args) => {
      try { port.postMessage(level + " " + args.map(String).join(" ")); } catch {}
      original(...args);
    };
  }
})();)js";

inline void echo_console_line(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
    glib::String line(jsc_value_to_string(webkit_javascript_result_get_js_value(result)));
    std::fprintf(stdout, "console: %s\n", line.get());
    std::fflush(stdout);
}

} // namespace platform
