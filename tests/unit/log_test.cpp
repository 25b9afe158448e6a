#include "facilities/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

struct TempDir {
    fs::path path;
    TempDir() {
        char tmpl[] = "/tmp/lark-gate-test-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
};

std::string read(fs::path const& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(Log, LineFormatIsUtc) {
    // 2025-03-01 14:05:09 UTC, whatever the machine's zone.
    setenv("TZ", "Asia/Tokyo", 1);
    tzset();
    std::time_t const when = 1740837909;
    EXPECT_EQ(facilities::format_log_line(when, {logging::Level::Info, "webview:L",
                                                 "Get Matching Rules with URL github.com"}),
              "[2025-03-01][14:05:09][webview:L][INFO] Get Matching Rules with URL github.com\n");
    EXPECT_EQ(facilities::format_log_line(0, {logging::Level::Trace, "sql", "a\nb"}),
              "[1970-01-01][00:00:00][sql][TRACE] a\nb\n");
    unsetenv("TZ");
    tzset();
}

TEST(Log, SizeCheckAtStartKeepsOrReplaces) {
    for (auto [size, kept] : {std::pair{40000, true}, std::pair{40001, false}}) {
        TempDir dir;
        auto const file = dir.path / "Lark Gate.log";
        std::ofstream(file) << std::string(static_cast<std::size_t>(size), 'x');
        std::FILE* console = std::tmpfile();
        {
            facilities::LogFacility log;
            ASSERT_TRUE(log.start(file, console));
            logging::warn("test", "hello");
        }
        auto const content = read(file);
        EXPECT_EQ(content.size() > static_cast<std::size_t>(size), kept) << size;
        EXPECT_TRUE(content.ends_with("[test][WARN] hello\n"));
        std::rewind(console);
        char buf[256] = {};
        auto const n = std::fread(buf, 1, sizeof buf - 1, console);
        EXPECT_TRUE(std::string_view(buf, n).ends_with("[test][WARN] hello\n"));
        std::fclose(console);
    }
}

TEST(Log, RecordsAfterTheFacilityEndsGoNowhere) {
    TempDir dir;
    auto const file = dir.path / "x.log";
    {
        facilities::LogFacility log;
        ASSERT_TRUE(log.start(file, nullptr));
    }
    logging::info("test", "dropped"); // must not touch a closed file
    EXPECT_EQ(read(file), "");
}

} // namespace
