#include "routing/router.h"
#include "routing/unwrap.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cctype>

#include <string>
#include <vector>

using namespace routing;

namespace {

// A link as a form puts it in a query.
std::string encoded(std::string_view link) {
    std::string out;
    for (unsigned char c : link) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
            out += char(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

Unwrapped unwrapped(std::string_view text) {
    auto link = parse_link(text);
    EXPECT_TRUE(link) << text;
    return link ? unwrap(std::move(*link)) : Unwrapped{};
}

std::string const target = "https://github.com/lark/gate/issues?q=is%3Aopen&sort=new#top";

struct Case {
    char const* by;
    std::string wrapped;
};

class BuiltInWrappers : public testing::TestWithParam<Case> {};

TEST_P(BuiltInWrappers, GiveTheLinkInside) {
    auto const& c = GetParam();
    auto const u = unwrapped(c.wrapped);
    EXPECT_EQ(u.stopped, "");
    ASSERT_EQ(u.steps.size(), 1u) << c.wrapped;
    EXPECT_EQ(u.steps[0].by, c.by);
    EXPECT_EQ(u.steps[0].url, target);
    EXPECT_EQ(u.link.href, target);
    EXPECT_EQ(u.link.host, "github.com");
    EXPECT_EQ(u.link.text, c.wrapped); // as it arrived, for the log
}

std::string const inside = encoded(target);

INSTANTIATE_TEST_SUITE_P(
    Unwrap, BuiltInWrappers,
    testing::Values(
        Case{"Outlook Safe Links", "https://eur03.safelinks.protection.outlook.com/?url=" + inside +
                                       "&data=05%7C02%7Cx%40example.com&sdata=abc%3D&reserved=0"},
        Case{"Teams Safe Links",
             "https://statics.teams.cdn.office.net/evergreen-assets/safelinks/1/atp-safelinks.html?url=" +
                 inside + "&locale=en-us"},
        Case{"Google", "https://www.google.com/url?sa=t&source=web&rct=j&url=" + inside + "&ved=2ahUKE"},
        Case{"Google", "https://www.google.com/url?q=" + inside + "&sa=D&usg=AOvVaw"},
        Case{"Facebook", "https://l.facebook.com/l.php?u=" + inside + "&h=AT0x"},
        Case{"Slack", "https://slack-redir.net/link?url=" + inside},
        Case{"LinkedIn", "https://www.linkedin.com/safety/go?url=" + inside + "&trk=flagship-messaging-web"},
        Case{"YouTube",
             "https://www.youtube.com/redirect?event=video_description&redir_token=QUF&q=" + inside},
        Case{"DuckDuckGo", "https://duckduckgo.com/l/?uddg=" + inside + "&rut=9f0e"},
        Case{"Steam link filter", "https://steamcommunity.com/linkfilter/?u=" + inside},
        Case{"Steam link filter", "https://steamcommunity.com/linkfilter/?url=" + inside},
        Case{"Reddit", "https://out.reddit.com/t3_1abcd?url=" + inside + "&token=AQAA&app_name=web"},
        // Form encoding: '+' is a space, which a browser then encodes in the path.
        Case{"Slack", "https://slack-redir.net/"
                      "link?url=https%3A%2F%2Fgithub.com%2Flark%2Fgate%2Fissues%3Fq%3Dis%253Aopen"
                      "%26sort%3Dnew%23top"}));

// Every entry of the table, built from its own host, path and each of its parameters.
TEST(Unwrap, EveryBuiltInWrapperGivesTheLinkInside) {
    for (auto const& w : built_in_wrappers()) {
        auto const host = std::string(w.subdomains ? "www." : "") + std::string(w.domain);
        auto const path = w.path.empty()          ? std::string("/t3_1abcd")
                          : w.path.ends_with('/') ? std::string(w.path) + "x.html"
                                                  : std::string(w.path);
        for (auto const param : {w.param, w.other_param}) {
            if (param.empty())
                continue;
            auto const text = fmt::format("https://{}{}?a=1&{}={}&b=2", host, path, param, inside);
            auto const u = unwrapped(text);
            EXPECT_EQ(u.stopped, "") << text;
            EXPECT_EQ(u.link.href, target) << text;
            ASSERT_EQ(u.steps.size(), 1u) << text;
            EXPECT_EQ(u.steps[0].by, w.name) << text;
        }
    }
}

TEST(Unwrap, LinksThatAreNoWrapperStayAsTheyAre) {
    for (auto const* text :
         {"https://www.google.com/search?q=https%3A%2F%2Fgithub.com%2F",
          "https://evil.example/url?q=https%3A%2F%2Fgithub.com%2F",
          "https://notslack-redir.net/link?url=https%3A%2F%2Fgithub.com%2F",
          "https://safelinks.protection.outlook.com.evil.example/?url=https%3A%2F%2Fgithub.com%2F",
          "mailto:someone@example.com"}) {
        auto const u = unwrapped(text);
        EXPECT_TRUE(u.steps.empty()) << text;
        EXPECT_EQ(u.stopped, "") << text;
        EXPECT_EQ(u.link.href, parse_link(text)->href);
    }
}

TEST(Unwrap, ALinkWrappedTwiceIsUnwrappedTwice) {
    auto const inner = "https://slack-redir.net/link?url=" + inside;
    auto const u =
        unwrapped("https://nam12.safelinks.protection.outlook.com/?url=" + encoded(inner) + "&data=1");
    EXPECT_EQ(u.stopped, "");
    ASSERT_EQ(u.steps.size(), 2u);
    EXPECT_EQ(u.steps[0].by, "Outlook Safe Links");
    EXPECT_EQ(u.steps[0].url, inner);
    EXPECT_EQ(u.steps[1].by, "Slack");
    EXPECT_EQ(u.link.href, target);
}

// Whatever stops unwrapping, the link given is the one opened and the reason says why.
TEST(Unwrap, ALinkThatCannotBeUnwrappedIsKeptAsGivenWithTheReason) {
    // Fifty deep as links are found (the target left as it is), six deep encoded at each level.
    auto nested = target;
    for (int i = 0; i < 50; ++i)
        nested = "https://www.google.com/url?q=" + nested;
    auto encoded_six = target;
    for (int i = 0; i < 6; ++i)
        encoded_six = "https://www.google.com/url?q=" + encoded(encoded_six);
    struct Stop {
        std::string text;
        std::string reason;
    };
    std::vector<Stop> const cases{
        {nested, "the link is wrapped more than 5 times"},
        {encoded_six, "the link is wrapped more than 5 times"},
        // Pointing at itself: the wrapper again, with nothing in it.
        {"https://slack-redir.net/link?url=https://slack-redir.net/link?url=",
         "the Slack link has no \u201curl\u201d parameter"},
        {"https://out.reddit.com/"
         "x?url=https%3A%2F%2Fout.reddit.com%2Fx%3Furl%3Dhttps%253A%252F%252Fout.reddit.com%252Fx",
         "the Reddit link has no \u201curl\u201d parameter"},
        {"https://www.google.com/url?q=javascript%3Aalert(document.cookie)",
         "the Google link has a target \u201cjavascript:alert(document.cookie)\u201d that is not an http or "
         "https link"},
        {"https://l.facebook.com/l.php?u=file%3A%2F%2F%2Fetc%2Fpasswd",
         "the Facebook link has a target \u201cfile:///etc/passwd\u201d that is not an http or https link"},
        {"https://www.google.com/url?q=%2Frelative%2Fpath",
         "the Google link has a target that is not a link: a link begins with its scheme, such as https://"},
        {"https://www.google.com/url?q=https%3A%2F%2Fgithub.com%2F%zzfoo",
         "the Google link has an invalid percent escape \u201c%zz\u201d in its target"},
        {"https://www.google.com/url?q=https%3A%2F%2Fgithub.com%2F%2",
         "the Google link has an invalid percent escape \u201c%2\u201d in its target"},
        {"https://www.google.com/url?sa=t&usg=x", "the Google link has no \u201cq\u201d parameter"},
        {"https://slack-redir.net/link?url=", "the Slack link has no \u201curl\u201d parameter"},
        {"https://www.google.com/url?q=" + inside + "&pad=" + std::string(64 * 1024, 'a'),
         "the Google link has a query longer than 16 KiB"},
    };
    for (auto const& c : cases) {
        auto const given = parse_link(c.text);
        ASSERT_TRUE(given) << c.text;
        auto const u = unwrap(*given);
        EXPECT_EQ(u.stopped, c.reason) << c.text;
        EXPECT_EQ(u.link.href, given->href) << c.text;
        EXPECT_EQ(u.link.host, given->host) << c.text;
    }
}

} // namespace

namespace {

// What a user types in Settings, as it is stored and matched, or why it is refused.
TEST(UserWrappers, AreCheckedAsTheLinksTheyMeanAreRead) {
    auto const ok = [](WrapperSpec w) {
        auto r = check_wrapper(std::move(w));
        EXPECT_TRUE(r) << r.error();
        return r.value_or(WrapperSpec{});
    };
    auto w = ok({" Mail gate ", " MAIL.Example.COM ", true, "/out/", " target "});
    EXPECT_EQ(w.name, "Mail gate");
    EXPECT_EQ(w.host, "mail.example.com");
    EXPECT_TRUE(w.subdomains);
    EXPECT_EQ(w.path, "/out/");
    EXPECT_EQ(w.param, "target");
    EXPECT_EQ(ok({"", "\uff4d\uff41\uff49\uff4c.example", false, "", "u"}).host, "mail.example");
    EXPECT_EQ(ok({"", "xn--bcher-kva.example", false, "", "u"}).name, "xn--bcher-kva.example");
    EXPECT_EQ(ok({"", "b\u00fccher.example", false, "/a b/../go", "u"}).path, "/go");
    EXPECT_EQ(ok({"x", "0x7f.1", false, "/\u00e9", "u"}).host, "127.0.0.1");
    EXPECT_EQ(ok({"x", "0x7f.1", false, "/\u00e9", "u"}).path, "/%C3%A9");

    struct Bad {
        WrapperSpec w;
        char const* reason;
    };
    std::vector<Bad> const bad{
        {{"x", "", false, "", "u"}, "a wrapper needs the host its links are on"},
        {{"x", "evil.example\\@mail.example", false, "", "u"},
         "\u201cevil.example\\@mail.example\u201d is not a host name"},
        {{"x", "mail.example/out", false, "", "u"}, "\u201cmail.example/out\u201d is not a host name"},
        {{"x", "mail.example:8080", false, "", "u"}, "\u201cmail.example:8080\u201d is not a host name"},
        {{"x", "a b.example", false, "", "u"}, "\u201ca b.example\u201d is not a host name"},
        {{"x", std::string(300, 'a'), false, "", "u"}, "the host is longer than 253 characters"},
        {{"x", "mail.example", false, "out", "u"},
         "the path begins with \u201c/\u201d and has no \u201c?\u201d, \u201c#\u201d or backslash"},
        {{"x", "mail.example", false, "/out?u=", "u"},
         "the path begins with \u201c/\u201d and has no \u201c?\u201d, \u201c#\u201d or backslash"},
        {{"x", "mail.example", false, "/" + std::string(2000, 'p'), "u"},
         "the path is longer than 1024 characters"},
        {{"x", "mail.example", false, "", ""},
         "a wrapper needs the name of the parameter that holds the link"},
        {{"x", "mail.example", false, "", "   "},
         "a wrapper needs the name of the parameter that holds the link"},
        {{"x", "mail.example", false, "", "u&x"},
         "the parameter name has a blank, a control character or one of & = # % +"},
        {{"x", "mail.example", false, "", "u x"},
         "the parameter name has a blank, a control character or one of & = # % +"},
        {{"x", "mail.example", false, "", std::string(200, 'u')},
         "the parameter name is longer than 100 characters"},
        {{std::string(200, 'n'), "mail.example", false, "", "u"}, "the name is longer than 100 characters"},
        {{"a\nb", "mail.example", false, "", "u"}, "the name has control characters"},
    };
    for (auto const& b : bad) {
        auto r = check_wrapper(b.w);
        ASSERT_FALSE(r) << b.w.host << " " << b.w.path << " " << b.w.param;
        EXPECT_EQ(r.error(), b.reason);
    }
}

TEST(UserWrappers, StoredListsKeepTheValidEntriesAndSayWhichWereLeftOut) {
    std::vector<std::string> warnings;
    auto const warn = [&](std::string const& w) { warnings.push_back(w); };
    auto const list = read_wrappers(nlohmann::json::parse(R"([
            {"name": "Mail", "host": "mail.example", "subdomains": true, "path": "/out", "param": "u"},
            {"name": "No param", "host": "x.example"},
            "not an object",
            {"name": "Wrong types", "host": 5, "param": "u"},
            {"host": "go.example", "param": "to", "subdomains": "yes"}
        ])"),
                                    warn);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].name, "Mail");
    EXPECT_TRUE(list[0].subdomains);
    EXPECT_EQ(list[1].name, "go.example");
    EXPECT_FALSE(list[1].subdomains);
    ASSERT_EQ(warnings.size(), 3u);
    EXPECT_EQ(warnings[0],
              "the wrapper \u201cNo param\u201d is left out: a wrapper needs the name of the parameter "
              "that holds the link");
    warnings.clear();
    EXPECT_TRUE(read_wrappers(nlohmann::json::object(), warn).empty());
    EXPECT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(read_wrappers(nullptr, warn).empty());
    auto many = nlohmann::json::array();
    for (int i = 0; i < 150; ++i)
        many.push_back({{"host", fmt::format("w{}.example", i)}, {"param", "u"}});
    EXPECT_EQ(read_wrappers(many, warn).size(), max_user_wrappers);
}

