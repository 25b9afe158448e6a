/*
 * Tests for SqlFacility, which opens databases named by "sqlite:PATH" connection strings. On load,
 * a facility resolves the path against its config directory and applies the migrations registered
 * for that string. It then serves select and execute with positional binding, returning rows as
 * ordered JSON objects. facility() builds one with the rules-table migration for lark-gate.db.
 * query() opens the same file through a second facility with no migrations, to inspect what was
 * written. The tests cover folder limits, the migration ledger, binding and conversion, the rules
 * table, closing, concurrency, lock waits, refused statements, memory databases and pool timeouts.
 */
#include "routing/schema.h"
#include "services/sql.h"

#include "temp_dir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;
using services::Migration;
using services::MigrationKind;
using services::SqlFacility;
using json = nlohmann::ordered_json;

namespace {

// A relative path, so the file lands in the configured directory as lark-gate.db, as the tests
// check.
constexpr char const* rules_db = "sqlite:lark-gate.db";

// A single up migration, version 1. Passing altered SQL makes its checksum disagree with a ledger
// written from the original.
std::vector<Migration> rules_migrations(std::string sql = std::string(routing::create_rules_table_v1)) {
    return {Migration{1, "Create Rules Table v1", std::move(sql), MigrationKind::Up}};
}

// set_config_dir is called before any load, because relative connection paths are resolved against
// that directory.
std::unique_ptr<SqlFacility> facility(fs::path const& dir, std::vector<Migration> list = rules_migrations()) {
    auto f = std::make_unique<SqlFacility>(services::MigrationTable{{rules_db, std::move(list)}});
    f->set_config_dir(dir);
    return f;
}

// What a plain SQLite connection sees, for checking the file itself.
json query(fs::path const& file, std::string const& sql) {
    // With no migrations registered, load only opens the file. Setting the config directory to the
    // file's parent keeps its absolute path inside the allowed folder.
    auto f = std::make_unique<SqlFacility>(services::MigrationTable{});
    f->set_config_dir(file.parent_path());
    auto const connection = "sqlite:" + file.string();
    EXPECT_TRUE(f->load(connection));
    auto rows = f->select(connection, sql, json::array());
    EXPECT_TRUE(rows) << rows.error();
    return rows ? *rows : json();
}

TEST(Sql, DatabasesOutsideTheProgramsFoldersAreRefused) {
    TempDir home;
    auto const dir = home.path / "config" / "x.lark-gate.app";
    auto const f = facility(dir);
    // An absolute path elsewhere, a relative path climbing out with "..", and a system path. Each
    // is refused with a message of the same prefix.
    for (std::string const& connection :
         {"sqlite:" + (home.path / "elsewhere" / "new.db").string(), std::string("sqlite:../other.db"),
          std::string("sqlite:/etc/x.db")}) {
        auto r = f->load(connection);
        ASSERT_FALSE(r) << connection;
        EXPECT_TRUE(r.error().starts_with("cannot load the database " + connection + ": the path "))
            << r.error();
    }
    // The refusal comes before any folder or file is created, so the climbing path also leaves
    // nothing under config.
    EXPECT_FALSE(fs::exists(home.path / "elsewhere")) << "no folder is created for a refused database";
    EXPECT_FALSE(fs::exists(home.path / "config" / "other.db"));
    // A relative path into a subfolder stays inside the config directory and loads.
    EXPECT_TRUE(f->load("sqlite:sub/inside.db"));
}

TEST(Sql, FirstStartCreatesTheMigratedDatabaseAndASecondChangesNothing) {
    TempDir home;
    auto const dir = home.path / "config" / "x.lark-gate.app";
    // Neither the config directory nor the file exists yet, and load creates both.
    ASSERT_TRUE(facility(dir)->load(rules_db));
    auto const file = dir / "lark-gate.db";
    ASSERT_TRUE(fs::exists(file));

    // The _schema_migrations ledger holds one row per applied migration. It stores the version,
    // description, success flag, execution time, install time and a 48-byte checksum of the
    // migration's SQL.
    auto ledger =
        query(file, "SELECT version, description, success, hex(checksum) AS checksum, execution_time, "
                    "installed_on FROM _schema_migrations");
    ASSERT_EQ(ledger.size(), 1u);
    EXPECT_EQ(ledger[0]["version"], 1);
    EXPECT_EQ(ledger[0]["description"], "Create Rules Table v1");
    EXPECT_EQ(ledger[0]["success"], 1);
    EXPECT_EQ(ledger[0]["checksum"],
              "31822C2FE8A6696E7A628FEF7FA0BAF30D6C7AD7FDC8E9E00995F1788B842B8BAE91D93267943BD35"
              "8DC1799569CAE1D");
    EXPECT_GE(ledger[0]["execution_time"].get<std::int64_t>(), 0);
    // Write-ahead logging is recorded in the file itself, so even a plain connection reports wal.
    EXPECT_EQ(query(file, "PRAGMA journal_mode")[0]["journal_mode"], "wal");
    EXPECT_EQ(query(file, "SELECT count(*) AS n FROM rules")[0]["n"], 0);

    // A second load with the same list leaves the ledger row exactly as it was, including
    // installed_on and execution_time, so nothing was reapplied.
    ASSERT_TRUE(facility(dir)->load(rules_db));
    EXPECT_EQ(query(file, "SELECT version, description, success, hex(checksum) AS checksum, execution_time, "
                          "installed_on FROM _schema_migrations"),
              ledger);
}

// An empty file (a `touch`, a crash before the first write) is a database nobody wrote yet.
TEST(Sql, AnEmptyFileStartsAsANewDatabase) {
    TempDir home;
    auto const file = home.path / "lark-gate.db";
    // Constructing the ofstream creates the file with zero bytes, and it is closed again at once.
    std::ofstream{file};
    ASSERT_EQ(fs::file_size(file), 0u);
    ASSERT_TRUE(facility(home.path)->load(rules_db));
    EXPECT_EQ(query(file, "PRAGMA journal_mode")[0]["journal_mode"], "wal");
    EXPECT_EQ(query(file, "SELECT count(*) AS n FROM rules")[0]["n"], 0);
}

TEST(Sql, ConflictingLedgersRefuseToOpen) {
    struct Case {
        std::string name;
        std::function<void(fs::path const&)> damage; // done to a migrated database
        std::vector<Migration> list;
        std::string error;
    };
    // Writes through SQLite directly, bypassing the facility, to damage a ledger that the facility
    // created.
    auto raw = [](fs::path const& file, char const* sql) {
        sqlite3* db = nullptr;
        sqlite3_open(file.c_str(), &db);
        ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
    };
    // A single added blank changes the checksum, so migration 1 counts as modified. A ledger row
    // with no matching migration, or a row marked unsuccessful, also blocks opening.
    Case const cases[] = {
        {"one more blank", [](fs::path const&) {},
         rules_migrations(std::string(routing::create_rules_table_v1) + " "),
         "migration 1 was previously applied but has been modified"},
        {"ledger row 2",
         [&](fs::path const& f) {
             raw(f,
                 "INSERT INTO _schema_migrations (version, description, success, checksum, execution_time) "
                 "VALUES (2, 'x', TRUE, x'00', 0)");
         },
         rules_migrations(), "migration 2 was previously applied but is missing in the resolved migrations"},
        {"unsuccessful row",
         [&](fs::path const& f) { raw(f, "UPDATE _schema_migrations SET success = FALSE"); },
         rules_migrations(),
         "migration 1 is partially applied; fix and remove row from `_schema_migrations` table"},
    };
    // Each case gets a fresh directory. It is migrated by one facility, damaged, then loaded by a
    // new facility built with the case's list.
    for (auto const& c : cases) {
        TempDir home;
        ASSERT_TRUE(facility(home.path)->load(rules_db));
        c.damage(home.path / "lark-gate.db");
        auto r = facility(home.path, c.list)->load(rules_db);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
    }
}

TEST(Sql, AFailingMigrationLeavesNothingBehind) {
    TempDir home;
    auto list = rules_migrations();
    // Version 2 creates a table and then fails. The table is expected to be gone afterwards, so a
    // failing migration is rolled back as a whole.
    list.push_back({2, "broken", "CREATE TABLE half (x); THIS IS NOT SQL;", MigrationKind::Up});
    list.push_back({3, "down", "NOT SQL EITHER", MigrationKind::Down}); // never run
    auto f = facility(home.path, list);
    auto r = f->load(rules_db);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "while executing migration 2: error returned from database: (code: 1) near \"THIS\": "
              "syntax error");
    auto const file = home.path / "lark-gate.db";
    // Version 1 stays applied and recorded, and only the failed migration leaves no trace.
    EXPECT_EQ(query(file, "SELECT version FROM _schema_migrations"), json::parse(R"([{"version":1}])"));
    EXPECT_EQ(query(file, "SELECT name FROM sqlite_master WHERE name = 'half'"), json::array());
    // The list was consumed by the failed opening; nothing was registered.
    EXPECT_FALSE(f->has_pending(rules_db));
    EXPECT_EQ(f->select(rules_db, "SELECT 1", json::array()).error(),
              "database sqlite:lark-gate.db not loaded");
}

