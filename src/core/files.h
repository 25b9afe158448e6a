#pragma once

#include "core/result.h"

#include <filesystem>
#include <string_view>

namespace files {

// Replaces the file's content as a whole: the bytes go to a temporary file in the same folder,
// are flushed to disk, and the temporary is renamed over the target. A process killed at any
// moment leaves either the old content or the new one, never a mix. The folder must exist.
Result<void> write_atomically(std::filesystem::path const& target, std::string_view bytes);

} // namespace files
