#include "commands/installed_apps.h"
#include "core/logging.h"
#include "desktop/installed.h"
#include "desktop/profiles.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <gio/gdesktopappinfo.h>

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
using profiles::Family;
using profiles::Profile;

namespace {

fs::path const fixtures = fs::path(LARK_GATE_TEST_SOURCE_DIR) / "unit" / "fixtures" / "profiles";

void write_file(fs::path const& p, std::string const& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

using Pairs = std::vector<std::pair<std::string, std::string>>; // key, name

Pairs pairs(std::vector<Profile> const& list) {
    Pairs out;
    for (auto const& p : list)
        out.emplace_back(p.key, p.name);
    return out;
}

std::string joined(std::vector<std::string> const& list) {
    std::string out;
    for (auto const& s : list)
        out += s + "\n";
    return out;
}

profiles::Browser const& browser(std::string_view desktop_id) {
    auto const* b = profiles::browser_for(desktop_id);
    if (b == nullptr)
        throw std::runtime_error("no browser for " + std::string(desktop_id));
    return *b;
}

} // namespace

// ---- the table and the roots ---------------------------------------------------------------

TEST(ProfileTable, DesktopIdsPickTheirBrowserFolder) {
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
    };
    profiles::Roots const roots{"/h", "/c"};
    for (auto const& c : cases) {
        auto const* b = profiles::browser_for(c.id);
        ASSERT_NE(b, nullptr) << c.id;
        EXPECT_EQ(b->family, c.family) << c.id;
        EXPECT_EQ(profiles::list_file(*b, roots), fs::path(c.file)) << c.id;
    }
    for (char const* other : {"", "google-chrome", "org.gnome.Epiphany.desktop", "firefox.desktop.desktop",
                              "Google-Chrome.desktop", "org.mozilla.firefox.desktop"})
        EXPECT_EQ(profiles::browser_for(other), nullptr) << other;
    EXPECT_EQ(profiles::list_file(browser("firefox.desktop"), {}), fs::path());
}

TEST(ProfileTable, RootsComeFromHomeAndXdgConfigHome) {
    EnvGuard home("HOME"), config("XDG_CONFIG_HOME");
    setenv("HOME", "/home/someone", 1);
    unsetenv("XDG_CONFIG_HOME");
    auto roots = profiles::roots_from_environment();
    EXPECT_EQ(roots.home, fs::path("/home/someone"));
    EXPECT_EQ(roots.config_home, fs::path("/home/someone/.config"));

    setenv("XDG_CONFIG_HOME", "/elsewhere/config", 1);
    roots = profiles::roots_from_environment();
    EXPECT_EQ(roots.config_home, fs::path("/elsewhere/config"));

    // Relative or empty: not valid, so the default.
    for (char const* bad : {"relative/config", ""}) {
        setenv("XDG_CONFIG_HOME", bad, 1);
        EXPECT_EQ(profiles::roots_from_environment().config_home, fs::path("/home/someone/.config")) << bad;
    }
}

TEST(ProfileTable, TargetNamesUseAnEmDashWithSpaces) {
    EXPECT_EQ(profiles::target_name("Google Chrome", "Work"), "Google Chrome \xe2\x80\x94 Work");
    EXPECT_EQ(profiles::target_name("Firefox", "-P"), "Firefox \xe2\x80\x94 -P");
}

// ---- Local State -------------------------------------------------------------------------

TEST(LocalState, ARealShapedFileListsEveryProfileByDirectoryName) {
    auto const found = profiles::parse_local_state(read_file(fixtures / "chrome-local-state.json"));
    EXPECT_EQ(found.warnings, std::vector<std::string>{});
    // Directory names in byte order: "Profile 10" before "Profile 2".
    EXPECT_EQ(pairs(found.profiles), (Pairs{{"Default", "Person 1"},
                                            {"Profile 1", "Work \"Team\" 'A'"},
                                            {"Profile 10", "Ünïcode — ✓"},
                                            {"Profile 2", "-starts with a dash"}}));
}

