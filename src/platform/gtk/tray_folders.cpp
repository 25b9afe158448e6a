/*
 * Finds the icon folders that earlier runs left in the runtime folder and removes those whose
 * owner no longer runs. remove_stale_tray_dirs picks folders by name prefix, in_use reads a pid
 * from the folder's name or else from each icon's name, and running probes that pid with signal 0.
 * Anything that cannot be read as ours keeps its folder.
 */
#include "platform/gtk/tray_folders.h"

#include "core/logging.h"

#include <fmt/format.h>

#include <cerrno>
#include <csignal>
#include <optional>
#include <string>
#include <unistd.h>

namespace platform {
namespace {

bool running(long pid) {
    // EPERM means the process exists under another user, so it still counts as running.
    return pid == getpid() || kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// The decimal number that text starts with, up to the stop character; none when there is none.
std::optional<long> leading_pid(std::string_view text, char stop) {
    auto const end = text.find(stop);
    // At most ten digits may come before the stop: with '-', "1234-ab" gives 1234, while "-ab",
    // "12a-" and "0-" give none.
    if (end == 0 || end == std::string_view::npos || end > 10)
        return std::nullopt;
    long pid = 0;
    for (char c : text.substr(0, end)) {
        if (c < '0' || c > '9')
            return std::nullopt;
        pid = pid * 10 + (c - '0');
    }
    return pid > 0 ? std::optional(pid) : std::nullopt;
}

// Whether a process that may still use the folder runs: by the pid in its name, else by those in
// its icons' names ("<id>-<pid>-<serial>.png").
bool in_use(std::filesystem::path const& dir, std::string_view rest) {
    // For "1234-Ab3xZ9" the dash is seven from the end and 4 digits plus 7 make the length 11, so
    // pid 1234 alone decides.
    if (rest.size() > 7 && rest[rest.size() - 7] == '-')
        if (auto pid = leading_pid(rest, '-'); pid && rest.size() == std::to_string(*pid).size() + 7)
            return running(*pid);
    std::error_code ec;
    for (auto const& entry : std::filesystem::directory_iterator(dir, ec)) {
        auto name = entry.path().filename().string();
        if (!name.ends_with(".png"))
            return true; // not ours to judge
        name.resize(name.size() - 4);
        auto const serial = name.rfind('-');
        // In "id-1234-5" the last dash comes before the serial and the one before it comes before
        // the pid, so "1234-5" reads as 1234.
        auto const before = serial == std::string::npos ? std::string::npos : name.rfind('-', serial - 1);
        if (before == std::string::npos)
            return true;
        auto pid = leading_pid(std::string_view(name).substr(before + 1), '-');
        if (!pid || running(*pid))
            return true;
    }
    return false;
}

} // namespace

std::size_t remove_stale_tray_dirs(std::filesystem::path const& runtime_dir, std::string_view program) {
    std::string const prefix = std::string(program) + "-tray-";
    std::size_t removed = 0;
    std::error_code ec;
    for (auto const& entry : std::filesystem::directory_iterator(runtime_dir, ec)) {
        auto const name = entry.path().filename().string();
        // A symlink to a folder passes is_directory, so it is skipped here.
        if (!name.starts_with(prefix) || !entry.is_directory(ec) || entry.is_symlink(ec))
            continue;
        if (in_use(entry.path(), std::string_view(name).substr(prefix.size())))
            continue;
        // Only a removal that deleted something without error is counted; any other folder is
        // logged and left.
        if (std::filesystem::remove_all(entry.path(), ec) > 0 && !ec)
            ++removed;
        else
            core::logging::warn("tray", fmt::format("cannot remove the stale folder {}: {}",
                                                    entry.path().string(), ec.message()));
    }
    return removed;
}

} // namespace platform
