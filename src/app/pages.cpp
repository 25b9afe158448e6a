/*
 * Serves the embedded frontend. A request URL loses its query and fragment, the origin and a
 * trailing slash, and is decoded into a lookup key. Candidate asset paths are then tried in turn,
 * with /index.html as the last resort. The asset found is Brotli-decompressed in full and returned
 * with its own path and a content type chosen from its extension.
 */
#include "app/pages.h"

#include "core/logging.h"
#include "core/text.h"

#include <brotli/decode.h>
#include <fmt/format.h>

#include <array>
#include <memory>

namespace app {
namespace {

EmbeddedAsset const* find(std::span<const EmbeddedAsset> assets, std::string_view key) {
    for (auto const& a : assets)
        if (a.path == key)
            return &a;
    return nullptr;
}

} // namespace

std::string page_path(std::string_view url, std::string_view origin) {
    if (auto cut = url.find_first_of("?#"); cut != std::string_view::npos)
        url = url.substr(0, cut);
    std::string_view path;
    // A URL outside the origin leaves path empty.
    if (url.starts_with(origin))
        path = url.substr(origin.size());
    if (path.ends_with('/'))
        path.remove_suffix(1);
    auto decoded = core::utf8_lossy(core::percent_decode(path));
    if (decoded.empty())
        return "index.html";
    return decoded.substr(1);
}

std::string_view content_type_for(std::string_view path) {
    auto dot = path.rfind('.');
    // Only the text after the last dot counts, and the comparison is case-sensitive, so "PNG"
    // falls through to the binary default.
    auto ext = dot == std::string_view::npos ? std::string_view{} : path.substr(dot + 1);
    if (ext == "html" || ext == "htm")
        return "text/html";
    if (ext == "js" || ext == "mjs")
        return "text/javascript";
    if (ext == "css")
        return "text/css";
    if (ext == "json")
        return "application/json";
    if (ext == "svg")
        return "image/svg+xml";
    if (ext == "png")
        return "image/png";
    if (ext == "ico")
        return "image/x-icon";
    if (ext == "woff2")
        return "font/woff2";
    return "application/octet-stream";
}

core::Result<std::string> decompress(EmbeddedAsset const& asset) {
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
    if (!state)
        return core::error("out of memory");
    std::string out;
    // size only sets the starting capacity; the output still grows if the stream decodes to more.
    out.reserve(asset.size);
    std::array<std::uint8_t, 4096> buffer{};
    std::size_t available_in = asset.brotli.size();
    std::uint8_t const* next_in = asset.brotli.data();
    for (;;) {
        std::size_t available_out = buffer.size();
        std::uint8_t* next_out = buffer.data();
        // Each pass decodes into the 4096-byte buffer and appends the filled part;
        // NEEDS_MORE_OUTPUT simply loops again.
        auto const r = BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out,
                                                     &next_out, nullptr);
        out.append(reinterpret_cast<char const*>(buffer.data()), buffer.size() - available_out);
        if (r == BROTLI_DECODER_RESULT_SUCCESS)
            return out;
        // All input was handed over at once, so a request for more input means the stream is
        // truncated.
        if (r == BROTLI_DECODER_RESULT_ERROR || r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT)
            return core::error(fmt::format("corrupt embedded asset {}", asset.path));
    }
}

core::Result<PageResponse> serve_page(std::span<const EmbeddedAsset> assets, std::string_view url,
                                      std::string_view origin) {
    auto const path = page_path(url, origin);
    // For key "docs" the tries are /docs, /docs.html, /docs/index.html, then /index.html; each
    // miss but the last is logged at debug level.
    std::string const candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                      "/index.html"};
    EmbeddedAsset const* asset = nullptr;
    for (std::size_t i = 0; i < std::size(candidates) && !asset; ++i) {
        asset = find(assets, candidates[i]);
        if (!asset && i + 1 < std::size(candidates))
            core::logging::debug("pages", fmt::format("asset {} not found; falling back to {}",
                                                      candidates[i].substr(1), candidates[i + 1].substr(1)));
    }
    // Reached only when /index.html itself is not embedded.
    if (!asset)
        return core::error("index.html is not embedded");
    auto body = LG_TRY(decompress(*asset));
    // The response names the asset actually found, which after a fallback differs from the
    // requested path.
    return PageResponse{std::string(asset->path), std::string(content_type_for(asset->path)),
                        std::move(body)};
}

} // namespace app
