/*
 * Finds macOS application bundles. home_directory takes HOME or falls back to the user database,
 * and bundle_roots pairs the system folder with the home one. scan_bundles lists each root's
 * immediate "*.app" directories and names each one with bundle_name. An unreadable root, entry or
 * home shrinks the result instead of failing it.
 */
#include "desktop/bundles.h"

#include "core/text.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace desktop {

namespace fs = std::filesystem;

namespace {

std::filesystem::path home_from_user_database() {
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    // A negative sysconf answer means no limit is known, so the search starts at 16384 bytes.
    std::vector<char> buffer(hint > 0 ? std::size_t(hint) : 16384);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        int rc = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
        // ERANGE doubles the buffer, from 16384 to 32768 and on up to 1 MiB; a further ERANGE at
        // that size returns an empty path.
        if (rc == ERANGE && buffer.size() < (std::size_t(1) << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr || found->pw_dir == nullptr)
            return {};
        return found->pw_dir;
    }
}

// The part after the last "."; none when there is no "." or the only one leads the name.
bool has_app_extension(std::string_view name) {
    auto dot = name.rfind('.');
    // Case matters and the dot must not lead: "Mail.app" passes, but ".app" and "Mail.APP" do not.
    return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "app";
}

} // namespace

fs::path home_directory() {
    if (char const* home = std::getenv("HOME"); home != nullptr && *home != '\0')
        return home;
    return home_from_user_database();
}

std::vector<fs::path> bundle_roots() {
    auto home = home_directory();
    // An empty home must stay empty: "Applications" alone would be relative to the working directory.
    return {fs::path("/Applications"), home.empty() ? fs::path() : home / "Applications"};
}

std::string bundle_name(std::string_view file_name) {
    constexpr std::string_view suffix = ".app";
    std::string out;
    std::size_t from = 0;
    for (auto at = file_name.find(suffix); at != std::string_view::npos; at = file_name.find(suffix, from)) {
        out.append(file_name.substr(from, at - from));
        from = at + suffix.size();
    }
    out.append(file_name.substr(from));
    return out;
}

std::vector<Found> scan_bundles(std::vector<fs::path> const& roots) {
    std::vector<Found> found;
    for (auto const& root : roots) {
        // Skips the empty path that bundle_roots gives for an unknown home.
        if (root.empty())
            continue;
        std::error_code ec;
        fs::directory_iterator it(root, ec);
        if (ec)
            continue;
        // An error while advancing ends this root only; entries already found in it are kept.
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec)
                break;
            auto const& path = it->path();
            std::string file_name = path.filename().native();
            if (!has_app_extension(file_name))
                continue;
            std::error_code status_error;
            if (!fs::is_directory(path, status_error))
                continue;
            found.push_back({bundle_name(core::utf8_lossy(file_name)), core::utf8_lossy(path.native())});
        }
    }
    return found;
}

} // namespace desktop
