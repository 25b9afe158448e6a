#include "program/program.h"
#include "services/recent_links.h"
#include "services/sql.h"
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

using services::RecentLink;
using services::RecentList;
namespace table = services::recent_table;

namespace {

RecentLink link(int n, std::string via = "rule") {
    auto const url = "https://l" + std::to_string(n) + ".example/";
    return {n, url, url, "Thunderbird", "Firefox", std::move(via)};
}

std::vector<std::string> urls(std::vector<RecentLink> const& links) {
    std::vector<std::string> out;
    for (auto const& l : links)
        out.push_back(l.url);
    return out;
}

std::vector<std::string> urls_of(int from, int to) { // newest first when from > to
    std::vector<std::string> out;
    for (int n = from; from <= to ? n <= to : n >= to; n += from <= to ? 1 : -1)
        out.push_back(link(n).url);
    return out;
}

TEST(RecentList, KeepsTheNewestFiftyNewestFirst) {
    RecentList list;
    for (int n = 1; n <= 60; ++n)
        ASSERT_TRUE(list.add(link(n)));
    EXPECT_EQ(list.size(), RecentList::max_links);
    EXPECT_EQ(urls(list.newest_first()), urls_of(60, 11));

    // Assigning stored rows keeps the same bound, and the newest of them.
    std::vector<RecentLink> stored;
    for (int n = 1; n <= 70; ++n)
        stored.push_back(link(n));
    list.assign(stored);
    EXPECT_EQ(urls(list.newest_first()), urls_of(70, 21));
}

TEST(RecentList, LongLinksAreKeptWholeWithinTheByteBound) {
    RecentList list;
    // A 64 KiB link is listed as it is; the menu shortens only its label.
    auto big = link(1);
    big.url = "https://example.com/" + std::string(64 * 1024, 'a');
    ASSERT_TRUE(list.add(big));
    EXPECT_EQ(list.newest_first().front().url, big.url);

    // Links of a MiB each: the oldest go so the whole stays within the bound.
    for (int n = 2; n <= 8; ++n) {
        auto l = link(n);
        l.url += std::string(std::size_t(1) << 20, 'b');
        ASSERT_TRUE(list.add(l));
    }
    EXPECT_LE(list.size(), 4u);
    EXPECT_EQ(list.newest_first().front().given, link(8).given);

    // One alone over the bound is refused and nothing listed goes.
    auto const before = list.newest_first();
    auto huge = link(9);
    huge.url.append(RecentList::max_bytes, 'c');
    EXPECT_FALSE(list.add(huge));
    EXPECT_EQ(list.newest_first(), before);
}

// The rules database as the program migrates it, with a connection of the program's own.
struct RecentDatabase {
    TempDir home;
    std::filesystem::path dir = home.path / "config";
    std::unique_ptr<services::sql::Connection> conn;

    RecentDatabase() {
        services::SqlFacility sql({{"sqlite:lark-gate.db", program::rules_migrations()}});
        sql.set_config_dir(dir);
        auto loaded = sql.load("sqlite:lark-gate.db");
        EXPECT_TRUE(loaded) << loaded.error();
        sql.close_all();
        conn = std::move(
            services::sql::open_connection(dir / "lark-gate.db", services::sql::Guard::None).value());
    }
    sqlite3* db() { return conn->db; }
    int rows() {
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(db(), "SELECT count(*) FROM recent_links", -1, &s, nullptr);
        sqlite3_step(s);
        int const n = sqlite3_column_int(s, 0);
        sqlite3_finalize(s);
        return n;
    }
};

TEST(RecentTable, AppendingKeepsTheNewestRowsInOneTransaction) {
    RecentDatabase d;
    for (int n = 1; n <= 55; ++n)
        ASSERT_TRUE(table::append(d.db(), link(n), RecentList::max_links));
    EXPECT_EQ(d.rows(), 50);
    auto stored = table::read(d.db(), RecentList::max_links);
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(urls(*stored), urls_of(6, 55)) << "oldest first, as the list takes them";
    EXPECT_EQ(stored->back(), link(55)) << "every field comes back";

    // A row the table refuses: the older rows it would have pushed out stay.
    auto refused = table::append(d.db(), link(56, "elsewhere"), RecentList::max_links);
    EXPECT_FALSE(refused);
    EXPECT_EQ(urls(table::read(d.db(), RecentList::max_links).value()), urls_of(6, 55));
}

TEST(RecentTable, TheSwitchDecidesWhatStaysOnDisk) {
    std::vector<RecentLink> const listed{link(1), link(2, "picker"), link(3, "default")};
    struct Case {
        char const* name;
        bool remember_at_start;
        std::vector<std::string> listed_at_start;
        int rows_after_start;
    };
    for (auto const& c : {Case{"on: read back", true, urls(listed), 3}, Case{"off: deleted", false, {}, 0}}) {
        SCOPED_TRACE(c.name);
        RecentDatabase d;
        ASSERT_TRUE(table::switched(d.db(), true, listed));
        EXPECT_EQ(d.rows(), 3);
        auto start = table::at_start(d.db(), c.remember_at_start);
        ASSERT_TRUE(start) << start.error();
        EXPECT_EQ(urls(*start), c.listed_at_start);
        EXPECT_EQ(d.rows(), c.rows_after_start);
    }

    // Switched off: every stored row goes; on again: only what is listed then.
    RecentDatabase d;
    ASSERT_TRUE(table::switched(d.db(), true, listed));
    ASSERT_TRUE(table::switched(d.db(), false, listed));
    EXPECT_EQ(d.rows(), 0);
    ASSERT_TRUE(table::switched(d.db(), true, {link(7)}));
    EXPECT_EQ(urls(table::read(d.db(), 50).value()), urls_of(7, 7));
}

} // namespace