TEST(LocalState, BrokenFilesGiveNoProfilesAndOneWarning) {
    std::string const deep_array = std::string(200000, '[') + std::string(200000, ']');
    std::string deep_object;
    for (int i = 0; i < 100000; ++i)
        deep_object += R"({"profile":)";
    deep_object += "1" + std::string(100000, '}');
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
        auto const found = profiles::parse_local_state(c.text);
        EXPECT_TRUE(found.profiles.empty()) << c.what;
        EXPECT_EQ(found.warnings, std::vector<std::string>{c.warning}) << c.what;
    }
}

TEST(LocalState, UnusableEntriesAreLeftOutOneByOne) {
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
    auto const found = profiles::parse_local_state(text);
    EXPECT_EQ(pairs(found.profiles), (Pairs{{"Default", "Kept"}, {"Profile 3", "Also kept"}}));
    EXPECT_EQ(found.warnings.size(), 10u) << joined(found.warnings);
    EXPECT_NE(joined(found.warnings).find("profile \"No Name\" has no usable name; left out"),
              std::string::npos);
    EXPECT_NE(joined(found.warnings).find("profile directory \"../escape\" is not a folder name; left out"),
              std::string::npos);
}

TEST(LocalState, WarningsQuoteAtMostEightyBytesOfAName) {
    std::string const long_dir = std::string(79, 'x') + "é" + std::string(50, 'y'); // "é" straddles byte 80
    auto const found =
        profiles::parse_local_state(R"({"profile": {"info_cache": {")" + long_dir + R"(": 1}}})");
    ASSERT_EQ(found.warnings.size(), 1u);
    EXPECT_EQ(found.warnings[0],
              "profile \"" + std::string(79, 'x') + "\u2026\" has no usable name; left out");
}

// ---- profiles.ini ------------------------------------------------------------------------

TEST(ProfilesIni, ARealShapedFileListsProfilesByNumberWithAbsoluteFolders) {
    auto const found = profiles::parse_profiles_ini(read_file(fixtures / "firefox-profiles.ini"),
                                                    "/home/u/.mozilla/firefox");
    EXPECT_EQ(found.warnings, std::vector<std::string>{});
    EXPECT_EQ(pairs(found.profiles),
              (Pairs{{"/home/u/.mozilla/firefox/abcd1234.default-release", "default-release"},
                     {"/home/u/.mozilla/firefox/wxyz5678.default", "default"},
                     {"/home/u/.mozilla/firefox/Profiles/dash.-P", "-P"},
                     {"/srv/profiles/elsewhere", "Elsewhere \"quoted\" name"}}));
}

TEST(ProfilesIni, ValuesAreReadRawAndOddEntriesAreLeftOut) {
    std::string const text = "[Profile0]\nName=back\\slash \\s kept\nIsRelative=1\nPath=a\n"
                             "[Profile1]\nName=no path\nIsRelative=1\n"
                             "[Profile2]\nIsRelative=1\nPath=no-name\n"
                             "[Profile3]\nName=\xff\xfe\nIsRelative=1\nPath=not-utf8\n"
                             "[Profile4]\nName=relative without IsRelative\nPath=sub/dir/../x\n"
                             "[Profile5]\nName=  spaced  \nIsRelative=0\nPath=/abs/with space\n"
                             "[ProfileX]\nName=not a profile group\nPath=x\n"
                             "[Profile]\nName=nor this\nPath=x\n"
                             "[Profile007]\nName=leading zeros\nIsRelative=1\nPath=z\n";
    auto const found = profiles::parse_profiles_ini(text, "/f");
    // GKeyFile drops the spaces after "=", not those at the end.
    EXPECT_EQ(pairs(found.profiles), (Pairs{{"/f/a", "back\\slash \\s kept"},
                                            {"/f/sub/x", "relative without IsRelative"},
                                            {"/abs/with space", "spaced  "},
                                            {"/f/z", "leading zeros"}}));
    EXPECT_EQ(found.warnings, (std::vector<std::string>{"[Profile1] has no Path; left out",
                                                        "[Profile2] has no usable Name; left out",
                                                        "[Profile3] has no usable Name; left out"}));
}

