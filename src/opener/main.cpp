// lark-gate-open: hands one URL to an installed application and exits without waiting for it.
// The command line follows macOS `open`:
//
//   lark-gate-open -a NAME URL   open URL in the launchable application whose Name is NAME, or in
//                                the browser profile "<browser Name> — <profile name>"
//   lark-gate-open URL           open URL with the default handler for its scheme
//
// Lark Gate is itself the desktop's handler for http and https links (desktop id
// LARK_GATE_DESKTOP_ID, from config/app.json), and this program is what it opens links with, so
// this program never starts that entry: when it is the scheme's default, the first other
// application that handles the scheme (in GIO's order) opens the link instead, and "-a NAME" naming
// it is refused.
//
// Exit status: 0 handed over; 1 no such application, or nothing but Lark Gate (or nothing at all)
// can open the URL; 2 bad command line; 3 the launch itself failed.
// On 1 and 3 the reason goes to standard error and, when a notification server answers within a
// second, to one desktop notification (org.freedesktop.Notifications on the session bus).

#include "desktop/installed.h"
#include "desktop/launch.h"
#include "desktop/notify.h"
#include "glib/ptr.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#ifndef LARK_GATE_DESKTOP_ID
#error "LARK_GATE_DESKTOP_ID (the app's identifier + \".desktop\") is set by the build"
#endif

