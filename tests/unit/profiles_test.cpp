/*
 * Tests how installed browsers' profiles and containers are found and turned into launchable
 * targets. The `desktop` functions map a desktop id to a browser family and a list-file location
 * under the home and config roots. They parse Local State JSON, profiles.ini and containers.json
 * into entries plus per-entry warnings, read those files with size, type and symlink checks, and
 * expand Exec lines into argument vectors with profile, private-window and container arguments.
 * `commands::catalogue`, `commands::get_installed_apps` and `commands::InstalledApps` merge the
 * targets into the sorted app list, giving each its own id. The last tests run installed browsers
 * and the GIO listing in an isolated home, the latter in a child process.
 */
#include "commands/installed_apps.h"
#include "core/logging.h"
#include "desktop/installed.h"
#include "desktop/profiles.h"
#include "glib/ptr.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <gio/gdesktopappinfo.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using desktop::Family;
using desktop::Profile;

namespace {

// `LARK_GATE_TEST_SOURCE_DIR` comes from the build, so fixtures are found wherever the test binary
// runs.
fs::path const fixtures = fs::path(LARK_GATE_TEST_SOURCE_DIR) / "unit" / "fixtures" / "profiles";

// Creates missing parent folders first and writes in binary mode, so the file holds exactly the
// given bytes, including invalid UTF-8 and NULs.
void write_file(fs::path const& p, std::string const& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

using Pairs = std::vector<std::pair<std::string, std::string>>; // key, name

// Flattens profiles to (key, name) so a whole list can be compared in one `EXPECT_EQ` with a
// readable diff.
Pairs pairs(std::vector<Profile> const& list) {
    Pairs out;
    for (auto const& p : list)
        out.emplace_back(p.key, p.name);
    return out;
}

// Puts a newline after every string; used to print all warnings when a count or content check
// fails.
std::string joined(std::vector<std::string> const& list) {
    std::string out;
    for (auto const& s : list)
        out += s + "\n";
    return out;
}

// Throws for an unknown id instead of returning null, so a test with a mistyped id fails with a
// message rather than dereferencing nullptr.
desktop::Browser const& browser(std::string_view desktop_id) {
    auto const* b = desktop::browser_for(desktop_id);
    if (b == nullptr)
        throw std::runtime_error("no browser for " + std::string(desktop_id));
    return *b;
}

} // namespace

// ---- the table and the roots ---------------------------------------------------------------

TEST(ProfileTable, DesktopIdsPickTheirBrowserFolder) {
    // The chromium family keeps "Local State" under its own folder in the config root. The firefox
    // family keeps profiles.ini under the home root. Sandboxed installs use ~/.var/app/<id> (with
    // a config subfolder for the chromium family) or ~/snap/<name>/common.
    struct Case {
        char const* id;
        Family family;
        char const* file; // under the fake roots below
    } const cases[] = {
        {"google-chrome.desktop", Family::chromium, "/c/google-chrome/Local State"},
        {"google-chrome-beta.desktop", Family::chromium, "/c/google-chrome-beta/Local State"},
        {"google-chrome-unstable.desktop", Family::chromium, "/c/google-chrome-unstable/Local State"},
        {"chromium.desktop", Family::chromium, "/c/chromium/Local State"},
        {"brave-browser.desktop", Family::chromium, "/c/BraveSoftware/Brave-Browser/Local State"},
        {"microsoft-edge.desktop", Family::chromium, "/c/microsoft-edge/Local State"},
        {"vivaldi-stable.desktop", Family::chromium, "/c/vivaldi/Local State"},
        {"opera.desktop", Family::chromium, "/c/opera/Local State"},
        {"firefox.desktop", Family::firefox, "/h/.mozilla/firefox/profiles.ini"},
        {"firefox-esr.desktop", Family::firefox, "/h/.mozilla/firefox/profiles.ini"},
        {"librewolf.desktop", Family::firefox, "/h/.librewolf/profiles.ini"},
        // Flatpak: ~/.var/app/<id>, its config folder being the sandbox's XDG_CONFIG_HOME.
        {"org.mozilla.firefox.desktop", Family::firefox,
         "/h/.var/app/org.mozilla.firefox/.mozilla/firefox/profiles.ini"},
        {"io.gitlab.librewolf-community.desktop", Family::firefox,
         "/h/.var/app/io.gitlab.librewolf-community/.librewolf/profiles.ini"},
        {"org.chromium.Chromium.desktop", Family::chromium,
         "/h/.var/app/org.chromium.Chromium/config/chromium/Local State"},
        {"com.google.Chrome.desktop", Family::chromium,
         "/h/.var/app/com.google.Chrome/config/google-chrome/Local State"},
        {"com.brave.Browser.desktop", Family::chromium,
         "/h/.var/app/com.brave.Browser/config/BraveSoftware/Brave-Browser/Local State"},
        // Snap: ~/snap/<name>/common.
        {"firefox_firefox.desktop", Family::firefox, "/h/snap/firefox/common/.mozilla/firefox/profiles.ini"},
        {"chromium_chromium.desktop", Family::chromium, "/h/snap/chromium/common/chromium/Local State"},
    };
    // Home "/h" and config "/c" do not exist on disk, so the firefox entries show the legacy path
    // that is chosen when neither candidate folder exists.
    desktop::Roots const roots{"/h", "/c"};
    for (auto const& c : cases) {
        auto const* b = desktop::browser_for(c.id);
        ASSERT_NE(b, nullptr) << c.id;
        EXPECT_EQ(b->family, c.family) << c.id;
        EXPECT_EQ(desktop::list_file(*b, roots), fs::path(c.file)) << c.id;
    }
    // Matching is exact and case-sensitive: no suffix, a doubled suffix, a different case and an
    // unknown id all give null.
    for (char const* other : {"", "google-chrome", "org.gnome.Epiphany.desktop", "firefox.desktop.desktop",
                              "Google-Chrome.desktop", "org.mozilla.Firefox.desktop", "firefox_firefox"})
        EXPECT_EQ(desktop::browser_for(other), nullptr) << other;
    // Default-constructed (empty) roots give an empty path instead of one relative to the working
    // directory.
    EXPECT_EQ(desktop::list_file(browser("firefox.desktop"), {}), fs::path());
}

TEST(ProfileTable, RootsComeFromHomeAndXdgConfigHome) {
    // HOME and XDG_CONFIG_HOME are changed below, and later tests in this process read them too.
    EnvGuard home("HOME"), config("XDG_CONFIG_HOME");
    setenv("HOME", "/home/someone", 1);
    // With XDG_CONFIG_HOME unset, the config root defaults to $HOME/.config.
    unsetenv("XDG_CONFIG_HOME");
    auto roots = desktop::roots_from_environment();
    EXPECT_EQ(roots.home, fs::path("/home/someone"));
    EXPECT_EQ(roots.config_home, fs::path("/home/someone/.config"));

    setenv("XDG_CONFIG_HOME", "/elsewhere/config", 1);
    roots = desktop::roots_from_environment();
    EXPECT_EQ(roots.config_home, fs::path("/elsewhere/config"));

    // Relative or empty: not valid, so the default.
    for (char const* bad : {"relative/config", ""}) {
        setenv("XDG_CONFIG_HOME", bad, 1);
        EXPECT_EQ(desktop::roots_from_environment().config_home, fs::path("/home/someone/.config")) << bad;
    }
}

TEST(ProfileTable, TargetNamesUseAnEmDashWithSpaces) {
    // The parts are joined by a space, the three-byte em dash and a space, and the profile name is
    // not interpreted: "-P" stays as it is.
    EXPECT_EQ(desktop::target_name("Google Chrome", "Work"), "Google Chrome \xe2\x80\x94 Work");
    EXPECT_EQ(desktop::target_name("Firefox", "-P"), "Firefox \xe2\x80\x94 -P");
}

// ---- Local State -------------------------------------------------------------------------

TEST(LocalState, ARealShapedFileListsEveryProfileByDirectoryName) {
    // Keys are profile directory names and values their display names; no warning is expected from
    // the well-formed fixture.
    auto const found = desktop::parse_local_state(read_file(fixtures / "chrome-local-state.json"));
    EXPECT_EQ(found.warnings, std::vector<std::string>{});
    // Directory names in byte order: "Profile 10" before "Profile 2".
    EXPECT_EQ(pairs(found.profiles), (Pairs{{"Default", "Person 1"},
                                            {"Profile 1", "Work \"Team\" 'A'"},
                                            {"Profile 10", "Ünïcode — ✓"},
                                            {"Profile 2", "-starts with a dash"}}));
}

TEST(LocalState, BrokenFilesGiveNoProfilesAndOneWarning) {
    // 200000 nested brackets make a document that is valid but very deep; parsing it must finish
    // without exhausting the stack.
    std::string const deep_array = std::string(200000, '[') + std::string(200000, ']');
    std::string deep_object;
    // Each repetition opens a "profile" object inside the previous one, so the outer "profile"
    // holds only another "profile" and never an "info_cache".
    for (int i = 0; i < 100000; ++i)
        deep_object += R"({"profile":)";
    deep_object += "1" + std::string(100000, '}');
    // Every broken input must give no profiles and exactly one warning, of one of two kinds: text
    // that does not parse as JSON, or parsed JSON without an object at profile.info_cache.
    struct Case {
        char const* what;
        std::string text;
        char const* warning;
    } const cases[] = {
        {"empty", "", "not JSON; no profiles listed"},
        {"not JSON", "profile=1", "not JSON; no profiles listed"},
        {"cut short", R"({"profile": {"info_cache": {"Default": {"name": "A")",
         "not JSON; no profiles listed"},
        {"not UTF-8", "{\"profile\": {\"info_cache\": {\"Default\": {\"name\": \"\xff\"}}}}",
         "not JSON; no profiles listed"},
        {"an array", R"([{"profile": {"info_cache": {}}}])",
         "no profile.info_cache object; no profiles listed"},
        {"no profile", R"({"browser": {}})", "no profile.info_cache object; no profiles listed"},
        {"profile not an object", R"({"profile": [1]})", "no profile.info_cache object; no profiles listed"},
        {"no info_cache", R"({"profile": {"last_used": "Default"}})",
         "no profile.info_cache object; no profiles listed"},
        {"info_cache an array", R"({"profile": {"info_cache": [{"name": "A"}]}})",
         "no profile.info_cache object; no profiles listed"},
        {"info_cache a string", R"({"profile": {"info_cache": "Default"}})",
         "no profile.info_cache object; no profiles listed"},
        // The parser does not recurse, and nothing this deep is kept.
        {"deeply nested array", deep_array, "no profile.info_cache object; no profiles listed"},
        {"deeply nested objects", deep_object, "no profile.info_cache object; no profiles listed"},
    };
    for (auto const& c : cases) {
        auto const found = desktop::parse_local_state(c.text);
        EXPECT_TRUE(found.profiles.empty()) << c.what;
        EXPECT_EQ(found.warnings, std::vector<std::string>{c.warning}) << c.what;
    }
}

TEST(LocalState, UnusableEntriesAreLeftOutOneByOne) {
    // Twelve entries: two are kept, and each of the other ten gets its own warning. Name problems
    // (missing, non-string, empty, containing NUL, entry not an object) and directory-key problems
    // ("../escape", "a/b", "") are reported differently.
    std::string const text = R"({"profile": {"info_cache": {
        "Default": {"name": "Kept"},
        "No Name": {"avatar_icon": "x"},
        "Number Name": {"name": 7},
        "Empty Name": {"name": ""},
        "Nul Name": {"name": "a\u0000b"},
        "Array Entry": ["name", "x"],
        "String Entry": "x",
        "../escape": {"name": "Up"},
        "a/b": {"name": "Slash"},
        "": {"name": "Empty"},
        "Deep": {"name": {"first": "x"}},
        "Profile 3": {"name": "Also kept", "extra": {"nested": [[[1]]]}}
    }}})";
    // One bad entry does not discard the others; the kept ones still come out ordered by key.
    auto const found = desktop::parse_local_state(text);
    EXPECT_EQ(pairs(found.profiles), (Pairs{{"Default", "Kept"}, {"Profile 3", "Also kept"}}));
    EXPECT_EQ(found.warnings.size(), 10u) << joined(found.warnings);
    EXPECT_NE(joined(found.warnings).find("profile \"No Name\" has no usable name; left out"),
              std::string::npos);
    EXPECT_NE(joined(found.warnings).find("profile directory \"../escape\" is not a folder name; left out"),
              std::string::npos);
}