Unwrapped unwrapped_with(std::string_view text, UserWrappers const& user) {
    auto link = parse_link(text);
    EXPECT_TRUE(link) << text;
    return link ? unwrap(std::move(*link), user.table()) : Unwrapped{};
}

TEST(UserWrappers, UnwrapAfterTheBuiltInOnesAndAreNamedInTheSteps) {
    UserWrappers const user({
        *check_wrapper({"Mail gate", "mail.example", true, "/out/", "target"}),
        *check_wrapper({"Exact", "go.example", false, "/r", "u"}),
        // Never used: the built-in Google wrapper answers for this host and path first.
        *check_wrapper({"Mine", "www.google.com", false, "/url", "mine"}),
    });
    auto u = unwrapped_with("https://eu.mail.example/out/click?id=1&target=" + inside, user);
    EXPECT_EQ(u.stopped, "");
    ASSERT_EQ(u.steps.size(), 1u);
    EXPECT_EQ(u.steps[0].by, "Mail gate");
    EXPECT_EQ(u.link.href, target);

    // Inside a built-in one, and the other way round.
    u = unwrapped_with("https://www.google.com/url?q=" + encoded("https://go.example/r?u=" + inside), user);
    ASSERT_EQ(u.steps.size(), 2u);
    EXPECT_EQ(u.steps[0].by, "Google");
    EXPECT_EQ(u.steps[1].by, "Exact");
    EXPECT_EQ(u.link.href, target);
    u = unwrapped_with("https://go.example/r?u=" + encoded("https://slack-redir.net/link?url=" + inside),
                       user);
    ASSERT_EQ(u.steps.size(), 2u);
    EXPECT_EQ(u.steps[1].by, "Slack");

    u = unwrapped_with("https://www.google.com/url?mine=" + inside, user);
    EXPECT_EQ(u.stopped, "the Google link has no \u201cq\u201d parameter");

    for (auto const* other : {"https://go.example/r/x?u=https%3A%2F%2Fa.example%2F",
                              "https://sub.go.example/r?u=https%3A%2F%2Fa.example%2F",
                              "https://mail.example/in/?target=https%3A%2F%2Fa.example%2F"}) {
        u = unwrapped_with(other, user);
        EXPECT_TRUE(u.steps.empty()) << other;
        EXPECT_EQ(u.link.href, other);
    }
}