TEST(ProfilesIni, BrokenFilesGiveNoProfilesAndOneWarning) {
    for (std::string const text :
         {"this is not an ini file\n", "[Profile0\nName=x\n", "Name=outside a group\n"}) {
        auto const found = profiles::parse_profiles_ini(text, "/f");
        EXPECT_TRUE(found.profiles.empty()) << text;
        ASSERT_EQ(found.warnings.size(), 1u) << text;
        EXPECT_TRUE(found.warnings[0].starts_with("not an INI file (")) << found.warnings[0];
        EXPECT_TRUE(found.warnings[0].ends_with("); no profiles listed")) << found.warnings[0];
    }
    EXPECT_TRUE(profiles::parse_profiles_ini("[General]\nVersion=2\n", "/f").profiles.empty());
    EXPECT_TRUE(profiles::parse_profiles_ini("", "/f").warnings.empty());
}

// ---- reading the files -------------------------------------------------------------------

TEST(Discover, ReadsEachBrowsersFileUnderItsRoot) {
    TempDir tmp;
    profiles::Roots const roots{tmp.path / "home", tmp.path / "config"};
    fs::create_directories(roots.home / ".mozilla" / "firefox");
    fs::copy_file(fixtures / "firefox-profiles.ini", roots.home / ".mozilla/firefox/profiles.ini");
    fs::create_directories(roots.config_home / "google-chrome");
    fs::copy_file(fixtures / "chrome-local-state.json", roots.config_home / "google-chrome/Local State");

    auto const chrome = profiles::discover(browser("google-chrome.desktop"), roots);
    EXPECT_TRUE(chrome.warnings.empty()) << joined(chrome.warnings);
    EXPECT_EQ(chrome.profiles.size(), 4u);

    auto const firefox = profiles::discover(browser("firefox.desktop"), roots);
    EXPECT_TRUE(firefox.warnings.empty()) << joined(firefox.warnings);
    ASSERT_EQ(firefox.profiles.size(), 4u);
    EXPECT_EQ(firefox.profiles[0].key, (roots.home / ".mozilla/firefox/abcd1234.default-release").string());

    // Never run: no file, no profiles, nothing to warn about.
    for (char const* id : {"chromium.desktop", "librewolf.desktop", "microsoft-edge.desktop"}) {
        auto const none = profiles::discover(browser(id), roots);
        EXPECT_TRUE(none.profiles.empty()) << id;
        EXPECT_TRUE(none.warnings.empty()) << id;
    }
    EXPECT_TRUE(profiles::discover(browser("chromium.desktop"), profiles::Roots{}).warnings.empty());
}

TEST(Discover, UnreadableFilesAreSkippedWithAWarningNamingThem) {
    TempDir tmp;
    profiles::Roots const roots{tmp.path / "home", tmp.path / "config"};
    auto const chromium = roots.config_home / "chromium/Local State";
    auto const edge = roots.config_home / "microsoft-edge/Local State";
    auto const brave = roots.config_home / "BraveSoftware/Brave-Browser/Local State";
    auto const vivaldi = roots.config_home / "vivaldi/Local State";
    auto const librewolf = roots.home / ".librewolf/profiles.ini";
    write_file(chromium, "{\"profile\": ");
    fs::create_directories(edge); // a folder where the file should be
    // Just over the limit, though valid JSON.
    std::string huge = R"({"profile": {"info_cache": {"Default": {"name": "A"}}}, "pad": ")";
    huge += std::string(profiles::max_list_bytes - huge.size() - 1, 'x') + "\"}";
    write_file(brave, huge);
    write_file(vivaldi, R"({"profile": {"info_cache": {"Default": {"name": "Kept"}, "Bad": 3}}})");
    write_file(librewolf, "garbage\n");

    struct Case {
        char const* id;
        fs::path file;
        std::string why;
    } const cases[] = {
        {"chromium.desktop", chromium, "not JSON"},
        {"microsoft-edge.desktop", edge, "not a regular file"},
        {"brave-browser.desktop", brave, "larger than 8 MiB"},
        {"librewolf.desktop", librewolf, "not an INI file ("},
    };
    for (auto const& c : cases) {
        auto const found = profiles::discover(browser(c.id), roots);
        EXPECT_TRUE(found.profiles.empty()) << c.id;
        ASSERT_EQ(found.warnings.size(), 1u) << c.id;
        EXPECT_TRUE(found.warnings[0].starts_with(c.file.string() + ": " + c.why)) << found.warnings[0];
        EXPECT_TRUE(found.warnings[0].ends_with("; no profiles listed")) << found.warnings[0];
    }

    auto const partly = profiles::discover(browser("vivaldi-stable.desktop"), roots);
    EXPECT_EQ(pairs(partly.profiles), (Pairs{{"Default", "Kept"}}));
    EXPECT_EQ(partly.warnings,
              std::vector<std::string>{vivaldi.string() + ": profile \"Bad\" has no usable name; left out"});

    // Exactly at the limit is still read.
    huge.pop_back();
    huge.pop_back();
    huge += "\"}";
    huge.erase(huge.size() - 3, 1);
    ASSERT_EQ(huge.size(), profiles::max_list_bytes);
    write_file(brave, huge);
    auto const at_limit = profiles::discover(browser("brave-browser.desktop"), roots);
    EXPECT_EQ(pairs(at_limit.profiles), (Pairs{{"Default", "A"}})) << joined(at_limit.warnings);
}

