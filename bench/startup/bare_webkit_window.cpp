// Baseline for the start-up benchmark: the least a WebKitGTK program does to show a page whose
// first script runs, with console lines echoed the same way the program does.
#include "platform/gtk/console_echo.h"

#include <gtk/gtk.h>

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 100, 100);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* echo =
        webkit_user_script_new(platform::console_echo_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, echo);
    webkit_user_content_manager_register_script_message_handler(content, "larkGateConsole");
    g_signal_connect(content, "script-message-received::larkGateConsole",
                     G_CALLBACK(platform::echo_console_line), nullptr);
    GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_html(
        WEBKIT_WEB_VIEW(view),
        "<!doctype html><html><body style=\"margin:0\"><div style=\"width:100vw;height:100vh;"
        "background:white;opacity:.15;border-radius:20px\"></div><script>console.info("
        "`lark-gate: first script ${Date.now()}`)</script></body></html>",
        "about:blank");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
