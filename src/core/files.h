#pragma once

#include "core/result.h"

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace files {

// Replaces the file's content as a whole: the bytes go to a temporary file in the same folder,
// are flushed to disk, and the temporary is renamed over the target. A process killed at any
// moment leaves either the old content or the new one, never a mix. The folder must exist.
Result<void> write_atomically(std::filesystem::path const& target, std::string_view bytes);

// The whole file, or an error when it cannot be read or holds more than max_bytes; reading stops
// there, so a huge file costs no more than the limit.
Result<std::string> read_bounded(std::filesystem::path const& path, std::size_t max_bytes);

} // namespace files
