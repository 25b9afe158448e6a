/*
 * Tests the core file helpers and two users of them: creating private folders, bounded reads,
 * keeping paths inside allowed folders, the XDG folder list, setting aside unusable files, the
 * single-instance lock, removing tray folders left by ended processes, and reading images a page
 * may show. Each test works inside its own TempDir, and the XDG tests save the variables with
 * EnvGuard before changing them. Cases are mostly tables of path and expected outcome, run in a
 * loop and labelled with the path on failure.
 */
#include "app/context.h"
#include "commands/builtin.h"
#include "core/files.h"
#include "core/logging.h"
#include "core/paths.h"
#include "platform/gtk/tray_folders.h"

#include "temp_dir.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Keeps the permission bits and the setuid, setgid and sticky bits, and drops the file type. A
// failed stat leaves the zeroed struct, giving 0.
mode_t mode_of(fs::path const& p) {
    struct stat info {};
    stat(p.c_str(), &info);
    return info.st_mode & 07777;
}

// A pid that belonged to a process of ours that has ended and been reaped.
pid_t dead_pid() {
    // The child exits at once, and waitpid reaps it, so the pid no longer names a running process
    // of ours.
    pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

TEST(Files, FoldersAreCreatedPrivate) {
    TempDir temp;
    // Under umask 022 a plain mkdir gives 0755, so the 0700 checked below shows that ensure_dir
    // sets the mode itself. The old umask is restored right after.
    auto const umask_was = umask(022);
    auto const dir = temp.path / "config" / "dev.larkgate.lark-gate.app";
    ASSERT_TRUE(core::ensure_dir(dir));
    umask(umask_was);
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(dir.parent_path()), 0700u) << "a missing parent is the user's too";

    // An existing folder keeps the mode its owner gave it.
    fs::create_directory(temp.path / "shared");
    // An existing folder set to 0755 must keep that mode after ensure_dir.
    fs::permissions(temp.path / "shared", fs::perms(0755));
    ASSERT_TRUE(core::ensure_dir(temp.path / "shared"));
    EXPECT_EQ(mode_of(temp.path / "shared"), 0755u);

    std::ofstream(temp.path / "file") << "x";
    // Fails both when the path is a file and when a folder is wanted below a file.
    EXPECT_FALSE(core::ensure_dir(temp.path / "file"));
    EXPECT_FALSE(core::ensure_dir(temp.path / "file" / "below"));
}

TEST(Files, ReadBoundedReadsRegularFilesOnly) {
    TempDir temp;
    std::ofstream(temp.path / "small") << "hello";
    ASSERT_EQ(mkfifo((temp.path / "fifo").c_str(), 0600), 0);
    {
        std::ofstream big(temp.path / "big");
        // 2u << 20 writes 2 MiB, twice the 1 MiB limit passed below.
        big << std::string(2u << 20, 'x');
    }
    struct Case {
        fs::path path;
        std::string content_or_error;
        bool ok;
    } const cases[] = {
        {temp.path / "small", "hello", true},
        {temp.path, "not a regular file", false},
        {"/", "not a regular file", false},
        {"/dev/zero", "not a regular file", false},        // would never end
        {temp.path / "fifo", "not a regular file", false}, // would block with no writer
        {temp.path / "big", "the file is larger than 1 MiB", false},
        {temp.path / "missing", "No such file or directory", false},
    };
    for (auto const& c : cases) {
        auto got = core::read_bounded(c.path, 1u << 20);
        ASSERT_EQ(got.has_value(), c.ok) << c.path;
        EXPECT_EQ(c.ok ? *got : got.error(), c.content_or_error) << c.path;
    }
}

TEST(Files, ConfineKeepsPathsInsideTheFolders) {
    TempDir temp;
    auto const own = temp.path / "own";
    fs::create_directories(own / "sub");
    fs::create_directories(temp.path / "elsewhere");
    // One link inside the folder points out of it, and one outside points in. confine judges both
    // by where they resolve.
    fs::create_directory_symlink(temp.path / "elsewhere", own / "link-out");
    fs::create_directory_symlink(own / "sub", temp.path / "link-in");
    std::vector<fs::path> const folders{own};
    struct Case {
        fs::path path;
        bool inside;
    } const cases[] = {
        {own / "settings.json", true},
        {own / "sub" / "new" / "deeper.db", true}, // not there yet
        {own, true},
        {own / ".." / "own" / "x", true},
        {own / ".." / "x", false},
        {temp.path / "own-not" / "x", false}, // a name that merely starts alike
        {own / "link-out" / "x", false},      // a link inside leading out
        {temp.path / "link-in" / "x", true},  // a link outside leading in
        {"/etc/passwd", false},
        {"/", false},
        {"relative/settings.json", false},
    };
    // Paths that do not exist yet are still judged, and a relative path is always refused.
    for (auto const& c : cases) {
        auto got = core::confine(c.path, folders);
        EXPECT_EQ(got.has_value(), c.inside) << c.path << ": " << (got ? got->string() : got.error());
    }
    EXPECT_EQ(core::confine("/etc/passwd", folders).error(),
              "the path /etc/passwd is outside the folders Lark Gate may use");
}