// ---- the command line --------------------------------------------------------------------

TEST(ExecLine, FieldCodesAreExpandedAsTheSpecificationSays) {
    profiles::Entry entry{"", "Fake Browser", "fake-icon", "/apps/fake.desktop"};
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
    for (auto const& c : cases) {
        entry.exec = c.exec;
        auto const argv = profiles::expand_exec(entry);
        ASSERT_TRUE(argv.has_value()) << c.exec << ": " << argv.error();
        EXPECT_EQ(*argv, c.argv) << c.exec;
    }
    entry.icon.clear();
    entry.exec = "browser %i %U";
    EXPECT_EQ(profiles::expand_exec(entry).value(), std::vector<std::string>{"browser"});
}

TEST(ExecLine, UnusableExecLinesAreErrors) {
    for (char const* exec : {"", "   ", "\"unterminated", "%U", "%f %u"}) {
        auto const argv = profiles::expand_exec({exec, "B", "", "/b.desktop"});
        ASSERT_FALSE(argv.has_value()) << exec;
        EXPECT_FALSE(argv.error().empty());
    }
}

TEST(ExecLine, ProfileArgumentsStayWholeAndTheUrlGoesLast) {
    profiles::Entry const chrome{"/usr/bin/google-chrome-stable %U", "Google Chrome", "google-chrome",
                                 "/usr/share/applications/google-chrome.desktop"};
    profiles::Entry const firefox{"/usr/lib/firefox-esr/firefox-esr %u", "Firefox ESR", "firefox-esr",
                                  "/usr/share/applications/firefox-esr.desktop"};
    std::string const url = "https://example.com/a?b=c&d='e' \"f\"";
    struct Case {
        profiles::Entry const* entry;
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
        auto const argv = profiles::launch_argv(*c.entry, c.family, c.profile, url);
        ASSERT_TRUE(argv.has_value()) << argv.error();
        EXPECT_EQ(*argv, c.argv) << c.profile.key;
    }
    EXPECT_EQ(profiles::profile_arguments(Family::firefox, {"/p", "-P"}),
              (std::vector<std::string>{"--profile", "/p"}));
    EXPECT_FALSE(
        profiles::launch_argv({"", "B", "", ""}, Family::chromium, {"Default", "A"}, url).has_value());
}

// ---- the catalogue -----------------------------------------------------------------------

