/*
 * Checks that the application context generated from configuration carries the expected identity,
 * SQL preload, capabilities and icons, that every window in config/app.json arrives with its
 * written values or with the defaults where it says nothing, and that the window icon and built
 * pages are compiled in. Each test takes a fresh app::generated_context() and compares; the
 * windows test reads the configuration file from the source tree through
 * LARK_GATE_TEST_SOURCE_DIR.
 */
#include "app/context.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>

namespace {

// The identifier is checked only by its ending, so any prefix before it passes.
TEST(Context, IdentityAndPreloadComeFromConfiguration) {
    auto const c = app::generated_context();
    EXPECT_EQ(c.identity.product_name, "Lark Gate");
    EXPECT_EQ(c.identity.version, "0.1.0");
    EXPECT_EQ(c.identity.package_name, "lark-gate");
    EXPECT_TRUE(c.identity.identifier.ends_with(".lark-gate.app"));
    EXPECT_EQ(c.sql_preload, std::vector<std::string>{"sqlite:lark-gate.db"});
    EXPECT_EQ(c.capabilities, (std::vector<std::string>{"desktop-capability", "router-capability",
                                                        "drop-zone-capability", "settings-capability"}));
    EXPECT_EQ(c.bundle_icons.front(), "icons/32x32.png");
}

// The generator carries every window of the configuration file into the program as written, and
// fills what a window leaves out from the defaults.
TEST(Context, WindowsAreTheConfiguredOnes) {
    // The configuration lies one level above the tests' source directory, under config.
    std::ifstream in(std::filesystem::path(LARK_GATE_TEST_SOURCE_DIR) / ".." / "config" / "app.json");
    auto const config = nlohmann::json::parse(in);
    auto const c = app::generated_context();
    // Pairs each JSON key with a pointer to the matching boolean member, so one loop checks every
    // flag; a flag not listed here goes unchecked.
    std::pair<char const*, bool platform::WindowConfig::*> const flags[] = {
        {"create", &platform::WindowConfig::create},
        {"center", &platform::WindowConfig::center},
        {"resizable", &platform::WindowConfig::resizable},
        {"maximizable", &platform::WindowConfig::maximizable},
        {"minimizable", &platform::WindowConfig::minimizable},
        {"closable", &platform::WindowConfig::closable},
        {"fullscreen", &platform::WindowConfig::fullscreen},
        {"maximized", &platform::WindowConfig::maximized},
        {"focus", &platform::WindowConfig::focus},
        {"visible", &platform::WindowConfig::visible},
        {"decorations", &platform::WindowConfig::decorations},
        {"transparent", &platform::WindowConfig::transparent},
        {"shadow", &platform::WindowConfig::shadow},
        {"alwaysOnTop", &platform::WindowConfig::always_on_top},
        {"alwaysOnBottom", &platform::WindowConfig::always_on_bottom},
        {"visibleOnAllWorkspaces", &platform::WindowConfig::visible_on_all_workspaces},
        {"contentProtected", &platform::WindowConfig::content_protected},
        {"skipTaskbar", &platform::WindowConfig::skip_taskbar},
        {"acceptFirstMouse", &platform::WindowConfig::accept_first_mouse},
        {"dragDropEnabled", &platform::WindowConfig::drag_drop_enabled},
        {"allowLinkPreview", &platform::WindowConfig::allow_link_preview},
    };
    // Each field must equal the written value or, when the window leaves it out, the default. For
    // the title, a written null means no title, and only a missing key falls back to the default
    // title or, failing that, to none.
    auto const check = [&](nlohmann::json const& written, platform::WindowConfig const& got) {
        auto const defaults = c.window_defaults;
        EXPECT_EQ(got.url, written.value("url", defaults.url));
        auto const title = written.contains("title") ? written["title"]
                           : defaults.title          ? nlohmann::json(*defaults.title)
                                                     : nlohmann::json(nullptr);
        EXPECT_EQ(got.title, title.is_null() ? std::nullopt : std::optional(title.get<std::string>()));
        EXPECT_EQ(got.width, written.value("width", defaults.width));
        EXPECT_EQ(got.height, written.value("height", defaults.height));
        for (auto [key, member] : flags)
            EXPECT_EQ(got.*member, written.value(key, defaults.*member)) << key;
    };
    // Equal counts and every written label found together tie the generated windows to the
    // configured ones.
    ASSERT_EQ(c.windows.size(), config["windows"].size());
    for (auto const& written : config["windows"]) {
        auto const label = written["label"].get<std::string>();
        SCOPED_TRACE(label);
        auto const* got = c.window(label);
        ASSERT_TRUE(got);
        check(written, *got);
    }
    // What a page-created window does not say.
    check(config["windowDefaults"], c.window_defaults);
    // A label no window has gives a null pointer rather than a default window.
    EXPECT_EQ(c.window("nowhere"), nullptr);
}

TEST(Context, IconAndPagesAreCompiledIn) {
    auto const c = app::generated_context();
    // A 32 by 32 icon in RGBA takes 32 × 32 × 4 = 4096 bytes, and at least one non-zero byte shows
    // it is not blank.
    EXPECT_EQ(c.default_window_icon.width, 32u);
    EXPECT_EQ(c.default_window_icon.height, 32u);
    EXPECT_EQ(c.default_window_icon.rgba.size(), 4096u);
    EXPECT_TRUE(std::any_of(c.default_window_icon.rgba.begin(), c.default_window_icon.rgba.end(),
                            [](auto b) { return b != 0; }));

    // Built script and style names have a part between a fixed start and the extension, so assets
    // are found by prefix and suffix; an empty suffix matches any path with the prefix.
    auto has = [&](std::string_view prefix, std::string_view suffix) {
        return std::any_of(c.assets.begin(), c.assets.end(), [&](auto const& a) {
            return a.path.starts_with(prefix) && a.path.ends_with(suffix);
        });
    };
    EXPECT_TRUE(has("/index.html", ""));
    EXPECT_TRUE(has("/settings.html", ""));
    EXPECT_TRUE(has("/picker.html", ""));
    EXPECT_TRUE(has("/assets/main-", ".js"));
    EXPECT_TRUE(has("/assets/settings-", ".js"));
    EXPECT_TRUE(has("/assets/RulesDB-", ".js"));
    EXPECT_TRUE(has("/assets/main-", ".css"));
    EXPECT_TRUE(has("/assets/settings-", ".css"));
}

} // namespace
