// lark-gate: what the desktop and the terminal run. When Lark Gate already runs in the session,
// the links go to it (its private socket) and this process ends; otherwise, or for anything but
// links, it becomes the program itself (lark-gate-app beside it, same process), which also finds a
// running instance over D-Bus. Linked against GLib and GIO only, so handing a link over costs a small
// process start, not the whole web engine's.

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

// The running program's private socket (see handler/instance.cpp): the links NUL-separated, then
// "<status>\n<message>" back. No socket, or nobody listening: nullopt.
std::optional<int> hand_over_by_socket(int argc, char** argv) {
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
    std::string request;
    for (int i = 1; i < argc; ++i) {
        if (i > 1)
            request += '\0';
        request += argv[i];
    }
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
    auto newline = reply.find('\n');
    if (newline == std::string::npos)
        return std::nullopt; // it went away meanwhile: the program started below takes them
    int const status = std::atoi(reply.substr(0, newline).c_str());
    if (newline + 1 < reply.size())
        std::fprintf(stderr, "lark-gate: %s\n", reply.c_str() + newline + 1);
    return status;
}

[[noreturn]] void become_program(char** argv) {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        std::fprintf(stderr, "lark-gate: cannot find its own program: %s\n", std::strerror(errno));
        _exit(1);
    }
    self[n] = '\0';
    std::string program(self);
    program = program.substr(0, program.rfind('/') + 1) + "lark-gate-app";
    execv(program.c_str(), argv);
    std::fprintf(stderr, "lark-gate: cannot start %s: %s\n", program.c_str(), std::strerror(errno));
    _exit(1);
}

} // namespace

int main(int argc, char** argv) {
    if (only_links(argc, argv))
        if (auto status = hand_over_by_socket(argc, argv))
            return *status;
    become_program(argv);
}
