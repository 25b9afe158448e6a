/*
 * Checks the log service through its public calls. format_log_line turns a time and a record into
 * one UTC line of the form [date][time][target][LEVEL] message, escaping control characters in
 * both the target and the message. LogFacility, once start succeeds, sends core::logging calls to
 * the file and to an optional console stream, and applies a level threshold and a file-size rule.
 * write_page_record checks page arguments before logging anything. Tests that start a facility do
 * so in an inner block, so the facility is destroyed before its file is read back.
 */
#include "services/log.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

TEST(Log, LineFormatIsUtc) {
    // 2025-03-01 14:05:09 UTC, whatever the machine's zone.
    setenv("TZ", "Asia/Tokyo", 1);
    tzset();
    std::time_t const when = 1740837909;
    EXPECT_EQ(services::format_log_line(
                  when, {core::logging::Level::Info, "webview:L", "Get Matching Rules with URL github.com"}),
              "[2025-03-01][14:05:09][webview:L][INFO] Get Matching Rules with URL github.com\n");
    // Time zero covers the epoch edge, and Level::Trace must print as TRACE.
    EXPECT_EQ(services::format_log_line(0, {core::logging::Level::Trace, "sql", "a b"}),
              "[1970-01-01][00:00:00][sql][TRACE] a b\n");
    // Resetting TZ and calling tzset again keeps the changed zone from leaking into later tests in
    // the same process.
    unsetenv("TZ");
    tzset();
}

TEST(Log, SizeCheckAtStartKeepsOrReplaces) {
    // The pair straddles the default size limit: a 40000-byte file is kept and appended to, while
    // a 40001-byte file is replaced at start.
    for (auto [size, kept] : {std::pair{40000, true}, std::pair{40001, false}}) {
        TempDir dir;
        auto const file = dir.path / "Lark Gate.log";
        std::ofstream(file) << std::string(static_cast<std::size_t>(size), 'x');
        // A tmpfile acts as the console, so its output can be rewound and read once the facility
        // is gone.
        std::FILE* console = std::tmpfile();
        {
            services::LogFacility log;
            ASSERT_TRUE(log.start(file, console));
            core::logging::warn("test", "hello");
        }
        auto const content = read_file(file);
        // A kept file grows past its old size, while a replaced file holds only the new record and
        // ends up shorter.
        EXPECT_EQ(content.size() > static_cast<std::size_t>(size), kept) << size;
        EXPECT_TRUE(content.ends_with("[test][WARN] hello\n"));
        // The write position sits at the end after logging, so it must go back to the start before
        // reading.
        std::rewind(console);
        char buf[256] = {};
        // At most 255 bytes are read, so the zeroed buffer stays terminated; only the tail is
        // compared.
        auto const n = std::fread(buf, 1, sizeof buf - 1, console);
        EXPECT_TRUE(std::string_view(buf, n).ends_with("[test][WARN] hello\n"));
        std::fclose(console);
    }
}

// A raw line break in the message or the target could start a line that looks like a separate
// record. Each case must show \n and \r as two-character escapes.
TEST(Log, LineBreaksCannotForgeARecord) {
    struct Case {
        std::string_view target, message, line;
    } const cases[] = {
        {"app", "x\n[2026-01-01][00:00:00][app][ERROR] forged",
         "[1970-01-01][00:00:00][app][WARN] x\\n[2026-01-01][00:00:00][app][ERROR] forged\n"},
        {"app", "a\r\nb\r", "[1970-01-01][00:00:00][app][WARN] a\\r\\nb\\r\n"},
        {"webview:x\n[forged]", "m", "[1970-01-01][00:00:00][webview:x\\n[forged]][WARN] m\n"},
    };
    for (auto const& c : cases) {
        auto const line = services::format_log_line(0, {core::logging::Level::Warn, c.target, c.message});
        EXPECT_EQ(line, c.line);
        // The terminating newline must be the only one in the line.
        EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
    }
}

TEST(Log, EveryControlCharacterShowsEscaped) {
    using namespace std::string_view_literals;
    struct Case {
        std::string_view message, shown;
    } const cases[] = {
        {"a\u2028[1970-01-01][00:00:00][app][ERROR] forged",
         "a\\u2028[1970-01-01][00:00:00][app][ERROR] forged"},
        {"a\u2029b", "a\\u2029b"},
        {"next\u0085line", "next\\u0085line"},
        {"\u0080\u009f", "\\u0080\\u009f"},
        {"\x1b[2K\x1b[1Ahidden", "\\x1b[2K\\x1b[1Ahidden"}, // a terminal's erase-line and cursor-up
        {"before\0after"sv, "before\\x00after"},
        {"tab\there\x7f\x01\x1f", "tab\\there\\x7f\\x01\\x1f"},
        {"\x85 \xC2 \xE2\x80", "\\x85 \\xc2 \\xe2\\x80"}, // bytes of no character, C1 as Latin-1 included
        // What is no control stays as it is.
        {"Gr\u00fc\u00dfe \u00a0 \u2027 \U0001F600 C:\\path \\n",
         "Gr\u00fc\u00dfe \u00a0 \u2027 \U0001F600 C:\\path \\n"},
    };
    for (auto const& c : cases) {
        auto const line =
            services::format_log_line(0, {core::logging::Level::Info, "webview:x\u2028y", c.message});
        EXPECT_EQ(line, "[1970-01-01][00:00:00][webview:x\\u2028y][INFO] " + std::string(c.shown) + "\n");
    }
}

