#include "handler/cli.h"
#include "handler/desktop.h"

#include "temp_dir.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using handler::Mode;

namespace {

TEST(CommandLine, EachFormMeansWhatPeopleExpect) {
    struct Case {
        std::vector<std::string> args;
        Mode mode;
        std::vector<std::string> urls;
        std::string problem; // the start of it
    };
    std::string const long_url = "https://example.com/" + std::string(handler::max_url_length, 'a');
    std::vector<Case> const cases{
        {{}, Mode::Run, {}, ""},
        {{"--flag1", "--flag2"}, Mode::Run, {}, ""}, // the login entry's arguments mean nothing
        {{"https://a.example/x", "http://b.example/"}, Mode::Run, {"https://a.example/x", "http://b.example/"}, ""},
        {{"--", "https://a.example/-x"}, Mode::Run, {"https://a.example/-x"}, ""},
        {{"--help", "whatever"}, Mode::Help, {}, ""},
        {{"-V"}, Mode::Version, {}, ""},
        {{"--which", "https://a.example/"}, Mode::Which, {"https://a.example/"}, ""},
        {{"--which=https://a.example/"}, Mode::Which, {"https://a.example/"}, ""},
        {{"--which"}, Mode::Invalid, {}, "--which needs a link"},
        {{"--which", "https://a.example/", "https://b.example/"}, Mode::Invalid, {}, "--which takes one link"},
        {{"--bogus"}, Mode::Invalid, {}, "unknown option --bogus"},
        {{"github.com"}, Mode::Invalid, {}, "not an absolute URL: github.com"},
        {{"https://a.example/x\nhttps://b.example/"}, Mode::Invalid, {}, "not an absolute URL"},
        {{"https://ok.example/", "javascript:alert(1)"}, Mode::Invalid, {}, "javascript: links are not opened"},
        {{"data:text/html,<script>x</script>"}, Mode::Invalid, {}, "data: links are not opened"},
        {{long_url}, Mode::Invalid, {}, "a link longer than 65536 characters"},
    };
    for (auto const& c : cases) {
        auto got = handler::parse_command_line(c.args);
        std::string const shown = c.args.empty() ? "(none)" : c.args.front().substr(0, 40);
        EXPECT_EQ(got.mode, c.mode) << shown;
        EXPECT_EQ(got.urls, c.urls) << shown;
        EXPECT_TRUE(got.problem.starts_with(c.problem)) << shown << ": " << got.problem;
    }
}

TEST(DesktopEntry, NamesTheRealProgramAndBothLinkTypes) {
    auto text = handler::desktop_entry_text("dev.example.app", "Lark Gate", "/opt/Lark Gate/bin/lark-gate");
    ASSERT_TRUE(text) << text.error();
    GKeyFile* kf = g_key_file_new();
    ASSERT_TRUE(g_key_file_load_from_data(kf, text->c_str(), text->size(), G_KEY_FILE_NONE, nullptr));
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
    EXPECT_FALSE(handler::desktop_entry_text("dev.example.app", "Lark Gate", "/opt/a=b/lark-gate"));
    EXPECT_FALSE(handler::desktop_entry_text("dev.example.app", "Lark Gate", "/opt/a\nb/lark-gate"));
}

TEST(DesktopEntry, WrittenOnlyWhenItChanges) {
    TempDir home;
    auto const apps = home.path / "applications";
    auto const icons = home.path / "icons";
    std::uint8_t const png[] = {0x89, 'P', 'N', 'G'};
    std::vector<handler::IconFile> const icon{{32, png}};
    EXPECT_EQ(handler::install_desktop_entry(apps, icons, "dev.example.app", "one", icon), true);
    EXPECT_EQ(read_file(apps / "dev.example.app.desktop"), "one");
    EXPECT_EQ(read_file(icons / "hicolor" / "32x32" / "apps" / "dev.example.app.png").size(), 4u);
    auto const before = fs::last_write_time(apps / "dev.example.app.desktop");
    EXPECT_EQ(handler::install_desktop_entry(apps, icons, "dev.example.app", "one", icon), false);
    EXPECT_EQ(fs::last_write_time(apps / "dev.example.app.desktop"), before);
    EXPECT_EQ(handler::install_desktop_entry(apps, icons, "dev.example.app", "two", icon), true);
    EXPECT_EQ(read_file(apps / "dev.example.app.desktop"), "two");
}

// GIO reads the XDG folders when first asked: a child process gets a fresh home.
struct Desktop {
    TempDir home;
    fs::path data = home.path / "data";
    fs::path config = home.path / "config";

