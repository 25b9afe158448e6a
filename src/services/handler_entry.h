#pragma once

#include "core/result.h"
#include "core/worker_pool.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Lark Gate as the desktop's handler for web links, through GIO: its own desktop entry, the
// default for http and https, and the defaults it took over.
namespace services {

inline constexpr char const* link_types[] = {"x-scheme-handler/http", "x-scheme-handler/https"};

// "<identifier>.desktop".
std::string desktop_id(std::string const& identifier);

// The entry's text: Name, Exec=<program> %U, Icon, MimeType http and https.
core::Result<std::string> desktop_entry_text(std::string const& identifier, std::string const& name,
                                             std::filesystem::path const& program);

struct IconFile {
    int size{0}; // pixels, square
    std::span<const std::uint8_t> png;
};

// Writes the entry into `applications` (and the icons into `icons`, the hicolor theme's root),
// each only when its bytes differ from what is there. Returns whether the entry was written.
core::Result<bool> install_desktop_entry(std::filesystem::path const& applications,
                                         std::filesystem::path const& icons, std::string const& identifier,
                                         std::string const& entry_text,
                                         std::vector<IconFile> const& icon_files);

// The entry a package installed for this program: the first `<data dir>/applications/<id>.desktop`
// of `data_dirs` (the one GIO would take without a user's entry), when its Exec runs `program`
// (a canonical path; a bare name in Exec is looked up in `search_path`, PATH's form).
std::optional<std::filesystem::path> system_entry_for(std::string const& identifier,
                                                      std::filesystem::path const& program,
                                                      std::vector<std::filesystem::path> const& data_dirs,
                                                      std::string_view search_path);

// Removes `applications/<id>.desktop` and its icons under `icons` when it is one this program
// wrote (the text desktop_entry_text makes for the program it names); anything else is the
// user's and stays. Returns whether it was removed.
core::Result<bool> remove_written_entry(std::filesystem::path const& applications,
                                        std::filesystem::path const& icons, std::string const& identifier,
                                        std::string const& name);

struct Status {
    bool is_default{false};
    std::optional<std::string> previous_http, previous_https;
};

nlohmann::ordered_json to_json(Status const&);

// Where the defaults before Lark Gate took over are kept; written whole, replaced atomically.
class DefaultHandler {
  public:
    // Changes run on `workers`, on a sequence of the handler's own.
    DefaultHandler(std::string identifier, std::filesystem::path memory_file, core::WorkerPool& workers)
        : m_identifier(std::move(identifier)), m_memory(std::move(memory_file)),
          m_sequence(workers.sequence()) {}

    // The desktop's real state, read from GIO each time. Any thread: it only reads.
    Status status() const;
    // On: remember the current defaults (when they are not Lark Gate), then become the default.
    // Off: put each type's entries in the user's mimeapps.list back as they were before (a file
    // that was not there goes again when it holds nothing else); without that record, give each
    // type back to the previous default, or clear Lark Gate's claim when nothing was kept.
    // Queued: changes run one at a time in the order asked, each reading what the last one left
    // (two at once would each undo half of the other). `done` hears the outcome on the workers.
    void set_default(bool enabled, std::function<void(core::Result<Status>)> done);

  private:
    core::Result<Status> apply(bool enabled);

    std::string m_identifier;
    std::filesystem::path m_memory;
    // The one writer of m_memory and of the link types' defaults in mimeapps.list.
    core::WorkerPool::Sequence m_sequence;
};

} // namespace services