// Each test gets its own directory and a facility already migrated by SetUp. The helpers record a
// failure and return empty values, so a test can go on after one bad statement.
struct SqlStatements : ::testing::Test {
    TempDir home;
    std::unique_ptr<SqlFacility> f = facility(home.path);
    void SetUp() override { ASSERT_TRUE(f->load(rules_db)); }
    json select(std::string const& sql, json values = json::array()) {
        auto r = f->select(rules_db, sql, values);
        EXPECT_TRUE(r) << sql << ": " << r.error();
        return r ? *r : json();
    }
    // Returns rows_affected and last_insert_id as a pair, and {0, 0} on failure.
    std::pair<std::uint64_t, std::int64_t> execute(std::string const& sql, json values = json::array()) {
        auto r = f->execute(rules_db, sql, values);
        EXPECT_TRUE(r) << sql << ": " << r.error();
        return r ? std::pair{r->rows_affected, r->last_insert_id} : std::pair<std::uint64_t, std::int64_t>{};
    }
    // Returns the new row's id, taken from last_insert_id.
    std::int64_t insert(std::string const& name, std::string const& matchers,
                        std::string const& type = "link") {
        return execute("INSERT INTO rules (name, type, matchers, application) VALUES ($1, $2, $3, $4)",
                       json::array({name, type, matchers, "App " + name}))
            .second;
    }
};

