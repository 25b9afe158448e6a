/*
 * Checks command-line parsing, the desktop entry the program writes for itself and its lookup of a
 * package's entry, and the switch that makes the program the default handler for web links. The
 * default-handler tests come in two halves: a parent TEST builds a temporary desktop with Desktop,
 * then run_fresh forks and re-executes this binary with XDG variables pointing at it, and only in
 * that child does register_fresh add the matching DefaultHandlerFresh body. The parent then judges
 * the files the child left behind. LARK_GATE_TEST_ROOT links the halves: register_fresh and
 * FreshHalf::memory_file both read it.
 */
#include "instance/cli.h"
#include "services/handler_entry.h"

#include "temp_dir.h"
#include "unwritable.h"

#include <fmt/format.h>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using instance::Mode;

namespace {

TEST(CommandLine, EachFormMeansWhatPeopleExpect) {
    struct Case {
        std::vector<std::string> args;
        Mode mode;
        std::vector<std::string> urls;
        // Compared with starts_with, so an empty expectation accepts any message and only mode and
        // urls are checked for that case.
        std::string problem; // the start of it
    };
    std::string const long_url = "https://example.com/" + std::string(instance::max_url_length, 'a');
    std::vector<Case> const cases{
        {{}, Mode::Run, {}, ""},
        {{"--flag1", "--flag2"}, Mode::Run, {}, ""}, // the login entry's arguments mean nothing
        {{"https://a.example/x", "http://b.example/"},
         Mode::Run,
         {"https://a.example/x", "http://b.example/"},
         ""},
        {{"--", "https://a.example/-x"}, Mode::Run, {"https://a.example/-x"}, ""},
        {{"--help", "whatever"}, Mode::Help, {}, ""},
        {{"-V"}, Mode::Version, {}, ""},
        {{"--which", "https://a.example/"}, Mode::Which, {"https://a.example/"}, ""},
        {{"--which=https://a.example/"}, Mode::Which, {"https://a.example/"}, ""},
        {{"--which"}, Mode::Invalid, {}, "--which needs a link"},
        {{"--which", "https://a.example/", "https://b.example/"},
         Mode::Invalid,
         {},
         "--which takes one link"},
        {{"--bogus"}, Mode::Invalid, {}, "unknown option --bogus"},
        {{"github.com"},
         Mode::Invalid,
         {},
         "\u201cgithub.com\u201d is not a link: a link begins with its scheme"},
        // A browser drops line breaks and tabs; one that opens no link is refused with its reason,
        // the text shown on one line.
        {{"https://a.example/x\nhttps://b.example/"},
         Mode::Run,
         {"https://a.example/x\nhttps://b.example/"},
         ""},
        {{"https://exa\nm ple.example/"},
         Mode::Invalid,
         {},
         "\u201chttps://exa\\nm ple.example/\u201d is not a link: invalid host: forbidden code point"},
        {{"https://a\x1b]0;title\x07.example/"},
         Mode::Invalid,
         {},
         "\u201chttps://a\\x1b]0;title\\x07.example/\u201d is not a link: invalid host"},
        {{"-\x1b[2J\xff"}, Mode::Invalid, {}, "unknown option -\\x1b[2J\\xff"},
        {{"https://ok.example/", "javascript:alert(1)"},
         Mode::Invalid,
         {},
         "javascript: links are not opened"},
        {{"data:text/html,<script>x</script>"}, Mode::Invalid, {}, "data: links are not opened"},
        {{long_url}, Mode::Invalid, {}, "a link longer than 65536 characters"},
        // Bytes that are no UTF-8 text are refused before anything reads the link, shown escaped.
        {{"https://a.example/\xff"},
         Mode::Invalid,
         {},
         "not a link: https://a.example/\\xff is not UTF-8 text (byte 18 is not part of a character)"},
        {{"https://ok.example/", "--which=https://a.example/caf\xe9"}, Mode::Invalid, {}, "not a link: "},
        {{"https://a.example/\xC0\xAF"}, Mode::Invalid, {}, "not a link: "},     // an overlong "/"
        {{"https://a.example/\xED\xA0\x80"}, Mode::Invalid, {}, "not a link: "}, // a lone surrogate
        {{"https://b\xC3\xBC"
          "cher.example/\xE2\x82\xAC"},
         Mode::Run,
         {"https://b\xC3\xBC"
          "cher.example/\xE2\x82\xAC"},
         ""},
    };
    for (auto const& c : cases) {
        auto got = instance::parse_command_line(c.args);
        // Labels failures by the first argument cut to 40 characters, keeping the very long link
        // out of the output; "(none)" marks the empty argument list.
        std::string const shown = c.args.empty() ? "(none)" : c.args.front().substr(0, 40);
        EXPECT_EQ(got.mode, c.mode) << shown;
        EXPECT_EQ(got.urls, c.urls) << shown;
        EXPECT_TRUE(got.problem.starts_with(c.problem)) << shown << ": " << got.problem;
    }
}

// desktop_entry_text gives text or an error; the text is read back with GKeyFile so the test
// checks what a desktop would see, such as the path with a space quoted in Exec followed by %U.
// Paths holding '=' or a line break are refused.
TEST(DesktopEntry, NamesTheRealProgramAndBothLinkTypes) {
    auto text = services::desktop_entry_text("dev.example.app", "Lark Gate", "/opt/Lark Gate/bin/lark-gate");
    ASSERT_TRUE(text) << text.error();
    GKeyFile* kf = g_key_file_new();
    ASSERT_TRUE(g_key_file_load_from_data(kf, text->c_str(), text->size(), G_KEY_FILE_NONE, nullptr));
    // Yields "" for a missing key and frees the string GLib allocated.
    auto get = [&](char const* key) {
        char* v = g_key_file_get_string(kf, "Desktop Entry", key, nullptr);
        std::string s = v ? v : "";
        g_free(v);
        return s;
    };
    EXPECT_EQ(get("Name"), "Lark Gate");
    EXPECT_EQ(get("Exec"), "\"/opt/Lark Gate/bin/lark-gate\" %U");
    EXPECT_EQ(get("MimeType"), "x-scheme-handler/http;x-scheme-handler/https;");
    EXPECT_EQ(get("Icon"), "dev.example.app");
    g_key_file_free(kf);
    EXPECT_FALSE(services::desktop_entry_text("dev.example.app", "Lark Gate", "/opt/a=b/lark-gate"));
    EXPECT_FALSE(services::desktop_entry_text("dev.example.app", "Lark Gate", "/opt/a\nb/lark-gate"));
}

// install_desktop_entry reports true only when it wrote something; the unchanged write time shows
// that identical text is not written again.
TEST(DesktopEntry, WrittenOnlyWhenItChanges) {
    TempDir home;
    auto const apps = home.path / "applications";
    auto const icons = home.path / "icons";
    // Only four bytes: the test checks that exactly those 4 land in the icon file.
    std::uint8_t const png[] = {0x89, 'P', 'N', 'G'};
    std::vector<services::IconFile> const icon{{32, png}};
    EXPECT_EQ(services::install_desktop_entry(apps, icons, "dev.example.app", "one", icon), true);
    EXPECT_EQ(read_file(apps / "dev.example.app.desktop"), "one");
    // The icon goes under hicolor/<size>x<size>/apps/<id>.png, here 32x32 from the IconFile size.
    EXPECT_EQ(read_file(icons / "hicolor" / "32x32" / "apps" / "dev.example.app.png").size(), 4u);
    auto const before = fs::last_write_time(apps / "dev.example.app.desktop");
    EXPECT_EQ(services::install_desktop_entry(apps, icons, "dev.example.app", "one", icon), false);
    EXPECT_EQ(fs::last_write_time(apps / "dev.example.app.desktop"), before);
    EXPECT_EQ(services::install_desktop_entry(apps, icons, "dev.example.app", "two", icon), true);
    EXPECT_EQ(read_file(apps / "dev.example.app.desktop"), "two");
}

// Installed by a package, the program uses the package's entry: only one that runs this very
// program counts, and only the one GIO would take (the first data folder that has it).
TEST(DesktopEntry, TheSystemEntryCountsOnlyWhenItRunsThisProgram) {
    // Two executable files with the same name in different folders, so a bare name in Exec can
    // resolve to either, depending on PATH.
    TempDir root;
    auto const program = root.path / "usr" / "bin" / "lark-gate";
    auto const other = root.path / "opt" / "bin" / "lark-gate";
    for (auto const& p : {program, other}) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "#!/bin/sh\n";
        fs::permissions(p, fs::perms::owner_all);
    }
    // Passed to system_entry_for in this order: first has priority over second.
    auto const first = root.path / "first", second = root.path / "second";
    auto const entry = [](fs::path const& dir, std::string const& exec) {
        fs::create_directories(dir / "applications");
        std::ofstream(dir / "applications" / "dev.example.app.desktop")
            << "[Desktop Entry]\nType=Application\nName=Lark Gate\nExec=" << exec << "\n";
    };
    std::string const bin = program.parent_path().string(), other_bin = other.parent_path().string();
    struct Case {
        char const* name;
        std::optional<std::string> first_exec, second_exec;
        std::string path;
        bool found_first, found_second;
    };
    // Each case: Exec in first and second folders (nullopt: no entry), PATH, and which folder's
    // entry should be found. "another copy earlier on PATH" finds nothing because the name
    // resolves to the other file; "the first folder's entry is another program's" finds nothing
    // though second matches, as the first folder's entry is the one GIO would take.
    std::vector<Case> const cases{
        {"a bare name found on PATH", "lark-gate %U", std::nullopt, bin, true, false},
        {"an absolute path", program.string() + " %U", std::nullopt, "", true, false},
        {"an empty PATH element is not the working folder", "lark-gate %U", std::nullopt, ":" + bin, true,
         false},
        {"another copy earlier on PATH", "lark-gate %U", std::nullopt, other_bin + ":" + bin, false, false},
        {"not on PATH at all", "lark-gate %U", std::nullopt, "/nonexistent", false, false},
        {"the first folder's entry is another program's", other.string() + " %U", "lark-gate %U", bin, false,
         false},
        {"only the second folder has one", std::nullopt, "lark-gate %U", bin, false, true},
        {"an Exec that is not a command line", "\"lark-gate %U", std::nullopt, bin, false, false},
        {"no entry anywhere", std::nullopt, std::nullopt, bin, false, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared each round so no entry from the previous case remains.
        fs::remove_all(first);
        fs::remove_all(second);
        if (c.first_exec)
            entry(first, *c.first_exec);
        if (c.second_exec)
            entry(second, *c.second_exec);
        auto const found =
            services::system_entry_for("dev.example.app", fs::canonical(program), {first, second}, c.path);
        // nullopt when neither flag is set, matching a lookup that found nothing.
        std::optional<fs::path> expected;
        if (c.found_first)
            expected = first / "applications" / "dev.example.app.desktop";
        if (c.found_second)
            expected = second / "applications" / "dev.example.app.desktop";
        EXPECT_EQ(found, expected);
    }
}

// The entry an earlier start wrote would shadow the package's and outlive it; the user's own stays.
TEST(DesktopEntry, OnlyTheEntryItWroteIsRemoved) {
    TempDir home;
    auto const apps = home.path / "applications";
    auto const icons = home.path / "icons";
    auto const file = apps / "dev.example.app.desktop";
    std::uint8_t const png[] = {0x89, 'P', 'N', 'G'};
    auto const written =
        services::desktop_entry_text("dev.example.app", "Lark Gate", "/home/me/build/lark-gate");
    ASSERT_TRUE(written);

    // No file yet, so there is nothing to remove and the answer is false.
    EXPECT_EQ(services::remove_written_entry(apps, icons, "dev.example.app", "Lark Gate"),
              false); // none there

    ASSERT_TRUE(services::install_desktop_entry(apps, icons, "dev.example.app", *written, {{32, png}}));
    // The text matches what desktop_entry_text gives for this name, so the entry and its icon are
    // removed while the icon folder itself stays.
    EXPECT_EQ(services::remove_written_entry(apps, icons, "dev.example.app", "Lark Gate"), true);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(fs::exists(icons / "hicolor" / "32x32" / "apps" / "dev.example.app.png"));
    EXPECT_TRUE(fs::is_directory(icons / "hicolor" / "32x32" / "apps"));

    // Changed by hand (another line, another name): the user's now.
    for (auto const& text :
         {*written + "NoDisplay=true\n",
          *services::desktop_entry_text("dev.example.app", "My Router", "/usr/bin/lark-gate")}) {
        // No icons here; remove_written_entry must refuse both an added line and a changed Name,
        // leaving the file's text as written.
        ASSERT_TRUE(services::install_desktop_entry(apps, icons, "dev.example.app", text, {}));
        EXPECT_EQ(services::remove_written_entry(apps, icons, "dev.example.app", "Lark Gate"), false);
        EXPECT_EQ(read_file(file), text);
    }
}

// GIO reads the XDG folders once per process, so these checks run in a fresh process of this
// binary whose XDG variables point at a temporary desktop.
struct Desktop {
    // A throwaway home: data and config become XDG_DATA_HOME and XDG_CONFIG_HOME in the child, and
    // memory is the record DefaultHandler keeps, the same path FreshHalf::memory_file builds.
    TempDir home;
    fs::path data = home.path / "data";
    fs::path config = home.path / "config";
    fs::path memory = config / "lark" / "link-handler.json";

