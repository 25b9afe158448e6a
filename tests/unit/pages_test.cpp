/*
 * Tests how embedded pages are served and how the text helpers decode input. `Table` builds a
 * small asset table the way the app's table is described: each entry Brotli-compressed, with its
 * uncompressed length beside it. `app::serve_page` maps a request URL onto one of those assets
 * through a chain of fallbacks, reports its content type and inflates its body. Each miss in that
 * chain is logged at debug level, and an entry that cannot be inflated gives an empty result
 * instead of a crash. The `core` text tests check percent decoding, lossy UTF-8 repair, the offset
 * of the first broken sequence and the validity check against each other.
 */
#include "app/pages.h"
#include "core/logging.h"
#include "core/text.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <deque>
#include <vector>

namespace {

// Every `serve_page` call passes this origin; the last resolution case shows that a URL on any
// other scheme and host falls back to the index page.
constexpr std::string_view origin = "lark-gate://localhost";

// A small table built like the real one: every entry Brotli-compressed.
struct Table {
    // A deque is used because `push_back` on a deque never moves elements already stored, so
    // anything an asset keeps referring to in an earlier buffer stays valid as more entries are
    // added.
    std::deque<std::vector<std::uint8_t>> storage;
    // Each asset gets its path, its compressed bytes and its uncompressed length, which is
    // `content.size()` in `add`.
    std::vector<app::EmbeddedAsset> assets;

    void add(std::string_view path, std::string_view content) {
        // Sized to Brotli's worst-case output plus slack, so compression cannot run out of room;
        // `size` goes in as the capacity and comes back as the number of bytes written.
        std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(content.size()) + 16);
        std::size_t size = out.size();
        BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, content.size(),
                              reinterpret_cast<std::uint8_t const*>(content.data()), &size, out.data());
        // Trims the buffer to the bytes Brotli actually wrote, so the stored entry holds only the
        // compressed stream.
        out.resize(size);
        storage.push_back(std::move(out));
        // The third field is the uncompressed length; the corrupt-entry test sets it by hand to 10
        // for five bytes of junk.
        assets.push_back({path, storage.back(), content.size()});
    }
};

// Six entries cover the root page, a plain page, a folder index, two assets and a file name with
// non-ASCII bytes.
Table sample() {
    Table t;
    t.add("/index.html", "<main drop zone>");
    t.add("/settings.html", "<settings>");
    t.add("/assets/main-abc.js", "console.log(1)");
    t.add("/assets/main-abc.css", "body{}");
    t.add("/docs/index.html", "<docs>");
    t.add("/caf\xC3\xA9.html", "<cafe>");
    return t;
}

// The cases show the lookup rules: query and fragment are dropped, a trailing slash is ignored,
// ".html" is tried, then the folder's "index.html", and anything still missing is served as
// /index.html with text/html. Percent escapes are decoded before matching, so a valid UTF-8 escape
// reaches the non-ASCII page and an invalid one falls back.
TEST(Pages, RequestsResolveWithFallbacks) {
    auto table = sample();
    struct Case {
        std::string url;
        std::string asset;
        std::string type;
    } const cases[] = {
        {"lark-gate://localhost", "/index.html", "text/html"},
        {"lark-gate://localhost/", "/index.html", "text/html"},
        {"lark-gate://localhost/index.html?x#y", "/index.html", "text/html"},
        {"lark-gate://localhost/settings", "/settings.html", "text/html"},
        {"lark-gate://localhost/settings/", "/settings.html", "text/html"},
        {"lark-gate://localhost/settings.html#about", "/settings.html", "text/html"},
        {"lark-gate://localhost/docs", "/docs/index.html", "text/html"},
        {"lark-gate://localhost/assets/main-abc.js?v=2", "/assets/main-abc.js", "text/javascript"},
        {"lark-gate://localhost/assets/main-abc.css", "/assets/main-abc.css", "text/css"},
        {"lark-gate://localhost/assets/none.js", "/index.html", "text/html"},
        {"lark-gate://localhost/favicon.svg", "/index.html", "text/html"},
        {"lark-gate://localhost/caf%C3%A9", "/caf\xC3\xA9.html", "text/html"},
        {"lark-gate://localhost/caf%E9", "/index.html", "text/html"},
        {"https://example.com/settings.html", "/index.html", "text/html"},
    };
    // The URL is streamed into every assertion so a failure names its case; `ASSERT_TRUE` stops
    // the loop before `r` is dereferenced when nothing was served.
    for (auto const& c : cases) {
        auto r = app::serve_page(table.assets, c.url, origin);
        ASSERT_TRUE(r) << c.url;
        EXPECT_EQ(r->asset, c.asset) << c.url;
        EXPECT_EQ(r->content_type, c.type) << c.url;
    }
}