namespace {

enum Exit : int { handed_over = 0, not_found = 1, bad_usage = 2, launch_failed = 3 };

constexpr std::string_view self_id = LARK_GATE_DESKTOP_ID;
constexpr char const* product_name = "Lark Gate";

constexpr char const* usage_text = "usage: lark-gate-open -a NAME URL\n"
                                   "       lark-gate-open URL\n";

struct Request {
    std::optional<std::string_view> app_name; // none: the scheme's default handler
    std::string_view url;
};

// Why a link was not handed over: message for standard error, note for the notification (which
// shows the link itself above it).
struct Failure {
    Exit code;
    std::string message;
    std::string note;
};
using Outcome = std::optional<Failure>; // none: handed over

std::string in_quotes(std::string_view s) {
    return "\"" + std::string(s) + "\"";
}

// Read by position, never by option scanning: what follows "-a" is a name and then a URL,
// even when either starts with "-".
std::optional<Request> parse(std::span<char* const> args) {
    if (args.size() == 3 && std::string_view(args[0]) == "-a" && *args[1] != '\0' && *args[2] != '\0')
        return Request{args[1], args[2]};
    if (args.size() == 1 && *args[0] != '\0' && *args[0] != '-')
        return Request{std::nullopt, args[0]};
    return std::nullopt;
}

bool is_self(GAppInfo* app) {
    char const* id = g_app_info_get_id(app);
    return id != nullptr && self_id == id;
}

// The local path of a URL when it has one (file:, or a FUSE-mounted location).
std::optional<std::string> local_path(std::string_view url) {
    g_autoptr(GFile) file = g_file_new_for_uri(std::string(url).c_str());
    g_autofree char* path = g_file_get_path(file);
    if (path == nullptr)
        return std::nullopt;
    return std::string(path);
}

// GIO silently launches an application without its argument when the entry cannot take it
// (no %u/%U, and %f/%F with a remote URL), which would report success and lose the link.
bool can_take(GAppInfo* app, std::string_view url) {
    return g_app_info_supports_uris(app) || (g_app_info_supports_files(app) && local_path(url));
}

// The first application other than Lark Gate that handles the scheme and can take the URL: the
// recommended ones (defaults and explicit associations first), then every other, in GIO's order.
GAppInfo* first_other_handler(std::string const& scheme, std::string_view url) {
    std::string const type = "x-scheme-handler/" + scheme;
    for (auto* listing : {&g_app_info_get_recommended_for_type, &g_app_info_get_all_for_type}) {
        g_autolist(GAppInfo) list = listing(type.c_str());
        for (GList* l = list; l != nullptr; l = l->next) {
            auto* info = G_APP_INFO(l->data);
            if (!is_self(info) && can_take(info, url))
                return glib::ref(info).release();
        }
    }
    return nullptr;
}

// The application that opens url when none is named, never Lark Gate; null with the reason.
GAppInfo* default_handler(std::string_view url, Failure& why) {
    std::string const u(url);
    char const* peeked = g_uri_peek_scheme(u.c_str());
    if (peeked == nullptr) {
        why = {not_found, "no application can open " + in_quotes(url) + ": it is not a URL",
               "It is not a link."};
        return nullptr;
    }
    std::string const scheme = peeked;
    g_autoptr(GAppInfo) app = g_app_info_get_default_for_uri_scheme(scheme.c_str());
    if (app != nullptr && !is_self(app))
        return G_APP_INFO(g_steal_pointer(&app));
    bool const self_is_default = app != nullptr;
    // Local files have no scheme handler; GIO picks one by content type instead.
    if (!self_is_default && local_path(url)) {
        g_autoptr(GFile) file = g_file_new_for_uri(u.c_str());
        g_autoptr(GError) error = nullptr;
        auto handler = glib::adopt(g_file_query_default_handler(file, nullptr, &error));
        if (handler && !is_self(handler.get()))
            return handler.release();
        if (handler) {
            why = {not_found, "no application other than Lark Gate opens " + in_quotes(url),
                   "No application other than Lark Gate opens this file."};
        } else {
            why = {not_found, "no application opens " + in_quotes(url) + ": " + error->message,
                   std::string("No application opens this file: ") + error->message};
        }
        return nullptr;
    }
    if (!self_is_default) {
        why = {not_found, "no application handles " + scheme + ": links",
               "No application opens " + scheme + ": links."};
        return nullptr;
    }
    if (GAppInfo* other = first_other_handler(scheme, url))
        return other;
    why = {not_found, "no application other than Lark Gate handles " + scheme + ": links",
           "No application other than Lark Gate opens " + scheme + ": links."};
    return nullptr;
}

Outcome launch(GAppInfo* app, std::string_view url, std::string_view label) {
    if (!can_take(app, url)) {
        bool const files = g_app_info_supports_files(app);
        std::string const why = files ? "it opens only local files" : "it takes no files or links";
        return Failure{not_found, in_quotes(label) + " cannot open " + in_quotes(url) + ": " + why,
                       in_quotes(label) + " cannot open it: " + why + "."};
    }
    if (!G_IS_DESKTOP_APP_INFO(app))
        return Failure{launch_failed, in_quotes(label) + " is not a desktop entry",
                       in_quotes(label) + " is not a desktop entry."};

    std::string u(url);
    GList uris{u.data(), nullptr, nullptr};
    if (auto started = desktop::start_entry(G_DESKTOP_APP_INFO(app), &uris, desktop::Caller::Ends); !started)
        return Failure{launch_failed,
                       "could not open " + in_quotes(url) + " with " + in_quotes(label) + ": " +
                           started.error(),
                       in_quotes(label) + " could not be started: " + started.error()};
    return std::nullopt;
}

// A browser profile: the browser's own command with the profile's arguments, then the URL.
Outcome launch(desktop::Target const& target, std::string_view url) {
    // Only a URL (a scheme, so it starts with a letter) goes last: a browser would read anything
    // else that starts with "-" as one of its switches.
    if (g_uri_peek_scheme(std::string(url).c_str()) == nullptr)
        return Failure{not_found,
                       in_quotes(target.name) + " cannot open " + in_quotes(url) + ": it opens only URLs",
                       in_quotes(target.name) + " opens only links."};
    auto const argv = desktop::launch_argv(target, url);
    auto const started = argv ? desktop::start_detached(target.app.get(), *argv)
                              : core::Result<void>(std::unexpected(argv.error()));
    if (started)
        return std::nullopt;
    auto const& error = started.error();
    return Failure{launch_failed,
                   "could not open " + in_quotes(url) + " with " + in_quotes(target.name) + ": " + error,
                   in_quotes(target.name) + " could not be started: " + error};
}

Outcome open_with(std::string_view name, std::string_view url) {
    if (g_autoptr(GAppInfo) app = desktop::find_application(name)) {
        if (is_self(app))
            return Failure{not_found,
                           in_quotes(name) + " is Lark Gate itself, which would only hand the link back",
                           in_quotes(name) + " is Lark Gate itself."};
        return launch(app, url, name);
    }
    auto const warn = [](std::string const& w) {
        std::fprintf(stderr, "lark-gate-open: warning: %s\n", w.c_str());
    };
    if (auto const target = desktop::find_target(name, warn))
        return launch(*target, url);
    return Failure{not_found, "no application named " + in_quotes(name),
                   "There is no application named " + in_quotes(name) + "."};
}

Outcome open_default(std::string_view url) {
    Failure why{};
    g_autoptr(GAppInfo) app = default_handler(url, why);
    if (app == nullptr)
        return why;
    return launch(app, url, g_app_info_get_name(app));
}

// ---- the notification -----------------------------------------------------------------------

constexpr int notify_budget_ms = 1000;
constexpr long link_chars = 200;

// Valid UTF-8 (D-Bus strings must be), at most `chars` characters, an ellipsis marking a cut.
std::string shortened(std::string_view s, long chars) {
    g_autofree char* valid = g_utf8_make_valid(s.data(), gssize(s.size()));
    if (g_utf8_strlen(valid, -1) <= chars)
        return valid;
    g_autofree char* head = g_utf8_substring(valid, 0, chars - 1);
    return std::string(head) + "\u2026";
}

// One notification: the link, shortened, above the note. Gives up after notify_budget_ms.
void notify_failure(std::string_view url, std::string const& note) {
    std::string const app_entry(self_id.substr(0, self_id.size() - (self_id.ends_with(".desktop") ? 8 : 0)));
    desktop::send({product_name, app_entry, "Lark Gate could not open a link",
                   shortened(url, link_chars) + "\n" + shortened(note, 4 * link_chars)},
                  notify_budget_ms);
}

} // namespace

int main(int argc, char** argv) {
    std::span<char* const> const args(argv + 1, argc > 0 ? argc - 1 : 0);
    auto const request = parse(args);
    if (!request) {
        std::fputs(usage_text, stderr);
        return bad_usage;
    }
    Outcome const failure =
        request->app_name ? open_with(*request->app_name, request->url) : open_default(request->url);
    if (!failure)
        return handed_over;
    std::fprintf(stderr, "lark-gate-open: %s\n", failure->message.c_str());
    notify_failure(request->url, failure->note);
    return failure->code;
}
