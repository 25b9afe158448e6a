#include "routing/app_links.h"
#include "routing/url.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

using namespace routing;

namespace {

core::Result<AppLink> converted(std::string const& text, std::span<AppLinkSpec const> user = {}) {
    auto link = parse_link(text);
    EXPECT_TRUE(link) << text;
    if (!link)
        return core::error("not a link");
    return app_link(*link, user);
}

struct Case {
    std::string given;
    std::string expected; // empty: not converted
    std::string why = {}; // part of the reason when not converted
};

void PrintTo(Case const& c, std::ostream* os) {
    *os << c.given.substr(0, 120);
}

class BuiltInAppLinks : public testing::TestWithParam<Case> {};

TEST_P(BuiltInAppLinks, ConvertOnlyWhatTheApplicationCanOpen) {
    auto const& c = GetParam();
    auto const got = converted(c.given);
    if (c.expected.empty()) {
        ASSERT_FALSE(got) << got->url;
        EXPECT_NE(got.error().find(c.why), std::string::npos) << got.error();
        return;
    }
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->url, c.expected);
    // Handed over as it is: a URL parser reads it.
    auto const reread = url::parse(got->url);
    ASSERT_TRUE(reread) << reread.error();
    EXPECT_EQ(got->scheme, reread->scheme);
}

std::string const long_query(64 * 1024, 'a');

INSTANTIATE_TEST_SUITE_P(
    AppLinks, BuiltInAppLinks,
    testing::Values(
        // Zoom: any host under zoom.us; the password only when the link has one.
        Case{"https://example.zoom.us/j/123?pwd=x", "zoommtg://zoom.us/join?confno=123&pwd=x"},
        Case{"https://zoom.us/j/123", "zoommtg://zoom.us/join?confno=123"},
        Case{"https://us02web.zoom.us/j/8512345678/?pwd=Ab.c-D&uname=x#success",
             "zoommtg://zoom.us/join?confno=8512345678&pwd=Ab.c-D"},
        Case{"https://EXAMPLE.Zoom.US/j/123?pwd=a%2Fb+c", "zoommtg://zoom.us/join?confno=123&pwd=a%2Fb+c"},
        // Escaped as a value must be, whatever the link carried.
        Case{"https://example.zoom.us/j/1%262?pwd=a'b", "zoommtg://zoom.us/join?confno=1%262&pwd=a%27b"},
        Case{"https://example.zoom.us/j/12&confno=9", "zoommtg://zoom.us/join?confno=12%26confno%3D9"},
        Case{"https://example.zoom.us/j/?pwd=x", "", "no application"},
        Case{"https://example.zoom.us/j", "", "no application"},
        Case{"https://example.zoom.us/j/123/extra", "", "no application"},
        Case{"https://example.zoom.us/s/123", "", "no application"},
        Case{"https://example.zoom.us/j/123?pwd=" + long_query, "", "longer than 16 KiB"},
        Case{"http://example.zoom.us/j/123", "", "https links do"},
        Case{"https://example.zoom.us:8443/j/123", "", "port"},
        Case{"https://zoom.us.example.com/j/123", "", "no application"},
        Case{"https://notzoom.us/j/123", "", "no application"},
        // Teams: the path and the query as they are.
        Case{"https://teams.microsoft.com/l/meetup-join/19%3ameeting_N2Q%40thread.v2/"
             "0?context=%7b%22Tid%22%3a%22"
             "72f%22%7d",
             "msteams:/l/meetup-join/19%3ameeting_N2Q%40thread.v2/0?context=%7b%22Tid%22%3a%22"
             "72f%22%7d"},
        Case{"https://teams.microsoft.com/l/chat/0/0?users=a@example.com",
             "msteams:/l/chat/0/0?users=a@example.com"},
        Case{"https://teams.microsoft.com/l/channel/19:abc/General", "msteams:/l/channel/19:abc/General"},
        Case{"https://teams.microsoft.com/l/", "", "no application"},
        Case{"https://teams.microsoft.com/_#/conversations", "", "no application"},
        // Slack: only a link that carries the team id.
        Case{"https://app.slack.com/client/T0123/C0456", "slack://channel?team=T0123&id=C0456"},
        Case{"https://acme.slack.com/archives/C0456/p1700000000000100?team=T0123",
             "slack://channel?team=T0123&id=C0456"},
        Case{"https://acme.slack.com/archives/C0456/p1700000000000100", "", "has no \u201cteam\u201d"},
        Case{"https://acme.slack.com/archives/C0456", "", "has no \u201cteam\u201d"},
        Case{"https://app.slack.com/client/T0123", "", "no application"},
        // Spotify: the kinds its scheme names.
        Case{"https://open.spotify.com/track/4uLU6hMCjMI75M1A2tKUQC?si=abc",
             "spotify:track:4uLU6hMCjMI75M1A2tKUQC"},
        Case{"https://open.spotify.com/playlist/37i9dQZF1DXcBWIGoYBM5M",
             "spotify:playlist:37i9dQZF1DXcBWIGoYBM5M"},
        Case{"https://open.spotify.com/episode/x%20y", "spotify:episode:x%20y"},
        Case{"https://open.spotify.com/track/", "", "no application"},
        Case{"https://open.spotify.com/track/abc/def", "", "no application"},
        Case{"https://open.spotify.com/intl-de/track/abc", "", "no application"},
        Case{"https://open.spotify.com/concert/abc", "", "no application"},
        // Already the application's: the desktop's handler for the scheme.
        Case{"mailto:someone@example.com?subject=Hi%20there",
             "mailto:someone@example.com?subject=Hi%20there"},
        Case{"tel:+1-555-0100", "tel:+1-555-0100"}, Case{"ftp://example.com/j/123", "", "ftp: links"},
        Case{"https://example.com/", "", "no application"}));

