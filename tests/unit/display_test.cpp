/*
 * Tests how the program picks a display backend from what the compositor reports, how the
 * layer-shell probe treats a socket that is missing or hangs up, how a window label is put into
 * the injected page script, and how the web process's memory-pressure settings compare with
 * WebKit's defaults. choose_display is a pure mapping from DisplayFacts to a backend, a log level
 * and a note, so it is tested by table; the probe is tested against real sockets in a temporary
 * directory, with WaylandDisplay setting WAYLAND_DISPLAY for one scope only.
 */
#include "platform/display.h"
#include "platform/gtk/webview.h"

#include "temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

using platform::Backend;
using platform::DisplayFacts;
using platform::LayerShell;
using Level = core::logging::Level;

namespace {

// A null note_has means the choice must carry no note; otherwise the note must contain that text,
// and only then is the level checked.
struct Case {
    char const* what;
    DisplayFacts facts;
    Backend backend;
    Level level;
    char const* note_has; // nullptr: no note at all
};

// The facts are given in order as the user's backend choice, the Wayland display, the X display,
// the layer-shell answer and the error text. With no layer shell or no reachable compositor the
// choice falls back to X11 when an X display exists; otherwise it stays as is with a warning or,
// when the socket is dead, an error.
TEST(Display, ChoosesTheBackendFromTheCompositorsAnswer) {
    Case const cases[] = {
        {"X11 session", {"", "", ":0", LayerShell::NotAsked, ""}, Backend::AsIs, Level::Debug, nullptr},
        {"layer shell offered",
         {"", "wayland-1", ":0", LayerShell::Offered, ""},
         Backend::AsIs,
         Level::Debug,
         "overlay surface"},
        {"no layer shell, XWayland there",
         {"", "wayland-0", ":1", LayerShell::Absent, ""},
         Backend::X11,
         Level::Info,
         "running through XWayland (DISPLAY=:1)"},
        {"no layer shell, no X",
         {"", "wayland-0", "", LayerShell::Absent, ""},
         Backend::AsIs,
         Level::Warn,
         "ordinary window"},
        {"dead socket, X there",
         {"", "nowhere", ":0", LayerShell::Unreachable, "Connection refused"},
         Backend::X11,
         Level::Warn,
         "cannot reach the Wayland compositor at WAYLAND_DISPLAY=nowhere (Connection refused); "
         "running on the X display :0"},
        {"dead socket, no X",
         {"", "nowhere", "", LayerShell::Unreachable, "No such file"},
         Backend::AsIs,
         Level::Error,
         "no X display"},
        // The user's GDK_BACKEND wins over everything the compositor says.
        {"user asks for Wayland",
         {"wayland", "wayland-0", ":0", LayerShell::NotAsked, ""},
         Backend::AsIs,
         Level::Debug,
         "chosen by the user"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        auto const choice = platform::choose_display(c.facts);
        EXPECT_EQ(choice.backend, c.backend);
        // The level is not compared for a case without a note, as nothing would be logged.
        if (!c.note_has) {
            EXPECT_EQ(choice.note, "");
            continue;
        }
        EXPECT_EQ(choice.level, c.level);
        EXPECT_NE(choice.note.find(c.note_has), std::string::npos) << choice.note;
    }
}

// WAYLAND_DISPLAY for the length of a test.
struct WaylandDisplay {
    // had and saved record the value before the test, so the destructor can either put it back or
    // remove the variable if there was none.
    std::string saved;
    bool had;
    explicit WaylandDisplay(std::string const& value) {
        char const* v = std::getenv("WAYLAND_DISPLAY");
        had = v != nullptr;
        saved = v ? v : "";
        setenv("WAYLAND_DISPLAY", value.c_str(), 1);
    }
    ~WaylandDisplay() { had ? setenv("WAYLAND_DISPLAY", saved.c_str(), 1) : unsetenv("WAYLAND_DISPLAY"); }
};

TEST(Display, ASocketThatIsNoCompositorIsUnreachable) {
    TempDir dir;
    {
        // A path in the temporary directory that nothing has created, so connecting fails.
        WaylandDisplay env((dir.path / "missing").string());
        std::string why;
        EXPECT_EQ(platform::probe_layer_shell(&why), LayerShell::Unreachable);
        EXPECT_FALSE(why.empty());
    }
    // Something listens there, but hangs up without a word.
    auto const path = dir.path / "mute";
    // A listening socket at a path the probe is sent to; snprintf keeps the path within sun_path.
    int const listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    // Accepts one connection and closes it at once, so the probe sees the peer hang up without
    // answering; join below waits for that accept to return.
    std::thread mute([listener] {
        int const peer = accept(listener, nullptr, nullptr);
        if (peer >= 0)
            close(peer);
    });
    {
        WaylandDisplay env(path.string());
        std::string why;
        EXPECT_EQ(platform::probe_layer_shell(&why), LayerShell::Unreachable);
        EXPECT_FALSE(why.empty());
    }
    mute.join();
    // The listener is closed only after the thread is done with it.
    close(listener);
}

// Each window's page learns its label from the injected script: whatever the label holds, the
// script must stay one valid string literal that gives the label back.
TEST(PageScript, TheLabelBecomesOneStringLiteral) {
    // The labels hold a quote and backslashes, control characters, non-ASCII text, a closing
    // script tag and the placeholder itself, each of which would break a plain text substitution.
    char const* const labels[] = {"main",       "a\"b\\c",   "line\nbreak\ttab\x01",
                                  "Zoë — 設定", "</script>", "@LABEL@"};
    for (std::string const label : labels) {
        SCOPED_TRACE(label);
        // The template holds the placeholder twice, and the literal is read back from between the
        // fixed head and "; // ".
        auto const script = platform::page_script("const label = @LABEL@; // @LABEL@", label);
        std::string const head = "const label = ";
        ASSERT_TRUE(script.starts_with(head));
        auto const end = script.find("; // ");
        ASSERT_NE(end, std::string::npos);
        auto const literal = script.substr(head.size(), end - head.size());
        // Parsing the literal as JSON proves it is one whole string that gives the label back
        // unchanged.
        EXPECT_EQ(nlohmann::json::parse(literal).get<std::string>(), label);
        // Both places are filled, and a label that looks like the placeholder is not filled again.
        EXPECT_EQ(script.substr(end + 5), literal);
    }
}

TEST(PageScript, BytesThatAreNotUtf8BecomeReplacementCharacters) {
    // The string is split after the two bytes because a C++ hex escape would otherwise take the
    // following b into its value; each of the two bytes that are not UTF-8 becomes one U+FFFD.
    auto const script = platform::page_script("@LABEL@", "a\xff\xfe"
                                                         "b");
    EXPECT_EQ(script, "\"a\uFFFD\uFFFDb\"");
}

// Each check of the web process's memory reads all of /proc/self/smaps: checking more often than a
// bare WebKit window does made the program cost more at rest than that window. The thresholds
// still give memory back long before WebKit's defaults would.
TEST(MemoryPressure, ChecksNoMoreOftenThanWebKitsDefaultYetGivesMemoryBackEarlier) {
    auto const ours = platform::resident_memory_pressure();
    // A fresh settings object from WebKit stands for the defaults to compare against.
    platform::MemoryPressureSettings const defaults(webkit_memory_pressure_settings_new());
    // Checking at intervals no shorter than the default keeps the cost at rest no higher than a
    // bare WebKit window's.
    EXPECT_GE(webkit_memory_pressure_settings_get_poll_interval(ours.get()),
              webkit_memory_pressure_settings_get_poll_interval(defaults.get()));
    // The memory limit times the conservative threshold gives the level, in the limit's units, at
    // which conservative release begins; the strict level below is built the same way.
    auto const conservative_mb = [](WebKitMemoryPressureSettings* s) {
        return webkit_memory_pressure_settings_get_memory_limit(s) *
               webkit_memory_pressure_settings_get_conservative_threshold(s);
    };
    EXPECT_LT(conservative_mb(ours.get()), conservative_mb(defaults.get()));
    EXPECT_LT(webkit_memory_pressure_settings_get_memory_limit(ours.get()) *
                  webkit_memory_pressure_settings_get_strict_threshold(ours.get()),
              webkit_memory_pressure_settings_get_memory_limit(defaults.get()) *
                  webkit_memory_pressure_settings_get_strict_threshold(defaults.get()));
}

} // namespace
