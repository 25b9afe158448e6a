#pragma once

#include "core/result.h"

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace core {

// Replaces the file's content as a whole: the bytes go to a temporary file in the same folder,
// are flushed to disk, and the temporary is renamed over the target. A process killed at any
// moment leaves either the old content or the new one, never a mix. The folder must exist.
core::Result<void> write_atomically(std::filesystem::path const& target, std::string_view bytes);

// The whole file, or an error when it is not a regular file, cannot be read or holds more than
// max_bytes; reading stops there, so a huge file costs no more than the limit.
core::Result<std::string> read_bounded(std::filesystem::path const& path, std::size_t max_bytes);

// Moves a file that cannot be used out of the way of the next write, as "<name>.broken-<UTC time>"
// beside it, so its bytes are still there for the user; answers the new path.
core::Result<std::filesystem::path> keep_aside(std::filesystem::path const& file);

// For a file of the program's own whose content is unusable (why): kept aside when it is a regular
// file, with a warning in the log; the caller goes on with defaults, and its next write loses nothing.
void set_aside_unusable(std::filesystem::path const& file, std::string_view why);

// An exclusive hold on a lock file for as long as the object lives (flock, not inherited by
// children). Two programs holding it at once would overwrite each other's files.
class ExclusiveLock {
  public:
    // Creates the file when missing; an error that says so when another process holds it, and
    // then *busy is set.
    static core::Result<ExclusiveLock> take(std::filesystem::path const& file, bool* busy = nullptr);
    ExclusiveLock(ExclusiveLock&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    ExclusiveLock& operator=(ExclusiveLock&&) = delete;
    ~ExclusiveLock();

  private:
    explicit ExclusiveLock(int fd) : m_fd(fd) {}
    int m_fd;
};

} // namespace core
