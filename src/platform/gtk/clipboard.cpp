/*
 * Places text on the default display's GTK clipboard in every text format GTK offers, owned
 * through get and clear callbacks, and marks it for storing by a clipboard manager. It fails
 * without a display or when GTK refuses the ownership.
 */
#include "platform/clipboard.h"

#include <gtk/gtk.h>

namespace platform {

core::Result<void> write_clipboard_text(std::string const& text) {
    GdkDisplay* display = gdk_display_get_default();
    if (!display)
        return core::error("there is no display to hold the clipboard");
    GtkClipboard* clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
    // Text targets are gathered into a list and flattened into the table form that the set call
    // takes.
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_text_targets(list, 0);
    int count = 0;
    GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
    gtk_target_list_unref(list);
    // A heap copy handed to the clipboard: the get callback serves it on each paste request, and
    // the clear callback deletes it once another owner takes the clipboard.
    auto* owned = new std::string(text);
    gboolean const taken = gtk_clipboard_set_with_data(
        clipboard, targets, guint(count),
        [](GtkClipboard*, GtkSelectionData* data, guint, gpointer held) {
            auto const* s = static_cast<std::string const*>(held);
            gtk_selection_data_set_text(data, s->data(), int(s->size()));
        },
        [](GtkClipboard*, gpointer held) { delete static_cast<std::string*>(held); }, owned);
    gtk_target_table_free(targets, count);
    if (!taken) {
        // GTK keeps neither callback when it could not take the clipboard.
        delete owned;
        return core::error("the clipboard could not be taken");
    }
    // Still there after the program ends, where a clipboard manager runs.
    gtk_clipboard_set_can_store(clipboard, nullptr, 0);
    return {};
}

} // namespace platform