TEST(LocalState, WarningsQuoteAtMostEightyBytesOfAName) {
    // 79 'x' bytes, then a two-byte character at offsets 79 and 80, then 50 'y'. The entry's value
    // 1 is not an object, so its name is unusable and the key is quoted in the warning.
    std::string const long_dir = std::string(79, 'x') + "é" + std::string(50, 'y'); // "é" straddles byte 80
    auto const found =
        desktop::parse_local_state(R"({"profile": {"info_cache": {")" + long_dir + R"(": 1}}})");
    ASSERT_EQ(found.warnings.size(), 1u);
    // The quote is cut to 79 bytes, because cutting at 80 would split the two-byte character, and
    // then ends with an ellipsis.
    EXPECT_EQ(found.warnings[0],
              "profile \"" + std::string(79, 'x') + "\u2026\" has no usable name; left out");
}

// ---- profiles.ini ------------------------------------------------------------------------

TEST(ProfilesIni, ARealShapedFileListsProfilesByNumberWithAbsoluteFolders) {
    // Keys are profile folders made absolute against the given base folder, so they can be passed
    // straight to a profile argument.
    auto const found =
        desktop::parse_profiles_ini(read_file(fixtures / "firefox-profiles.ini"), "/home/u/.mozilla/firefox");
    EXPECT_EQ(found.warnings, std::vector<std::string>{});
    EXPECT_EQ(pairs(found.profiles),
              (Pairs{{"/home/u/.mozilla/firefox/abcd1234.default-release", "default-release"},
                     {"/home/u/.mozilla/firefox/wxyz5678.default", "default"},
                     {"/home/u/.mozilla/firefox/Profiles/dash.-P", "-P"},
                     {"/home/u/.mozilla/firefox/kept/elsewhere", "Elsewhere \"quoted\" name"}}));
}

TEST(ProfilesIni, ValuesAreReadRawAndOddEntriesAreLeftOut) {
    // Backslash escapes stay literal. Profiles 1 to 3 warn: no Path, no Name, Name not UTF-8.
    // Profile4 has no IsRelative, yet its path is joined to the base and normalised to /f/sub/x.
    // Profile5 is absolute and still inside /f. [ProfileX] and [Profile] are skipped without
    // warning, and [Profile007] counts as a profile.
    std::string const text = "[Profile0]\nName=back\\slash \\s kept\nIsRelative=1\nPath=a\n"
                             "[Profile1]\nName=no path\nIsRelative=1\n"
                             "[Profile2]\nIsRelative=1\nPath=no-name\n"
                             "[Profile3]\nName=\xff\xfe\nIsRelative=1\nPath=not-utf8\n"
                             "[Profile4]\nName=relative without IsRelative\nPath=sub/dir/../x\n"
                             "[Profile5]\nName=  spaced  \nIsRelative=0\nPath=/f/abs/with space\n"
                             "[ProfileX]\nName=not a profile group\nPath=x\n"
                             "[Profile]\nName=nor this\nPath=x\n"
                             "[Profile007]\nName=leading zeros\nIsRelative=1\nPath=z\n";
    auto const found = desktop::parse_profiles_ini(text, "/f");
    // GKeyFile drops the spaces after "=", not those at the end.
    EXPECT_EQ(pairs(found.profiles), (Pairs{{"/f/a", "back\\slash \\s kept"},
                                            {"/f/sub/x", "relative without IsRelative"},
                                            {"/f/abs/with space", "spaced  "},
                                            {"/f/z", "leading zeros"}}));
    // Only the three groups that look like profiles but cannot be used produce warnings, in file
    // order.
    EXPECT_EQ(found.warnings, (std::vector<std::string>{"[Profile1] has no Path; left out",
                                                        "[Profile2] has no usable Name; left out",
                                                        "[Profile3] has no usable Name; left out"}));
}

TEST(ProfilesIni, BrokenFilesGiveNoProfilesAndOneWarning) {
    // Each text fails to parse as INI, and the single warning wraps the parser's own reason in
    // "not an INI file (...)".
    for (std::string const text :
         {"this is not an ini file\n", "[Profile0\nName=x\n", "Name=outside a group\n"}) {
        auto const found = desktop::parse_profiles_ini(text, "/f");
        EXPECT_TRUE(found.profiles.empty()) << text;
        ASSERT_EQ(found.warnings.size(), 1u) << text;
        EXPECT_TRUE(found.warnings[0].starts_with("not an INI file (")) << found.warnings[0];
        EXPECT_TRUE(found.warnings[0].ends_with("); no profiles listed")) << found.warnings[0];
    }
    // A file with only a [General] group or no text at all is an empty list, not an error, so no
    // warning is expected.
    EXPECT_TRUE(desktop::parse_profiles_ini("[General]\nVersion=2\n", "/f").profiles.empty());
    EXPECT_TRUE(desktop::parse_profiles_ini("", "/f").warnings.empty());
}

