#pragma once

#include "app/context.h"
#include "core/result.h"
#include "platform/platform.h"

#include <span>
#include <string>
#include <string_view>

namespace app {

using platform::PageResponse;

// The lookup key for a request URL of the application's origin, without the leading "/".
std::string page_path(std::string_view url, std::string_view origin);

std::string_view content_type_for(std::string_view path);

core::Result<std::string> decompress(EmbeddedAsset const&);

// Never fails on a missing path: falls back until it reaches "index.html".
core::Result<PageResponse> serve_page(std::span<const EmbeddedAsset> assets, std::string_view url,
                                      std::string_view origin);

} // namespace app
