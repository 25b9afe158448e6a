#include "app/context.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

TEST(Context, IdentityAndPreloadComeFromConfiguration) {
    auto const c = app::generated_context();
    EXPECT_EQ(c.identity.product_name, "Lark Gate");
    EXPECT_EQ(c.identity.version, "0.1.0");
    EXPECT_EQ(c.identity.package_name, "lark-gate");
    EXPECT_TRUE(c.identity.identifier.ends_with(".lark-gate.app"));
    EXPECT_EQ(c.sql_preload, std::vector<std::string>{"sqlite:lark-gate.db"});
    EXPECT_EQ(c.capabilities, std::vector<std::string>{"desktop-capability"});
    EXPECT_EQ(c.bundle_icons.front(), "icons/32x32.png");
}

TEST(Context, WindowRecords) {
    auto const c = app::generated_context();
    ASSERT_EQ(c.windows.size(), 3u);
    auto const* main = c.window("main");
    auto const* settings = c.window("settings");
    ASSERT_TRUE(main && settings);

    EXPECT_EQ(main->url, "index.html");
    EXPECT_EQ(main->title, "Lark Gate");
    EXPECT_EQ(main->width, 100);
    EXPECT_EQ(main->height, 100);
    EXPECT_TRUE(main->create && main->center && main->transparent && main->always_on_top);
    EXPECT_TRUE(main->visible_on_all_workspaces && main->content_protected && main->skip_taskbar);
    EXPECT_TRUE(main->accept_first_mouse && main->focus && main->visible && main->shadow);
    EXPECT_FALSE(main->resizable || main->decorations || main->drag_drop_enabled || main->fullscreen ||
                 main->maximized);

    EXPECT_EQ(settings->url, "settings.html");
    EXPECT_EQ(settings->title, "Lark Gate - Settings");
    EXPECT_EQ(settings->width, 800);
    EXPECT_EQ(settings->height, 600);
    EXPECT_FALSE(settings->create);
    EXPECT_TRUE(settings->center && settings->resizable && settings->decorations && settings->drag_drop_enabled);
    EXPECT_FALSE(settings->transparent || settings->always_on_top || settings->content_protected);

    // The picker is made hidden at start, so that it shows at once when a link asks for it.
    auto const* picker = c.window("picker");
    ASSERT_TRUE(picker);
    EXPECT_EQ(picker->url, "picker.html");
    EXPECT_TRUE(picker->create && picker->always_on_top && picker->skip_taskbar);
    EXPECT_FALSE(picker->visible || picker->decorations);

    // What a page-created window does not say comes from the defaults.
    EXPECT_EQ(c.window_defaults.width, 800);
    EXPECT_FALSE(c.window_defaults.title.has_value());
    EXPECT_FALSE(c.window_defaults.center);
    EXPECT_TRUE(c.window_defaults.create && c.window_defaults.allow_link_preview);
}

TEST(Context, IconAndPagesAreCompiledIn) {
    auto const c = app::generated_context();
    EXPECT_EQ(c.default_window_icon.width, 32u);
    EXPECT_EQ(c.default_window_icon.height, 32u);
    EXPECT_EQ(c.default_window_icon.rgba.size(), 4096u);
    EXPECT_TRUE(std::any_of(c.default_window_icon.rgba.begin(), c.default_window_icon.rgba.end(),
                            [](auto b) { return b != 0; }));

    auto has = [&](std::string_view prefix, std::string_view suffix) {
        return std::any_of(c.assets.begin(), c.assets.end(),
                           [&](auto const& a) { return a.path.starts_with(prefix) && a.path.ends_with(suffix); });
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