// ---- reading the files -------------------------------------------------------------------

TEST(Discover, ReadsEachBrowsersFileUnderItsRoot) {
    TempDir tmp;
    // Temporary home and config roots keep the test off the real user's files.
    desktop::Roots const roots{tmp.path / "home", tmp.path / "config"};
    fs::create_directories(roots.home / ".mozilla" / "firefox");
    fs::copy_file(fixtures / "firefox-profiles.ini", roots.home / ".mozilla/firefox/profiles.ini");
    fs::create_directories(roots.config_home / "google-chrome");
    fs::copy_file(fixtures / "chrome-local-state.json", roots.config_home / "google-chrome/Local State");

    // The chromium-family list comes from the config root; its four fixture profiles are expected
    // with no warnings.
    auto const chrome = desktop::discover(browser("google-chrome.desktop"), roots);
    EXPECT_TRUE(chrome.warnings.empty()) << joined(chrome.warnings);
    EXPECT_EQ(chrome.profiles.size(), 4u);

    auto const firefox = desktop::discover(browser("firefox.desktop"), roots);
    EXPECT_TRUE(firefox.warnings.empty()) << joined(firefox.warnings);
    ASSERT_EQ(firefox.profiles.size(), 4u);
    // Firefox-family keys are absolute folders under the temporary home, not names relative to the
    // list.
    EXPECT_EQ(firefox.profiles[0].key, (roots.home / ".mozilla/firefox/abcd1234.default-release").string());

    // Never run: no file, no profiles, nothing to warn about.
    for (char const* id : {"chromium.desktop", "librewolf.desktop", "microsoft-edge.desktop"}) {
        auto const none = desktop::discover(browser(id), roots);
        EXPECT_TRUE(none.profiles.empty()) << id;
        EXPECT_TRUE(none.warnings.empty()) << id;
    }
    // Empty roots resolve to no path at all, and that too is silent.
    EXPECT_TRUE(desktop::discover(browser("chromium.desktop"), desktop::Roots{}).warnings.empty());
}

TEST(Discover, UnreadableFilesAreSkippedWithAWarningNamingThem) {
    TempDir tmp;
    desktop::Roots const roots{tmp.path / "home", tmp.path / "config"};
    auto const chromium = roots.config_home / "chromium/Local State";
    auto const edge = roots.config_home / "microsoft-edge/Local State";
    auto const brave = roots.config_home / "BraveSoftware/Brave-Browser/Local State";
    auto const vivaldi = roots.config_home / "vivaldi/Local State";
    auto const librewolf = roots.home / ".librewolf/profiles.ini";
    write_file(chromium, "{\"profile\": ");
    // A folder in place of the file must be reported as not a regular file instead of failing
    // somewhere during reading.
    fs::create_directories(edge); // a folder where the file should be
    // Just over the limit, though valid JSON.
    std::string huge = R"({"profile": {"info_cache": {"Default": {"name": "A"}}}, "pad": ")";
    // The padding makes the file max_list_bytes + 1 bytes long: the prefix plus (max - prefix - 1)
    // 'x' plus the two closing characters.
    huge += std::string(desktop::max_list_bytes - huge.size() - 1, 'x') + "\"}";
    write_file(brave, huge);
    // "Bad" has a number for an entry, so only that entry is dropped while "Default" is kept.
    write_file(vivaldi, R"({"profile": {"info_cache": {"Default": {"name": "Kept"}, "Bad": 3}}})");
    write_file(librewolf, "garbage\n");

    struct Case {
        char const* id;
        fs::path file;
        std::string why;
    } const cases[] = {
        {"chromium.desktop", chromium, "not JSON"},
        {"microsoft-edge.desktop", edge, "not a regular file"},
        {"brave-browser.desktop", brave, "the file is larger than 8 MiB"},
        {"librewolf.desktop", librewolf, "not an INI file ("},
    };
    // Each failure gives one warning that starts with the file's path, then ": " and the reason,
    // and ends with "; no profiles listed"; the warning text names 8 MiB for the size limit.
    for (auto const& c : cases) {
        auto const found = desktop::discover(browser(c.id), roots);
        EXPECT_TRUE(found.profiles.empty()) << c.id;
        ASSERT_EQ(found.warnings.size(), 1u) << c.id;
        EXPECT_TRUE(found.warnings[0].starts_with(c.file.string() + ": " + c.why)) << found.warnings[0];
        EXPECT_TRUE(found.warnings[0].ends_with("; no profiles listed")) << found.warnings[0];
    }

    // Per-entry warnings get the same path prefix as whole-file warnings.
    auto const partly = desktop::discover(browser("vivaldi-stable.desktop"), roots);
    EXPECT_EQ(pairs(partly.profiles), (Pairs{{"Default", "Kept"}}));
    EXPECT_EQ(partly.warnings,
              std::vector<std::string>{vivaldi.string() + ": profile \"Bad\" has no usable name; left out"});

    // Exactly at the limit is still read.
    huge.pop_back();
    huge.pop_back();
    huge += "\"}";
    huge.erase(huge.size() - 3, 1);
    ASSERT_EQ(huge.size(), desktop::max_list_bytes);
    write_file(brave, huge);
    auto const at_limit = desktop::discover(browser("brave-browser.desktop"), roots);
    EXPECT_EQ(pairs(at_limit.profiles), (Pairs{{"Default", "A"}})) << joined(at_limit.warnings);
}

// ---- the command line --------------------------------------------------------------------

TEST(ExecLine, FieldCodesAreExpandedAsTheDesktopEntrySpecificationSays) {
    // Fields in order: Exec line, name, icon and desktop file path; the Exec is replaced in each
    // case below.
    desktop::Entry entry{"", "Fake Browser", "fake-icon", "/apps/fake.desktop"};
    struct Case {
        char const* exec;
        std::vector<std::string> argv;
    } const cases[] = {
        {"/usr/bin/google-chrome-stable %U", {"/usr/bin/google-chrome-stable"}},
        {"firefox-esr %u", {"firefox-esr"}},
        {"browser %f %F %u %U %d %D %n %N %v %m", {"browser"}},
        {"browser --new-window %U --flag", {"browser", "--new-window", "--flag"}},
        {"browser %i", {"browser", "--icon", "fake-icon"}},
        {"browser %c %k", {"browser", "Fake Browser", "/apps/fake.desktop"}},
        {"browser --class=%c", {"browser", "--class=Fake Browser"}},
        {"browser --rate=100%% 50%%off %%u", {"browser", "--rate=100%", "50%off", "%u"}},
        {"browser --x=%u", {"browser", "--x="}},
        {"browser %q %", {"browser", "%"}}, // an unknown code goes; a lone "%" at the end stays
        {"\"/opt/My Browser/run\" 'single quoted' \"with \\\"escapes\\\"\"",
         {"/opt/My Browser/run", "single quoted", "with \"escapes\""}},
        {"env A=1 browser \"\" %U", {"env", "A=1", "browser", ""}},
        {"\"browser\" \"%%\"", {"browser", "%"}},
    };
    // The expansion error is printed alongside the Exec line when a case is rejected.
    for (auto const& c : cases) {
        entry.exec = c.exec;
        auto const argv = desktop::expand_exec(entry);
        ASSERT_TRUE(argv.has_value()) << c.exec << ": " << argv.error();
        EXPECT_EQ(*argv, c.argv) << c.exec;
    }
    // With no icon, %i expands to nothing at all rather than a bare "--icon".
    entry.icon.clear();
    entry.exec = "browser %i %U";
    EXPECT_EQ(desktop::expand_exec(entry).value(), std::vector<std::string>{"browser"});
}

TEST(ExecLine, UnusableExecLinesAreErrors) {
    // Each of these leaves no program to run: nothing, only blanks, an unclosed quote, or only
    // field codes.
    for (char const* exec : {"", "   ", "\"unterminated", "%U", "%f %u"}) {
        auto const argv = desktop::expand_exec({exec, "B", "", "/b.desktop"});
        ASSERT_FALSE(argv.has_value()) << exec;
        EXPECT_FALSE(argv.error().empty());
    }
}

