#include "program/program.h"
#include "routing/schema.h"
#include "services/sql.h"

#include "temp_dir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <vector>

namespace {

// Every facility after the ones it uses: the routing facility reads the database the SQL facility
// creates and migrates, and the link handler decides through the routing facility.
TEST(Startup, FacilitiesStartAfterTheOnesTheyUse) {
    auto const names = program::make_builder().facility_names();
    auto place = [&](std::string_view name) {
        auto it = std::find(names.begin(), names.end(), name);
        EXPECT_NE(it, names.end()) << name << " is not registered";
        return it - names.begin();
    };
    EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()).size(), names.size())
        << "registered twice";
    for (auto [used, user] : {std::pair{"sql", "routing"}, std::pair{"routing", "handler"}})
        EXPECT_LT(place(used), place(user)) << user << " uses " << used;
}

// A rules database as the first release left it: its ledger holds that release's checksum of
// migration 1. Editing a shipped migration would make every such database refuse to open.
TEST(Startup, ADatabaseFromTheFirstReleaseStillOpens) {
    TempDir home;
    auto const dir = home.path / "config";
    std::filesystem::create_directories(dir);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "lark-gate.db").c_str(), &db), SQLITE_OK);
    auto const fixture =
        std::string(routing::create_rules_table_v1) +
        "CREATE TABLE _schema_migrations (version BIGINT PRIMARY KEY, description TEXT NOT NULL, "
        "installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, success BOOLEAN NOT NULL, "
        "checksum BLOB NOT NULL, execution_time BIGINT NOT NULL);"
        "INSERT INTO _schema_migrations (version, description, success, checksum, execution_time) "
        "VALUES (1, 'Create Rules Table v1', 1, X'31822c2fe8a6696e7a628fef7fa0baf30d6c7ad7fdc8e9e0"
        "0995f1788b842b8bae91d93267943bd358dc1799569cae1d', 1);";
    EXPECT_EQ(sqlite3_exec(db, fixture.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);

    services::SqlFacility sql({{"sqlite:lark-gate.db", program::rules_migrations()}});
    sql.set_config_dir(dir);
    auto const loaded = sql.load("sqlite:lark-gate.db");
    EXPECT_TRUE(loaded) << loaded.error();
}

TEST(Startup, ConnectionStrings) {
    std::filesystem::path const dir = "/home/u/.config/x.lark-gate.app";
    EXPECT_EQ(*services::resolve_connection("sqlite:lark-gate.db", dir), dir / "lark-gate.db");
    EXPECT_EQ(*services::resolve_connection("sqlite:/var/tmp/a.db", dir), "/var/tmp/a.db");
    EXPECT_EQ(services::resolve_connection("postgres:x", dir).error(), "invalid connection url: postgres:x");
    EXPECT_EQ(services::resolve_connection("lark-gate.db", dir).error(),
              "invalid connection url: lark-gate.db");
}

} // namespace