TEST_F(SqlStatements, Binding) {
    // Numbers bind as reals: 1 reads back as 1.0, typeof gives "real", and 9007199254740993 rounds
    // to the double 9007199254740992. Booleans bind as the text "true", objects as their JSON
    // text, and values beyond the list as NULL, while surplus values are ignored.
    struct Case {
        std::string sql;
        json values;
        json row; // the first row
    } const cases[] = {
        {"SELECT ? AS a, ? AS b", json::array({1}), {{"a", 1.0}, {"b", nullptr}}},
        {"SELECT $2 AS x, $1 AS y", json::array({5, 7}), {{"x", 7.0}, {"y", 5.0}}},
        {"SELECT ?2 AS x, ?2 AS y", json::array({5, 7}), {{"x", 7.0}, {"y", 7.0}}},
        {"SELECT typeof(?) AS t", json::array({1}), {{"t", "real"}}},
        {"SELECT ? AS v", json::array({true}), {{"v", "true"}}},
        {"SELECT ? AS v", json::array({json::parse(R"({"k":[1,"é"]})")}), {{"v", R"({"k":[1,"é"]})"}}},
        {"SELECT ? AS v", json::array({"Grüße"}), {{"v", "Grüße"}}},
        {"SELECT ? AS v", json::array({nullptr}), {{"v", nullptr}}},
        {"SELECT ? AS v", json::array({9007199254740993LL}), {{"v", 9007199254740992.0}}},
        {"SELECT ? AS v", json::array(), {{"v", nullptr}}},
        {"SELECT ? AS v", json::array({1, 2, 3}), {{"v", 1.0}}},
        {"SELECT $9 AS a, ? AS b", json::array({1, 2}), {{"a", nullptr}, {"b", nullptr}}},
    };
    // "?N" and "$N" both pick the N-th value. In the last case, the nameless "?" after "$9" takes
    // number 10, which is also past the list, so both columns read NULL.
    for (auto const& c : cases) {
        auto rows = select(c.sql, c.values);
        ASSERT_FALSE(rows.empty()) << c.sql;
        EXPECT_EQ(rows[0], c.row) << c.sql << " " << c.values.dump();
    }
    // The nameless count carries on into the next statement of the text.
    EXPECT_EQ(select("SELECT ? AS a; SELECT ? AS a", json::array({"x", "y"})),
              json::parse(R"([{"a":"x"},{"a":"y"}])"));
    // Named parameters are refused, and the error includes the name given, which is the text after
    // "SELECT ".
    for (auto named : {"SELECT :name", "SELECT @n", "SELECT $abc"}) {
        auto r = f->select(rules_db, named, json::array({1}));
        ASSERT_FALSE(r) << named;
        EXPECT_NE(r.error().find(std::string(named).substr(7)), std::string::npos) << r.error();
    }
}

