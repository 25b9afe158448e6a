#include "services/log.h"

#include "core/paths.h"
#include "core/text.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace services {

namespace {

// One record, one line that shows what it holds: a line break, a separator or a terminal's escape
// sequence in a message (or a page's location) could otherwise pass for a record of its own or
// hide part of one.
std::string one_line(std::string_view text) {
    return core::escape_controls(text);
}

} // namespace

std::string format_log_line(std::time_t when, core::logging::Record const& record) {
    std::tm tm{};
    gmtime_r(&when, &tm);
    return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}\n", tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, one_line(record.target),
                       core::logging::level_word(record.level), one_line(record.message));
}

core::Result<void> write_page_record(bridge::Args const& args) {
    auto const level = LG_TRY(args.required<std::int64_t>("level"));
    if (level < 1 || level > 5)
        return core::error(
            args.invalid("level", fmt::format("invalid value: integer `{}`, expected 1 to 5", level)));
    auto const message = LG_TRY(args.required<std::string>("message"));
    auto const location = LG_TRY(args.optional<std::string>("location"));
    // Kept in the record by the page's contract, though the line does not show them.
    LG_TRY(args.optional<std::string>("file"));
    LG_TRY(args.optional<std::uint32_t>("line"));
    LG_TRY(args.optional<std::map<std::string, std::string>>("keyValues"));
    static constexpr core::logging::Level levels[] = {
        core::logging::Level::Trace, core::logging::Level::Debug, core::logging::Level::Info,
        core::logging::Level::Warn, core::logging::Level::Error};
    auto const target = location ? "webview:" + *location : std::string("webview");
    core::logging::write(levels[level - 1], target, message);
    return {};
}

void LogFacility::register_commands(app::Commands& commands) {
    commands.add("log_write", app::On::Main,
                 [](bridge::Call const&, bridge::Args const& args) { return write_page_record(args); });
}

LogFacility::~LogFacility() {
    core::logging::uninstall();
    if (m_file)
        std::fclose(m_file);
}

core::Result<void> LogFacility::initialize(app::Application& application) {
    auto const& identity = application.context().identity;
    auto const dir = LG_TRY(core::app_log_dir(identity.identifier));
    LG_TRY(core::ensure_dir(dir));
    return start(dir / (identity.product_name + ".log"));
}

core::Result<void> LogFacility::start(std::filesystem::path const& file, std::FILE* console) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(file, ec) &&
        std::filesystem::file_size(file, ec) > m_settings.max_file_size) {
        if (!std::filesystem::remove(file, ec))
            return core::error(
                fmt::format("cannot remove the old log file {}: {}", file.string(), ec.message()));
    }
    m_file = std::fopen(file.c_str(), "ae"); // "e": close-on-exec, no child keeps the log open
    if (!m_file)
        return core::error(
            fmt::format("cannot open the log file {}: {}", file.string(), std::strerror(errno)));
    m_path = file;
    m_size = std::filesystem::file_size(file, ec);
    if (ec)
        m_size = 0;
    m_console = console;
    core::logging::install([this](core::logging::Record const& r) { write(r); });
    return {};
}

void LogFacility::write(core::logging::Record const& record) {
    if (record.level > m_settings.max_level)
        return;
    auto const line = format_log_line(std::time(nullptr), record);
    std::lock_guard lock(m_lock);
    // The size rule of the start, kept while running: a long session must not grow the file
    // without bound. A file past the limit starts over before the next record.
    if (m_file && m_size > m_settings.max_file_size) {
        if (std::FILE* fresh = std::freopen(m_path.c_str(), "w", m_file)) {
            m_file = fresh;
            m_size = 0;
        } else {
            m_file = nullptr;
            std::fprintf(stderr, "Error performing logging.\n\tcannot start the log file %s again: %s\n",
                         m_path.c_str(), std::strerror(errno));
        }
    }
    if (m_file)
        m_size += line.size();
    for (std::FILE* out : {m_console, m_file}) {
        if (!out)
            continue;
        errno = 0;
        bool const ok = std::fwrite(line.data(), 1, line.size(), out) == line.size() && std::fflush(out) == 0;
        if (!ok) {
            int const e = errno;
            std::fprintf(stderr,
                         "Error performing logging.\n\tattempted to log: %s\n\trecord: level=%s target=%s\n"
                         "\tlogging error: %s\n",
                         one_line(record.message).c_str(), core::logging::level_word(record.level).data(),
                         one_line(record.target).c_str(), e ? std::strerror(e) : "write failed");
            std::clearerr(out);
        }
    }
}

} // namespace services
