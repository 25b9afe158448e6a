/*
 * Provides whole-file writes that a crash cannot leave half done, size-limited reads, a way to
 * move an unusable file aside, and a lock that keeps a second instance out. write_atomically
 * writes a hidden temporary beside the target, syncs it, renames it over the target and then syncs
 * the folder. keep_aside and set_aside_unusable keep a bad file's bytes under a timestamped name
 * before the caller falls back to defaults. ExclusiveLock holds an flock on its descriptor until
 * it is destroyed, and failures come back as text in core::Result, mostly built from strerror.
 */
#include "core/files.h"

#include "core/logging.h"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace core {
namespace {

std::string os_error(int code) {
    return std::strerror(code);
}

} // namespace

core::Result<void> write_atomically(std::filesystem::path const& target, std::string_view bytes) {
    // A bare file name has an empty parent, so "." makes both the temporary and the folder sync
    // use the current directory.
    auto const dir = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
    // The dot keeps the temporary out of the way of anyone listing the folder; O_EXCL with a
    // per-process counter keeps two writers of the same file apart. Mode 0666 goes through the umask.
    static std::atomic<unsigned> counter{0};
    // For target "prefs.json" in process 4242 with counter 0, the temporary is
    // ".prefs.json.4242.0.tmp"; the counter gives each call in the process a new name.
    std::string const temp =
        (dir / fmt::format(".{}.{}.{}.tmp", target.filename().string(), getpid(), counter.fetch_add(1)))
            .string();
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EEXIST) {
        // Left by a killed process that had our pid; no live writer can own this name.
        unlink(temp.c_str());
        fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    }
    if (fd < 0)
        return core::error(os_error(errno));
    auto fail = [&](int code) -> core::Result<void> {
        close(fd);
        unlink(temp.c_str());
        return core::error(os_error(code));
    };
    // write may take fewer bytes than asked, so the loop resumes from done until every byte is
    // written, retrying interrupted calls.
    for (std::size_t done = 0; done < bytes.size();) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    // Without this sync, a crash after the rename could leave the target holding bytes not yet on
    // disk.
    if (fsync(fd) != 0)
        return fail(errno);
    // The descriptor is already closed here, so the fail lambda, which would close it again, is
    // not used.
    if (close(fd) != 0) {
        int const code = errno;
        unlink(temp.c_str());
        return core::error(os_error(code));
    }
    if (rename(temp.c_str(), target.c_str()) != 0) {
        int const code = errno;
        unlink(temp.c_str());
        return core::error(os_error(code));
    }
    // The rename itself is durable only once the folder is synced.
    if (int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return {};
}

core::Result<std::filesystem::path> keep_aside(std::filesystem::path const& file) {
    std::time_t const now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    auto const stamp = fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                                   tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    // link + unlink rather than rename: an earlier copy of the same second is never replaced.
    for (int n = 0; n < 100; ++n) {
        auto const aside = file.parent_path() / fmt::format("{}.broken-{}{}", file.filename().string(), stamp,
                                                            n == 0 ? std::string() : fmt::format("-{}", n));
        // link fails with EEXIST when the name is taken, so the loop tries
        // "<name>.broken-<stamp>", then "-1" up to "-99". The original name is removed only after
        // a link succeeds.
        if (link(file.c_str(), aside.c_str()) == 0) {
            unlink(file.c_str());
            return aside;
        }
        if (errno != EEXIST)
            return core::error(fmt::format("cannot keep {} aside: {}", file.string(), os_error(errno)));
    }
    return core::error(fmt::format("cannot keep {} aside: too many copies", file.string()));
}

void set_aside_unusable(std::filesystem::path const& file, std::string_view why) {
    std::error_code ec;
    // symlink_status does not follow links, so a symbolic link, a missing file or a folder is only
    // reported, never moved.
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(file, ec))) {
        core::logging::warn(
            "files", fmt::format("{} cannot be used ({}); going on with defaults", file.string(), why));
        return;
    }
    if (auto aside = keep_aside(file))
        core::logging::warn(
            "files", fmt::format("{} cannot be used ({}); its content is kept as {}, going on with defaults",
                                 file.string(), why, aside->string()));
    else
        core::logging::warn("files", fmt::format("{} cannot be used ({}), and {}; going on with defaults",
                                                 file.string(), why, aside.error()));
}

core::Result<ExclusiveLock> ExclusiveLock::take(std::filesystem::path const& file, bool* busy) {
    if (busy)
        *busy = false;
    // O_NOFOLLOW makes the open fail when the lock path is a symbolic link.
    int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return core::error(fmt::format("cannot open the lock file {}: {}", file.string(), os_error(errno)));
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        int const code = errno;
        close(fd);
        // With LOCK_NB, EWOULDBLOCK means another holder has the lock; only this case sets *busy.
        if (code == EWOULDBLOCK) {
            if (busy)
                *busy = true;
            return core::error(fmt::format("another Lark Gate holds {}", file.string()));
        }
        return core::error(fmt::format("cannot lock {}: {}", file.string(), os_error(code)));
    }
    return ExclusiveLock(fd);
}

ExclusiveLock::~ExclusiveLock() {
    if (m_fd >= 0)
        close(m_fd);
}

core::Result<std::string> read_bounded(std::filesystem::path const& path, std::size_t max_bytes) {
    // Non-blocking, so that a FIFO cannot hold the open; only regular files are read at all (a
    // device such as /dev/zero never ends, a directory has no bytes).
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return core::error(os_error(errno));
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return core::error("not a regular file");
    }
    std::string bytes;
    char buffer[65536];
    for (;;) {
        ssize_t const n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int const code = errno;
            close(fd);
            return core::error(os_error(code));
        }
        if (n == 0)
            break;
        bytes.append(buffer, static_cast<std::size_t>(n));
        // The limit is checked after each chunk, so at most max_bytes plus one 64 KiB buffer is
        // held before giving up. A file of exactly max_bytes is accepted, and with max_bytes
        // 1048576 the message says 1 MiB.
        if (bytes.size() > max_bytes) {
            close(fd);
            return core::error(fmt::format("the file is larger than {} MiB", max_bytes >> 20));
        }
    }
    close(fd);
    return bytes;
}

} // namespace core
