#include "core/files.h"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace files {
namespace {

std::string os_error(int code) {
    return std::strerror(code);
}

} // namespace

Result<void> write_atomically(std::filesystem::path const& target, std::string_view bytes) {
    auto const dir = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
    // The dot keeps the temporary out of the way of anyone listing the folder; O_EXCL with a
    // per-process counter keeps two writers of the same file apart. Mode 0666 goes through the umask.
    static std::atomic<unsigned> counter{0};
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
        return error(os_error(errno));
    auto fail = [&](int code) -> Result<void> {
        close(fd);
        unlink(temp.c_str());
        return error(os_error(code));
    };
    for (std::size_t done = 0; done < bytes.size();) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    if (fsync(fd) != 0)
        return fail(errno);
    if (close(fd) != 0) {
        int const code = errno;
        unlink(temp.c_str());
        return error(os_error(code));
    }
    if (rename(temp.c_str(), target.c_str()) != 0) {
        int const code = errno;
        unlink(temp.c_str());
        return error(os_error(code));
    }
    // The rename itself is durable only once the folder is synced.
    if (int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return {};
}

Result<std::string> read_bounded(std::filesystem::path const& path, std::size_t max_bytes) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return error(os_error(errno));
    std::string bytes;
    char buffer[65536];
    for (;;) {
        ssize_t const n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int const code = errno;
            close(fd);
            return error(os_error(code));
        }
        if (n == 0)
            break;
        bytes.append(buffer, static_cast<std::size_t>(n));
        if (bytes.size() > max_bytes) {
            close(fd);
            return error(fmt::format("the file is larger than {} MiB", max_bytes >> 20));
        }
    }
    close(fd);
    return bytes;
}

} // namespace files