    Desktop() {
        fs::create_directories(data / "applications");
        fs::create_directories(config);
    }
    void browser(std::string const& id, std::string const& name) {
        std::ofstream(data / "applications" / (id + ".desktop"))
            << "[Desktop Entry]\nType=Application\nName=" << name
            << "\nExec=/bin/true %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
    }
};

// Runs `body` in a child whose XDG folders are the desktop's, and returns its exit status.
template<typename F>
int in_child(Desktop const& d, F body) {
    pid_t pid = fork();
    if (pid == 0) {
        setenv("XDG_DATA_HOME", d.data.c_str(), 1);
        setenv("XDG_CONFIG_HOME", d.config.c_str(), 1);
        setenv("XDG_DATA_DIRS", (d.home.path / "none").c_str(), 1);
        setenv("XDG_CONFIG_DIRS", (d.home.path / "none").c_str(), 1);
        setenv("XDG_CURRENT_DESKTOP", "", 1);
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

std::string default_https() {
    GAppInfo* info = g_app_info_get_default_for_type("x-scheme-handler/https", FALSE);
    std::string id = info && g_app_info_get_id(info) ? g_app_info_get_id(info) : "";
    if (info)
        g_object_unref(info);
    return id;
}

TEST(DefaultHandler, TakesOverAndGivesBackThePreviousHandlers) {
    Desktop d;
    d.browser("firefox", "Firefox");
    std::ofstream(d.config / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/https=firefox.desktop\nx-scheme-handler/http=firefox.desktop\n";
    auto const entry = handler::desktop_entry_text("dev.example.app", "Lark Gate", "/usr/bin/lark-gate");
    ASSERT_TRUE(entry);
    ASSERT_TRUE(handler::install_desktop_entry(d.data / "applications", d.data / "icons", "dev.example.app", *entry, {}));
    auto const memory = d.config / "lark" / "link-handler.json";

    EXPECT_EQ(in_child(d, [&] {
                  handler::DefaultHandler h("dev.example.app", memory);
                  auto before = h.status();
                  if (before.is_default || before.previous_https != "firefox.desktop")
                      return 1;
                  auto on = h.set_default(true);
                  if (!on || !on->is_default || default_https() != "dev.example.app.desktop")
                      return 2;
                  if (on->previous_https != "firefox.desktop" || on->previous_http != "firefox.desktop")
                      return 3;
                  // Switching on again must not take Lark Gate itself for the previous handler.
                  if (auto again = h.set_default(true); !again || again->previous_https != "firefox.desktop")
                      return 4;
                  auto off = h.set_default(false);
                  if (!off || off->is_default || default_https() != "firefox.desktop")
                      return 5;
                  return 0;
              }),
              0);
    EXPECT_NE(read_file(memory).find("firefox.desktop"), std::string::npos);
}

TEST(DefaultHandler, WithoutAnInstalledEntryTheSwitchFailsAndChangesNothing) {
    Desktop d;
    d.browser("firefox", "Firefox");
    EXPECT_EQ(in_child(d, [&] {
                  handler::DefaultHandler h("dev.example.app", d.config / "lark" / "link-handler.json");
                  auto on = h.set_default(true);
                  if (on || on.error().find("not installed") == std::string::npos)
                      return 1;
                  return fs::exists(d.config / "mimeapps.list") ? 2 : 0;
              }),
              0);
}

} // namespace
