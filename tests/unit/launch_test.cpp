#include "desktop/launch.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <sys/wait.h>
#include <thread>

namespace {

// The file `path` once a child has written it whole (it writes a sibling and renames it).
std::string wait_for_file(std::filesystem::path const& path) {
    for (int i = 0; i < 500 && !std::filesystem::exists(path); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return read_file(path);
}

} // namespace

// A detached program is nobody's child of ours: no zombie, whether or not a main loop runs.
TEST(Launch, DetachedProgramsLeaveNoZombie) {
    ASSERT_TRUE(desktop::start_detached({{"/bin/true"}}));
    bool gone = false;
    for (int i = 0; i < 1000 && !gone; ++i) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        siginfo_t info{};
        gone = waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD;
        if (!gone)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone) << "an exited child was never collected";
}

TEST(Launch, WhatCannotStartIsAnErrorWithItsReason) {
    struct Case {
        char const* what;
        desktop::Detached start;
    };
    for (auto const& [what, start] : std::initializer_list<Case>{
             {"no program", {}},
             {"a missing program", {{"/nonexistent/lark-gate-test"}}},
             {"a name not on PATH", {{"lark-gate-test-no-such-program"}}},
             {"a missing folder", {{"/bin/true"}, {}, "/nonexistent/folder"}},
         }) {
        auto const started = desktop::start_detached(start);
        ASSERT_FALSE(started) << what;
        EXPECT_FALSE(started.error().empty()) << what;
    }
}

// A browser profile's command runs as GIO runs an entry's: in the entry's Path folder, told its
// desktop file once (not a stale one inherited from whoever started us), without our switches.
TEST(Launch, AnEntrysProgramStartsAsGioWouldStartIt) {
    TempDir dir;
    auto const folder = dir.path / "work folder";
    std::filesystem::create_directory(folder);
    auto const file = dir.path / "lark-gate-test-browser.desktop";
    std::ofstream(file) << "[Desktop Entry]\nType=Application\nName=Test Browser\nExec=/bin/true %u\nPath="
                        << folder.string() << "\n";
    g_autoptr(GDesktopAppInfo) app = g_desktop_app_info_new_from_filename(file.c_str());
    ASSERT_TRUE(app);
    setenv("GIO_LAUNCHED_DESKTOP_FILE", "/stale/entry.desktop", 1);
    setenv("LARK_GATE_AUTOMATION", "1", 1);

    auto const out = dir.path / "out";
    std::string const script = R"sh(env | grep -c '^GIO_LAUNCHED_DESKTOP_FILE=' > "$1.tmp";
        printf '%s|%s|%s' "$(pwd)" "$GIO_LAUNCHED_DESKTOP_FILE" "${LARK_GATE_AUTOMATION-unset}" >> "$1.tmp";
        mv "$1.tmp" "$1")sh";
    ASSERT_TRUE(desktop::start_detached(app, {"/bin/sh", "-c", script, "sh", out.string()}));
    EXPECT_EQ(wait_for_file(out), "1\n" + folder.string() + "|" + file.string() + "|unset");

    unsetenv("GIO_LAUNCHED_DESKTOP_FILE");
    unsetenv("LARK_GATE_AUTOMATION");
}
