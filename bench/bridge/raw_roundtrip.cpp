// Baseline for the bridge benchmark: the bare script-message-with-reply round trip, answered at
// once on the main thread, measured in the page with the same loop the program's bridge gets.
#include "platform/gtk/console_echo.h"

#include <gtk/gtk.h>

#include <cstdlib>
#include <string>

namespace {

// Answers each "raw" message with the very value it received, so the page's awaited promise
// resolves at once with its own argument; returning TRUE tells WebKit this handler has taken the
// message.
gboolean echo(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
    webkit_script_message_reply_return_value(reply, value);
    return TRUE;
}

// Gets the per-call average as text, prints it on one flushed line and leaves gtk_main, which lets
// main return.
void done(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
    char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
    std::printf("raw-roundtrip-us %s\n", text);
    std::fflush(stdout);
    g_free(text);
    gtk_main_quit();
}

} // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    // The count goes into the page's script twice, as the timed loop's bound and as the divisor of
    // the elapsed time.
    int const calls = argc > 1 ? std::atoi(argv[1]) : 2000;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 100, 100);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The signal detail after "::" must equal this handler name, or echo is never called.
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "raw", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::raw", G_CALLBACK(echo), nullptr);
    webkit_user_content_manager_register_script_message_handler(content, "done");
    g_signal_connect(content, "script-message-received::done", G_CALLBACK(done), nullptr);
    GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
    gtk_container_add(GTK_CONTAINER(window), view);
    // Fifty untimed sends warm the path first, and each send is awaited, so only one message is in
    // flight. The figure is milliseconds per call times 1000: 2000 calls in 300 ms print 150
    // microseconds.
    std::string const page =
        "<!doctype html><script>(async () => {"
        "const send = () => window.webkit.messageHandlers.raw.postMessage({cmd: 'noop', args: {}});"
        "for (let i = 0; i < 50; i++) await send();"
        "const t0 = performance.now();"
        "for (let i = 0; i < " +
        std::to_string(calls) +
        "; i++) await send();"
        "window.webkit.messageHandlers.done.postMessage(String((performance.now() - t0) / " +
        std::to_string(calls) + " * 1000));})();</script>";
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page.c_str(), "about:blank");
    gtk_widget_show_all(window);
    // Runs until done quits the loop.
    gtk_main();
    return 0;
}