TEST(ExecLine, ProfileArgumentsStayWholeAndTheUrlGoesLast) {
    // The URL holds quotes, ampersands and spaces, which must reach the browser unchanged as one
    // argument, with no shell quoting applied.
    desktop::Entry const chrome{"/usr/bin/google-chrome-stable %U", "Google Chrome", "google-chrome",
                                "/usr/share/applications/google-chrome.desktop"};
    desktop::Entry const firefox{"/usr/lib/firefox-esr/firefox-esr %u", "Firefox ESR", "firefox-esr",
                                 "/usr/share/applications/firefox-esr.desktop"};
    std::string const url = "https://example.com/a?b=c&d='e' \"f\"";
    struct Case {
        desktop::Entry const* entry;
        Family family;
        Profile profile;
        std::vector<std::string> argv;
    } const cases[] = {
        {&chrome,
         Family::chromium,
         {"Default", "Person 1"},
         {"/usr/bin/google-chrome-stable", "--profile-directory=Default", url}},
        {&chrome,
         Family::chromium,
         {"Profile 1", "Work"},
         {"/usr/bin/google-chrome-stable", "--profile-directory=Profile 1", url}},
        {&chrome,
         Family::chromium,
         {"-x \"quoted\" 'too'", "odd"},
         {"/usr/bin/google-chrome-stable", "--profile-directory=-x \"quoted\" 'too'", url}},
        {&firefox,
         Family::firefox,
         {"/home/u/.mozilla/firefox/abcd.default-release", "default-release"},
         {"/usr/lib/firefox-esr/firefox-esr", "--profile", "/home/u/.mozilla/firefox/abcd.default-release",
          url}},
        {&firefox,
         Family::firefox,
         {"/home/u/.mozilla/firefox/-P \"q\"", "-P"},
         {"/usr/lib/firefox-esr/firefox-esr", "--profile", "/home/u/.mozilla/firefox/-P \"q\"", url}},
    };
    for (auto const& c : cases) {
        auto const argv = desktop::launch_argv(*c.entry, c.family, c.profile, url);
        ASSERT_TRUE(argv.has_value()) << argv.error();
        EXPECT_EQ(*argv, c.argv) << c.profile.key;
    }
    // Arguments come from the profile's key; the name "-P" never reaches the command line.
    EXPECT_EQ(desktop::profile_arguments(Family::firefox, {"/p", "-P"}),
              (std::vector<std::string>{"--profile", "/p"}));
    // An entry with an empty Exec cannot be launched, so an error is returned instead of an
    // argument list.
    EXPECT_FALSE(
        desktop::launch_argv({"", "B", "", ""}, Family::chromium, {"Default", "A"}, url).has_value());
}

TEST(ExecLine, PrivateWindowsAndContainersAreArgumentsOfTheirOwn) {
    // The keys and names start with dashes to show they are never read as options.
    Profile const person{"Profile 1", "Person"};
    Profile const work{"/h/.mozilla/firefox/w.work", "-work"};
    std::string const url = "https://example.com/a?b=c&d=é #f";
    // The URL percent-encoded as a whole, including its reserved characters, the space, the '#'
    // and each byte of the non-ASCII character.
    std::string const encoded = "https%3A%2F%2Fexample.com%2Fa%3Fb%3Dc%26d%3D%C3%A9%20%23f";
    using Args = std::vector<std::string>;
    // `Choice` holds an optional profile, whether to open a private window, and an optional
    // container name.
    struct Case {
        Family family;
        desktop::Choice choice;
        Args args;
    } const cases[] = {
        {Family::chromium, {std::nullopt, true, std::nullopt}, {"--incognito", url}},
        {Family::chromium,
         {person, true, std::nullopt},
         {"--profile-directory=Profile 1", "--incognito", url}},
        {Family::chromium, {person, false, std::nullopt}, {"--profile-directory=Profile 1", url}},
        {Family::firefox, {std::nullopt, true, std::nullopt}, {"--private-window", url}},
        {Family::firefox, {work, true, std::nullopt}, {"--profile", work.key, "--private-window", url}},
        {Family::firefox,
         {work, false, "Work"},
         {"--profile", work.key, "ext+container:name=Work&url=" + encoded}},
        // Whatever the name holds stays inside the one link.
        {Family::firefox,
         {work, false, "-a \"b\" & c=d"},
         {"--profile", work.key, "ext+container:name=-a%20%22b%22%20%26%20c%3Dd&url=" + encoded}},
    };
    // `choice_key` is streamed only to name the failing case.
    for (auto const& c : cases)
        EXPECT_EQ(desktop::choice_arguments(c.family, c.choice, url), c.args)
            << desktop::choice_key(c.choice);

    // Names and keys: a plain profile keeps the key it always had; the others differ from it and
    // from each other.
    EXPECT_EQ(desktop::target_name("Firefox", desktop::Choice{std::nullopt, true, std::nullopt}),
              "Firefox — Private window");
    EXPECT_EQ(desktop::target_name("Firefox", desktop::Choice{work, true, std::nullopt}),
              "Firefox — -work — Private window");
    EXPECT_EQ(desktop::target_name("Firefox", desktop::Choice{work, false, "Bank"}),
              "Firefox — -work — Container Bank");
    EXPECT_EQ(desktop::choice_key({person, false, std::nullopt}), "Profile 1");
    // Five choices: the same profile plain and private, a private window with no profile, and one
    // profile in two containers; the loops check every pair differs.
    std::vector<std::string> const keys = {
        desktop::choice_key({person, false, std::nullopt}), desktop::choice_key({person, true, std::nullopt}),
        desktop::choice_key({std::nullopt, true, std::nullopt}), desktop::choice_key({work, false, "A"}),
        desktop::choice_key({work, false, "B"})};
    for (std::size_t i = 0; i < keys.size(); ++i)
        for (std::size_t j = i + 1; j < keys.size(); ++j)
            EXPECT_NE(keys[i], keys[j]);

    // Flatpak's entries forward files between markers; the link is no file and goes last.
    desktop::Entry const flatpak{"/usr/bin/flatpak run --branch=stable --arch=x86_64 --command=firefox "
                                 "--file-forwarding org.mozilla.firefox @@u %u @@",
                                 "Firefox", "org.mozilla.firefox", "/f/org.mozilla.firefox.desktop"};
    // The flatpak entry's "@@u %u @@" file-forwarding markers vanish together with the code
    // between them; the profile, private-window argument and URL follow the remaining words, so
    // the URL is not passed as a forwarded file.
    EXPECT_EQ(
        desktop::launch_argv(flatpak, Family::firefox, desktop::Choice{work, true, std::nullopt}, url)
            .value_or(Args{}),
        (Args{"/usr/bin/flatpak", "run", "--branch=stable", "--arch=x86_64", "--command=firefox",
              "--file-forwarding", "org.mozilla.firefox", "--profile", work.key, "--private-window", url}));
    // Snap's entries start the snap through env; nothing to drop there.
    desktop::Entry const snap{"env BAMF_DESKTOP_FILE_HINT=/var/lib/snapd/desktop/applications/"
                              "chromium_chromium.desktop /snap/bin/chromium %U",
                              "Chromium", "chromium",
                              "/var/lib/snapd/desktop/applications/chromium_chromium.desktop"};
    // Here the private-window argument goes after the program run through env, and the URL stays
    // last.
    EXPECT_EQ(
        desktop::launch_argv(snap, Family::chromium, desktop::Choice{std::nullopt, true, std::nullopt}, url)
            .value_or(Args{}),
        (Args{"env", "BAMF_DESKTOP_FILE_HINT=/var/lib/snapd/desktop/applications/chromium_chromium.desktop",
              "/snap/bin/chromium", "--incognito", url}));
}

// ---- where the lists are -------------------------------------------------------------------

// Firefox reads ~/.mozilla/firefox while that folder exists, else $XDG_CONFIG_HOME/mozilla/firefox.
TEST(ProfileTable, FirefoxKeepsTheLegacyFolderWhileItExists) {
    // Each step below changes only which folders exist, so `list_file` and `discover` are checked
    // against the disk as it is.
    TempDir tmp;
    desktop::Roots const roots{tmp.path / "home", tmp.path / "config"};
    auto const legacy = roots.home / ".mozilla/firefox";
    auto const xdg = roots.config_home / "mozilla/firefox";
    auto const& firefox = browser("firefox-esr.desktop");
    auto names = [&] {
        std::vector<std::string> out;
        for (auto const& p : desktop::discover(firefox, roots).profiles)
            out.push_back(p.name);
        return out;
    };
    // When neither folder exists, the legacy path is reported, since that is where a fresh list
    // would be created.
    EXPECT_EQ(desktop::list_file(firefox, roots), legacy / "profiles.ini"); // neither: where it would start

    write_file(xdg / "profiles.ini", "[Profile0]\nName=new\nIsRelative=1\nPath=n.new\n");
    EXPECT_EQ(desktop::list_file(firefox, roots), xdg / "profiles.ini");
    // With only the config-root list present, its one profile is what `discover` returns.
    EXPECT_EQ(names(), std::vector<std::string>{"new"});

    fs::create_directories(legacy); // the legacy folder wins as soon as it exists, list or not
    EXPECT_EQ(desktop::list_file(firefox, roots), legacy / "profiles.ini");
    // An empty legacy folder hides the config-root list completely: no profiles, and `names` gives
    // no warning text to look at.
    EXPECT_EQ(names(), std::vector<std::string>{});
    write_file(legacy / "profiles.ini", "[Profile0]\nName=old\nIsRelative=1\nPath=o.old\n");
    EXPECT_EQ(names(), std::vector<std::string>{"old"});

    // A legacy folder that cannot be looked at is not silently replaced by the other one.
    fs::remove_all(roots.home / ".mozilla");
    fs::create_directories(roots.home);
    // Two links pointing at each other, so looking at ~/.mozilla fails with a symlink loop error
    // instead of reporting that the folder is absent.
    fs::create_directory_symlink("loop", roots.home / ".mozilla");
    fs::create_directory_symlink(".mozilla", roots.home / "loop");
    // The failure gives one warning naming the legacy list path; the config-root list is not used
    // as a substitute.
    auto const looped = desktop::discover(firefox, roots);
    EXPECT_TRUE(looped.profiles.empty());
    ASSERT_EQ(looped.warnings.size(), 1u);
    EXPECT_TRUE(looped.warnings[0].starts_with((legacy / "profiles.ini").string() + ": "))
        << looped.warnings[0];
    EXPECT_TRUE(looped.warnings[0].ends_with("; no profiles listed")) << looped.warnings[0];
}