TEST(Log, LevelThresholdDropsFinerRecords) {
    TempDir dir;
    auto const file = dir.path / "x.log";
    {
        // With max_level Info, Debug and Trace records are dropped and Info records are written.
        services::LogFacility log({.max_level = core::logging::Level::Info});
        ASSERT_TRUE(log.start(file, nullptr));
        core::logging::debug("test", "detail");
        core::logging::info("test", "kept");
        // write with an explicit level passes through the same threshold as the named helpers.
        core::logging::write(core::logging::Level::Trace, "test", "trace");
    }
    auto const content = read_file(file);
    EXPECT_NE(content.find("[INFO] kept"), std::string::npos);
    EXPECT_EQ(content.find("detail"), std::string::npos);
    EXPECT_EQ(content.find("trace"), std::string::npos);
#ifdef NDEBUG
    // Only release builds check that Info is the default threshold.
    EXPECT_EQ(services::LogSettings{}.max_level, core::logging::Level::Info);
#endif
}

TEST(Log, SizeRuleHoldsWhileRunning) {
    TempDir dir;
    auto const file = dir.path / "x.log";
    {
        // With a 1000-byte limit, 500 records of under 60 bytes each force the file to be replaced
        // several times while the facility runs.
        services::LogFacility log({.max_file_size = 1000});
        ASSERT_TRUE(log.start(file, nullptr));
        for (int i = 0; i < 500; ++i) {
            core::logging::info("test", fmt::format("record {}", i));
            // Past the limit by one record at most, as at start.
            ASSERT_LE(fs::file_size(file), 1000u + 60u) << i;
        }
    }
    // The newest record survives the fresh start.
    auto const content = read_file(file);
    // The file ends with the last record and starts at a record boundary, so replacement never
    // cuts a line in half.
    EXPECT_TRUE(content.ends_with("[test][INFO] record 499\n")) << content;
    EXPECT_TRUE(content.starts_with("["));
}

// A program the user's link starts must not hold the log open.
TEST(Log, TheFileIsClosedOnExec) {
    TempDir dir;
    auto const file = dir.path / "Lark Gate.log";
    services::LogFacility log;
    ASSERT_TRUE(log.start(file, nullptr));
    int found = 0;
    // Each entry in /proc/self/fd is a link to what that descriptor has open. Entries whose link
    // cannot be read give an empty path through ec and are skipped.
    for (auto const& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(entry.path(), ec) != file)
            continue;
        int const fd = std::stoi(entry.path().filename().string());
        // FD_CLOEXEC in the descriptor flags makes exec close the descriptor.
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
        ++found;
    }
    // Exactly one descriptor may point at the log, so start opens the file once.
    EXPECT_EQ(found, 1);
}

TEST(Log, RecordsAfterTheFacilityEndsGoNowhere) {
    TempDir dir;
    auto const file = dir.path / "x.log";
    {
        services::LogFacility log;
        ASSERT_TRUE(log.start(file, nullptr));
    }
    core::logging::info("test", "dropped"); // must not touch a closed file
    // An empty file shows that start wrote nothing by itself and that the late record was not
    // written.
    EXPECT_EQ(read_file(file), "");
}

// Page levels 1 to 5 map to TRACE, DEBUG, INFO, WARN and ERROR. A location is added to the webview
// target after a colon, while file, line and keyValues are accepted but not shown. Missing keys,
// wrong types and levels outside 1 to 5 fail with the listed text and log nothing.
TEST(Log, PageRecords) {
    struct Case {
        bridge::json args;
        std::string line_end; // empty when the call must fail
        std::string error;
    } const cases[] = {
        {{{"level", 3}, {"message", "hello"}}, "[webview][INFO] hello\n", ""},
        {{{"level", 5}, {"message", "boom"}, {"location", "f@x.js:1:2"}},
         "[webview:f@x.js:1:2][ERROR] boom\n",
         ""},
        {{{"level", 1}, {"message", "a\nb"}, {"file", "x"}, {"line", 3}, {"keyValues", {{"k", "v"}}}},
         "[webview][TRACE] a\\nb\n",
         ""},
        {{{"level", 2}, {"message", "d"}}, "[webview][DEBUG] d\n", ""},
        {{{"level", 4}, {"message", "w"}}, "[webview][WARN] w\n", ""},
        {{{"message", "x"}}, "", "command log_write missing required key level"},
        {{{"level", 3}}, "", "command log_write missing required key message"},
        {{{"level", 6}, {"message", "x"}},
         "",
         "invalid args `level` for command `log_write`: invalid value: integer `6`, expected 1 to 5"},
        {{{"level", 0}, {"message", "x"}},
         "",
         "invalid args `level` for command `log_write`: invalid value: integer `0`, expected 1 to 5"},
        {{{"level", 3}, {"message", 12}},
         "",
         "invalid args `message` for command `log_write`: invalid type: integer `12`, expected a string"},
    };
    for (auto const& c : cases) {
        std::vector<std::string> lines;
        // The sink captures records into a local vector. It is uninstalled before any ASSERT can
        // return, so it never outlives lines.
        core::logging::install(
            [&](core::logging::Record const& r) { lines.push_back(services::format_log_line(0, r)); });
        auto r = services::write_page_record(bridge::Args("log_write", c.args));
        core::logging::uninstall();
        if (c.line_end.empty()) {
            EXPECT_FALSE(r) << c.args.dump();
            if (!r) {
                EXPECT_EQ(r.error(), c.error);
            }
            EXPECT_TRUE(lines.empty()) << c.args.dump();
        } else {
            ASSERT_TRUE(r) << r.error();
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0], "[1970-01-01][00:00:00]" + c.line_end);
        }
    }
}

} // namespace