// Column values follow their storage class. Integers stay integers, reals stay reals, and blobs
// become byte arrays. Infinities and text that is not valid UTF-8 become null.
TEST_F(SqlStatements, ConversionFollowsTheStorageClass) {
    EXPECT_EQ(
        select("SELECT 1 AS i, 1.5 AS r, 'x' AS t, x'010203' AS b, NULL AS n, 9e999 AS inf, "
               "CAST(x'ff41' AS TEXT) AS bad, -9e999 AS ninf"),
        json::parse(R"([{"i":1,"r":1.5,"t":"x","b":[1,2,3],"n":null,"inf":null,"bad":null,"ninf":null}])"));
    // For a repeated column name, the later value wins but the key keeps its first position in the
    // ordered object.
    auto dup = select("SELECT 1 AS a, 2 AS b, 3 AS a");
    ASSERT_EQ(dup.size(), 1u);
    EXPECT_EQ(dup[0].dump(), R"({"a":3,"b":2})");
}

TEST_F(SqlStatements, RulesRowsAndExecuteAnswers) {
    // matchers is stored as JSON text, passed as a plain string.
    auto [rows, id] =
        execute("INSERT INTO rules (name, type, matchers, application) VALUES ($1, $2, $3, $4)",
                json::array({"Work", "link", R"([{"type":"domain","value":"github.com"}])", "Firefox"}));
    EXPECT_EQ(rows, 1u);
    auto row = select("SELECT * FROM rules WHERE id = $1", json::array({id}))[0];
    // The defaults give active 1 and equal created_at and updated_at text.
    EXPECT_EQ(row["active"], 1);
    EXPECT_TRUE(row["created_at"].is_string());
    EXPECT_EQ(row["created_at"], row["updated_at"]);
    std::vector<std::string> keys;
    for (auto const& [k, _] : row.items())
        keys.push_back(k);
    // Keys come out in the table's column order, as the v1 migration creates it.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "type", "matchers", "application", "created_at",
                                              "updated_at", "active"}));

    // The trigger's own update is not counted; updated_at moves, created_at stays.
    execute("UPDATE rules SET created_at = '2000-01-01 00:00:00', updated_at = '2000-01-01 00:00:00'");
    // rows_affected is 1 even though a trigger also updates the row. true binds as text, so active
    // now holds "true".
    EXPECT_EQ(execute("UPDATE rules SET active = $1 WHERE id = $2", json::array({true, id})).first, 1u);
    row = select("SELECT * FROM rules WHERE id = $1", json::array({id}))[0];
    EXPECT_EQ(row["active"], "true");
    EXPECT_EQ(row["created_at"], "2000-01-01 00:00:00");
    EXPECT_NE(row["updated_at"], "2000-01-01 00:00:00");
    // A delete matching nothing affects 0 rows, and last_insert_id still reports the id from the
    // last insert.
    EXPECT_EQ(execute("DELETE FROM rules WHERE id = $1", json::array({999})),
              (std::pair<std::uint64_t, std::int64_t>{0, id}));

    // Ids only grow, even after the highest is deleted.
    auto const second = insert("B", "[]");
    execute("DELETE FROM rules WHERE id = $1", json::array({second}));
    // C's id is above the deleted B's, so the highest id is not handed out again.
    EXPECT_GT(insert("C", "[]"), second);

    auto bad =
        f->execute(rules_db, "INSERT INTO rules (name, type, matchers, application) VALUES ($1, $2, $3, $4)",
                   json::array({"x", "folder", "[]", "y"}));
    ASSERT_FALSE(bad);
    // These are SQLite extended result codes: 275 is a CHECK failure and 1299 a NOT NULL failure.
    EXPECT_EQ(bad.error(),
              "error returned from database: (code: 275) CHECK constraint failed: type IN ('file', 'link')");
    auto missing =
        f->execute(rules_db, "INSERT INTO rules (name, type, matchers, application) VALUES ($1, $2, $3, $4)",
                   json::array({"x", "link", nullptr, "y"}));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              "error returned from database: (code: 1299) NOT NULL constraint failed: rules.matchers");
}