TEST(Discover, FlatpakAndSnapBrowsersKeepTheirListsInTheirOwnFolders) {
    TempDir tmp;
    desktop::Roots const roots{tmp.path / "home", tmp.path / "config"};
    // The same fixtures are placed inside each sandbox folder, so each browser must read only its
    // own copy.
    auto const chromium_state = read_file(fixtures / "chrome-local-state.json");
    auto const ini = read_file(fixtures / "firefox-profiles.ini");
    auto const var = roots.home / ".var/app";
    write_file(var / "org.mozilla.firefox/.mozilla/firefox/profiles.ini", ini);
    write_file(var / "org.chromium.Chromium/config/chromium/Local State", chromium_state);
    // A newer Flatpak Firefox that never had ~/.mozilla inside its sandbox.
    write_file(var / "io.gitlab.librewolf-community/.librewolf/profiles.ini",
               "[Profile0]\nName=wolf\nIsRelative=1\nPath=w.wolf\n");
    write_file(roots.home / "snap/firefox/common/.mozilla/firefox/profiles.ini",
               "[Profile0]\nName=snappy\nIsRelative=1\nPath=s.snappy\n");
    write_file(roots.home / "snap/chromium/common/chromium/Local State",
               R"({"profile": {"info_cache": {"Default": {"name": "Snap Person"}}}})");
    // The host's own folders are other browsers' lists.
    write_file(roots.config_home / "chromium/Local State",
               R"({"profile": {"info_cache": {"Default": {"name": "Host Person"}}}})");

    struct Case {
        char const* id;
        Pairs profiles;
    } const cases[] = {
        {"org.mozilla.firefox.desktop",
         {{(var / "org.mozilla.firefox/.mozilla/firefox/abcd1234.default-release").string(),
           "default-release"},
          {(var / "org.mozilla.firefox/.mozilla/firefox/wxyz5678.default").string(), "default"},
          {(var / "org.mozilla.firefox/.mozilla/firefox/Profiles/dash.-P").string(), "-P"},
          {(var / "org.mozilla.firefox/.mozilla/firefox/kept/elsewhere").string(),
           "Elsewhere \"quoted\" name"}}},
        {"org.chromium.Chromium.desktop",
         {{"Default", "Person 1"},
          {"Profile 1", "Work \"Team\" 'A'"},
          {"Profile 10", "Ünïcode — ✓"},
          {"Profile 2", "-starts with a dash"}}},
        {"io.gitlab.librewolf-community.desktop",
         {{(var / "io.gitlab.librewolf-community/.librewolf/w.wolf").string(), "wolf"}}},
        {"firefox_firefox.desktop",
         {{(roots.home / "snap/firefox/common/.mozilla/firefox/s.snappy").string(), "snappy"}}},
        {"chromium_chromium.desktop", {{"Default", "Snap Person"}}},
        {"chromium.desktop", {{"Default", "Host Person"}}},
        {"firefox.desktop", {}},
        {"com.google.Chrome.desktop", {}},
    };
    for (auto const& c : cases) {
        auto const found = desktop::discover(browser(c.id), roots);
        EXPECT_TRUE(found.warnings.empty()) << c.id << ": " << joined(found.warnings);
        EXPECT_EQ(pairs(found.profiles), c.profiles) << c.id;
    }
    // The sandbox's XDG config folder, when it has no legacy one.
    write_file(var / "org.mozilla.firefox/config/mozilla/firefox/profiles.ini",
               "[Profile0]\nName=xdg\nIsRelative=1\nPath=x.xdg\n");
    EXPECT_EQ(desktop::discover(browser("org.mozilla.firefox.desktop"), roots).profiles.size(), 4u);
    // With the sandbox's legacy folder gone, its config-root list is read and keys point into that
    // config folder.
    fs::remove_all(var / "org.mozilla.firefox/.mozilla");
    EXPECT_EQ(pairs(desktop::discover(browser("org.mozilla.firefox.desktop"), roots).profiles),
              (Pairs{{(var / "org.mozilla.firefox/config/mozilla/firefox/x.xdg").string(), "xdg"}}));
}

// ---- bad lists ------------------------------------------------------------------------------

TEST(ProfilesIni, FoldersOutsideTheBrowsersAreLeftOut) {
    // Profiles 0 to 4 lead outside /h/ff: through "..", as an absolute path elsewhere, as the base
    // folder itself, or as a sibling that merely starts with the same characters. Profile5
    // normalises to /h/ff/in, and "..x" is a plain name, not a parent step; both are kept.
    std::string const text = "[Profile0]\nName=up\nIsRelative=1\nPath=../other\n"
                             "[Profile1]\nName=deep up\nIsRelative=1\nPath=a/../../b\n"
                             "[Profile2]\nName=absolute\nIsRelative=0\nPath=/srv/profiles/x\n"
                             "[Profile3]\nName=the folder itself\nIsRelative=1\nPath=.\n"
                             "[Profile4]\nName=sibling prefix\nIsRelative=0\nPath=/h/ff-evil/x\n"
                             "[Profile5]\nName=inside\nIsRelative=0\nPath=/h/ff/sub/../in\n"
                             "[Profile6]\nName=dotted\nIsRelative=1\nPath=..x\n";
    auto const found = desktop::parse_profiles_ini(text, "/h/ff");
    EXPECT_EQ(pairs(found.profiles), (Pairs{{"/h/ff/in", "inside"}, {"/h/ff/..x", "dotted"}}));
    std::vector<std::string> expected;
    for (char const* group : {"Profile0", "Profile1", "Profile2", "Profile3", "Profile4"})
        expected.push_back(std::string("[") + group + "] names a folder outside \"/h/ff\"; left out");
    // Warnings follow group order and quote the base folder.
    EXPECT_EQ(found.warnings, expected);
}

TEST(Names, LineBreaksAndControlCharactersMakeANameUnusable) {
    // Dashes, quotes, spaces and non-ASCII text are accepted, since arguments are passed whole and
    // names only label entries.
    for (std::string const good : {"Work", "\"quoted\" 'too'", "-P", "--incognito", "Ünïcode — ✓", "a b"})
        EXPECT_TRUE(desktop::usable_name(good)) << good;
    // Rejected: empty names, line breaks, tabs, NUL, DEL, the Unicode line and paragraph
    // separators and invalid UTF-8. Each of these could break a one-line listing of names.
    for (std::string const& bad : std::vector<std::string>{
             "", "two\nlines", "cr\r", "tab\there", std::string("nul\0x", 5), "del\x7f", "next\xc2\x85line",
             "line\xe2\x80\xa8sep", "para\xe2\x80\xa9sep", "\xff\xfe"})
        EXPECT_FALSE(desktop::usable_name(bad)) << bad;

    // The same rule applies to names in Local State and, through the folder-name check, to
    // directory keys: a tab in a key gives the directory warning instead.
    auto const state = desktop::parse_local_state(
        R"({"profile": {"info_cache": {"Default": {"name": "Two\nlines"}, "Tab\tdir": {"name": "T"},
            "Profile 1": {"name": "-kept \"as is\""}}}})");
    EXPECT_EQ(pairs(state.profiles), (Pairs{{"Profile 1", "-kept \"as is\""}}));
    EXPECT_EQ(state.warnings,
              (std::vector<std::string>{"profile \"Default\" has no usable name; left out",
                                        "profile directory \"Tab\tdir\" is not a folder name; left out"}));
    // A control character in an INI Name counts as an unusable Name, not as a parse failure.
    auto const ini = desktop::parse_profiles_ini("[Profile0]\nName=bell\x07\nIsRelative=1\nPath=a\n", "/f");
    EXPECT_TRUE(ini.profiles.empty());
    EXPECT_EQ(ini.warnings, std::vector<std::string>{"[Profile0] has no usable Name; left out"});
}

