#include "services/shell.h"

#include "core/encoding.h"
#include "core/logging.h"
#include "core/paths.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <regex>
#include <signal.h>
#include <thread>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace services {
namespace {

std::string refused(std::string const& program) {
    return "program not allowed on the configured shell scope: " + program;
}

std::string os_error(int e) { return fmt::format("{} (os error {})", std::strerror(e), e); }

bool whole_match(std::string const& pattern, std::string const& text) {
    try {
        return std::regex_match(text, std::regex(pattern));
    } catch (std::regex_error const&) {
        return false;
    }
}

struct Pipe {
    int read{-1};
    int write{-1};
    ~Pipe() {
        if (read >= 0)
            close(read);
        if (write >= 0)
            close(write);
    }
    bool open() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return false;
        read = fds[0];
        write = fds[1];
        return true;
    }
};

std::vector<std::string> environment_for(Command const& c) {
    std::map<std::string, std::string> env;
    if (c.env_mode != Command::EnvMode::Empty)
        for (char** e = environ; e && *e; ++e) {
            std::string_view entry(*e);
            auto eq = entry.find('=');
            if (eq != std::string_view::npos && !is_own_switch(entry.substr(0, eq)))
                env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
        }
    for (auto const& [k, v] : c.env)
        env[k] = v;
    std::vector<std::string> out;
    for (auto const& [k, v] : env)
        out.push_back(k + "=" + v);
    return out;
}

std::vector<char*> c_strings(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// What every child starts with, whatever this process has changed for itself: default signal
// handling (GIO ignores SIGPIPE here) and nothing blocked; the child's own descriptors come from
// the actions, every other one of ours is closed.
struct SpawnAttributes {
    posix_spawnattr_t attr;
    SpawnAttributes() {
        posix_spawnattr_init(&attr);
        // Every bit set by hand: sigfillset leaves out the C library's own signals (32, 33), and
        // posix_spawn sets those to ignored in the child unless they are reset here.
        sigset_t all, none;
        std::memset(&all, 0xff, sizeof all);
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attr, &all);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attr); }
    SpawnAttributes(SpawnAttributes const&) = delete;
    SpawnAttributes& operator=(SpawnAttributes const&) = delete;
};

} // namespace

bool is_own_switch(std::string_view name) {
    return name == "LARK_GATE_AUTOMATION" || name == "LARK_GATE_CONSOLE" || name == "WEBKIT_INSPECTOR_SERVER" ||
           name == "WEBKIT_INSPECTOR_HTTP_SERVER";
}

std::vector<std::string> child_environment() {
    Command inherit;
    inherit.env_mode = Command::EnvMode::Extend;
    return environment_for(inherit);
}

std::string resolve_program_path(std::string const& cmd) {
    constexpr std::string_view variable = "$RESOURCE/";
    if (!cmd.starts_with(variable))
        return cmd;
    // Looked up once: the executable stays where it started, and every opening needs it.
    static Result<std::filesystem::path> const dir = paths::executable_dir();
    if (dir)
        return (*dir / cmd.substr(variable.size())).string();
    if (auto again = paths::executable_dir())
        return (*again / cmd.substr(variable.size())).string();
    return cmd;
}

Result<Command> resolve_command(std::vector<bridge::json> const& allowed, std::string const& program,
                                std::optional<bridge::json> const& page_args) {
    bridge::json const* entry = nullptr;
    for (auto const& e : allowed)
        if (e.is_object() && e.contains("name") && e["name"] == program) {
            entry = &e;
            break;
        }
    if (!entry || entry->value("sidecar", false) || !entry->contains("cmd") || !(*entry)["cmd"].is_string())
        return error(refused(program));

    std::vector<std::string> given;
    if (page_args && page_args->is_string())
        given.push_back(page_args->get<std::string>());
    else if (page_args && page_args->is_array()) {
        for (auto const& a : *page_args) {
            if (!a.is_string())
                return error(refused(program));
            given.push_back(a.get<std::string>());
        }
    } else if (page_args && !page_args->is_null())
        return error(refused(program));

    Command c;
    c.program = resolve_program_path((*entry)["cmd"].get<std::string>());
    auto const& rule = entry->contains("args") ? (*entry)["args"] : bridge::json(false);
    if (rule.is_boolean()) {
        if (!rule.get<bool>() && !given.empty())
            return error(refused(program));
        c.args = std::move(given);
    } else if (rule.is_array()) {
        // One element per position: a fixed text, or {"validator": regex} the argument must match whole.
        if (given.size() > rule.size())
            return error(refused(program));
        for (std::size_t i = 0; i < rule.size(); ++i) {
            auto const& r = rule[i];
            if (r.is_string()) {
                c.args.push_back(r.get<std::string>());
            } else if (r.is_object() && r.contains("validator") && r["validator"].is_string()) {
                if (i >= given.size() || !whole_match(r["validator"].get<std::string>(), given[i]))
                    return error(refused(program));
                c.args.push_back(given[i]);
            } else {
                return error(refused(program));
            }
        }
    } else {
        return error(refused(program));
    }
    return c;
}

