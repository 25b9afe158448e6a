/*
 * Keeps the single installed log receiver behind a reader-writer lock and hands each record to it.
 */
#include "core/logging.h"

#include <memory>
#include <mutex>
#include <shared_mutex>

namespace core::logging {
namespace {
std::shared_mutex receiver_lock;
std::shared_ptr<Receiver> receiver;
} // namespace

std::string_view level_word(Level level) {
    switch (level) {
    case Level::Error:
        return "ERROR";
    case Level::Warn:
        return "WARN";
    case Level::Info:
        return "INFO";
    case Level::Debug:
        return "DEBUG";
    case Level::Trace:
        return "TRACE";
    }
    return "TRACE";
}

void install(Receiver r) {
    std::unique_lock lock(receiver_lock);
    receiver = std::make_shared<Receiver>(std::move(r));
}

void uninstall() {
    std::unique_lock lock(receiver_lock);
    receiver.reset();
}

void write(Level level, std::string_view target, std::string_view message) {
    std::shared_ptr<Receiver> r;
    {
        std::shared_lock lock(receiver_lock);
        // The receiver is copied out and called after the lock is released. That lets a receiver
        // log or uninstall, and an uninstall during the call leaves the running copy alive.
        r = receiver;
    }
    if (r)
        (*r)(Record{level, target, message});
}

} // namespace core::logging