TEST(Containers, TheVisibleContainersOfARealShapedFileAreListed) {
    // Only visible containers are listed, and they keep the file's order instead of being sorted.
    auto const found = desktop::parse_containers_json(read_file(fixtures / "firefox-containers.json"));
    std::vector<std::string> names;
    for (auto const& c : found.containers)
        names.push_back(c.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Personal", "Work", "Banking", "Shopping", "Team \"A\" & B",
                                               "-x --private-window"}));
    // The warning quotes the raw name even though it holds a line break.
    EXPECT_EQ(found.warnings,
              std::vector<std::string>{"container 8 \"Old\nline\" has no usable name; left out"});

    // Files of the earlier version name the built-in ones by string-bundle ids.
    auto const older = desktop::parse_containers_json(
        R"({"version":4,"identities":[{"l10nID":"userContextWork.label","public":true},
            {"l10nID":"userContextUnknown.label","public":true},{"name":"Work","public":true},
            {"name":"hidden"},{"name":3,"public":true},[],{"name":"","public":true}]})");
    ASSERT_EQ(older.containers.size(), 1u);
    EXPECT_EQ(older.containers[0].name, "Work");
    EXPECT_EQ(older.warnings,
              (std::vector<std::string>{"container 1 has no usable name; left out",
                                        "container 2 \"Work\" has the name of an earlier one; left out",
                                        "container 4 has no usable name; left out",
                                        "container 5 is not an object; left out",
                                        "container 6 \"\" has no usable name; left out"}));
}

TEST(Containers, BrokenFilesGiveNoContainersAndOneWarning) {
    // Unlike the Local State case, these brackets are never closed, so the text is not JSON at all
    // and must fail parsing without deep recursion.
    std::string deep;
    for (int i = 0; i < 100000; ++i)
        deep += R"({"identities":[)";
    // A top-level array and an "identities" that is an object are both read as a missing list.
    struct Case {
        std::string text;
        std::string warning;
    } const cases[] = {
        {"{\"identities\": [", "not JSON; no containers listed"},
        {"", "not JSON; no containers listed"},
        {"[]", "no identities list; no containers listed"},
        {R"({"identities": {"name": "x"}})", "no identities list; no containers listed"},
        {deep, "not JSON; no containers listed"},
    };
    // Only the first 40 characters are printed, since `deep` is about 1.5 MB.
    for (auto const& c : cases) {
        auto const found = desktop::parse_containers_json(c.text);
        EXPECT_TRUE(found.containers.empty()) << c.text.substr(0, 40);
        EXPECT_EQ(found.warnings, std::vector<std::string>{c.warning}) << c.text.substr(0, 40);
    }
}

TEST(Discover, LinkLoopsHugeFilesAndLinksLeadingOutsideAreSkippedWithAWarning) {
    TempDir tmp;
    desktop::Roots const roots{tmp.path / "home", tmp.path / "config"};
    auto const folder = roots.home / ".mozilla/firefox";
    // Profile folders are resolved through symlinks and must still lie inside the list's folder;
    // "inside" is a real folder, "out" links to a sibling of home.
    fs::create_directories(folder / "inside");
    fs::create_directories(tmp.path / "outside");
    write_file(folder / "profiles.ini", "[Profile0]\nName=inside\nIsRelative=1\nPath=inside\n"
                                        "[Profile1]\nName=linked out\nIsRelative=1\nPath=out\n"
                                        "[Profile2]\nName=looped\nIsRelative=1\nPath=loop-a\n");
    fs::create_directory_symlink(tmp.path / "outside", folder / "out");
    // "loop-a" and "loop-b" point at each other, so resolving "looped" fails; the test expects
    // that to count as leading outside.
    fs::create_directory_symlink("loop-b", folder / "loop-a");
    fs::create_directory_symlink("loop-a", folder / "loop-b");
    auto const found = desktop::discover(browser("firefox.desktop"), roots);
    EXPECT_EQ(pairs(found.profiles), (Pairs{{(folder / "inside").string(), "inside"}}));
    auto const ini = (folder / "profiles.ini").string();
    // Both rejected profiles get the list's path prefix and the folder's path in quotes, and order
    // follows the groups.
    ASSERT_EQ(found.warnings.size(), 2u) << joined(found.warnings);
    EXPECT_EQ(found.warnings[0],
              ini + ": profile \"linked out\" leads outside \"" + folder.string() + "\"; left out");
    EXPECT_EQ(found.warnings[1],
              ini + ": profile \"looped\" leads outside \"" + folder.string() + "\"; left out");

    // The list itself as a loop, and a containers.json that is a loop or too large.
    fs::create_symlink("profiles.ini.2", folder / "profiles.ini.1");
    fs::create_symlink("profiles.ini.1", folder / "profiles.ini.2");
    fs::remove(folder / "profiles.ini");
    fs::create_symlink("profiles.ini.1", folder / "profiles.ini");
    auto const looped = desktop::discover(browser("firefox.desktop"), roots);
    EXPECT_TRUE(looped.profiles.empty());
    EXPECT_EQ(looped.warnings,
              std::vector<std::string>{ini + ": Too many levels of symbolic links; no profiles listed"});

    // A containers.json that links to itself gives the same loop message, with "no containers
    // listed".
    fs::create_symlink("containers.json", folder / "inside/containers.json");
    auto const self = desktop::discover_containers(folder / "inside");
    EXPECT_TRUE(self.containers.empty());
    EXPECT_EQ(self.warnings,
              std::vector<std::string>{(folder / "inside/containers.json").string() +
                                       ": Too many levels of symbolic links; no containers listed"});
    fs::remove(folder / "inside/containers.json");
    // The padding alone is max_list_bytes, so the whole file is over the limit even though the
    // JSON is valid.
    write_file(folder / "inside/containers.json",
               R"({"identities": [{"name": "A", "public": true}], "pad": ")" +
                   std::string(desktop::max_list_bytes, ' ') + "\"}");
    auto const huge = desktop::discover_containers(folder / "inside");
    EXPECT_TRUE(huge.containers.empty());
    EXPECT_EQ(huge.warnings,
              std::vector<std::string>{(folder / "inside/containers.json").string() +
                                       ": the file is larger than 8 MiB; no containers listed"});
    fs::remove(folder / "inside/containers.json");
    // A profile without a containers.json is normal and must not warn.
    EXPECT_EQ(desktop::discover_containers(folder / "inside").warnings, std::vector<std::string>{});
}

// ---- the browsers of this machine ------------------------------------------------------------