Result<Output> run_command(Command const& c) {
    Pipe in, out, err;
    if (!in.open() || !out.open() || !err.open())
        return error(os_error(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in.read, 0);
    posix_spawn_file_actions_adddup2(&actions, out.write, 1);
    posix_spawn_file_actions_adddup2(&actions, err.write, 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (c.cwd)
        posix_spawn_file_actions_addchdir_np(&actions, c.cwd->c_str());
    std::vector<std::string> argv_strings{c.program};
    argv_strings.insert(argv_strings.end(), c.args.begin(), c.args.end());
    auto argv = c_strings(argv_strings);
    auto env_strings = environment_for(c);
    auto env = c_strings(env_strings);
    SpawnAttributes attributes;
    pid_t pid = 0;
    int const rc = c.program.find('/') == std::string::npos
                       ? posix_spawnp(&pid, c.program.c_str(), &actions, &attributes.attr, argv.data(), env.data())
                       : posix_spawn(&pid, c.program.c_str(), &actions, &attributes.attr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return error(os_error(rc));
    // The child's input is an empty stream, closed at once.
    close(in.write);
    in.write = -1;
    close(out.write);
    out.write = -1;
    close(err.write);
    err.write = -1;

    Output result;
    pollfd fds[2] = {{out.read, POLLIN, 0}, {err.read, POLLIN, 0}};
    std::string* sinks[2] = {&result.stdout_bytes, &result.stderr_bytes};
    int open_count = 2;
    char buffer[65536];
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            ssize_t const n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return error(os_error(errno));
    if (WIFEXITED(status))
        result.code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    return result;
}

Result<void> spawn_detached(std::string const& program, std::vector<std::string> const& args) {
    std::vector<std::string> argv_strings{program};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    auto argv = c_strings(argv_strings);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    auto env_strings = child_environment();
    auto env = c_strings(env_strings);
    SpawnAttributes attributes;
    pid_t pid = 0;
    int const rc = posix_spawn(&pid, program.c_str(), &actions, &attributes.attr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return error(os_error(rc));
    // Nobody waits for its answer, but its exit status is collected so no zombie stays behind.
    std::thread([pid] {
        int status = 0;
        waitpid(pid, &status, 0);
    }).detach();
    return {};
}

Result<void> check_opener_call(Command const& command, bridge::json const& options) {
    auto const refuse = [](std::string_view key, std::string_view why) {
        return error(fmt::format("invalid args `{}` for command `shell_execute`: {}", key, why));
    };
    auto const& a = command.args;
    bool const named = a.size() == 3 && a[0] == "-a" && !a[1].empty();
    if (!(a.size() == 1 || named))
        return refuse("args", "open takes `URL` or `-a NAME URL` and nothing else");
    // A scheme first (a letter, then letters, digits, "+", "-", "."; then ":"): never an option.
    if (g_uri_peek_scheme(a.back().c_str()) == nullptr)
        return refuse("args", fmt::format("open takes an absolute URL, not `{}`", a.back()));
    for (char const* key : {"env", "cwd"})
        if (options.contains(key))
            return refuse("options", fmt::format("open takes no `{}`", key));
    return {};
}

bool open_rule_accepts(std::string const& path) {
    static std::regex const rule(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");
    return std::regex_search(path, rule);
}

void ShellFacility::register_commands(app::Commands& commands) {
    auto& bridge = commands.bridge();
    bridge.register_command("shell_execute", [this](bridge::Call const& call, bridge::Reply const& reply) {
        bridge::Args args(call.command, call.args);
        auto program = args.required<std::string>("program");
        auto page_args = args.optional<bridge::json>("args");
        auto options = args.optional<bridge::json>("options");
        if (!program || !page_args || !options) {
            reply.reject(!program ? program.error() : !page_args ? page_args.error() : options.error());
            return;
        }
        // The entries come from the scopes of the grants that let this call through.
        std::vector<bridge::json> allowed;
        for (auto const* grant : call.grants)
            if (grant->scope)
                if (auto it = m_app->context().permissions.scopes.find(*grant->scope);
                    it != m_app->context().permissions.scopes.end())
                    for (auto const& e : it->second.allow)
                        allowed.push_back(e);
        auto command = resolve_command(allowed, *program, *page_args);
        if (!command) {
            reply.reject(command.error());
            return;
        }
        bridge::json const opts = options->value_or(bridge::json::object());
        if (!opts.is_object()) {
            reply.reject(args.invalid("options", "invalid type: " + bridge::describe(opts) + ", expected a map"));
            return;
        }
        if (command->program == resolve_program_path(std::string(opener_command)))
            if (auto checked = check_opener_call(*command, opts); !checked) {
                reply.reject(checked.error());
                return;
            }
        if (opts.contains("cwd") && opts["cwd"].is_string())
            command->cwd = opts["cwd"].get<std::string>();
        if (opts.contains("env")) {
            if (opts["env"].is_null()) {
                command->env_mode = Command::EnvMode::Empty;
            } else if (opts["env"].is_object()) {
                command->env_mode = Command::EnvMode::Extend;
                for (auto const& [k, v] : opts["env"].items())
                    if (v.is_string())
                        command->env[k] = v.get<std::string>();
            }
        }
        auto mode = OutputEncoding::Utf8Strict;
        std::string encoding_name;
        if (opts.contains("encoding") && opts["encoding"].is_string()) {
            auto const label = opts["encoding"].get<std::string>();
            if (label == "raw") {
                mode = OutputEncoding::Raw;
            } else if (auto name = encoding::name_for_label(label)) {
                mode = OutputEncoding::Named;
                encoding_name = *name;
            } else {
                reply.reject("unknown encoding " + label);
                return;
            }
        }
        m_app->workers().post([command = std::move(*command), mode, encoding_name, reply] {
            auto output = run_command(command);
            if (!output) {
                reply.reject(output.error());
                return;
            }
            auto decode = [&](std::string const& bytes) -> Result<bridge::json> {
                switch (mode) {
                case OutputEncoding::Raw: {
                    bridge::json list = bridge::json::array();
                    for (unsigned char b : bytes)
                        list.push_back(b);
                    return list;
                }
                case OutputEncoding::Named:
                    return bridge::json(LG_TRY(encoding::decode(bytes, encoding_name)));
                case OutputEncoding::Utf8Strict:
                    return bridge::json(LG_TRY(encoding::decode_utf8_strict(bytes)));
                }
                return bridge::json(nullptr);
            };
            auto out = decode(output->stdout_bytes);
            auto err = decode(output->stderr_bytes);
            if (!out || !err) {
                reply.reject(!out ? out.error() : err.error());
                return;
            }
            bridge::json result = bridge::json::object();
            result["code"] = output->code ? bridge::json(*output->code) : bridge::json(nullptr);
            result["signal"] = output->signal ? bridge::json(*output->signal) : bridge::json(nullptr);
            result["stdout"] = std::move(*out);
            result["stderr"] = std::move(*err);
            reply.resolve(std::move(result));
        });
    });

    bridge.register_command("shell_open", [](bridge::Call const& call, bridge::Reply const& reply) {
        bridge::Args args(call.command, call.args);
        auto path = args.required<std::string>("path");
        if (!path) {
            reply.reject(path.error());
            return;
        }
        if (!open_rule_accepts(*path)) {
            reply.reject(R"(Scoped command argument at position 0 must match regex validation ^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");
            return;
        }
        reply.finish(spawn_detached(resolve_program_path(std::string(opener_command)), {*path}));
    });
}

void ProcessFacility::register_commands(app::Commands& commands) {
    auto& bridge = commands.bridge();
    bridge.register_command("process_exit", [this](bridge::Call const& call, bridge::Reply const& reply) {
        bridge::Args args(call.command, call.args);
        auto code = args.required<std::int32_t>("code");
        if (!code) {
            reply.reject(code.error());
            return;
        }
        // The process ends: the call is never answered.
        reply.abandon();
        m_app->platform().post([app = m_app, code = *code] { app->exit(code); });
    });
    bridge.register_command("process_restart", [this](bridge::Call const&, bridge::Reply const& reply) {
        reply.abandon();
        m_app->platform().post([app = m_app] { app->restart(); });
    });
}

} // namespace services
