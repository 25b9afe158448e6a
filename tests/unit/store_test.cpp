#include "facilities/store.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace fs = std::filesystem;

namespace {

TEST(Store, LoadsOncePerPathAndReadsFromMemory) {
    TempDir temp;
    fs::path const& dir = temp.path;
    facilities::StoreFacility f;
    f.set_data_dir(dir);
    bridge::ResourceTable table;
    struct Case {
        std::string file, content;
        bridge::json key_value; // what "k" reads as: [value, exists]
    } const cases[] = {
        {"missing.json", "", bridge::json::array({nullptr, false})},
        {"object.json", R"({"k": true, "other": [1]})", bridge::json::array({true, true})},
        {"array.json", "[1, 2]", bridge::json::array({nullptr, false})},
        {"broken.json", R"({"k": tr)", bridge::json::array({nullptr, false})},
        {"null.json", R"({"k": null})", bridge::json::array({nullptr, true})},
    };
    for (auto const& c : cases) {
        if (!c.content.empty())
            std::ofstream(dir / c.file) << c.content;
        auto rid = f.load(table, c.file);
        ASSERT_TRUE(rid) << c.file;
        EXPECT_EQ(f.load(table, (dir / c.file).string()), rid) << "the same file is one store";
        auto [value, exists] = (*table.get<facilities::Store>(*rid))->get("k");
        EXPECT_EQ(bridge::json::array({value, exists}), c.key_value) << c.file;
    }
    // Loaded once: a later change on disk is not read again.
    std::ofstream(dir / "object.json") << R"({"k": false})";
    auto rid = f.load(table, "object.json");
    EXPECT_EQ((*table.get<facilities::Store>(*rid))->get("k").first, true);
}

} // namespace
