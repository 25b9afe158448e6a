#include "commands/installed_apps.h"
#include "core/text.h"
#include "desktop/bundles.h"

#include "temp_dir.h"

#include <fmt/format.h>
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

namespace fs = std::filesystem;
using commands::AppInfo;
using desktop::Found;

namespace {

void write_file(fs::path const& p, std::string const& content = {}) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

std::vector<std::string> names_of(std::vector<AppInfo> const& list) {
    std::vector<std::string> out;
    for (auto const& a : list)
        out.push_back(a.name);
    return out;
}

std::string decode_base64(std::string_view in) {
    static std::string const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (char c : in) {
        if (c == '=')
            break;
        auto v = alphabet.find(c);
        if (v == std::string::npos)
            return "<bad character>";
        bits = bits << 6 | std::uint32_t(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += char(bits >> count & 0xff);
        }
    }
    return out;
}

} // namespace

TEST(AppIds, Base64MatchesTheStandardVectors) {
    // RFC 4648 section 10, plus bytes that use "+" and "/" and every padding length.
    std::pair<std::string, std::string> const cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xfb\xff\xbf", 3), "+/+/"},
        {std::string("\0\0", 2), "AAA="},
        {"/Applications/Safari.app", "L0FwcGxpY2F0aW9ucy9TYWZhcmkuYXBw"},
    };
    for (auto const& [bytes, expected] : cases)
        EXPECT_EQ(commands::base64(bytes), expected) << bytes;
}

TEST(AppIds, IdDecodesBackToThePathBytes) {
    // Non-ASCII bytes have the high bit set: a signed-char slip shows up here.
    for (std::string path : {"/Applications/Café.app", "/Applications/日本語.app", "/a", "/ab", "/abc"}) {
        auto id = commands::app_id(path);
        ASSERT_EQ(id.substr(0, 4), "app_");
        EXPECT_EQ(decode_base64(id.substr(4)), path);
        EXPECT_EQ((id.size() - 4) % 4, 0u) << id;
        std::size_t padding = (3 - path.size() % 3) % 3;
        EXPECT_EQ(id.substr(id.size() - padding), std::string(padding, '=')) << id;
    }
    EXPECT_EQ(commands::app_id("/Applications/Café.app"), "app_L0FwcGxpY2F0aW9ucy9DYWbDqS5hcHA=");
}

TEST(AppOrder, SortsByFullUnicodeLowerCaseAsBytes) {
    struct Case {
        char const* what;
        std::vector<std::string> found;
        std::vector<std::string> sorted;
    } const cases[] = {
        {"case ignored, equal keys keep found order", {"beta", "Alpha", "alpha"}, {"Alpha", "alpha", "beta"}},
        {"a prefix sorts first", {"Notes Pro", "Notes"}, {"Notes", "Notes Pro"}},
        // ASCII-only lower-casing would leave "É" (C3 89) before "é" (C3 A9).
        {"non-ASCII capitals are lowered", {"Édition", "éclair", "Zebra"}, {"Zebra", "éclair", "Édition"}},
        // Full mapping: U+0130 becomes "i" + U+0307, which sorts after "ib"; the simple mapping gives "ia".
        {"full, not per-character, mapping", {"İa", "ib"}, {"ib", "İa"}},
        {"Greek capitals", {"Ωmega", "αlpha", "Βeta"}, {"αlpha", "Βeta", "Ωmega"}},
        {"bytes, not a locale collation", {"zeta", "Äpfel", "apple"}, {"apple", "zeta", "Äpfel"}},
        {"nothing found", {}, {}},
    };
    for (auto const& c : cases) {
        std::vector<Found> found;
        for (auto const& n : c.found)
            found.push_back({n, "/x/" + n + ".app"});
        auto list = commands::catalogue(found);
        EXPECT_EQ(names_of(list), c.sorted) << c.what;
        for (auto const& a : list)
            EXPECT_EQ(a.id, commands::app_id(a.path)) << c.what;
    }
}