TEST(AppLinks, UserEntriesComeFirstAndExtendTheTable) {
    auto const specs = read_app_links(nlohmann::json::parse(R"([
        {"name": "Figma", "host": "figma.com", "subdomains": true, "path": "/file/{key}/{title}",
         "link": "figma://file/{key}[?node-id={node-id}]"},
        {"name": "My Zoom", "host": "zoom.us", "subdomains": true, "path": "/j/{id}",
         "link": "myzoom://join/{id}"}
    ])"));
    ASSERT_EQ(specs.size(), 2u);
    auto figma = converted("https://www.figma.com/file/AbC123/My-File?node-id=1%3A2", specs);
    ASSERT_TRUE(figma) << figma.error();
    EXPECT_EQ(figma->url, "figma://file/AbC123?node-id=1%3A2");
    EXPECT_EQ(figma->by, "Figma");
    EXPECT_EQ(figma->scheme, "figma");
    auto zoom = converted("https://example.zoom.us/j/123?pwd=x", specs);
    ASSERT_TRUE(zoom) << zoom.error();
    EXPECT_EQ(zoom->url, "myzoom://join/123");
    // Links the user's entries do not take still find the built-in ones.
    EXPECT_EQ(converted("https://open.spotify.com/album/x", specs)->url, "spotify:album:x");
}

TEST(AppLinks, EntryThatCannotConvertLeavesTheLinkToTheNext) {
    auto const specs = read_app_links(nlohmann::json::parse(R"([
        {"name": "Zoom with team", "host": "zoom.us", "subdomains": true, "path": "/j/{id}",
         "link": "zoomteam://join/{id}?team={team}"}
    ])"));
    ASSERT_EQ(specs.size(), 1u);
    EXPECT_EQ(converted("https://example.zoom.us/j/5?team=t", specs)->url, "zoomteam://join/5?team=t");
    EXPECT_EQ(converted("https://example.zoom.us/j/5", specs)->url, "zoommtg://zoom.us/join?confno=5");
}