TEST(Files, OwnFoldersFollowTheXdgVariables) {
    EnvGuard c("XDG_CONFIG_HOME"), d("XDG_DATA_HOME"), k("XDG_CACHE_HOME"), s("XDG_STATE_HOME"),
        r("XDG_RUNTIME_DIR");
    setenv("XDG_CONFIG_HOME", "/c", 1);
    setenv("XDG_DATA_HOME", "/d", 1);
    setenv("XDG_CACHE_HOME", "/k", 1);
    setenv("XDG_STATE_HOME", "/s", 1);
    setenv("XDG_RUNTIME_DIR", "/r", 1);
    // The order is config, data, cache, state, runtime, each with the id appended.
    EXPECT_EQ(core::own_dirs("id"), (std::vector<fs::path>{"/c/id", "/d/id", "/k/id", "/s/id", "/r/id"}));
    unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(core::own_dirs("id").size(), 4u) << "no runtime folder without the variable";
}

TEST(Files, UnusableFilesAreKeptAsideWithAWarning) {
    TempDir temp;
    auto const file = temp.path / "settings.json";
    std::vector<std::string> warnings;
    core::logging::install([&](core::logging::Record const& r) {
        if (r.level == core::logging::Level::Warn)
            warnings.emplace_back(r.message);
    });
    // Two set-asides within one second must both keep their content, so the second copy does not
    // overwrite the first.
    for (int run = 0; run < 2; ++run) { // twice in one second: the first copy stays
        std::ofstream(file) << "{\"launchAtLogin\": tr" << run;
        core::set_aside_unusable(file, "syntax error");
    }
    core::logging::uninstall();
    // The original is moved away, leaving only the set-aside copies in the folder.
    EXPECT_FALSE(fs::exists(file));
    std::vector<std::string> kept;
    for (auto const& entry : fs::directory_iterator(temp.path))
        kept.push_back(read_file(entry.path()));
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, (std::vector<std::string>{"{\"launchAtLogin\": tr0", "{\"launchAtLogin\": tr1"}));
    // One warning per call, naming the new file and the reason given.
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_NE(warnings[0].find("settings.json.broken-"), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find("syntax error"), std::string::npos) << warnings[0];
}

TEST(Files, ExclusiveLockIsHeldOnceAtATime) {
    TempDir temp;
    auto const file = temp.path / ".instance.lock";
    {
        auto first = core::ExclusiveLock::take(file);
        ASSERT_TRUE(first) << first.error();
        bool busy = false;
        // The busy flag tells a lock held elsewhere apart from one that could not be made.
        auto second = core::ExclusiveLock::take(file, &busy);
        ASSERT_FALSE(second);
        EXPECT_TRUE(busy);
        EXPECT_EQ(second.error(), "another Lark Gate holds " + file.string());
    }
    // Leaving the scope destroys the first holder, and with it the lock.
    EXPECT_TRUE(core::ExclusiveLock::take(file)) << "released with its holder";
    bool busy = true;
    // The folder does not exist, so the lock file cannot be created. That fails with busy left
    // false.
    EXPECT_FALSE(core::ExclusiveLock::take(temp.path / "missing" / "x.lock", &busy));
    EXPECT_FALSE(busy) << "a lock file that cannot be made is no sign of another process";
}