TEST(AppOrder, EqualKeysKeepTheirFoundOrderInLongLists) {
    // Long enough that an unstable sort (introsort past its insertion-sort cut-off) would reorder.
    std::vector<Found> found;
    char const* spellings[] = {"Editor", "editor", "EDITOR", "Browser", "browser"};
    for (int i = 0; i < 60; ++i)
        found.push_back({spellings[i % 5], "/x/" + std::to_string(i)});
    auto list = commands::catalogue(found);
    ASSERT_EQ(list.size(), found.size());
    std::vector<std::string> browsers, editors;
    for (auto const& f : found)
        (commands::sort_key(f.name) == "browser" ? browsers : editors).push_back(f.path);
    std::vector<std::string> expected = browsers;
    expected.insert(expected.end(), editors.begin(), editors.end());
    std::vector<std::string> got;
    for (auto const& a : list)
        got.push_back(a.path);
    EXPECT_EQ(got, expected);
}

TEST(AppInfoJson, KeysInOrder) {
    auto j = commands::to_json({"app_L2E=", "A", "/a"});
    EXPECT_EQ(j.dump(), R"({"id":"app_L2E=","name":"A","path":"/a"})");
}

TEST(BundleScan, KeepsOnlyDirectoriesNamedDotAppAtTheTop) {
    enum class Kind { Directory, File, LinkToDirectory, LinkToFile, DanglingLink, FolderWithBundleInside };
    struct Case {
        std::string file_name;
        Kind kind;
        std::optional<std::string> listed_as;
    } const cases[] = {
        {"Safari.app", Kind::Directory, "Safari"},
        {"Tool.app", Kind::LinkToDirectory, "Tool"},
        {"Notes.app", Kind::File, std::nullopt},
        {"Shortcut.app", Kind::LinkToFile, std::nullopt},
        {"Gone.app", Kind::DanglingLink, std::nullopt},
        {"Utilities", Kind::FolderWithBundleInside, std::nullopt},
        {"Editor.APP", Kind::Directory, std::nullopt},
        {"Viewer.App", Kind::Directory, std::nullopt},
        {"Foo.app.app", Kind::Directory, "Foo"},
        {"My.apple.app", Kind::Directory, "Myle"},
        {"Adobe.apps.app", Kind::Directory, "Adobes"},
        {"X.ap.appp.app", Kind::Directory, "X.app"}, // one pass: what a removal leaves is not removed again
        {"Bundle.app.zip", Kind::Directory, std::nullopt},
        {"Trailing.", Kind::Directory, std::nullopt},
        {"app", Kind::Directory, std::nullopt},
        {".app", Kind::Directory, std::nullopt}, // a leading dot alone is no extension
        {"..app", Kind::Directory, "."},         // ... but a second dot makes one
        {"Caf\xe9.app", Kind::Directory, "Caf\xef\xbf\xbd"},
    };

    TempDir tmp;
    auto root = tmp.path / "Applications";
    auto elsewhere = tmp.path / "elsewhere";
    fs::create_directories(root);
    fs::create_directories(elsewhere / "Real.app");
    write_file(elsewhere / "plain.txt");
    for (auto const& c : cases) {
        auto p = root / c.file_name;
        switch (c.kind) {
        case Kind::Directory:
            fs::create_directory(p);
            break;
        case Kind::File:
            write_file(p);
            break;
        case Kind::LinkToDirectory:
            fs::create_directory_symlink(elsewhere / "Real.app", p);
            break;
        case Kind::LinkToFile:
            fs::create_symlink(elsewhere / "plain.txt", p);
            break;
        case Kind::DanglingLink:
            fs::create_symlink(elsewhere / "missing.app", p);
            break;
        case Kind::FolderWithBundleInside:
            fs::create_directories(p / "Terminal.app");
            break;
        }
    }

    std::map<std::string, std::string> got; // path -> name
    for (auto const& f : desktop::scan_bundles({root}))
        EXPECT_TRUE(got.emplace(f.path, f.name).second) << "listed twice: " << f.path;

    std::map<std::string, std::string> expected;
    for (auto const& c : cases)
        if (c.listed_as)
            expected[root.string() + "/" + core::utf8_lossy(c.file_name)] = *c.listed_as;
    EXPECT_EQ(got, expected);
}

