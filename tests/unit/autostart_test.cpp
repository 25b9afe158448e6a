/*
 * Tests the login-autostart service, which writes either a desktop entry into an autostart folder
 * or a launch-agent property list under Library/LaunchAgents from a LoginEntry made of a name, a
 * program path and its arguments. Small helpers supply entries, folder sources that yield a fixed
 * path or an error, and a reader that parses Exec lines back through GLib's key-file and shell
 * parsers. Because of that reader, quoting is checked against a real reader and not only by string
 * match. Each file test runs enable_login_entry, disable_login_entry and login_entry_exists inside
 * a TempDir and checks the exact error text and that a failure writes nothing. ScopedEnv sets and
 * restores environment variables so autostart_dir can be checked against HOME and XDG_CONFIG_HOME.
 */
#include "services/autostart.h"

#include "core/paths.h"
#include "core/text.h"
#include "glib/ptr.h"
#include "temp_dir.h"
#include "unwritable.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <unistd.h>

namespace fs = std::filesystem;
using services::LoginArtefact;
using services::LoginEntry;

namespace {

// Creates the parent folders and a small script so the program path exists; the service refuses a
// program that doesn't exist, so tests that expect any other failure must call this first.
void touch(fs::path const& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n";
}

// Only the program varies between tests, so every expected Exec line and plist argument array ends
// in the same two flags.
LoginEntry entry_for(fs::path program) {
    return {"Lark Gate", std::move(program), {"--flag1", "--flag2"}};
}

// Captures the path by value so the source stays usable after the caller's variable is gone; every
// call yields the same path.
services::FolderSource folder_at(fs::path dir) {
    return [dir] { return core::Result<fs::path>(dir); };
}

// Each command must pass this text through unchanged, as AnUnknownHomeFailsEveryCommandWithText
// checks.
services::FolderSource unknown_home() {
    return [] { return core::Result<fs::path>(core::error("could not resolve the home directory")); };
}

// Directory order is unspecified, so callers compare only against zero or one name.
std::vector<std::string> listing(fs::path const& dir) {
    std::vector<std::string> names;
    for (auto const& e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    return names;
}

// Reads an Exec line back the way GLib launches it: string unescaping by the key file, field
// codes expanded (only %% here), then shell-style word splitting.
std::optional<std::vector<std::string>> launched_argv(std::string const& desktop_entry) {
    glib::KeyFile const file(g_key_file_new());
    // Any read failure gives nullopt, which makes the EXPECT_EQ against a vector fail and print
    // the file.
    if (!g_key_file_load_from_data(file.get(), desktop_entry.data(), desktop_entry.size(), G_KEY_FILE_NONE,
                                   nullptr))
        return std::nullopt;
    glib::String const exec(g_key_file_get_string(file.get(), "Desktop Entry", "Exec", nullptr));
    if (!exec)
        return std::nullopt;
    // Collapses each %% to one %: with "100%%u" the first % is appended, the second skipped,
    // giving "100%u"; any other % is copied as it is.
    std::string expanded;
    for (char const* p = exec.get(); *p; ++p) {
        expanded += *p;
        if (p[0] == '%' && p[1] == '%')
            ++p;
    }
    int argc = 0;
    gchar** argv = nullptr;
    if (!g_shell_parse_argv(expanded.c_str(), &argc, &argv, nullptr))
        return std::nullopt;
    // Takes ownership of the array GLib allocated so it is freed when the function returns, after
    // the strings have been copied into the vector.
    glib::Strv const owned(argv);
    return std::vector<std::string>(argv, argv + argc);
}

// Saves the variable's prior value, sets or unsets it, and puts the old state back on destruction.
// Copying is deleted so the restore runs once. Only the name pointer is kept, so the name must
// outlive the object; the tests pass string literals.
class ScopedEnv {
  public:
    ScopedEnv(char const* name, std::optional<std::string> value) : m_name(name) {
        if (char const* old = std::getenv(name))
            m_old = old;
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        if (m_old)
            setenv(m_name, m_old->c_str(), 1);
        else
            unsetenv(m_name);
    }
    ScopedEnv(ScopedEnv const&) = delete;
    ScopedEnv& operator=(ScopedEnv const&) = delete;

  private:
    char const* m_name;
    std::optional<std::string> m_old;
};

// Compares the whole plist byte for byte. Only the Label line and the ProgramArguments line differ
// between cases. The second case puts &, < and > in both the name and the path to check XML
// escaping in each place.
TEST(AutostartPlist, BytesMatchTheLaunchAgentFormat) {
    struct Case {
        std::string name, program, line6, line8;
    } const cases[] = {
        {"Lark Gate", "/Applications/Lark Gate.app/Contents/MacOS/lark-gate", "  <string>Lark Gate</string>",
         "  <array><string>/Applications/Lark Gate.app/Contents/MacOS/lark-gate</string>"
         "<string>--flag1</string><string>--flag2</string></array>"},
        {"A&B <x>", "/Apps/R&D <new>.app/Contents/MacOS/run", "  <string>A&amp;B &lt;x&gt;</string>",
         "  <array><string>/Apps/R&amp;D &lt;new&gt;.app/Contents/MacOS/run</string>"
         "<string>--flag1</string><string>--flag2</string></array>"},
    };
    for (auto const& c : cases) {
        std::string const expected = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                     "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                                     "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                                     "<plist version=\"1.0\">\n"
                                     "  <dict>\n"
                                     "  <key>Label</key>\n" +
                                     c.line6 +
                                     "\n"
                                     "  <key>ProgramArguments</key>\n" +
                                     c.line8 +
                                     "\n"
                                     "  <key>RunAtLoad</key>\n"
                                     "  <true/>\n"
                                     "  </dict>\n"
                                     "</plist>";
        // The same entry name becomes the Label, and the program path is the first array element
        // ahead of the flags.
        EXPECT_EQ(services::launch_agent_plist({c.name, c.program, {"--flag1", "--flag2"}}), expected)
            << c.program;
    }
}

// A path with no special characters is written unquoted, with the path and arguments separated by
// single spaces.
TEST(AutostartDesktopEntry, WholeFileForAPlainPath) {
    auto text = services::autostart_desktop_entry(entry_for("/opt/lark-gate/lark-gate"));
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, "[Desktop Entry]\n"
                     "Type=Application\n"
                     "Name=Lark Gate\n"
                     "Exec=/opt/lark-gate/lark-gate --flag1 --flag2\n"
                     "X-GNOME-Autostart-enabled=true\n");
}

// A name a reader would trim or unescape (a leading blank, a backslash) reads back as it was.
TEST(AutostartDesktopEntry, NameSurvivesAReader) {
    // A leading blank would be trimmed by a key-file reader, and the C++ "\\s" is a backslash
    // followed by s, which a reader would decode as a space. Reading each name back unchanged
    // shows the writer escaped them.
    for (std::string const name : {" Lark Gate", R"(Lark\Gate)", "Lärk \\s Gate"}) {
        auto entry = entry_for("/opt/lark-gate/lark-gate");
        entry.name = name;
        auto text = services::autostart_desktop_entry(entry);
        ASSERT_TRUE(text) << text.error();
        glib::KeyFile const file(g_key_file_new());
        ASSERT_TRUE(
            g_key_file_load_from_data(file.get(), text->data(), text->size(), G_KEY_FILE_NONE, nullptr));
        glib::String const read(g_key_file_get_string(file.get(), "Desktop Entry", "Name", nullptr));
        ASSERT_TRUE(read);
        EXPECT_EQ(read.get(), name) << *text;
    }
}

TEST(AutostartDesktopEntry, ExecQuotingSurvivesAReader) {
    struct Case {
        std::string program;
        std::string exec_line; // as written in the file
    } const cases[] = {
        {"/opt/lark-gate/lark-gate", R"(Exec=/opt/lark-gate/lark-gate --flag1 --flag2)"},
        {"/home/u/My Apps/lark", R"(Exec="/home/u/My Apps/lark" --flag1 --flag2)"},
        {R"(/opt/say "hi"/lark)", R"(Exec="/opt/say \\"hi\\"/lark" --flag1 --flag2)"},
        {R"(/opt/back\slash/lark)", R"(Exec="/opt/back\\\\slash/lark" --flag1 --flag2)"},
        {"/opt/$HOME/lark", R"(Exec="/opt/\\$HOME/lark" --flag1 --flag2)"},
        {"/opt/`id`/lark", R"(Exec="/opt/\\`id\\`/lark" --flag1 --flag2)"},
        {"/opt/100%u/lark", R"(Exec=/opt/100%%u/lark --flag1 --flag2)"},
        {"/opt/50% off/lark", R"(Exec="/opt/50%% off/lark" --flag1 --flag2)"},
        {"/opt/it's/~lark", R"(Exec="/opt/it's/~lark" --flag1 --flag2)"},
        {"/opt/a;b|c&d(e)*?#<>/lark", R"(Exec="/opt/a;b|c&d(e)*?#<>/lark" --flag1 --flag2)"},
        {"/opt/Läufer/lark", "Exec=/opt/Läufer/lark --flag1 --flag2"},
    };
    for (auto const& c : cases) {
        auto text = services::autostart_desktop_entry(entry_for(c.program));
        ASSERT_TRUE(text) << c.program << ": " << text.error();
        // Searching with the surrounding newlines requires the Exec line to appear as one whole
        // line.
        EXPECT_NE(text->find("\n" + c.exec_line + "\n"), std::string::npos) << *text;
        // Reading the line back must give the program as the first word and each flag as its own
        // word.
        EXPECT_EQ(launched_argv(*text), (std::vector<std::string>{c.program, "--flag1", "--flag2"})) << *text;
    }
}

// The control characters, the '=' and a lone non-UTF-8 byte all make the program path unwritable
// to a desktop entry.
TEST(AutostartDesktopEntry, PathsTheFormatCannotCarryFailAndWriteNothing) {
    TempDir temp;
    auto const autostart = temp.path / "config" / "autostart";
    auto const artefact =
        services::desktop_entry_artefact(folder_at(autostart), "dev.larkgate.lark-gate.app");
    for (std::string name : {"line\nbreak", "tab\there", "bell\x07", "key=value", "latin1-\xe9"}) {
        auto const program = temp.path / "bin" / name;
        // The program exists, so the failure can only come from the format check.
        touch(program);
        auto r = services::enable_login_entry(entry_for(program), artefact);
        ASSERT_FALSE(r) << name;
        EXPECT_TRUE(r.error().starts_with("app path can't be written to a desktop entry: " +
                                          (temp.path / "bin").string()))
            << r.error();
        // The path contains an invalid byte, yet the error must still be valid UTF-8, so the raw
        // byte cannot appear in it unchanged.
        EXPECT_TRUE(core::is_valid_utf8(r.error())) << "the text travels to the page as JSON";
        // The format check comes before any folder is created, so not even the config folder
        // appears.
        EXPECT_FALSE(fs::exists(temp.path / "config")) << name;
    }
}

TEST(AutostartEntry, EnableDisableAndExistence) {
    TempDir temp;
    auto const program = temp.path / "bin" / "lark-gate";
    touch(program);
    auto const autostart = temp.path / "config" / "autostart";
    auto const artefact =
        services::desktop_entry_artefact(folder_at(autostart), "dev.larkgate.lark-gate.app");
    auto const file = autostart / "dev.larkgate.lark-gate.app.desktop";
    auto const entry = entry_for(program);

    // The answer is a result holding a bool, so it is compared with false and not merely tested
    // for truth.
    EXPECT_EQ(services::login_entry_exists(artefact), false);
    EXPECT_TRUE(services::disable_login_entry(artefact)) << "nothing to remove is success";
    EXPECT_FALSE(fs::exists(temp.path / "config")) << "disabling creates nothing";

    // Enabling twice must succeed and leave exactly one file behind.
    ASSERT_TRUE(services::enable_login_entry(entry, artefact));
    ASSERT_TRUE(services::enable_login_entry(entry, artefact));
    EXPECT_EQ(listing(autostart), std::vector<std::string>{file.filename().string()});
    // The file holds exactly the text that autostart_desktop_entry produces for the same entry.
    EXPECT_EQ(read_file(file), *services::autostart_desktop_entry(entry));
    // The base directory the session reads other programs' settings from is made private.
    EXPECT_EQ(fs::status(temp.path / "config").permissions(), fs::perms::owner_all);
    EXPECT_EQ(services::login_entry_exists(artefact), true);

    // Existence is all that counts, not content.
    std::ofstream(file, std::ios::trunc) << "garbage";
    EXPECT_EQ(services::login_entry_exists(artefact), true);

    ASSERT_TRUE(services::disable_login_entry(artefact));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(services::login_entry_exists(artefact), false);
    // Disabling again after the file is gone still succeeds.
    EXPECT_TRUE(services::disable_login_entry(artefact));
}

// Both artefact kinds check the program before touching any folder. The error carries the full
// path, and the temp folder stays empty.
TEST(AutostartEntry, AMissingProgramFailsWithItsPathAndWritesNothing) {
    TempDir temp;
    auto const program = temp.path / "gone" / "lark-gate";
    auto const autostart = temp.path / "config" / "autostart";
    for (auto const& artefact : {services::desktop_entry_artefact(folder_at(autostart), "id"),
                                 services::launch_agent_artefact(folder_at(temp.path), "Lark Gate")}) {
        auto r = services::enable_login_entry(entry_for(program), artefact);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "app path doesn't exist: " + program.string());
    }
    EXPECT_EQ(listing(temp.path), std::vector<std::string>{});
}

// Each error is the system's text alone, with no prefix.
TEST(AutostartEntry, FileSystemFailuresCarryTheSystemsText) {
    TempDir temp;
    auto const program = temp.path / "lark-gate";
    touch(program);
    auto const blocker = temp.path / "plain-file";
    std::ofstream(blocker) << "x";
    auto const busy = temp.path / "busy";
    // The entry name is taken by a folder that has contents, so removing it fails.
    fs::create_directories(busy / "id.desktop" / "inside");

    struct Case {
        char const* what;
        LoginArtefact artefact;
        bool enable; // else disable
        std::string expected;
    } const cases[] = {
        {"autostart folder is a file", services::desktop_entry_artefact(folder_at(blocker), "id"), true,
         "Not a directory"},
        {"a parent is a file", services::desktop_entry_artefact(folder_at(blocker / "autostart"), "id"), true,
         "Not a directory"},
        {"entry is a folder", services::desktop_entry_artefact(folder_at(busy), "id"), false,
         "Is a directory"},
        {"no Library folder", services::launch_agent_artefact(folder_at(temp.path / "home"), "Lark Gate"),
         true, "No such file or directory"},
    };
    for (auto const& c : cases) {
        auto r = c.enable ? services::enable_login_entry(entry_for(program), c.artefact)
                          : services::disable_login_entry(c.artefact);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error(), c.expected) << c.what;
    }
    // Only LaunchAgents is ever created, so a missing Library folder is reported and not created.
    EXPECT_FALSE(fs::exists(temp.path / "home" / "Library")) << "Library is never created";
}

TEST(AutostartEntry, AFolderWithoutWritePermissionIsRefused) {
    TempDir temp;
    auto const program = temp.path / "lark-gate";
    touch(program);
    auto const autostart = temp.path / "autostart";
    fs::create_directories(autostart);
    // with_unwritable runs the lambda while the folder cannot be written; the message on the
    // assertion below says an empty answer means the folder could not be made unwritable.
    auto const answer = with_unwritable(autostart, [&] {
        auto r = services::enable_login_entry(entry_for(program),
                                              services::desktop_entry_artefact(folder_at(autostart), "id"));
        return r ? std::string("written") : r.error();
    });
    ASSERT_TRUE(answer) << "the folder could not be made unwritable";
    // The error text must match unwritable_reason, and the folder must stay empty.
    EXPECT_EQ(*answer, unwritable_reason());
    EXPECT_TRUE(fs::is_empty(autostart));
}

// Library exists beforehand; enabling creates the LaunchAgents folder inside it and a file named
// after the label with .plist appended.
TEST(AutostartEntry, LaunchAgentCreatesOnlyItsOwnFolder) {
    TempDir temp;
    auto const program = temp.path / "Lark Gate.app" / "Contents" / "MacOS" / "lark-gate";
    touch(program);
    auto const home = temp.path / "home";
    fs::create_directories(home / "Library");
    auto const artefact = services::launch_agent_artefact(folder_at(home), "Lark Gate");
    auto const entry = entry_for(program);

    ASSERT_TRUE(services::enable_login_entry(entry, artefact));
    auto const file = home / "Library" / "LaunchAgents" / "Lark Gate.plist";
    EXPECT_EQ(read_file(file), services::launch_agent_plist(entry));
    EXPECT_EQ(services::login_entry_exists(artefact), true);
    ASSERT_TRUE(services::disable_login_entry(artefact));
    EXPECT_EQ(services::login_entry_exists(artefact), false);
}

// The folder source fails, so enable, disable and exists all return its text unchanged, for both
// artefact kinds.
TEST(AutostartEntry, AnUnknownHomeFailsEveryCommandWithText) {
    TempDir temp;
    auto const program = temp.path / "lark-gate";
    touch(program);
    for (auto const& artefact : {services::desktop_entry_artefact(unknown_home(), "id"),
                                 services::launch_agent_artefact(unknown_home(), "Lark Gate")}) {
        auto enabled = services::enable_login_entry(entry_for(program), artefact);
        auto disabled = services::disable_login_entry(artefact);
        auto exists = services::login_entry_exists(artefact);
        ASSERT_FALSE(enabled);
        ASSERT_FALSE(disabled);
        ASSERT_FALSE(exists);
        EXPECT_EQ(enabled.error(), "could not resolve the home directory");
        EXPECT_EQ(disabled.error(), "could not resolve the home directory");
        EXPECT_EQ(exists.error(), "could not resolve the home directory");
    }
}

// XDG_CONFIG_HOME is used only when it holds an absolute path. A relative, empty or unset value
// falls back to HOME's .config, so "relative/config" gives /home/u/.config/autostart.
TEST(AutostartFolder, FollowsXdgConfigHomeOnlyWhenAbsolute) {
    struct Case {
        std::optional<std::string> xdg;
        fs::path expected;
    } const cases[] = {
        {"/xdg/config", "/xdg/config/autostart"},
        {"relative/config", "/home/u/.config/autostart"},
        {"", "/home/u/.config/autostart"},
        {std::nullopt, "/home/u/.config/autostart"},
    };
    // HOME is fixed for the whole test, while the XDG value is set per case and restored at the
    // end of each loop pass.
    ScopedEnv home("HOME", "/home/u");
    for (auto const& c : cases) {
        ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
        EXPECT_EQ(core::autostart_dir(), c.expected) << c.xdg.value_or("(unset)");
    }
}

} // namespace