    Desktop() {
        fs::create_directories(data / "applications");
        fs::create_directories(config);
    }
    // A browser entry that claims both link types and runs /bin/true, so GIO does not skip it.
    void browser(std::string const& id, std::string const& name) {
        std::ofstream(data / "applications" / (id + ".desktop"))
            << "[Desktop Entry]\nType=Application\nName=" << name
            << "\nExec=/bin/true %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
    }
    // GIO skips entries whose program is missing: Lark Gate's stand-in runs /bin/true.
    void install_self() {
        auto const entry = services::desktop_entry_text("dev.example.app", "Lark Gate", "/bin/true");
        ASSERT_TRUE(entry);
        ASSERT_TRUE(services::install_desktop_entry(data / "applications", data / "icons", "dev.example.app",
                                                    *entry, {}));
    }
    // read_only_config: the configuration folder takes no writes (see unwritable.h).
    int run_fresh(std::string const& test, bool read_only_config = false) const {
        auto const filter = "--gtest_filter=DefaultHandlerFresh." + test;
        auto const kept = fs::status(config).permissions();
        // Permission bits do not stop root, so for root the child makes the folder read-only
        // through read_only_in_own_namespace instead.
        bool const by_permission = read_only_config && geteuid() != 0;
        // Write permission is dropped in the parent and restored after the child ends, so TempDir
        // can still clean up.
        if (by_permission)
            fs::permissions(config, fs::perms::owner_read | fs::perms::owner_exec);
        pid_t pid = fork();
        if (pid == 0) {
            if (read_only_config && !by_permission && !read_only_in_own_namespace(config))
                _exit(126);
            // Passed on so RefusedWhereItCannotWrite can find the same reason text in the error.
            setenv("LARK_GATE_TEST_REASON", unwritable_reason().c_str(), 1);
            setenv("XDG_DATA_HOME", data.c_str(), 1);
            setenv("XDG_CONFIG_HOME", config.c_str(), 1);
            // System folders point at a folder that does not exist, so only the temporary
            // desktop's entries and associations count.
            setenv("XDG_DATA_DIRS", (home.path / "none").c_str(), 1);
            setenv("XDG_CONFIG_DIRS", (home.path / "none").c_str(), 1);
            // Empty, so no desktop-specific mimeapps.list name applies.
            setenv("XDG_CURRENT_DESKTOP", "", 1);
            setenv("LARK_GATE_TEST_ROOT", home.path.c_str(), 1);
            // Reruns this very binary, filtered to the one fresh-process half.
            execl("/proc/self/exe", "unit_tests", filter.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (by_permission)
            fs::permissions(config, kept);
        // WIFEXITED is false for a child killed by a signal; 100 then stands for that.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
    }
};

// GIO's current default for https as a desktop ID, or "" when there is none or it has no ID.
std::string default_https() {
    GAppInfo* info = g_app_info_get_default_for_type("x-scheme-handler/https", FALSE);
    std::string id = info && g_app_info_get_id(info) ? g_app_info_get_id(info) : "";
    if (info)
        g_object_unref(info);
    return id;
}

// The fresh-process halves: registered only in the process a DefaultHandler case starts for them,
// so a plain run neither lists nor skips them.
using FreshBody = void (*)(services::DefaultHandler&);

// A gtest test whose body is a plain function; workers is declared before h, so it is destroyed
// after the handler that uses it.
class FreshHalf : public testing::Test {
  public:
    explicit FreshHalf(FreshBody body) : m_body(body) {}
    void TestBody() override {
        core::WorkerPool workers;
        services::DefaultHandler h("dev.example.app", memory_file(), workers);
        m_body(h);
    }
    // Only called in the child, where register_fresh has seen LARK_GATE_TEST_ROOT set.
    static fs::path memory_file() {
        return fs::path(std::getenv("LARK_GATE_TEST_ROOT")) / "config" / "lark" / "link-handler.json";
    }

  private:
    FreshBody m_body;
};

// Runs at static initialization through FRESH_HALF; in a normal run it registers nothing and
// returns false.
bool register_fresh(char const* name, FreshBody body, int line) {
    if (!std::getenv("LARK_GATE_TEST_ROOT"))
        return false;
    testing::RegisterTest("DefaultHandlerFresh", name, nullptr, nullptr, __FILE__, line,
                          [body]() -> testing::Test* { return new FreshHalf(body); });
    return true;
}

// One change, waited for.
core::Result<services::Status> change(services::DefaultHandler& h, bool enabled) {
    // Held by the callback: the worker may still be inside set_value when get() returns.
    auto outcome = std::make_shared<std::promise<core::Result<services::Status>>>();
    auto answer = outcome->get_future();
    h.set_default(enabled, [outcome](core::Result<services::Status> r) { outcome->set_value(std::move(r)); });
    return answer.get();
}

// Declares the function, registers it through a namespace-scope bool initializer, then opens the
// function's definition so the block written after FRESH_HALF(name) becomes its body.
#define FRESH_HALF(name)                                                                                     \
    void fresh_##name(services::DefaultHandler& h);                                                          \
    [[maybe_unused]] bool const registered_##name = register_fresh(#name, &fresh_##name, __LINE__);          \
    void fresh_##name(services::DefaultHandler& h)

// The parent pinned firefox.desktop for both link types before starting this half.
FRESH_HALF(TakeOverAndGiveBack) {
    auto before = h.status();
    EXPECT_FALSE(before.is_default);
    EXPECT_EQ(before.previous_https, "firefox.desktop");
    auto on = change(h, true);
    ASSERT_TRUE(on) << on.error();
    EXPECT_TRUE(on->is_default);
    EXPECT_EQ(default_https(), "dev.example.app.desktop");
    EXPECT_EQ(on->previous_https, "firefox.desktop");
    EXPECT_EQ(on->previous_http, "firefox.desktop");
    // Switching on again must not take Lark Gate itself for the previous handler.
    auto again = change(h, true);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->previous_https, "firefox.desktop");
    auto off = change(h, false);
    ASSERT_TRUE(off) << off.error();
    EXPECT_FALSE(off->is_default);
    EXPECT_EQ(default_https(), "firefox.desktop");
}

FRESH_HALF(OnThenOff) {
    auto on = change(h, true);
    ASSERT_TRUE(on) << on.error();
    EXPECT_TRUE(on->is_default);
    auto off = change(h, false);
    ASSERT_TRUE(off) << off.error();
    EXPECT_FALSE(off->is_default);
    EXPECT_NE(default_https(), "dev.example.app.desktop");
}

// 24 calls alternate on, off, on, ..., each with a callback that reads the record right away and
// notes any failure or torn JSON.
FRESH_HALF(ManyChangesAtOnce) {
    // Asked for without waiting, as a person flicking the switch: each change runs whole and in
    // turn, and the record it keeps is a whole JSON file whenever the next one begins.
    std::mutex lock;
    std::vector<std::pair<int, bool>> outcomes; // (call, is_default after it)
    std::vector<std::string> problems;
    int const calls = 24;
    for (int i = 0; i < calls; ++i)
        h.set_default(i % 2 == 0, [&, i](core::Result<services::Status> status) {
            // With exceptions off, text that is no JSON parses to a discarded value, which
            // is_object rejects.
            auto const memory = nlohmann::json::parse(read_file(FreshHalf::memory_file()), nullptr, false);
            // The lock guards both vectors, since callbacks may run off the test thread.
            std::lock_guard const held(lock);
            if (!status)
                problems.push_back(fmt::format("call {}: {}", i, status.error()));
            else
                outcomes.emplace_back(i, status->is_default);
            if (!memory.is_object())
                problems.push_back(fmt::format("after call {} the record is no JSON object", i));
        });
    // Queued behind the others, so they are all done when it is.
    auto const last = change(h, true);
    ASSERT_TRUE(last) << last.error();
    EXPECT_TRUE(last->is_default);
    EXPECT_EQ(last->previous_https, "firefox.desktop") << "switching back and forth kept the first default";
    // Held while reading, so no late callback changes the vectors under the checks.
    std::lock_guard const held(lock);
    EXPECT_EQ(problems, std::vector<std::string>{});
    ASSERT_EQ(outcomes.size(), std::size_t(calls));
    // Even calls asked for on, odd for off: call 3 must be (3, false).
    for (int i = 0; i < calls; ++i)
        EXPECT_EQ(outcomes[i], std::pair(i, i % 2 == 0)) << "in the order asked, each as it asked";
}

FRESH_HALF(WithoutTheEntry) {
    auto on = change(h, true);
    ASSERT_FALSE(on);
    // The parent installed no entry for this half.
    EXPECT_NE(on.error().find("not installed"), std::string::npos) << on.error();
}

FRESH_HALF(UnreadableAssociations) {
    auto on = change(h, true);
    ASSERT_FALSE(on);
    // The parent put a folder where mimeapps.list should be.
    EXPECT_NE(on.error().find("mimeapps.list cannot be read"), std::string::npos) << on.error();
}

FRESH_HALF(RefusedWhereItCannotWrite) {
    auto on = change(h, true);
    ASSERT_FALSE(on);
    // The reason comes from the parent's environment; the handler must also still report itself as
    // not the default.
    EXPECT_NE(on.error().find(std::getenv("LARK_GATE_TEST_REASON")), std::string::npos) << on.error();
    EXPECT_FALSE(h.status().is_default);
}

// Firefox is pinned and the program's entry installed; afterwards the record must name
// firefox.desktop as the handler to give back.
TEST(DefaultHandler, TakesOverAndGivesBackThePreviousHandlers) {
    Desktop d;
    d.browser("firefox", "Firefox");
    std::ofstream(d.config / "mimeapps.list")
        << "[Default "
           "Applications]\nx-scheme-handler/https=firefox.desktop\nx-scheme-handler/http=firefox.desktop\n";
    d.install_self();
    EXPECT_EQ(d.run_fresh("TakeOverAndGiveBack"), 0);
    EXPECT_NE(read_file(d.memory).find("firefox.desktop"), std::string::npos);
}

// group -> key -> value; groups without keys do not count.
std::map<std::string, std::map<std::string, std::string>> associations(fs::path const& file) {
    std::map<std::string, std::map<std::string, std::string>> out;
    // An unreadable or missing file yields an empty map, so a missing file compares equal to one
    // with no keys.
    g_autoptr(GKeyFile) kf = g_key_file_new();
    if (!g_key_file_load_from_file(kf, file.c_str(), G_KEY_FILE_NONE, nullptr))
        return out;
    g_auto(GStrv) groups = g_key_file_get_groups(kf, nullptr);
    // Comments and order are not kept, so two files compare equal when their groups and values
    // match.
    for (char** group = groups; *group; ++group) {
        g_auto(GStrv) keys = g_key_file_get_keys(kf, *group, nullptr, nullptr);
        // keys may be null when the group cannot be read, hence the extra check.
        for (char** key = keys; key && *key; ++key) {
            g_autofree char* value = g_key_file_get_value(kf, *group, *key, nullptr);
            out[*group][*key] = value ? value : "";
        }
    }
    return out;
}

// Each case starts a fresh desktop and runs one switch on and off; the user's associations must
// come back exactly, and a missing file must stay missing.
TEST(DefaultHandler, SwitchedOffTheUsersAssociationsAreAsTheyWere) {
    struct Case {
        char const* name;
        std::optional<std::string> before; // none: no mimeapps.list
    };
    Case const cases[] = {
        {"no file: none after", std::nullopt},
        {"other types, and web links on the desktop's own choice",
         "[Default Applications]\ntext/html=editor.desktop\n"
         "[Added Associations]\ntext/plain=editor.desktop;\n"},
        {"a pinned default and associations of the user's own for the link types",
         "# the user's\n[Default Applications]\nx-scheme-handler/https=firefox.desktop\n"
         "text/html=editor.desktop\n"
         "[Added Associations]\nx-scheme-handler/https=other.desktop;firefox.desktop;\n"
         "[Removed Associations]\nx-scheme-handler/http=other.desktop;\n"},
        {"a pinned default no longer installed",
         "[Default Applications]\nx-scheme-handler/http=gone.desktop\n"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Desktop d;
        d.browser("firefox", "Firefox");
        d.browser("other", "Other");
        d.install_self();
        auto const file = d.config / "mimeapps.list";
        if (c.before)
            std::ofstream(file) << *c.before;
        EXPECT_EQ(d.run_fresh("OnThenOff"), 0);
        if (!c.before) {
            EXPECT_FALSE(fs::exists(file)) << read_file(file);
            continue;
        }
        // Written out again so both sides pass through the same parser.
        fs::path const original = d.home.path / "before.list";
        std::ofstream(original) << *c.before;
        EXPECT_EQ(associations(file), associations(original)) << read_file(file);
    }
}

// Indexed as package tools leave it, Lark Gate's own entry (among the user's, which come first) is
// the desktop's choice when nothing is pinned: switched off, another handler is pinned instead.
TEST(DefaultHandler, SwitchedOffItIsNotTheDefaultEvenWhereTheDesktopWouldChooseIt) {
    Desktop d;
    d.browser("firefox", "Firefox");
    d.install_self();
    // update-desktop-database indexes the temporary applications folder, so the desktop's own
    // choice for the link types can fall on the program.
    auto const index = "update-desktop-database '" + (d.data / "applications").string() + "'";
    ASSERT_EQ(std::system(index.c_str()), 0);
    EXPECT_EQ(d.run_fresh("OnThenOff"), 0);
    auto const after = associations(d.config / "mimeapps.list");
    ASSERT_TRUE(after.contains("Default Applications")) << read_file(d.config / "mimeapps.list");
    // With nothing pinned before, switching off must pin firefox.desktop for both types rather
    // than leave the program as the choice.
    EXPECT_EQ(after.at("Default Applications"),
              (std::map<std::string, std::string>{{"x-scheme-handler/http", "firefox.desktop"},
                                                  {"x-scheme-handler/https", "firefox.desktop"}}));
}

// After the 24 alternating calls and the final on, both link types must be pinned to the program
// and the record must still be a JSON object.
TEST(DefaultHandler, ChangesAskedForAtOnceEndAsTheLastAsked) {
    Desktop d;
    d.browser("firefox", "Firefox");
    std::ofstream(d.config / "mimeapps.list")
        << "[Default "
           "Applications]\nx-scheme-handler/https=firefox.desktop\nx-scheme-handler/http=firefox.desktop\n";
    d.install_self();
    EXPECT_EQ(d.run_fresh("ManyChangesAtOnce"), 0);
    auto after = associations(d.config / "mimeapps.list");
    for (char const* type : services::link_types) {
        auto const pinned = after["Default Applications"][type];
        // Keeps the value up to its first ';', so both "a.desktop" and "a.desktop;b.desktop;"
        // compare by their first ID.
        EXPECT_EQ(pinned.substr(0, pinned.find(';')), "dev.example.app.desktop") << type;
    }
    EXPECT_TRUE(nlohmann::json::parse(read_file(d.memory), nullptr, false).is_object());
}

// A folder in place of the file makes it unreadable; the switch must fail without removing it.
TEST(DefaultHandler, AnAssociationsFileItCannotReadIsLeftAlone) {
    Desktop d;
    d.browser("firefox", "Firefox");
    d.install_self();
    fs::create_directories(d.config / "mimeapps.list" / "kept"); // a folder where the file should be
    EXPECT_EQ(d.run_fresh("UnreadableAssociations"), 0);
    EXPECT_TRUE(fs::exists(d.config / "mimeapps.list" / "kept"));
}

// The child may not write to the configuration folder: mimeapps.list stays byte for byte and no
// record is created.
TEST(DefaultHandler, AConfigurationFolderItCannotWriteToRefusesTheSwitchAndChangesNothing) {
    Desktop d;
    d.browser("firefox", "Firefox");
    std::ofstream(d.config / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/https=firefox.desktop\n";
    d.install_self();
    auto const before = read_file(d.config / "mimeapps.list");
    EXPECT_EQ(d.run_fresh("RefusedWhereItCannotWrite", true), 0);
    EXPECT_EQ(read_file(d.config / "mimeapps.list"), before);
    EXPECT_FALSE(fs::exists(d.memory));
}

// No entry of the program's own is installed, so the switch fails before any association file is
// written.
TEST(DefaultHandler, WithoutAnInstalledEntryTheSwitchFailsAndChangesNothing) {
    Desktop d;
    d.browser("firefox", "Firefox");
    EXPECT_EQ(d.run_fresh("WithoutTheEntry"), 0);
    EXPECT_FALSE(fs::exists(d.config / "mimeapps.list"));
}

} // namespace