// The 100000-byte body has a letter at every seventh byte (i=0 gives 'a', i=7 gives 'h') so it is
// not one repeated byte; the whole of it must come back unchanged.
TEST(Pages, ContentIsDecompressedWhole) {
    auto table = sample();
    std::string big(100000, 'x');
    for (std::size_t i = 0; i < big.size(); i += 7)
        big[i] = static_cast<char>('a' + i % 26);
    table.add("/big.js", big);
    auto r = app::serve_page(table.assets, "lark-gate://localhost/big.js", origin);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, big);
    // Adding the large entry must not disturb the small ones already in the table.
    EXPECT_EQ(app::serve_page(table.assets, "lark-gate://localhost/", origin)->body, "<main drop zone>");
}

TEST(Pages, EachMissIsLoggedAtDebug) {
    auto table = sample();
    std::vector<std::string> lines;
    // The sink captures a local vector by reference, so it is uninstalled right after the call and
    // before any assertion can return early.
    core::logging::install([&](core::logging::Record const& r) {
        lines.push_back(std::string(core::logging::level_word(r.level)) + " " + std::string(r.message));
    });
    (void)app::serve_page(table.assets, "lark-gate://localhost/nothing", origin);
    core::logging::uninstall();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "DEBUG asset nothing not found; falling back to nothing.html");
    EXPECT_EQ(lines[1], "DEBUG asset nothing.html not found; falling back to nothing/index.html");
    EXPECT_EQ(lines[2], "DEBUG asset nothing/index.html not found; falling back to index.html");
}

// Five arbitrary bytes with a claimed length of 10: `serve_page` must report failure instead of
// serving them.
TEST(Pages, CorruptEntryIsAnErrorNotACrash) {
    std::vector<std::uint8_t> junk{1, 2, 3, 4, 5};
    app::EmbeddedAsset const bad{"/index.html", junk, 10};
    EXPECT_FALSE(app::serve_page(std::span(&bad, 1), "lark-gate://localhost/", origin));
}

// Valid escapes decode in either letter case ("%2f" becomes "/"), while a bad "%zz" and a trailing
// "%4" are kept literally. Bytes that do not form UTF-8 after decoding are then replaced by
// `utf8_lossy`.
TEST(Text, LossyUtf8AndPercentDecoding) {
    struct Case {
        std::string in, out;
    } const cases[] = {
        {"plain", "plain"},
        {"%41%2f%zz%4", "A/%zz%4"},
        {"caf%C3%A9", "caf\xC3\xA9"},
        {"%E9t%E9", "\xEF\xBF\xBDt\xEF\xBF\xBD"},
        {"%F0%9F%98", "\xEF\xBF\xBD"},                         // truncated 4-byte sequence: one replacement
        {"%ED%A0%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // surrogate: each byte replaced
    };
    // Decoding comes first, so escaped bytes are checked as UTF-8 only once they are real bytes.
    for (auto const& c : cases)
        EXPECT_EQ(core::utf8_lossy(core::percent_decode(c.in)), c.out) << c.in;
}

// One U+FFFD per maximal subpart of a broken sequence, as browsers decode; the strict check names
// where the first broken sequence starts.
TEST(Text, BrokenUtf8) {
    // `r` is the UTF-8 encoding of the replacement character, so expected outputs can be built as
    // r + r.
    std::string const r = "\xEF\xBF\xBD";
    struct Case {
        std::string in, lossy;
        // Equals the input's length when nothing is broken: 0 for the empty string, 10 for the
        // 10-byte valid string, 3 for "a\0b".
        std::size_t first_invalid;
    } const cases[] = {
        {"", "", 0},
        {"a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 10},
        {std::string("a\0b", 3), std::string("a\0b", 3), 3},
        {"\x80", r, 0},                                  // lone continuation byte
        {"\xC0\x80", r + r, 0},                          // overlong: never a lead byte
        {"\xE0\x80\x80", r + r + r, 0},                  // overlong three-byte form
        {"\xE2\x82", r, 0},                              // truncated at the end
        {"\xE2\x82z", r + "z", 0},                       // truncated before a valid byte
        {"ok\xF4\x90\x80\x80", "ok" + r + r + r + r, 2}, // past U+10FFFF
        {"ok\xF5", "ok" + r, 2},
        {"\xEF\xBF\xBF", "\xEF\xBF\xBF", 3}, // a noncharacter is still valid
    };
    // The three checks must agree for each input.
    for (auto const& c : cases) {
        EXPECT_EQ(core::utf8_lossy(c.in), c.lossy) << c.in;
        EXPECT_EQ(core::first_invalid_utf8(c.in), c.first_invalid) << c.in;
        // Validity is tied to repair: an input is valid exactly when `utf8_lossy` leaves it
        // unchanged.
        EXPECT_EQ(core::is_valid_utf8(c.in), c.in == c.lossy) << c.in;
    }
}

} // namespace