TEST(BundleScan, RootsInOrderAndUnreadableRootsSkipped) {
    TempDir tmp;
    auto system = tmp.path / "system";
    auto home = tmp.path / "home" / "Applications";
    fs::create_directories(system / "Safari.app");
    fs::create_directories(system / "maps.app");
    fs::create_directories(home / "Safari.app");
    fs::create_directories(home / "Alpha.app");
    write_file(tmp.path / "not-a-folder");

    auto found =
        desktop::scan_bundles({tmp.path / "missing", fs::path(), tmp.path / "not-a-folder", system, home});
    ASSERT_EQ(found.size(), 4u);
    // Everything from the first root precedes the second; within a root the order is the system's.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(found[i].path.substr(0, system.string().size() + 1), system.string() + "/");
    for (int i = 2; i < 4; ++i)
        EXPECT_EQ(found[i].path.substr(0, home.string().size() + 1), home.string() + "/");

    auto list = commands::catalogue(found);
    ASSERT_EQ(names_of(list), (std::vector<std::string>{"Alpha", "maps", "Safari", "Safari"}));
    EXPECT_EQ(list[2].path, (system / "Safari.app").string());
    EXPECT_EQ(list[3].path, (home / "Safari.app").string());
    EXPECT_NE(list[2].id, list[3].id);

    EXPECT_TRUE(desktop::scan_bundles({tmp.path / "missing", fs::path()}).empty());
    EXPECT_TRUE(desktop::scan_bundles({}).empty());
}

TEST(BundleScan, HomeFolderComesFromHomeThenTheUserDatabase) {
    EnvGuard guard("HOME");
    passwd const* entry = getpwuid(getuid());
    fs::path database_home = entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
    fs::path expected_second = database_home.empty() ? fs::path() : database_home / "Applications";

    struct Case {
        char const* what;
        std::optional<std::string> home;
        fs::path second_root;
    } const cases[] = {
        {"HOME set", "/home/someone", "/home/someone/Applications"},
        {"HOME unset", std::nullopt, expected_second},
        {"HOME empty", "", expected_second},
    };
    for (auto const& c : cases) {
        if (c.home)
            setenv("HOME", c.home->c_str(), 1);
        else
            unsetenv("HOME");
        auto roots = desktop::bundle_roots();
        ASSERT_EQ(roots.size(), 2u) << c.what;
        EXPECT_EQ(roots[0], fs::path("/Applications")) << c.what;
        EXPECT_EQ(roots[1], c.second_root) << c.what;
    }
}

TEST(BundleScan, AFakeHomeIsScannedAfterTheSystemFolder) {
    EnvGuard guard("HOME");
    TempDir tmp;
    fs::create_directories(tmp.path / "Applications" / "Fake Home Tool.app");
    setenv("HOME", tmp.path.c_str(), 1);
    auto found = desktop::scan_bundles(desktop::bundle_roots());
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found.back().path, (tmp.path / "Applications" / "Fake Home Tool.app").string());
    EXPECT_EQ(found.back().name, "Fake Home Tool");
}

namespace {

// Desktop entries and associations only from under root, names untranslated: for a fresh process.
void desktop_under(fs::path const& root, fs::path const& user, fs::path const& system) {
    setenv("XDG_DATA_HOME", user.c_str(), 1);
    setenv("XDG_DATA_DIRS", system.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (root / "config-system").c_str(), 1);
    unsetenv("XDG_CURRENT_DESKTOP");
    setenv("LC_ALL", "C", 1);
}

} // namespace

// GIO reads the XDG variables once per process, so the desktop-entry listing runs in a fresh one.
TEST(DesktopCatalogue, ListsLaunchableEntriesWithTheirFiles) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto run = [] {
        TempDir tmp;
        auto user = tmp.path / "user";
        auto system = tmp.path / "system";
        desktop_under(tmp.path, user, system);
        auto entry = [](std::string const& name, std::string const& extra = {}) {
            return "[Desktop Entry]\nType=Application\nName=" + name + "\nName[de]=Lokal\nExec=true %u\n" +
                   extra;
        };
        write_file(user / "applications" / "zed.desktop", entry("zed"));
        write_file(user / "applications" / "shadowed.desktop", entry("Mine"));
        write_file(system / "applications" / "shadowed.desktop", entry("Theirs"));
        write_file(system / "applications" / "edit.desktop", entry("Édition", "GenericName=Editor\n"));
        write_file(system / "applications" / "browser.desktop", entry("Browser"));
        write_file(system / "applications" / "browser-two.desktop", entry("Browser"));
        write_file(system / "applications" / "helper.desktop", entry("Helper", "NoDisplay=true\n"));
        write_file(system / "applications" / "gone.desktop", entry("Gone", "Hidden=true\n"));
        write_file(system / "applications" / "elsewhere.desktop",
                   entry("Elsewhere", "OnlyShowIn=NoSuchDesktop;\n"));

        auto list = commands::get_installed_apps();
        std::map<std::string, std::string> by_path;
        for (auto const& a : list) {
            by_path[a.path] = a.name;
            if (a.id != commands::app_id(a.path))
                std::fprintf(stderr, "bad id %s\n", a.id.c_str());
        }
        auto apps = [](fs::path const& dir, char const* file) {
            return (dir / "applications" / file).string();
        };
        std::map<std::string, std::string> const expected = {
            {apps(user, "zed.desktop"), "zed"},
            {apps(user, "shadowed.desktop"), "Mine"},
            {apps(system, "edit.desktop"), "Édition"},
            {apps(system, "browser.desktop"), "Browser"},
            {apps(system, "browser-two.desktop"), "Browser"},
        };
        // "é" is C3 A9 in UTF-8, so it follows every ASCII letter.
        std::vector<std::string> const order = {"Browser", "Browser", "Mine", "zed", "Édition"};
        bool ok = by_path == expected && names_of(list) == order && list.size() == expected.size();
        for (auto const& a : list)
            std::fprintf(stderr, "%s = %s\n", a.name.c_str(), a.path.c_str());
        std::fflush(stderr);
        std::error_code ec;
        fs::remove_all(tmp.path, ec); // _Exit skips destructors
        std::_Exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(run(), testing::ExitedWithCode(0), "");
}

