/*
 * Declares the numbered directory kinds and their resolver.
 */
#pragma once

#include "core/paths.h"

#include <filesystem>
#include <string_view>

namespace desktop {

// The directory kinds pages name by number.
enum class DirectoryKind {
    // Numbering starts at 1, so the kinds run from 1 (Audio) to 23 (Template) and 0 names none.
    Audio = 1,
    Cache,
    Config,
    Data,
    LocalData,
    Document,
    Download,
    Picture,
    Public,
    Video,
    Resource,
    Temp,
    AppConfig,
    AppData,
    AppLocalData,
    AppCache,
    AppLog,
    Desktop,
    Executable,
    Font,
    Home,
    Runtime,
    Template,
};

core::Result<std::filesystem::path> resolve_directory(DirectoryKind, std::string_view identifier);

} // namespace desktop