TEST(AppLinks, BadEntriesAreLeftOutWithAWarning) {
    std::vector<std::string> warnings;
    auto const specs = read_app_links(nlohmann::json::parse(R"([
        {"name": "ok", "host": "example.com", "path": "/a/{x}", "link": "ex:{x}"},
        {"name": "no host", "path": "/a/{x}", "link": "ex:{x}"},
        {"name": "bad host", "host": "exa mple.com", "path": "/a/{x}", "link": "ex:{x}"},
        {"name": "relative path", "host": "example.com", "path": "a/{x}", "link": "ex:{x}"},
        {"name": "rest not last", "host": "example.com", "path": "/{x*}/a", "link": "ex:{x}"},
        {"name": "query in path", "host": "example.com", "path": "/a?b", "link": "ex:b"},
        {"name": "no link", "host": "example.com", "path": "/a"},
        {"name": "web scheme", "host": "example.com", "path": "/a/{x}", "link": "https://evil.example/{x}"},
        {"name": "javascript", "host": "example.com", "path": "/a/{x}", "link": "JavaScript:{x}"},
        {"name": "no scheme", "host": "example.com", "path": "/a/{x}", "link": "{x}:foo"},
        {"name": "open brace", "host": "example.com", "path": "/a/{x}", "link": "ex:{x"},
        {"name": "nested", "host": "example.com", "path": "/a/{x}", "link": "ex:{x}[[{y}]]"},
        {"name": "space", "host": "example.com", "path": "/a/{x}", "link": "ex:a b"},
        {"name": "lone percent", "host": "example.com", "path": "/a/{x}", "link": "ex:100%"},
        {"name": "control\u0001", "host": "example.com", "path": "/a/{x}", "link": "ex:{x}"},
        "not an object",
        42
    ])"),
                                      [&](std::string const& w) { warnings.push_back(w); });
    ASSERT_EQ(specs.size(), 1u);
    EXPECT_EQ(specs[0].name, "ok");
    EXPECT_EQ(warnings.size(), 16u);
    for (auto const& w : warnings)
        EXPECT_NE(w.find("is left out"), std::string::npos) << w;

    warnings.clear();
    EXPECT_TRUE(read_app_links(nlohmann::json::object(), [&](std::string const& w) {
                    warnings.push_back(w);
                }).empty());
    EXPECT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(read_app_links(nullptr).empty());
}

TEST(AppLinks, ManyEntriesAreCut) {
    auto many = nlohmann::json::array();
    for (std::size_t i = 0; i < max_user_app_links + 5; ++i)
        many.push_back({{"host", "example.com"}, {"path", "/a"}, {"link", "ex:a"}});
    std::vector<std::string> warnings;
    EXPECT_EQ(read_app_links(many, [&](std::string const& w) { warnings.push_back(w); }).size(),
              max_user_app_links);
    EXPECT_EQ(warnings.size(), 1u);
}

// A link the template makes that a parser would refuse or read differently is not handed over.
TEST(AppLinks, UserTemplateThatMakesABadLinkIsNotUsed) {
    auto const specs = read_app_links(nlohmann::json::parse(R"([
        {"name": "Port", "host": "example.com", "path": "/p/{p}", "link": "ex://example.com:{p}/"}
    ])"));
    ASSERT_EQ(specs.size(), 1u);
    EXPECT_EQ(converted("https://example.com/p/8080", specs)->url, "ex://example.com:8080/");
    auto const got = converted("https://example.com/p/abc", specs);
    ASSERT_FALSE(got) << got->url;
    EXPECT_NE(got.error().find("well-formed"), std::string::npos) << got.error();
}

TEST(AppLinks, BuiltInEntriesAreValid) {
    for (auto const& e : built_in_app_links()) {
        auto checked = check_app_link(e);
        ASSERT_TRUE(checked) << e.name << ": " << checked.error();
        EXPECT_EQ(checked->host, e.host);
    }
}

} // namespace