TEST(ProfileCatalogue, ProfileEntriesGetTheirOwnIdsAndSortAmongTheRest) {
    std::string const chrome = "/usr/share/applications/google-chrome.desktop";
    std::string const firefox = "/usr/share/applications/firefox.desktop";
    std::vector<desktop::Found> found = {
        {"Google Chrome", chrome},
        {profiles::target_name("Google Chrome", "Work"), chrome, "Profile 1"},
        {profiles::target_name("Google Chrome", "Person 1"), chrome, "Default"},
        {"Firefox", firefox},
        {profiles::target_name("Firefox", "default-release"), firefox,
         "/h/.mozilla/firefox/a.default-release"},
        {profiles::target_name("Firefox", "-P"), firefox, "/h/.mozilla/firefox/b"},
        {"Files", "/usr/share/applications/org.gnome.Nautilus.desktop"},
        {"Google Chrome Canary", "/x/canary.desktop"},
    };
    auto const list = commands::app::catalogue(found);
    std::vector<std::string> names;
    for (auto const& a : list)
        names.push_back(a.name);
    // "—" is E2 80 94: after every ASCII character, so "Google Chrome Canary" precedes the profiles.
    EXPECT_EQ(names, (std::vector<std::string>{
                         "Files", "Firefox", "Firefox — -P", "Firefox — default-release", "Google Chrome",
                         "Google Chrome Canary", "Google Chrome — Person 1", "Google Chrome — Work"}));
    for (auto const& a : list) {
        auto const it = std::ranges::find(found, a.name, &desktop::Found::name);
        ASSERT_NE(it, found.end());
        EXPECT_EQ(a.path, it->path);
        EXPECT_EQ(a.id, it->profile ? commands::app::app_id(it->path, *it->profile)
                                    : commands::app::app_id(it->path));
    }
    EXPECT_EQ(commands::app::app_id(chrome, "Default"), "app_" + commands::app::base64(chrome + "\nDefault"));
    EXPECT_NE(commands::app::app_id(chrome, "Default"), commands::app::app_id(chrome));
    EXPECT_NE(commands::app::app_id(chrome, "Default"), commands::app::app_id(chrome, "Profile 1"));
}

