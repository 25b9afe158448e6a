#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

// Folders no write reaches. Permissions do not bind root, so for root the folder becomes a
// read-only bind mount in a mount namespace of the calling process's own (the rest of the machine
// never sees it); for anyone else its write permission is taken away.

// In the current process: makes the folder a read-only bind mount in a new private mount
// namespace. Only for a child process (the namespace stays with it); true when done.
inline bool read_only_in_own_namespace(std::filesystem::path const& folder) {
    auto const path = folder.c_str();
    return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount(path, path, nullptr, MS_BIND, nullptr) == 0 &&
           mount(nullptr, path, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
}

// Runs body with the folder unwritable and answers the text it returns; nullopt when the folder
// could not be made unwritable. For root body runs in a child process.
inline std::optional<std::string> with_unwritable(std::filesystem::path const& folder,
                                                  std::function<std::string()> const& body) {
    namespace fs = std::filesystem;
    if (geteuid() != 0) {
        auto const kept = fs::status(folder).permissions();
        fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
        auto text = body();
        fs::permissions(folder, kept);
        return text;
    }
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0)
        return std::nullopt;
    pid_t const pid = fork();
    if (pid == 0) {
        close(pipe_ends[0]);
        if (!read_only_in_own_namespace(folder))
            _exit(3);
        auto const text = body();
        auto const written = write(pipe_ends[1], text.data(), text.size());
        _exit(written == static_cast<ssize_t>(text.size()) ? 0 : 4);
    }
    close(pipe_ends[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(pipe_ends[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    close(pipe_ends[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return text;
}

// What the system answers a write into such a folder, as a Result's text gives it.
inline std::string unwritable_reason() {
    return geteuid() == 0 ? "Read-only file system" : "Permission denied";
}
