// Inserts rules through the SQL facility until killed; the kill loop checks the file after each kill.
#include "routing/schema.h"
#include "services/sql.h"

#include <cstdio>
#include <filesystem>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: insert_loop <dir>\n");
        return 2;
    }
    // One database with a single migration, version 1, which creates the rules table.
    services::SqlFacility f({{"sqlite:lark-gate.db",
                              {{1, "Create Rules Table v1", std::string(routing::create_rules_table_v1),
                                services::MigrationKind::Up}}}});
    f.set_config_dir(argv[1]);
    // Loading opens the database in the given folder and applies the migration; failing that, the
    // error is printed and the status is 1.
    if (auto r = f.load("sqlite:lark-gate.db"); !r) {
        std::fprintf(stderr, "%s\n", r.error().c_str());
        return 1;
    }
    // Flushed at once so whoever reads stdout knows the inserts are starting.
    std::puts("ready");
    std::fflush(stdout);
    // Each insert is a statement of its own, named "rule 0", "rule 1" and so on; the array binds
    // $1 and $2 in order. The first failure ends the run.
    for (long i = 0;; ++i) {
        auto r =
            f.execute("sqlite:lark-gate.db",
                      "INSERT INTO rules (name, type, matchers, application) VALUES ($1, 'link', $2, 'App')",
                      nlohmann::ordered_json::array(
                          {"rule " + std::to_string(i), R"([{"type":"domain","value":"example.com"}])"}));
        if (!r) {
            std::fprintf(stderr, "%s\n", r.error().c_str());
            return 1;
        }
    }
}