TEST_F(SqlStatements, MatchingQuery) {
    auto const a = insert("A", R"([{"type":"domain","value":"GitHub.com"}])");
    auto const b = insert("B", R"([{"type":"domain","value":"github.com"}])", "file");
    execute("UPDATE rules SET active = 0 WHERE id = $1", json::array({b}));
    auto const c = insert("C", R"([{"type":"domain","value":"bücher.example"}])");
    auto const d =
        insert("D", R"([{"type":"domain","value":"myXhost"},{"type":"domain","value":"gist.github.com"}])");
    auto const e = insert("E", "[]");
    (void)e;
    // LIKE with '%' on both sides finds rules with any matchers element whose JSON text contains
    // the host. An object element is compared as its JSON text, so key and type names such as
    // "domain" match too.
    auto ids = [&](std::string const& host) {
        std::vector<std::int64_t> out;
        for (auto const& row :
             select("SELECT * from rules WHERE EXISTS (SELECT 1 FROM json_each(matchers) WHERE "
                    "json_each.value LIKE ?)",
                    json::array({"%" + host + "%"})))
            out.push_back(row["id"].get<std::int64_t>());
        return out;
    };
    using V = std::vector<std::int64_t>;
    EXPECT_EQ(ids("github.com"), (V{a, b, d})); // ASCII case ignored; inactive and "file" rules match
    EXPECT_EQ(ids("gist.github.com"), (V{d}));
    EXPECT_EQ(ids("BÜCHER.example"), V{}); // only ASCII letters fold
    EXPECT_EQ(ids("bücher.example"), (V{c}));
    EXPECT_EQ(ids("my_host"), (V{d}));   // "_" is a one-character wildcard
    EXPECT_EQ(ids(""), (V{a, b, c, d})); // an empty matcher list never matches
    EXPECT_EQ(ids("domain"), (V{a, b, c, d}));
}

TEST_F(SqlStatements, ClosingAndReloading) {
    EXPECT_EQ(f->select("sqlite:never.db", "SELECT 1", json::array()).error(),
              "database sqlite:never.db not loaded");
    // close on a never-loaded string fails with the same message as select.
    EXPECT_EQ(f->close(std::string("sqlite:never.db")).error(), "database sqlite:never.db not loaded");
    ASSERT_TRUE(f->close(std::string(rules_db)));
    // After close, the name stays known but its pool is closed, hence the different error. load
    // then reopens it, and the data is kept.
    EXPECT_EQ(f->select(rules_db, "SELECT 1", json::array()).error(),
              "attempted to acquire a connection on a closed pool");
    ASSERT_TRUE(f->load(rules_db));
    EXPECT_EQ(select("SELECT count(*) AS n FROM rules")[0]["n"], 0);

    // load returns the connection string. A database with no registered migrations is created
    // empty, next to lark-gate.db.
    ASSERT_EQ(f->load("sqlite:other.db"), "sqlite:other.db");
    EXPECT_TRUE(fs::exists(home.path / "other.db"));
    EXPECT_EQ(f->select("sqlite:other.db", "SELECT name FROM sqlite_master", json::array()), json::array());
    // Only the sqlite: scheme is accepted.
    EXPECT_EQ(f->load("postgres:other.db").error(), "invalid connection url: postgres:other.db");
    // close with no name closes every loaded database.
    ASSERT_TRUE(f->close(std::nullopt));
    EXPECT_FALSE(f->select("sqlite:other.db", "SELECT 1", json::array()));
}