namespace {

// Runs argv under `timeout` with only the given environment; its exit status, -1 when it could not
// be started.
int run_with(std::vector<std::string> argv, std::vector<std::string> const& env, std::string& output) {
    // The child runs under timeout 180, so a hung browser cannot stall the suite; the program and
    // timeout are looked up through the search path.
    argv.insert(argv.begin(), {"timeout", "180"});
    // `g_spawn_sync` takes mutable char* arrays, so argv is taken by value and env copied, and
    // both lists end in nullptr.
    std::vector<char*> args, envp;
    for (auto& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> env_copy = env;
    for (auto& e : env_copy)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    gchar* out = nullptr;
    gchar* err = nullptr;
    gint status = 0;
    if (!g_spawn_sync(nullptr, args.data(), envp.data(), G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, &err,
                      &status, nullptr))
        return -1;
    // Standard output and error are joined so one assertion message shows everything the child
    // printed.
    output = std::string(out != nullptr ? out : "") + (err != nullptr ? err : "");
    g_free(out);
    g_free(err);
    // Returns 0 for a clean exit, the exit code for a failing exit, and 128 when the child did not
    // exit normally, e.g. when it was killed by a signal.
    return g_spawn_check_wait_status(status, nullptr) ? 0 : (WIFEXITED(status) ? WEXITSTATUS(status) : 128);
}

// `glib::String` takes ownership of the string GLib returns; only whether one was found matters
// here.
bool on_path(char const* program) {
    glib::String const found(g_find_program_in_path(program));
    return found != nullptr;
}

} // namespace

// The lists as the installed Firefox ESR and Chromium write them in a fresh home.
TEST(RealBrowsers, TheProfilesTheInstalledBrowsersCreateAreFound) {
    // Skipped, not failed, when either browser is absent.
    if (!on_path("firefox-esr") || !on_path("chromium"))
        GTEST_SKIP() << "firefox-esr and chromium are not installed (scripts/setup installs them)";
    TempDir tmp;
    desktop::Roots const roots{tmp.path / "home", tmp.path / "home/.config"};
    fs::create_directories(roots.config_home);
    // The child gets only these variables, so the browsers write into the temporary home;
    // MOZ_HEADLESS lets the profile be created without a display.
    std::vector<std::string> const env = {"HOME=" + roots.home.string(),
                                          "XDG_CONFIG_HOME=" + roots.config_home.string(),
                                          "XDG_CACHE_HOME=" + (tmp.path / "cache").string(),
                                          "PATH=" + std::string(std::getenv("PATH")), "MOZ_HEADLESS=1"};
    std::string output;
    // No ~/.mozilla: Firefox keeps its list under XDG_CONFIG_HOME.
    ASSERT_EQ(run_with({"firefox-esr", "-CreateProfile", "Work"}, env, output), 0) << output;
    auto const firefox = desktop::discover(browser("firefox-esr.desktop"), roots);
    EXPECT_TRUE(firefox.warnings.empty()) << joined(firefox.warnings);
    ASSERT_EQ(firefox.profiles.size(), 1u);
    EXPECT_EQ(firefox.profiles[0].name, "Work");
    EXPECT_EQ(fs::path(firefox.profiles[0].key).parent_path(), roots.config_home / "mozilla/firefox");
    // The key must be a folder the browser really created, not just a path read from the list.
    EXPECT_TRUE(fs::is_directory(firefox.profiles[0].key));

    // Once ~/.mozilla/firefox exists, Firefox itself writes there, and only that list counts.
    fs::create_directories(roots.home / ".mozilla/firefox");
    ASSERT_EQ(run_with({"firefox-esr", "-CreateProfile", "Legacy"}, env, output), 0) << output;
    auto const legacy = desktop::discover(browser("firefox-esr.desktop"), roots);
    EXPECT_TRUE(legacy.warnings.empty()) << joined(legacy.warnings);
    ASSERT_EQ(legacy.profiles.size(), 1u);
    EXPECT_EQ(legacy.profiles[0].name, "Legacy");
    EXPECT_EQ(fs::path(legacy.profiles[0].key).parent_path(), roots.home / ".mozilla/firefox");

    // Chromium writes its Local State in its folder under XDG_CONFIG_HOME.
    ASSERT_EQ(run_with({"chromium", "--headless=new", "--no-sandbox", "--no-first-run", "--disable-gpu",
                        "--user-data-dir=" + (roots.config_home / "chromium").string(),
                        "--profile-directory=Work", "--dump-dom", "about:blank"},
                       env, output),
              0)
        << output;
    auto const chromium = desktop::discover(browser("chromium.desktop"), roots);
    EXPECT_TRUE(chromium.warnings.empty()) << joined(chromium.warnings);
    ASSERT_EQ(chromium.profiles.size(), 1u);
    EXPECT_EQ(chromium.profiles[0].key, "Work");
    // Only the key is fixed by the command; the display name is whatever the browser assigns, so
    // it is only required to be usable.
    EXPECT_TRUE(desktop::usable_name(chromium.profiles[0].name)) << chromium.profiles[0].name;
}

// ---- the catalogue -----------------------------------------------------------------------

TEST(ProfileCatalogue, ProfileEntriesGetTheirOwnIdsAndSortAmongTheRest) {
    std::string const chrome = "/usr/share/applications/google-chrome.desktop";
    std::string const firefox = "/usr/share/applications/firefox.desktop";
    // `Found` holds a display name, the desktop file path and optionally a profile key; entries
    // without one are plain apps.
    std::vector<desktop::Found> found = {
        {"Google Chrome", chrome},
        {desktop::target_name("Google Chrome", "Work"), chrome, "Profile 1"},
        {desktop::target_name("Google Chrome", "Person 1"), chrome, "Default"},
        {"Firefox", firefox},
        {desktop::target_name("Firefox", "default-release"), firefox,
         "/h/.mozilla/firefox/a.default-release"},
        {desktop::target_name("Firefox", "-P"), firefox, "/h/.mozilla/firefox/b"},
        {"Files", "/usr/share/applications/org.gnome.Nautilus.desktop"},
        {"Google Chrome Canary", "/x/canary.desktop"},
    };
    // The catalogue sorts by name; byte order puts "Google Chrome Canary" before the profile
    // entries, as the note below explains.
    auto const list = commands::catalogue(found);
    std::vector<std::string> names;
    for (auto const& a : list)
        names.push_back(a.name);
    // "—" is E2 80 94: after every ASCII character, so "Google Chrome Canary" precedes the profiles.
    EXPECT_EQ(names, (std::vector<std::string>{
                         "Files", "Firefox", "Firefox — -P", "Firefox — default-release", "Google Chrome",
                         "Google Chrome Canary", "Google Chrome — Person 1", "Google Chrome — Work"}));
    for (auto const& a : list) {
        // Names are unique in this list, so each catalogue entry is matched to the input entry it
        // came from.
        auto const it = std::ranges::find(found, a.name, &desktop::Found::name);
        ASSERT_NE(it, found.end());
        EXPECT_EQ(a.path, it->path);
        EXPECT_EQ(a.id, it->profile ? commands::app_id(it->path, *it->profile) : commands::app_id(it->path));
    }
    // A profile entry's id is "app_" plus base64 of path, newline and key, so ids differ from the
    // plain entry's and between profiles.
    EXPECT_EQ(commands::app_id(chrome, "Default"), "app_" + commands::base64(chrome + "\nDefault"));
    EXPECT_NE(commands::app_id(chrome, "Default"), commands::app_id(chrome));
    EXPECT_NE(commands::app_id(chrome, "Default"), commands::app_id(chrome, "Profile 1"));
}

// GIO reads the XDG variables once per process, so the desktop-entry listing runs in a fresh one.
TEST(ProfileCatalogue, InstalledBrowsersListTheirProfilesAfterThemselves) {
    // The threadsafe style runs the death test in a freshly started process, so GIO first reads
    // the variables set inside `run`.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto run = [] {
        TempDir tmp;
        auto const home = tmp.path / "home";
        auto const data = home / ".local/share";
        auto const config = home / ".config";
        // All XDG folders point into the temporary directory, and the "C" locale keeps name
        // sorting independent of the host.
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_DATA_HOME", data.c_str(), 1);
        setenv("XDG_DATA_DIRS", (tmp.path / "system").c_str(), 1);
        setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        setenv("XDG_CONFIG_DIRS", (tmp.path / "config-system").c_str(), 1);
        unsetenv("XDG_CURRENT_DESKTOP");
        setenv("LC_ALL", "C", 1);
        // Builds a minimal desktop entry; `extra` adds lines such as Icon or NoDisplay.
        auto entry = [](std::string const& name, std::string const& exec, std::string const& extra = {}) {
            return "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + exec + "\n" + extra;
        };
        // GIO lists only entries whose program exists.
        auto const bin = tmp.path / "bin";
        // Empty executable stubs make each Exec program present on PATH, so GIO lists the entries.
        for (char const* program : {"chrome", "firefox", "chromium", "vivaldi", "editor"}) {
            write_file(bin / program, "#!/bin/sh\n");
            fs::permissions(bin / program, fs::perms::owner_all);
        }
        setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
        std::string const chrome_program = (bin / "chrome").string();
        auto const apps = data / "applications";
        write_file(apps / "google-chrome.desktop",
                   entry("Google Chrome", chrome_program + " %U", "Icon=chrome\n"));
        write_file(apps / "firefox.desktop", entry("Firefox", "firefox %u"));
        // This entry's list file below is not JSON, which gives one of the two expected warnings.
        write_file(apps / "chromium.desktop", entry("Chromium", "chromium %U")); // broken list
        write_file(apps / "vivaldi-stable.desktop",
                   entry("Vivaldi", "vivaldi %U", "NoDisplay=true\n")); // hidden
        write_file(apps / "editor.desktop", entry("Editor", "editor %f"));
        write_file(config / "google-chrome/Local State", read_file(fixtures / "chrome-local-state.json"));
        write_file(home / ".mozilla/firefox/profiles.ini", read_file(fixtures / "firefox-profiles.ini"));
        write_file(home / ".mozilla/firefox/wxyz5678.default/containers.json",
                   read_file(fixtures / "firefox-containers.json"));
        write_file(config / "chromium/Local State", "{ not json");
        write_file(config / "vivaldi/Local State",
                   R"({"profile": {"info_cache": {"Default": {"name": "V"}}}})");
        // Profiles of a browser that is not installed are not listed.
        write_file(config / "microsoft-edge/Local State",
                   R"({"profile": {"info_cache": {"Default": {"name": "E"}}}})");

        std::vector<std::string> warnings;
        // Only warnings from the "apps" target are kept, and the sink is uninstalled before the
        // list is inspected.
        core::logging::install([&](core::logging::Record const& r) {
            if (r.level == core::logging::Level::Warn && r.target == "apps")
                warnings.emplace_back(r.message);
        });
        auto const list = commands::get_installed_apps();
        core::logging::uninstall();

        bool ok = true;
        // Failures are written to stderr and collected in `ok`, because only the child's exit code
        // reaches the parent.
        auto check = [&](bool cond, std::string const& what) {
            if (!cond) {
                std::fprintf(stderr, "FAILED: %s\n", what.c_str());
                ok = false;
            }
        };
        std::vector<std::string> names;
        for (auto const& a : list)
            names.push_back(a.name);
        // Every browser has a private window, each profile one of its own; the containers of a
        // Firefox profile follow it.
        std::vector<std::string> const expected = {
            "Chromium",
            "Chromium — Private window", // its list is broken, its private window is not
            "Editor",
            "Firefox",
            "Firefox — -P",
            "Firefox — -P — Private window",
            "Firefox — default",
            "Firefox — default — Container -x --private-window",
            "Firefox — default — Container Banking",
            "Firefox — default — Container Personal",
            "Firefox — default — Container Shopping",
            "Firefox — default — Container Team \"A\" & B",
            "Firefox — default — Container Work",
            "Firefox — default — Private window",
            "Firefox — default-release",
            "Firefox — default-release — Private window",
            "Firefox — Elsewhere \"quoted\" name", // the order ignores case
            "Firefox — Elsewhere \"quoted\" name — Private window",
            "Firefox — Private window",
            "Google Chrome",
            "Google Chrome — -starts with a dash",
            "Google Chrome — -starts with a dash — Private window",
            "Google Chrome — Person 1",
            "Google Chrome — Person 1 — Private window",
            "Google Chrome — Private window",
            "Google Chrome — Work \"Team\" 'A'",
            "Google Chrome — Work \"Team\" 'A' — Private window",
            "Google Chrome — Ünïcode — ✓",
            "Google Chrome — Ünïcode — ✓ — Private window",
        };
        check(names == expected, "names:\n" + joined(names));
        std::string const chrome_file = (apps / "google-chrome.desktop").string();
        for (auto const& a : list) {
            if (a.name == "Google Chrome — Person 1")
                check(a.path == chrome_file && a.id == commands::app_id(chrome_file, "Default"),
                      "Person 1 id");
            if (a.name == "Google Chrome")
                check(a.id == commands::app_id(chrome_file), "plain id");
            if (a.name == "Firefox — default")
                check(a.id == commands::app_id((apps / "firefox.desktop").string(),
                                               (home / ".mozilla/firefox/wxyz5678.default").string()),
                      "Firefox id");
        }
        // Exactly two warnings: the chromium list that is not JSON, and the one container with an
        // unusable name.
        check(warnings.size() == 2 &&
                  warnings[0].starts_with((config / "chromium/Local State").string() + ": not JSON") &&
                  warnings[1] == (home / ".mozilla/firefox/wxyz5678.default/containers.json").string() +
                                     ": container 8 \"Old\nline\" has no usable name; left out",
              "warnings:\n" + joined(warnings));

        // The opener's side: the same targets, and the command each starts.
        g_autoptr(GDesktopAppInfo) chrome = g_desktop_app_info_new("google-chrome.desktop");
        g_autoptr(GDesktopAppInfo) firefox = g_desktop_app_info_new("firefox.desktop");
        check(chrome != nullptr && firefox != nullptr, "entries load");
        if (chrome != nullptr && firefox != nullptr) {
            auto const roots = desktop::roots_from_environment();
            // The counts exclude the plain entry: chrome has its own private window plus 4
            // profiles each plain and private, 1+8=9. Firefox has 1 private window, 4 profiles × 2
            // = 8, and 6 containers, 15 in all.
            auto const chrome_targets = desktop::targets_of(chrome, roots, {});
            auto const firefox_targets = desktop::targets_of(firefox, roots, {});
            check(chrome_targets.size() == 9 && firefox_targets.size() == 15, "target counts");
            auto argv_of = [&](std::vector<desktop::Target> const& targets, std::string const& name,
                               std::string const& url) {
                auto const t = std::ranges::find(targets, name, &desktop::Target::name);
                // A missing target yields a marker argument list, so the mismatch names the
                // problem instead of comparing against an empty list.
                return t == targets.end()
                           ? std::vector<std::string>{"(no such target)"}
                           : desktop::launch_argv(*t, url).value_or(std::vector<std::string>{});
            };
            std::string const url = "https://example.com/-x?a=b&c";
            std::string const dash = (home / ".mozilla/firefox/Profiles/dash.-P").string();
            std::string const plain = (home / ".mozilla/firefox/wxyz5678.default").string();
            struct Launch {
                std::vector<desktop::Target> const* targets;
                std::string name;
                std::vector<std::string> argv;
            } const launches[] = {
                {&chrome_targets,
                 "Google Chrome — -starts with a dash",
                 {chrome_program, "--profile-directory=Profile 2", url}},
                {&chrome_targets, "Google Chrome — Private window", {chrome_program, "--incognito", url}},
                {&chrome_targets,
                 "Google Chrome — Person 1 — Private window",
                 {chrome_program, "--profile-directory=Default", "--incognito", url}},
                {&firefox_targets, "Firefox — -P", {"firefox", "--profile", dash, url}},
                {&firefox_targets, "Firefox — Private window", {"firefox", "--private-window", url}},
                {&firefox_targets,
                 "Firefox — -P — Private window",
                 {"firefox", "--profile", dash, "--private-window", url}},
                {&firefox_targets,
                 "Firefox — default — Container Work",
                 {"firefox", "--profile", plain,
                  "ext+container:name=Work&url=https%3A%2F%2Fexample.com%2F-x%3Fa%3Db%26c"}},
                {&firefox_targets,
                 "Firefox — default — Container -x --private-window",
                 {"firefox", "--profile", plain,
                  "ext+container:name=-x%20--private-window&url=https%3A%2F%2Fexample.com%2F-x%3Fa%3Db%26c"}},
            };
            for (auto const& l : launches)
                check(argv_of(*l.targets, l.name, url) == l.argv, "argv of " + l.name);
            // An entry that is no known browser has no profiles, whatever folders exist.
            g_autoptr(GDesktopAppInfo) editor = g_desktop_app_info_new("editor.desktop");
            // Only entries whose desktop id is a known browser get profiles, even though this
            // test's home holds profile lists.
            check(editor != nullptr && desktop::targets_of(editor, roots, {}).empty(),
                  "editor has no profiles");
        }

        // The kept list merges the profiles into the same order, and reads them again per call.
        auto inline_post = [](std::function<void()> task) { task(); };
        auto kept = std::make_shared<commands::InstalledApps>(inline_post, inline_post);
        kept->start();
        auto kept_list = [&] {
            std::vector<commands::AppInfo> got;
            kept->get([&](std::vector<commands::AppInfo> l) { got = std::move(l); });
            return got;
        };
        auto same = [](std::vector<commands::AppInfo> const& a, std::vector<commands::AppInfo> const& b) {
            return a.size() == b.size() &&
                   std::equal(a.begin(), a.end(), b.begin(), [](auto const& x, auto const& y) {
                       return x.id == y.id && x.name == y.name && x.path == y.path;
                   });
        };
        // Right after `start`, the kept list matches a fresh `get_installed_apps` call entry by
        // entry in id, name and path.
        check(same(kept_list(), list), "kept list as listed afresh");
        // Rewrites the list from four profiles to two, so the browser's targets drop from 8 to 4.
        write_file(
            config / "google-chrome/Local State",
            R"({"profile": {"info_cache": {"Default": {"name": "Alpha"}, "P2": {"name": "editor"}}}})");
        auto const fresh = commands::get_installed_apps();
        auto const kept_now = kept_list();
        // Four Chrome profiles with private windows become two.
        check(same(kept_now, fresh) && fresh.size() == list.size() - 4, "kept list after a profile change");
        // Flushes stderr so the failure messages reach the parent before `_Exit`.
        std::fflush(stderr);
        std::error_code ec;
        // `_Exit` skips destructors, so the temporary directory is removed here; errors are
        // ignored.
        fs::remove_all(tmp.path, ec); // _Exit skips destructors
        std::_Exit(ok ? 0 : 1);
    };
    // The child must exit with code 0; the empty pattern matches any stderr output.
    EXPECT_EXIT(run(), testing::ExitedWithCode(0), "");
}