namespace {

// What GLib itself lists: every entry g_app_info_should_show keeps, named and ordered as the catalogue does.
std::vector<AppInfo> glib_reference() {
    std::vector<Found> found;
    GList* all = g_app_info_get_all();
    for (GList* l = all; l != nullptr; l = l->next) {
        auto* info = G_APP_INFO(l->data);
        if (!G_IS_DESKTOP_APP_INFO(info) || !g_app_info_should_show(info))
            continue;
        found.push_back({core::utf8_lossy(g_app_info_get_name(info)),
                         core::utf8_lossy(g_desktop_app_info_get_filename(G_DESKTOP_APP_INFO(info)))});
    }
    g_list_free_full(all, g_object_unref);
    return commands::catalogue(std::move(found));
}

bool same(std::vector<AppInfo> const& a, std::vector<AppInfo> const& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](AppInfo const& x, AppInfo const& y) {
               return x.id == y.id && x.name == y.name && x.path == y.path;
           });
}

// Runs the main loop until the kept list answers; the worker is a thread of its own per task.
std::optional<std::vector<AppInfo>> ask(commands::InstalledApps& apps, bool* answered_at_once = nullptr) {
    auto got = std::make_shared<std::optional<std::vector<AppInfo>>>();
    auto done = std::make_shared<std::atomic<bool>>(false);
    apps.get([got, done](std::vector<AppInfo> list) {
        *got = std::move(list);
        done->store(true);
    });
    if (answered_at_once)
        *answered_at_once = done->load();
    gint64 const give_up = g_get_monotonic_time() + 120 * G_USEC_PER_SEC; // a hang, not a speed limit
    while (!done->load() && g_get_monotonic_time() < give_up)
        if (!g_main_context_iteration(nullptr, FALSE))
            g_usleep(1000);
    return done->load() ? *got : std::nullopt;
}

// The kept list as the program runs it: listings on a thread of their own, answers on this
// thread's main loop.
std::shared_ptr<commands::InstalledApps> kept_catalogue() {
    return std::make_shared<commands::InstalledApps>(
        [](std::function<void()> task) { std::thread(std::move(task)).detach(); },
        [](std::function<void()> task) {
            auto* boxed = new std::function<void()>(std::move(task));
            g_idle_add_full(
                G_PRIORITY_DEFAULT,
                [](gpointer t) {
                    (*static_cast<std::function<void()>*>(t))();
                    return G_SOURCE_REMOVE;
                },
                boxed, [](gpointer t) { delete static_cast<std::function<void()>*>(t); });
        });
}

} // namespace