TEST(UserWrappers, BadTargetsStopWithTheReasonAndTheLinkIsKept) {
    UserWrappers const user({*check_wrapper({"Mail gate", "mail.example", false, "", "u"})});
    // Fifty deep as links are found.
    auto nested = std::string("https://github.com/lark");
    for (int i = 0; i < 50; ++i)
        nested = "https://mail.example/?u=" + nested;
    struct Stop {
        std::string text;
        std::string reason;
    };
    std::vector<Stop> const cases{
        {nested, "the link is wrapped more than 5 times"},
        {"https://mail.example/?u=https%3A%2F%2Fmail.example%2F%3Fu%3D",
         "the Mail gate link has no \u201cu\u201d parameter"},
        {"https://mail.example/?u=javascript%3Aalert(1)",
         "the Mail gate link has a target \u201cjavascript:alert(1)\u201d that is not an http or https link"},
        {"https://mail.example/?u=file%3A%2F%2F%2Fetc%2Fpasswd",
         "the Mail gate link has a target \u201cfile:///etc/passwd\u201d that is not an http or https link"},
        {"https://mail.example/?u=" + inside + "&pad=" + std::string(64 * 1024, 'a'),
         "the Mail gate link has a query longer than 16 KiB"},
        {"https://mail.example/?u=https%3A%2F%2Fgithub.com%2F%G1",
         "the Mail gate link has an invalid percent escape \u201c%G1\u201d in its target"},
    };
    for (auto const& c : cases) {
        auto const given = parse_link(c.text);
        ASSERT_TRUE(given);
        auto const u = unwrap(*given, user.table());
        EXPECT_EQ(u.stopped, c.reason) << c.text.substr(0, 100);
        EXPECT_EQ(u.link.href, given->href);
    }
}

} // namespace