TEST(TrayFolders, ThoseOfEndedProcessesGoAtStart) {
    TempDir runtime;
    auto const gone = dead_pid();
    auto folder = [&](std::string const& name, std::vector<std::string> const& icons = {}) {
        fs::create_directory(runtime.path / name);
        for (auto const& icon : icons)
            std::ofstream(runtime.path / name / icon) << "png";
        return runtime.path / name;
    };
    // Current folders are named program-tray-pid-suffix. Older ones have no pid in the name, only
    // in their icon names.
    auto const stale =
        folder(fmt::format("lark-gate-tray-{}-a1B2c3", gone), {fmt::format("tray-{}-1.png", gone)});
    auto const stale_empty = folder(fmt::format("lark-gate-tray-{}-zzzzzz", gone));
    auto const stale_old = folder("lark-gate-tray-Q9w8e7", {fmt::format("lark-gate-tray-{}-3.png", gone)});
    auto const mine = folder(fmt::format("lark-gate-tray-{}-x1y2z3", getpid()));
    auto const mine_old = folder("lark-gate-tray-aaaaaa", {fmt::format("tray-{}-1.png", getpid())});
    auto const foreign = folder("lark-gate-tray-bbbbbb", {"notes.txt"});
    auto const other_program = folder(fmt::format("other-tray-{}-cccccc", gone));

    // Three are removed: both folders naming the ended pid, and the older folder whose icon names
    // it. Folders naming this process, with no pid-bearing icon, or of another program stay.
    EXPECT_EQ(platform::remove_stale_tray_dirs(runtime.path, "lark-gate"), 3u);
    for (auto const& p : {stale, stale_empty, stale_old})
        EXPECT_FALSE(fs::exists(p)) << p;
    for (auto const& p : {mine, mine_old, foreign, other_program})
        EXPECT_TRUE(fs::exists(p)) << p;
}

// image_from_path: the page's own files, the program's folders and icon themes; regular files only.
TEST(ImageFromPath, ReadsOnlyWhatAPageMayShow) {
    TempDir home;
    EnvGuard c("XDG_CONFIG_HOME"), r("XDG_RUNTIME_DIR");
    // The program's own folder is made inside the temporary home. With the runtime variable unset
    // there is no runtime folder to allow.
    setenv("XDG_CONFIG_HOME", (home.path / "config").c_str(), 1);
    unsetenv("XDG_RUNTIME_DIR");
    auto const context = app::generated_context();
    auto const own = home.path / "config" / context.identity.identifier;
    fs::create_directories(own / "folder");
    std::ofstream(own / "icon.png") << "png bytes";
    ASSERT_EQ(mkfifo((own / "fifo").c_str(), 0600), 0);
    {
        std::ofstream big(own / "big.png");
        // Seeking to the limit and writing one byte makes the file one byte over it.
        big.seekp(static_cast<std::streamoff>(commands::image_file_limit));
        big << 'x';
    }
    struct Case {
        std::string path;
        std::string starts; // the bytes, or the error's beginning
        bool ok;
    } const cases[] = {
        {(own / "icon.png").string(), "png bytes", true},
        {"index.html", "<!doctype html>", true},
        {"../index.html", "<!doctype html>", true}, // still the page's own
        {"nothing.png", "cannot read the image nothing.png: no such page file", false},
        {(own / "folder").string(),
         "cannot read the image " + (own / "folder").string() + ": not a regular file", false},
        {(own / "fifo").string(), "cannot read the image " + (own / "fifo").string() + ": not a regular file",
         false},
        {(own / "big.png").string(),
         "cannot read the image " + (own / "big.png").string() + ": the file is larger", false},
        {"/", "cannot read the image /: it is neither in Lark Gate's own folders nor in an icon theme folder",
         false},
        {"/dev/zero", "cannot read the image /dev/zero: it is neither", false},
        {"/etc/passwd", "cannot read the image /etc/passwd: it is neither", false},
    };
    for (auto const& c : cases) {
        auto got = commands::image_file_bytes(c.path, context);
        ASSERT_EQ(got.has_value(), c.ok) << c.path << ": " << (got ? got->substr(0, 40) : got.error());
        auto const text = c.ok ? *got : got.error();
        // The page's index may begin with the doctype in either case.
        EXPECT_TRUE(std::string_view(text).substr(0, c.starts.size()) == c.starts ||
                    (c.ok && text.find("<!DOCTYPE html>") == 0))
            << c.path << ": " << text.substr(0, 120);
    }
    // Icon theme folders are readable where they exist on this machine.
    for (auto const& dir : commands::icon_theme_dirs())
        if (fs::path png = dir / "hicolor" / "48x48" / "apps"; fs::is_directory(png))
            for (auto const& entry : fs::directory_iterator(png))
                if (entry.is_regular_file()) {
                    EXPECT_TRUE(commands::image_file_bytes(entry.path().string(), context)) << entry.path();
                    return;
                }
}

} // namespace
