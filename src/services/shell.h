#pragma once

#include "app/application.h"

#include <glib.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace services {

// What a page asked to run, after the scope let it through.
struct ShellCommand {
    std::string program; // the entry's cmd, never the page's text
    std::vector<std::string> args;
    std::optional<std::string> cwd;
    // Absent: inherit; an object: added to the inherited environment; null: empty.
    enum class EnvMode { Inherit, Extend, Empty } env_mode{EnvMode::Inherit};
    std::map<std::string, std::string> env;
};

enum class OutputEncoding { Utf8Strict, Raw, Named };

struct Output {
    std::optional<int> code;
    std::optional<int> signal;
    std::string stdout_bytes;
    std::string stderr_bytes;
};

// Checks `program` and its arguments against the allowed entries; the refusal names only the program.
core::Result<ShellCommand> resolve_command(std::vector<bridge::json> const& allowed,
                                           std::string const& program,
                                           std::optional<bridge::json> const& args);

// Starts the command without a shell, stdin closed at once; both outputs are read to the end and
// the exit is seen by `context`'s loop, where `done` then runs. Nothing waits for it.
core::Result<void> start_command(ShellCommand const&, GMainContext* context,
                                 std::function<void(core::Result<Output>)> done);

// Runs the opener with these arguments (`URL` or `-a NAME URL`) and waits for it, which it does not
// make long: it hands the link over and ends. Its refusal (what it printed) is the error.
core::Result<void> run_opener(std::vector<std::string> const& args);

// "$RESOURCE/..." names a file beside the executable; anything else is used as written.
std::string resolve_program_path(std::string const& cmd);

// The pattern shell_open's rule names, checked in one pass over the start of `path`.
bool open_rule_accepts(std::string_view path);

// The longest argument a validator is run over.
inline constexpr std::size_t max_validated_length = 1u << 20;

// The opener beside the executable, as the permission table names it.
inline constexpr std::string_view opener_command = "$RESOURCE/lark-gate-open";

// What a page may ask of the opener: `URL` or `-a NAME URL`, URL absolute, and neither `env`
// nor `cwd` among the options.
core::Result<void> check_opener_call(ShellCommand const&, bridge::json const& options);

class ShellFacility final : public app::Facility {
  public:
    std::string_view name() const override { return "shell"; }
    core::Result<void> initialize(app::Application& app) override {
        m_app = &app;
        return {};
    }
    void register_commands(app::Commands&) override;

  private:
    struct Execution {
        ShellCommand command;
        OutputEncoding mode;
        std::string encoding_name; // for OutputEncoding::Named
    };
    // The page's request checked against the scopes that let it through.
    core::Result<Execution> prepare(bridge::Call const&, bridge::Args const&) const;

    app::Application* m_app{nullptr};
};

} // namespace services