// Entries GIO cannot use, names that are not UTF-8 and a folder of 20 000: the kept list is what
// GLib lists, it is built off the calling thread, and it follows entries added and removed later.
TEST(KeptCatalogue, FollowsGLibThroughBadEntriesAndChanges) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto run = [] {
        TempDir tmp;
        auto user = tmp.path / "user";
        auto system = tmp.path / "system";
        desktop_under(tmp.path, user, system);
        setenv("HOME", tmp.path.c_str(), 1);
        auto const apps_dir = system / "applications";
        auto entry = [](std::string const& name) {
            return "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=true %u\n";
        };
        for (int i = 0; i < 20000; ++i)
            write_file(apps_dir / fmt::format("app-{:05}.desktop", i),
                       entry(fmt::format("App {}", 19999 - i)));
        write_file(apps_dir / "latin1.desktop", entry("Caf\xe9 \xff"));
        write_file(apps_dir / "no-group.desktop", "Name=Nothing\nExec=true\n");
        write_file(apps_dir / "binary.desktop", std::string("\0\x01\x02[Desktop Entry]\n", 20));
        write_file(apps_dir / "unreadable.desktop", entry("Unreadable"));
        fs::permissions(apps_dir / "unreadable.desktop", fs::perms::none);
        fs::create_directories(apps_dir / "folder.desktop");
        fs::create_symlink(tmp.path / "missing", apps_dir / "dangling.desktop");
        write_file(user / "applications" / "app-00001.desktop",
                   entry("Mine instead")); // shadows the system one

        auto apps = kept_catalogue();
        apps->start();
        bool at_once = true;
        auto first = ask(*apps, &at_once);
        auto const before = glib_reference();
        bool ok = !at_once && first && same(*first, before) && before.size() >= 20000 + 1;
        std::fprintf(stderr, "first: answered at once %d, %zu entries, GLib %zu\n", at_once,
                     first ? first->size() : 0, before.size());

        // A ready list answers without waiting for a new listing.
        auto again = ask(*apps, &at_once);
        ok = ok && again && same(*again, before);

        for (int i = 0; i < 30; ++i)
            write_file(apps_dir / fmt::format("late-{}.desktop", i), entry(fmt::format("Late {}", i)));
        for (int i = 100; i < 140; ++i)
            fs::remove(apps_dir / fmt::format("app-{:05}.desktop", i));
        std::vector<AppInfo> after;
        std::optional<std::vector<AppInfo>> now;
        // The folder's monitor reports the changes a little later; until then the old list is right.
        for (int round = 0; round < 200; ++round) {
            now = ask(*apps);
            after = glib_reference();
            if (now && same(*now, after) && after.size() == before.size() - 40 + 30)
                break;
            g_usleep(50 * 1000);
        }
        std::fprintf(stderr, "after changes: %zu entries, GLib %zu\n", now ? now->size() : 0, after.size());
        ok = ok && now && same(*now, after) && after.size() == before.size() - 10;
        std::fflush(stderr);
        std::error_code ec;
        fs::remove_all(tmp.path, ec);
        std::_Exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(run(), testing::ExitedWithCode(0), "");
}

// A page that shows the list hears of a change once the kept list has it, and not of the first
// listing; the user's applications folder need not exist when the watch starts.
TEST(KeptCatalogue, SaysWhenTheListHasChanged) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto run = [] {
        TempDir tmp;
        auto user = tmp.path / "user";
        auto system = tmp.path / "system";
        desktop_under(tmp.path, user, system);
        setenv("HOME", tmp.path.c_str(), 1);
        auto entry = [](std::string const& name) {
            return "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=true %u\n";
        };
        write_file(system / "applications" / "old.desktop", entry("Old"));

        auto apps = kept_catalogue();
        int relisted = 0;
        apps->on_relisted([&relisted] { ++relisted; });
        apps->start();
        auto first = ask(*apps);
        bool ok = first && names_of(*first) == std::vector<std::string>{"Old"} && relisted == 0;
        std::fprintf(stderr, "first: %zu entries, relisted %d\n", first ? first->size() : 0, relisted);

        write_file(user / "applications" / "new.desktop", entry("New"));
        gint64 const give_up = g_get_monotonic_time() + 60 * G_USEC_PER_SEC; // a hang, not a speed limit
        while (relisted == 0 && g_get_monotonic_time() < give_up)
            if (!g_main_context_iteration(nullptr, FALSE))
                g_usleep(1000);
        // Asked when told, the list has the new entry.
        auto now = ask(*apps);
        std::fprintf(stderr, "after: relisted %d, %zu entries\n", relisted, now ? now->size() : 0);
        ok = ok && relisted >= 1 && now && names_of(*now) == std::vector<std::string>{"New", "Old"};
        std::fflush(stderr);
        std::error_code ec;
        fs::remove_all(tmp.path, ec);
        std::_Exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(run(), testing::ExitedWithCode(0), "");
}
