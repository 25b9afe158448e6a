#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

namespace desktop {

// Calls `changed` on the calling thread's main context after any of `files` is written, created,
// moved or deleted (the files need not exist yet). A burst of changes closer together than
// `settle` gives one call, `settle` after the first. Nothing runs while the files stay still.
// Watching ends when the returned handle goes; a call still pending then is dropped.
std::shared_ptr<void> watch_files(std::vector<std::filesystem::path> const& files,
                                  std::function<void()> changed,
                                  std::chrono::milliseconds settle = std::chrono::milliseconds(100));

} // namespace desktop
