// Times an export and an import of many rules: the file read and checked, the plan, and the one
// transaction that writes them, into a fresh database and again over the same rules.
//   transfer_bench [rules=100000]
#include "program/program.h"
#include "routing/transfer.h"
#include "services/transfer.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// Runs f once and returns its wall time in milliseconds on the steady clock.
template <typename F> double timed(F&& f) {
    auto const start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Prints the reason and ends the process with status 1, so no later step runs on a failed one.
[[noreturn]] void fail(std::string const& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    std::exit(1);
}

} // namespace

int main(int argc, char** argv) {
    // A first argument that is not a number makes stoul throw.
    std::size_t const count = argc > 1 ? std::stoul(argv[1]) : 100000;
    // A domain rule in most, a pattern in every tenth, a condition in every seventh.
    std::string text = R"({"format": "lark-gate-rules", "version": 1, "rules": [)";
    // Rule i gets a regex matcher when i is a multiple of 10 and a domain matcher otherwise;
    // multiples of 7 add a shift condition; applications cycle through App 0 to App 49. For
    // example, rule 70 gets both the regex and the condition. Only rule 0 has no leading comma.
    for (std::size_t i = 0; i < count; ++i)
        text += fmt::format(
            R"({}{{"name": "rule {}", "application": "App {}", "matchers": [{}]{}}})", i ? ", " : "", i,
            i % 50,
            i % 10 ? fmt::format(R"({{"kind": "domain", "value": "site{}.example"}})", i)
                   : fmt::format(R"({{"kind": "regex", "value": "site{}\\.example/.+/pull/\\d+"}})", i),
            i % 7 ? "" : R"(, "conditions": {"modifiers": ["shift"]})");
    text += "]}";
    auto const dir =
        std::filesystem::temp_directory_path() / fmt::format("lark-gate-transfer-bench-{}", getpid());
    std::filesystem::create_directories(dir);
    auto const database = dir / "lark-gate.db";

    std::optional<services::transfer::Prepared> prepared;
    auto const check = timed([&] {
        // The plan is kept in prepared so that the import below is timed apart from it.
        auto p = services::transfer::prepare(text, database, nlohmann::json::object());
        if (!p)
            fail(p.error().text);
        prepared = std::move(*p);
    });
    auto const write = timed([&] {
        // Only the import is timed here; the rules migrations go with it.
        if (auto r = services::transfer::import(database, program::rules_migrations(), *prepared, {}); !r)
            fail(r.error());
    });
    std::vector<routing::StoredRule> rows;
    auto const exported = timed([&] {
        // The exported document replaces text, so the second import reads the program's own
        // export.
        rows = *services::transfer::current_rules(database);
        text = routing::transfer::write_document(rows, nlohmann::json::object());
    });
    // Reading, checking, planning and importing are timed together over rules that are already
    // stored.
    auto const again = timed([&] {
        auto p = services::transfer::prepare(text, database, nlohmann::json::object());
        if (!p)
            fail(p.error().text);
        if (auto r = services::transfer::import(database, program::rules_migrations(), *p, {}); !r)
            fail(r.error());
    });
    // The size shown is that of the exported document, the last one text held.
    std::printf("%zu rules, %.1f MiB file\n", rows.size(), double(text.size()) / (1 << 20));
    std::printf("read and check and plan: %8.0f ms\n", check);
    std::printf("import, one transaction: %8.0f ms\n", write);
    std::printf("export:                  %8.0f ms\n", exported);
    std::printf("import again (all same): %8.0f ms\n", again);
    std::filesystem::remove_all(dir);
}
