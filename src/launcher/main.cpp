// lark-gate: what the desktop and the terminal run. When Lark Gate already runs in the session,
// the links go to it (its private socket); it answers which of them this process starts itself,
// with which desktop entry, and this process ends; otherwise, or for anything but links, it becomes
// the program itself (lark-gate-app beside it, or in its libexec folder once installed; same
// process), which also finds a running instance
// over D-Bus. Linked against GLib and GIO only, so handing a link over costs a small process start,
// not the whole web engine's, and the application is started from this small process, as
// `gio open` would, not forked from the large one.

#include "desktop/launch.h"
#include "glib/ptr.h"
#include "instance/instance.h"
#include "instance/process_chain.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Links and the login entry's arguments; options and mistakes are the program's to explain.
bool only_links(int argc, char** argv) {
    if (argc < 2)
        return false; // a bare start shows the running one: the program handles that too
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--flag1" || a == "--flag2")
            continue;
        if (a.empty() || a.front() == '-' || a.find("://") == std::string_view::npos)
            return false;
    }
    return true;
}

struct Answer {
    int status;
    std::string message;
    std::vector<instance::SenderLaunch> launches;
};

// The running program's private socket (see instance/link_socket.h): the links, each ending in NUL,
// then the answer back. No socket, or nobody listening: nullopt.
std::optional<Answer> hand_over_by_socket(std::vector<std::string> const& args) {
    std::string path = std::string(g_get_user_runtime_dir()) + "/" + LARK_GATE_APP_ID + ".links";
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path)
        return std::nullopt;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::nullopt;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return std::nullopt;
    }
    std::string const request = instance::format_request(args);
    for (std::size_t sent = 0; sent < request.size();) {
        ssize_t n = write(fd, request.data() + sent, request.size() - sent);
        if (n <= 0) {
            close(fd);
            return std::nullopt;
        }
        sent += std::size_t(n);
    }
    shutdown(fd, SHUT_WR);
    std::string reply;
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
        reply.append(buffer, std::size_t(n));
    close(fd);
    Answer answer{};
    std::string_view rest = reply;
    while (rest.starts_with("open\t")) {
        auto const end = rest.find('\n');
        auto const tab = rest.find('\t', 5);
        if (end == std::string_view::npos || tab == std::string_view::npos || tab > end)
            return std::nullopt;
        answer.launches.push_back(
            {std::string(rest.substr(5, tab - 5)), std::string(rest.substr(tab + 1, end - tab - 1))});
        rest.remove_prefix(end + 1);
    }
    auto newline = rest.find('\n');
    if (newline == std::string_view::npos)
        return std::nullopt; // it went away meanwhile: the program started below takes them
    answer.status = std::atoi(std::string(rest.substr(0, newline)).c_str());
    answer.message = rest.substr(newline + 1);
    return answer;
}

// Starts what the running program chose; the links whose start failed.
std::vector<std::string> launch(std::vector<instance::SenderLaunch> const& launches) {
    std::vector<std::string> failed;
    for (auto const& [id, link] : launches) {
        auto const app = glib::adopt(g_desktop_app_info_new(id.c_str()));
        GList uris{const_cast<char*>(link.c_str()), nullptr, nullptr};
        auto const launched = app ? desktop::start_entry(app.get(), &uris, desktop::Caller::Ends)
                                  : core::Result<void>(core::error("no such desktop entry"));
        if (!launched) {
            std::fprintf(stderr, "lark-gate: cannot start %s: %s\n", id.c_str(), launched.error().c_str());
            failed.push_back(link);
        }
    }
    return failed;
}

std::optional<int> hand_over(int argc, char** argv) {
    // Read now, while the process that asked for the link still waits for it.
    auto const chain = instance::parent_chain("/proc", int(getpid())).processes;
    char const* portal_window = std::getenv("PARENT_WINDOW_ID");
    std::string const window = portal_window ? portal_window : "";
    std::vector<std::string> args;
    instance::add_parent_window(args, window);
    instance::add_chain(args, chain);
    args.insert(args.end(), argv + 1, argv + argc);
    auto answer = hand_over_by_socket(args);
    if (!answer)
        return std::nullopt;
    if (!answer->message.empty())
        std::fprintf(stderr, "lark-gate: %s\n", answer->message.c_str());
    // The portal's window is the asker's, not something for the browser started here.
    unsetenv("PARENT_WINDOW_ID");
    auto failed = launch(answer->launches);
    if (failed.empty())
        return answer->status;
    // The page's way tells the user and knows the fallback.
    std::vector<std::string> retry{instance::no_direct_option};
    instance::add_parent_window(retry, window);
    instance::add_chain(retry, chain);
    failed.insert(failed.begin(), retry.begin(), retry.end());
    auto again = hand_over_by_socket(failed);
    if (!again)
        return 1;
    if (!again->message.empty())
        std::fprintf(stderr, "lark-gate: %s\n", again->message.c_str());
    return again->status != 0 ? again->status : answer->status;
}

[[noreturn]] void become_program(char** argv) {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        std::fprintf(stderr, "lark-gate: cannot find its own program: %s\n", std::strerror(errno));
        _exit(1);
    }
    self[n] = '\0';
    std::string const dir = std::string(self).substr(0, std::string_view(self).rfind('/') + 1);
    // Side by side in the build tree; installed, the inner programs are in libexec.
    std::string program = dir + "lark-gate-app";
    if (access(program.c_str(), X_OK) != 0)
        program = dir + LARK_GATE_APP_FROM_LAUNCHER "/lark-gate-app";
    execv(program.c_str(), argv);
    std::fprintf(stderr, "lark-gate: cannot start %s: %s\n", program.c_str(), std::strerror(errno));
    _exit(1);
}

} // namespace

int main(int argc, char** argv) {
    if (only_links(argc, argv))
        if (auto status = hand_over(argc, argv))
            return *status;
    become_program(argv);
}
