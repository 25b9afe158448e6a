/*
 * Declares the levels, the record a receiver gets, and shorthands that call write at a fixed
 * level.
 */
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace core::logging {

// Levels start at 1, so Error is 1 and Trace is 5; a larger number means more detail.
enum class Level { Error = 1, Warn, Info, Debug, Trace };

std::string_view level_word(Level);

struct Record {
    Level level;
    // The views point into the caller's strings and last only for the call, so a receiver that
    // keeps a record must copy them.
    std::string_view target;
    std::string_view message;
};

// The one receiver of records; until one is installed records go nowhere.
using Receiver = std::function<void(Record const&)>;
void install(Receiver);
void uninstall();

void write(Level, std::string_view target, std::string_view message);
inline void error(std::string_view target, std::string_view message) {
    write(Level::Error, target, message);
}
inline void warn(std::string_view target, std::string_view message) {
    write(Level::Warn, target, message);
}
inline void info(std::string_view target, std::string_view message) {
    write(Level::Info, target, message);
}
inline void debug(std::string_view target, std::string_view message) {
    write(Level::Debug, target, message);
}

} // namespace core::logging
