// Whatever URL a web view asks the application's scheme for, the answer is one of the embedded
// files (the index when nothing else fits), whole, and nothing crashes on the way.
// Input: the request URL.
#include "app/pages.h"

#include <brotli/encode.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Five paths cover a space, a non-ASCII name and a nested index. Each body is "body of " plus the
// path, stored Brotli-compressed next to its uncompressed length.
struct Table {
    std::vector<std::string> paths{"/index.html", "/settings.html", "/assets/a b.js", "/dir/index.html",
                                   "/ü.css"};
    std::vector<std::vector<std::uint8_t>> compressed;
    std::vector<app::EmbeddedAsset> assets;

    Table() {
        for (auto const& path : paths) {
            std::string const body = "body of " + path;
            // The buffer starts at Brotli's worst-case bound. `size` is passed in as that
            // capacity, comes back as the bytes actually written, and the buffer is trimmed to it.
            std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(body.size()));
            std::size_t size = out.size();
            BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                                  body.size(), reinterpret_cast<std::uint8_t const*>(body.data()), &size,
                                  out.data());
            out.resize(size);
            compressed.push_back(std::move(out));
        }
        // The assets are built in a second loop, once `compressed` holds every body.
        for (std::size_t i = 0; i < paths.size(); ++i)
            assets.push_back({paths[i], compressed[i], ("body of " + paths[i]).size()});
    }
};

constexpr std::string_view origin = "lark-gate://localhost";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    // Built once and shared by every input.
    static Table const table;
    std::string_view const url(reinterpret_cast<char const*>(data), size);
    (void)app::page_path(url, origin);
    auto const page = app::serve_page(table.assets, url, origin);
    if (!page)
        std::abort();
    bool known = false;
    for (auto const& path : table.paths)
        known = known || page->asset == path;
    // The body must come back fully decompressed. For "/settings.html" it must read "body of
    // /settings.html", and its content type must equal what `content_type_for` gives for that
    // asset.
    if (!known || page->body != "body of " + page->asset ||
        page->content_type != app::content_type_for(page->asset))
        std::abort();
    return 0;
}