TEST_F(SqlStatements, TwoWritersAtOnceLoseNothing) {
    // Two writers of 150 inserts each run beside a reader. Every call has to succeed and all 300
    // rows must arrive, so concurrent writes neither fail as busy nor get lost.
    auto writer = [&](std::string name) {
        for (int i = 0; i < 150; ++i)
            ASSERT_TRUE(f->execute(rules_db,
                                   "INSERT INTO rules (name, type, matchers, application) VALUES "
                                   "($1, 'link', '[]', 'x')",
                                   json::array({name + std::to_string(i)})));
    };
    std::thread one(writer, "a"), two(writer, "b");
    auto reader = std::thread([&] {
        for (int i = 0; i < 100; ++i)
            ASSERT_TRUE(f->select(rules_db, "SELECT count(*) FROM rules", json::array()));
    });
    one.join();
    two.join();
    reader.join();
    EXPECT_EQ(select("SELECT count(*) AS n FROM rules")[0]["n"], 300);
}

TEST_F(SqlStatements, ALockedDatabaseWaitsThenAnswersBusy) {
    sqlite3* holder = nullptr;
    // A separate connection takes the write lock with BEGIN IMMEDIATE and keeps the transaction
    // open until the COMMIT below.
    ASSERT_EQ(sqlite3_open((home.path / "lark-gate.db").c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder,
                           "BEGIN IMMEDIATE; INSERT INTO rules (name, type, matchers, application) VALUES "
                           "('held', 'link', '[]', 'x');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    auto const started = std::chrono::steady_clock::now();
    auto r = f->execute(
        rules_db, "INSERT INTO rules (name, type, matchers, application) VALUES ('w', 'link', '[]', 'x')",
        json::array());
    auto const waited = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "error returned from database: (code: 5) database is locked");
    // The write waits at least about five seconds on the lock before failing with code 5
    // (SQLITE_BUSY).
    EXPECT_GE(waited, std::chrono::milliseconds(4900));
    // Committing releases the lock, and the holder's row is kept.
    ASSERT_EQ(sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(holder);
    // Nothing lost: the holder's row is there, and the facility writes again.
    EXPECT_EQ(execute("INSERT INTO rules (name, type, matchers, application) VALUES ('w', 'link', '[]', 'x')")
                  .first,
              1u);
    EXPECT_EQ(select("SELECT name FROM rules ORDER BY id"), json::parse(R"([{"name":"held"},{"name":"w"}])"));
}

TEST_F(SqlStatements, APageReachesNoOtherFile) {
    // Another program's database the user can read, outside the program's folders.
    TempDir elsewhere;
    auto const secret = elsewhere.path / "cookies.sqlite";
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(secret.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE c (v); INSERT INTO c VALUES ('session');", nullptr, nullptr,
                               nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    auto const copy = elsewhere.path / "copy.db";
    // The same refusal text covers both ATTACH and VACUUM INTO.
    std::string const attach =
        "not allowed: ATTACH DATABASE and VACUUM INTO reach files other than this database";
    struct Case {
        std::string sql;
        json values;
        std::string why;
    } const cases[] = {
        {"ATTACH DATABASE ?1 AS o", json::array({secret.string()}), attach},
        {"ATTACH '" + secret.string() + "' AS o", json::array(), attach},
        {"ATTACH 'file:' || ?1 AS o", json::array({secret.string()}), attach},
        {"VACUUM INTO ?1", json::array({copy.string()}), attach},
        {"VACUUM INTO '" + copy.string() + "'", json::array(), attach},
        {"SELECT 1; VACUUM main INTO '" + copy.string() + "'", json::array(), attach},
        {"DETACH DATABASE main", json::array(), "not allowed: DETACH DATABASE"},
        {"PRAGMA journal_mode = DELETE", json::array(), "not allowed: PRAGMA journal_mode"},
        {"pragma main.Journal_Mode=off", json::array(), "not allowed: PRAGMA Journal_Mode"},
        {"PRAGMA locking_mode = EXCLUSIVE", json::array(), "not allowed: PRAGMA locking_mode"},
        {"PRAGMA synchronous = OFF", json::array(), "not allowed: PRAGMA synchronous"},
        {"PRAGMA temp_store_directory = '" + elsewhere.path.string() + "'", json::array(),
         "not allowed: PRAGMA temp_store_directory"},
        {"PRAGMA wal_checkpoint(TRUNCATE)", json::array(), "not allowed: PRAGMA wal_checkpoint"},
        {"PRAGMA writable_schema = ON", json::array(), "not allowed: PRAGMA writable_schema"},
    };
    for (auto const& c : cases) {
        for (bool rows : {false, true}) {
            std::optional<std::string> refusal;
            if (rows) {
                if (auto r = f->select(rules_db, c.sql, c.values); !r)
                    refusal = r.error();
            } else if (auto r = f->execute(rules_db, c.sql, c.values); !r) {
                refusal = r.error();
            }
            EXPECT_EQ(refusal, "error returned from database: (code: 23) " + c.why) << c.sql;
        }
    }
    // Nothing was copied out, the journal mode is still wal, and only main is attached.
    EXPECT_FALSE(fs::exists(copy)) << "nothing written outside";
    EXPECT_EQ(select("PRAGMA journal_mode")[0]["journal_mode"], "wal");
    EXPECT_EQ(select("SELECT name FROM pragma_database_list"), json::parse(R"([{"name":"main"}])"));

    // What the pages and a careful page may do keeps working, on the same connections.
    insert("kept", "[]");
    for (std::string const sql : {"VACUUM", "PRAGMA foreign_keys = ON", "PRAGMA user_version = 3",
                                  "PRAGMA optimize", "PRAGMA data_version"})
        execute(sql);
    EXPECT_EQ(select("PRAGMA user_version")[0]["user_version"], 3);
    EXPECT_EQ(select("SELECT count(*) AS n FROM pragma_table_info('rules') WHERE name = 'matchers'")[0]["n"],
              1);
    EXPECT_EQ(select("SELECT name FROM rules"), json::parse(R"([{"name":"kept"}])"));
}

TEST(Sql, MemoryOpensADatabaseInMemory) {
    TempDir home;
    constexpr char const* memory = "sqlite::memory:";
    auto f = std::make_unique<SqlFacility>(services::MigrationTable{{memory, rules_migrations()}});
    f->set_config_dir(home.path);
    // The memory connection string loads without creating any file in the config directory.
    ASSERT_EQ(f->load(memory), memory);
    EXPECT_TRUE(fs::is_empty(home.path)) << "no file is created for it";
    // Migrated, and every later statement (on whichever thread) sees the same database.
    ASSERT_TRUE(f->execute(
        memory, "INSERT INTO rules (name, type, matchers, application) VALUES ('m', 'link', '[]', 'x')",
        json::array()));
    // A select from another thread sees the inserted row, so all connections under this name share
    // one in-memory database.
    std::thread([&] {
        EXPECT_EQ(f->select(memory, "SELECT name FROM rules", json::array()).value_or(json()),
                  json::parse(R"([{"name":"m"}])"));
    }).join();
    // Another page loading it finds the same database.
    ASSERT_EQ(f->load(memory), memory);
    EXPECT_EQ(f->select(memory, "SELECT count(*) AS n FROM rules", json::array()).value_or(json())[0]["n"],
              1);
    EXPECT_TRUE(fs::is_empty(home.path));
}

TEST(SqlPool, WaitsForAFreeConnectionThenTimesOut) {
    TempDir home;
    services::sql::PoolSettings settings;
    // A single connection with a 200 ms acquire timeout.
    settings.max_connections = 1;
    settings.acquire_timeout = std::chrono::milliseconds(200);
    auto pool = services::sql::Pool::open(home.path / "p.db", settings);
    ASSERT_TRUE(pool);
    {
        // While held is alive, the second acquire waits out the timeout and fails. When held goes
        // out of scope, the connection returns to the pool and acquire succeeds again.
        auto held = (*pool)->acquire();
        ASSERT_TRUE(held);
        auto r = (*pool)->acquire();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "pool timed out while waiting for an open connection");
    }
    EXPECT_TRUE((*pool)->acquire());
}

} // namespace