// GIO reads the XDG variables once per process, so the desktop-entry listing runs in a fresh one.
TEST(ProfileCatalogue, InstalledBrowsersListTheirProfilesAfterThemselves) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto run = [] {
        TempDir tmp;
        auto const home = tmp.path / "home";
        auto const data = home / ".local/share";
        auto const config = home / ".config";
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_DATA_HOME", data.c_str(), 1);
        setenv("XDG_DATA_DIRS", (tmp.path / "system").c_str(), 1);
        setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        setenv("XDG_CONFIG_DIRS", (tmp.path / "config-system").c_str(), 1);
        unsetenv("XDG_CURRENT_DESKTOP");
        setenv("LC_ALL", "C", 1);
        auto entry = [](std::string const& name, std::string const& exec, std::string const& extra = {}) {
            return "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + exec + "\n" + extra;
        };
        // GIO lists only entries whose program exists.
        auto const bin = tmp.path / "bin";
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
        write_file(apps / "chromium.desktop", entry("Chromium", "chromium %U")); // broken list
        write_file(apps / "vivaldi-stable.desktop",
                   entry("Vivaldi", "vivaldi %U", "NoDisplay=true\n")); // hidden
        write_file(apps / "editor.desktop", entry("Editor", "editor %f"));
        write_file(config / "google-chrome/Local State", read_file(fixtures / "chrome-local-state.json"));
        write_file(home / ".mozilla/firefox/profiles.ini", read_file(fixtures / "firefox-profiles.ini"));
        write_file(config / "chromium/Local State", "{ not json");
        write_file(config / "vivaldi/Local State",
                   R"({"profile": {"info_cache": {"Default": {"name": "V"}}}})");
        // Profiles of a browser that is not installed are not listed.
        write_file(config / "microsoft-edge/Local State",
                   R"({"profile": {"info_cache": {"Default": {"name": "E"}}}})");

        std::vector<std::string> warnings;
        logging::install([&](logging::Record const& r) {
            if (r.level == logging::Level::Warn && r.target == "apps")
                warnings.emplace_back(r.message);
        });
        auto const list = commands::app::get_installed_apps();
        logging::uninstall();

        bool ok = true;
        auto check = [&](bool cond, std::string const& what) {
            if (!cond) {
                std::fprintf(stderr, "FAILED: %s\n", what.c_str());
                ok = false;
            }
        };
        std::vector<std::string> names;
        for (auto const& a : list)
            names.push_back(a.name);
        std::vector<std::string> const expected = {
            "Chromium",
            "Editor",
            "Firefox",
            "Firefox — -P",
            "Firefox — default",
            "Firefox — default-release",
            "Firefox — Elsewhere \"quoted\" name", // the order ignores case
            "Google Chrome",
            "Google Chrome — -starts with a dash",
            "Google Chrome — Person 1",
            "Google Chrome — Work \"Team\" 'A'",
            "Google Chrome — Ünïcode — ✓",
        };
        check(names == expected, "names:\n" + joined(names));
        std::string const chrome_file = (apps / "google-chrome.desktop").string();
        for (auto const& a : list) {
            if (a.name == "Google Chrome — Person 1")
                check(a.path == chrome_file && a.id == commands::app::app_id(chrome_file, "Default"),
                      "Person 1 id");
            if (a.name == "Google Chrome")
                check(a.id == commands::app::app_id(chrome_file), "plain id");
            if (a.name == "Firefox — default")
                check(a.id == commands::app::app_id((apps / "firefox.desktop").string(),
                                                    (home / ".mozilla/firefox/wxyz5678.default").string()),
                      "Firefox id");
        }
        check(warnings.size() == 1 &&
                  warnings[0].starts_with((config / "chromium/Local State").string() + ": not JSON"),
              "warnings:\n" + joined(warnings));

        // The opener's side: the same targets, and the command each starts.
        g_autoptr(GDesktopAppInfo) chrome = g_desktop_app_info_new("google-chrome.desktop");
        g_autoptr(GDesktopAppInfo) firefox = g_desktop_app_info_new("firefox.desktop");
        check(chrome != nullptr && firefox != nullptr, "entries load");
        if (chrome != nullptr && firefox != nullptr) {
            auto const roots = profiles::roots_from_environment();
            auto const chrome_targets = profiles::targets_of(chrome, roots, {});
            auto const firefox_targets = profiles::targets_of(firefox, roots, {});
            check(chrome_targets.size() == 4 && firefox_targets.size() == 4, "target counts");
            if (chrome_targets.size() == 4 && firefox_targets.size() == 4) {
                std::string const url = "https://example.com/-x";
                check(profiles::launch_argv(chrome_targets[3], url).value_or(std::vector<std::string>{}) ==
                          std::vector<std::string>{chrome_program, "--profile-directory=Profile 2", url},
                      "chrome argv");
                check(chrome_targets[3].name == "Google Chrome — -starts with a dash", "chrome target name");
                check(profiles::launch_argv(firefox_targets[2], url).value_or(std::vector<std::string>{}) ==
                          std::vector<std::string>{"firefox", "--profile",
                                                   (home / ".mozilla/firefox/Profiles/dash.-P").string(),
                                                   url},
                      "firefox argv");
            }
            // An entry that is no known browser has no profiles, whatever folders exist.
            g_autoptr(GDesktopAppInfo) editor = g_desktop_app_info_new("editor.desktop");
            check(editor != nullptr && profiles::targets_of(editor, roots, {}).empty(),
                  "editor has no profiles");
        }

        // The kept list merges the profiles into the same order, and reads them again per call.
        auto inline_post = [](std::function<void()> task) { task(); };
        auto kept = std::make_shared<commands::app::InstalledApps>(inline_post, inline_post);
        kept->start();
        auto kept_list = [&] {
            std::vector<commands::app::AppInfo> got;
            kept->get([&](std::vector<commands::app::AppInfo> l) { got = std::move(l); });
            return got;
        };
        auto same = [](std::vector<commands::app::AppInfo> const& a,
                       std::vector<commands::app::AppInfo> const& b) {
            return a.size() == b.size() &&
                   std::equal(a.begin(), a.end(), b.begin(), [](auto const& x, auto const& y) {
                       return x.id == y.id && x.name == y.name && x.path == y.path;
                   });
        };
        check(same(kept_list(), list), "kept list as listed afresh");
        write_file(
            config / "google-chrome/Local State",
            R"({"profile": {"info_cache": {"Default": {"name": "Alpha"}, "P2": {"name": "editor"}}}})");
        auto const fresh = commands::app::get_installed_apps();
        auto const kept_now = kept_list();
        check(same(kept_now, fresh) && fresh.size() == list.size() - 2, "kept list after a profile change");
        std::fflush(stderr);
        std::error_code ec;
        fs::remove_all(tmp.path, ec); // _Exit skips destructors
        std::_Exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(run(), testing::ExitedWithCode(0), "");
}
