/*
 * Runs programs for pages, within the shell scopes granted to each call. `prepare` gathers the
 * allowed entries from the call's grants and resolves the named program with `resolve_command`,
 * which also checks the page's arguments against the entry's args rule; the options then add a
 * working directory, an environment and an output encoding. `start_command` spawns the child with
 * pipes and hands its stdout, its stderr and its exit to GLib sources on the given main context. A
 * shared Collecting state finishes once both pipes have closed and the child has ended; decoding
 * the output then runs on the workers. `shell_open`, `run_opener` and `check_opener_call` hold the
 * opener program to a narrow URL form.
 */
#include "services/shell.h"

#include "core/encoding.h"
#include "core/logging.h"
#include "core/paths.h"
#include "desktop/launch.h"
#include "glib/ptr.h"
#include "routing/matcher.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <glib-unix.h>
#include <glib.h>
#include <memory>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace services {
namespace {

// Every refusal in `resolve_command` uses this one message, so the page learns only the program's
// name, not which check failed.
std::string refused(std::string const& program) {
    return "program not allowed on the configured shell scope: " + program;
}

// The strerror text followed by the number, for example "No such file or directory (os error 2)".
std::string os_error(int e) {
    return fmt::format("{} (os error {})", std::strerror(e), e);
}

// A validator runs as the routing engine's regular expressions do (ICU, cut off after a time
// limit); an argument longer than any a page needs is refused before matching.
bool whole_match(std::string const& pattern, std::string const& text) {
    // Arguments over `max_validated_length` fail as if they did not match.
    if (text.size() > max_validated_length)
        return false;
    // The pattern is compiled on every call; a pattern that fails to compile, or that yields no
    // regex, refuses the argument.
    auto const compiled = routing::compile(routing::MatcherKind::Regex, pattern);
    return compiled && compiled->regex &&
           routing::run_regex(*compiled->regex, text, true) == routing::Outcome::Match;
}

// Both ends are opened close-on-exec. The destructor closes every end that still holds a
// descriptor; an end handed off elsewhere is set to -1 first so it stays open.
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

// Starts from the inherited child environment unless the mode is Empty, then lets the command's
// own variables override it; the map sorts the result by name. An inherited PATH=/bin with env
// {"PATH": "/x"} gives PATH=/x.
std::vector<std::string> environment_for(ShellCommand const& c) {
    std::map<std::string, std::string> env;
    if (c.env_mode != ShellCommand::EnvMode::Empty)
        for (auto const& entry : desktop::child_environment()) {
            auto const eq = entry.find('=');
            // When an inherited name repeats, `emplace` keeps the first value.
            env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
        }
    for (auto const& [k, v] : c.env)
        env[k] = v;
    std::vector<std::string> out;
    for (auto const& [k, v] : env)
        out.push_back(k + "=" + v);
    return out;
}

// The pointers point into `strings`, which must stay alive and unchanged while they are in use;
// the trailing null ends the argv or envp array.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

} // namespace

// Only a command that starts with "$RESOURCE/" is rewritten: the rest of it is placed under the
// executable's directory, so "$RESOURCE/bin/x" becomes "<dir>/bin/x". Other commands come back
// unchanged.
std::string resolve_program_path(std::string const& cmd) {
    constexpr std::string_view variable = "$RESOURCE/";
    if (!cmd.starts_with(variable))
        return cmd;
    // Looked up once: the executable stays where it started, and every opening needs it.
    static core::Result<std::filesystem::path> const dir = core::executable_dir();
    if (dir)
        return (*dir / cmd.substr(variable.size())).string();
    // If the first lookup failed, it is tried again on every call; if that fails too, the command
    // is returned as written.
    if (auto again = core::executable_dir())
        return (*again / cmd.substr(variable.size())).string();
    return cmd;
}

core::Result<ShellCommand> resolve_command(std::vector<bridge::json> const& allowed,
                                           std::string const& program,
                                           std::optional<bridge::json> const& page_args) {
    bridge::json const* entry = nullptr;
    // The first entry whose name equals the program wins.
    for (auto const& e : allowed)
        if (e.is_object() && e.contains("name") && e["name"] == program) {
            entry = &e;
            break;
        }
    // No matching entry, an entry marked sidecar, or one without a string `cmd` is refused.
    if (!entry || entry->value("sidecar", false) || !entry->contains("cmd") || !(*entry)["cmd"].is_string())
        return core::error(refused(program));

    std::vector<std::string> given;
    // Page args may be a single string, an array of strings, absent or null; anything else is
    // refused.
    if (page_args && page_args->is_string())
        given.push_back(page_args->get<std::string>());
    else if (page_args && page_args->is_array()) {
        for (auto const& a : *page_args) {
            if (!a.is_string())
                return core::error(refused(program));
            given.push_back(a.get<std::string>());
        }
    } else if (page_args && !page_args->is_null())
        return core::error(refused(program));

    ShellCommand c;
    c.program = resolve_program_path((*entry)["cmd"].get<std::string>());
    // An entry without an `args` rule counts as `false`, which allows no page arguments.
    auto const& rule = entry->contains("args") ? (*entry)["args"] : bridge::json(false);
    if (rule.is_boolean()) {
        // `true` passes the page's arguments through as given; `false` allows only an empty list.
        if (!rule.get<bool>() && !given.empty())
            return core::error(refused(program));
        c.args = std::move(given);
    } else if (rule.is_array()) {
        // One element per position: a fixed text, or {"validator": regex} the argument must match whole.
        if (given.size() > rule.size())
            return core::error(refused(program));
        // Positions follow the rule, not the page: with rule ["-n", {"validator": "[0-9]+"}] and
        // page args ["x", "42"], the command gets -n 42, and "x" is never checked. Page args ["x"]
        // are refused, because position 1 has no value.
        for (std::size_t i = 0; i < rule.size(); ++i) {
            auto const& r = rule[i];
            if (r.is_string()) {
                c.args.push_back(r.get<std::string>());
            } else if (r.is_object() && r.contains("validator") && r["validator"].is_string()) {
                if (i >= given.size() || !whole_match(r["validator"].get<std::string>(), given[i]))
                    return core::error(refused(program));
                c.args.push_back(given[i]);
            } else {
                return core::error(refused(program));
            }
        }
    } else {
        return core::error(refused(program));
    }
    return c;
}

namespace {

// One started command until both its outputs are closed and it has ended, on one main context:
// no thread waits for it.
struct Collecting {
    Output output;
    int fds[2]{-1, -1}; // the read ends of stdout and stderr
    // Counts the output pipes still open; it reaches 0 after both have hit end of file or an
    // error.
    int open{2};
    bool ended{false};
    std::function<void(core::Result<Output>)> done;

    ~Collecting() {
        for (int fd : fds)
            if (fd >= 0)
                close(fd);
    }
    // Called after each of the three events; only the last of them finds both conditions true and
    // calls `done`.
    void finish_when_complete() {
        if (open == 0 && ended)
            done(std::move(output));
    }
};

// One per pipe, owned by its GLib source; it holds the shared state, so the state lives while
// either source does.
struct Reading {
    std::shared_ptr<Collecting> state;
    int index;
};

gboolean on_output(gint fd, GIOCondition, gpointer data) {
    auto* reading = static_cast<Reading*>(data);
    auto& state = *reading->state;
    char buffer[65536];
    // Reads at most 64 KiB per wakeup and returns to the loop; any remaining data wakes the source
    // again.
    ssize_t const n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
        (reading->index == 0 ? state.output.stdout_bytes : state.output.stderr_bytes)
            .append(buffer, static_cast<std::size_t>(n));
        return G_SOURCE_CONTINUE;
    }
    // An interrupted or would-block read waits for the next wakeup; end of file or any other error
    // closes that pipe for good.
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return G_SOURCE_CONTINUE;
    close(std::exchange(state.fds[reading->index], -1));
    --state.open;
    state.finish_when_complete();
    return G_SOURCE_REMOVE;
}

} // namespace

core::Result<void> start_command(ShellCommand const& c, GMainContext* context,
                                 std::function<void(core::Result<Output>)> done) {
    // On return these close whatever ends they still hold. Closing `in.write` gives the child an
    // input that ends at once, and the parent keeps only the read ends moved into the state.
    Pipe in, out, err;
    if (!in.open() || !out.open() || !err.open())
        return core::error(os_error(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in.read, 0);
    posix_spawn_file_actions_adddup2(&actions, out.write, 1);
    posix_spawn_file_actions_adddup2(&actions, err.write, 2);
    // The child keeps only descriptors 0, 1 and 2; everything from 3 up is closed.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (c.cwd)
        posix_spawn_file_actions_addchdir_np(&actions, c.cwd->c_str());
    std::vector<std::string> argv_strings{c.program};
    argv_strings.insert(argv_strings.end(), c.args.begin(), c.args.end());
    auto argv = c_strings(argv_strings);
    auto env_strings = environment_for(c);
    auto env = c_strings(env_strings);
    desktop::SpawnAttributes const attributes;
    pid_t pid = 0;
    // A bare name is searched for on PATH; any name containing a slash is used as a path.
    int const rc =
        c.program.find('/') == std::string::npos
            ? posix_spawnp(&pid, c.program.c_str(), &actions, attributes.get(), argv.data(), env.data())
            : posix_spawn(&pid, c.program.c_str(), &actions, attributes.get(), argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn reports its failure as a return value, not through errno.
    if (rc != 0)
        return core::error(os_error(rc));
    // The child's input is an empty stream, closed at once; its outputs are read as they come.
    auto state = std::make_shared<Collecting>();
    state->done = std::move(done);
    // Ownership of the read ends moves to the state, so the Pipe destructors leave them open.
    state->fds[0] = std::exchange(out.read, -1);
    state->fds[1] = std::exchange(err.read, -1);
    for (int i = 0; i < 2; ++i) {
        // Each read end wakes on readable data, hang-up or error; its source owns the Reading,
        // which in turn keeps the state alive.
        glib::Source const source(
            g_unix_fd_source_new(state->fds[i], GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR)));
        auto const reading = glib::owned<Reading>(state, i);
        g_source_set_callback(source.get(), G_SOURCE_FUNC(on_output), reading.data, reading.destroy);
        g_source_attach(source.get(), context);
    }
    // The child watch reaps the child and records how it ended; `held` keeps the state alive until
    // this source is destroyed.
    glib::Source const watch(g_child_watch_source_new(pid));
    auto const held = glib::owned<std::shared_ptr<Collecting>>(state);
    g_source_set_callback(watch.get(), G_SOURCE_FUNC(+[](GPid child, gint status, gpointer data) {
                              auto& state = **static_cast<std::shared_ptr<Collecting>*>(data);
                              g_spawn_close_pid(child);
                              // A normal exit sets `code`, a signal sets `signal`; the other stays
                              // empty and becomes null in the answer.
                              if (WIFEXITED(status))
                                  state.output.code = WEXITSTATUS(status);
                              else if (WIFSIGNALED(status))
                                  state.output.signal = WTERMSIG(status);
                              state.ended = true;
                              state.finish_when_complete();
                          }),
                          held.data, held.destroy);
    g_source_attach(watch.get(), context);
    return {};
}

// Waits for the opener on the calling thread. Its stdout is discarded and its stderr captured, for
// use as the error message.
core::Result<void> run_opener(std::vector<std::string> const& args) {
    std::vector<std::string> argv_strings{resolve_program_path(std::string(opener_command))};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    auto argv = c_strings(argv_strings);
    auto env_strings = desktop::child_environment();
    auto env = c_strings(env_strings);
    g_autofree char* errors = nullptr;
    g_autoptr(GError) failure = nullptr;
    int wait_status = 0;
    // The opener hands the link over and ends; it leaves the application none of its pipes.
    if (!g_spawn_sync(nullptr, argv.data(), env.data(), G_SPAWN_STDOUT_TO_DEV_NULL, nullptr, nullptr, nullptr,
                      &errors, &wait_status, &failure))
        return core::error(failure->message);
    // Only a successful wait status counts as success.
    if (g_spawn_check_wait_status(wait_status, nullptr))
        return {};
    std::string said = errors ? errors : "";
    // Trailing newlines and spaces are stripped; if nothing is left, the message is built from the
    // exit status or the signal instead.
    while (!said.empty() && (said.back() == '\n' || said.back() == ' '))
        said.pop_back();
    if (said.empty())
        said = WIFEXITED(wait_status)
                   ? fmt::format("the opener ended with status {}", WEXITSTATUS(wait_status))
                   : std::string("the opener was ended by a signal");
    return core::error(said);
}

core::Result<void> check_opener_call(ShellCommand const& command, bridge::json const& options) {
    auto const refuse = [](std::string_view key, std::string_view why) {
        return core::error(fmt::format("invalid args `{}` for command `shell_execute`: {}", key, why));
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

bool open_rule_accepts(std::string_view path) {
    // mailto:, tel:, http:// or https://, then a word character and at least one character more
    // that does not end the line: the rule's pattern, read without a regular expression.
    auto const word = [](char c) { return g_ascii_isalnum(c) || c == '_'; };
    for (std::string_view scheme : {"mailto:", "tel:", "http://", "https://"}) {
        if (!path.starts_with(scheme) || path.size() < scheme.size() + 2)
            continue;
        char const next = path[scheme.size() + 1];
        if (word(path[scheme.size()]) && next != '\n' && next != '\r')
            return true;
    }
    return false;
}

namespace {

core::Result<bridge::json> decode_output(std::string const& bytes, OutputEncoding mode,
                                         std::string const& encoding_name) {
    switch (mode) {
    case OutputEncoding::Raw: {
        bridge::json list = bridge::json::array();
        // Raw output becomes an array of byte values from 0 to 255.
        for (unsigned char b : bytes)
            list.push_back(b);
        return list;
    }
    case OutputEncoding::Named:
        return bridge::json(LG_TRY(core::decode(bytes, encoding_name)));
    case OutputEncoding::Utf8Strict:
        return bridge::json(LG_TRY(core::decode_utf8_strict(bytes)));
    }
    // Reached only for a mode value outside the three cases above.
    return bridge::json(nullptr);
}

} // namespace

core::Result<ShellFacility::Execution> ShellFacility::prepare(bridge::Call const& call,
                                                              bridge::Args const& args) const {
    auto const program = LG_TRY(args.required<std::string>("program"));
    auto const page_args = LG_TRY(args.optional<bridge::json>("args"));
    auto const options = LG_TRY(args.optional<bridge::json>("options"));
    // The entries come from the scopes of the grants that let this call through.
    std::vector<bridge::json> allowed;
    auto const& scopes = m_app->context().permissions.scopes;
    // Only grants that carry a scope contribute entries; a scope name missing from the permissions
    // adds nothing.
    for (auto const* grant : call.grants)
        if (grant->scope)
            if (auto it = scopes.find(*grant->scope); it != scopes.end())
                for (auto const& e : it->second.allow)
                    allowed.push_back(e);
    auto command = LG_TRY(resolve_command(allowed, program, page_args));
    bridge::json const opts = options.value_or(bridge::json::object());
    if (!opts.is_object())
        return core::error(
            args.invalid("options", "invalid type: " + bridge::describe(opts) + ", expected a map"));
    // Both sides are compared after "$RESOURCE/" resolution, so the opener is held to its rules
    // however the scope entry names it.
    if (command.program == resolve_program_path(std::string(opener_command)))
        LG_TRY(check_opener_call(command, opts));
    // A cwd that is not a string is ignored.
    if (opts.contains("cwd") && opts["cwd"].is_string())
        command.cwd = opts["cwd"].get<std::string>();
    if (opts.contains("env")) {
        // A null `env` starts from an empty environment; an object keeps the inherited one and
        // adds its string values, ignoring the others; any other type changes nothing.
        if (opts["env"].is_null()) {
            command.env_mode = ShellCommand::EnvMode::Empty;
        } else if (opts["env"].is_object()) {
            command.env_mode = ShellCommand::EnvMode::Extend;
            for (auto const& [k, v] : opts["env"].items())
                if (v.is_string())
                    command.env[k] = v.get<std::string>();
        }
    }
    // Output is decoded as strict UTF-8 unless an `encoding` option is given.
    Execution execution{std::move(command), OutputEncoding::Utf8Strict, {}};
    if (opts.contains("encoding") && opts["encoding"].is_string()) {
        auto const label = opts["encoding"].get<std::string>();
        // "raw" is tested before encoding labels; a label that `name_for_label` does not know
        // rejects the call.
        if (label == "raw") {
            execution.mode = OutputEncoding::Raw;
        } else if (auto name = core::name_for_label(label)) {
            execution.mode = OutputEncoding::Named;
            execution.encoding_name = *name;
        } else {
            return core::error("unknown encoding " + label);
        }
    }
    return execution;
}

namespace {

core::Result<bridge::json> answer(Output const& output, OutputEncoding mode,
                                  std::string const& encoding_name) {
    // A decoding failure in either stream rejects the whole call.
    auto out = LG_TRY(decode_output(output.stdout_bytes, mode, encoding_name));
    auto err = LG_TRY(decode_output(output.stderr_bytes, mode, encoding_name));
    bridge::json result = bridge::json::object();
    result["code"] = output.code ? bridge::json(*output.code) : bridge::json(nullptr);
    result["signal"] = output.signal ? bridge::json(*output.signal) : bridge::json(nullptr);
    result["stdout"] = std::move(out);
    result["stderr"] = std::move(err);
    return result;
}

} // namespace

void ShellFacility::register_commands(app::Commands& commands) {
    // Started from the main thread, whose loop reads the outputs and sees the end: no thread waits
    // for the program. Decoding what it wrote may take long: workers.
    commands.add_deferred(
        "shell_execute", app::On::Main,
        [this](bridge::Call const& call, bridge::Args const& args, bridge::Reply const& reply) {
            auto execution = prepare(call, args);
            if (!execution)
                return reply.reject(execution.error());
            auto* workers = &m_app->workers();
            // The default main context is the main loop's, so the output and exit callbacks run on
            // the main thread.
            auto started = start_command(execution->command, g_main_context_default(),
                                         [workers, mode = execution->mode, name = execution->encoding_name,
                                          reply](core::Result<Output> output) {
                                             if (!output)
                                                 return reply.reject(output.error());
                                             // Decoding runs on a worker, with the output moved
                                             // into the task.
                                             workers->post([output = std::move(*output), mode, name, reply] {
                                                 reply.finish(answer(output, mode, name));
                                             });
                                         });
            // When the spawn itself fails, `done` is never called, so the call is rejected here.
            if (!started)
                reply.reject(started.error());
        });
    // Starting a detached program is quick and nothing waits for it.
    commands.add(
        "shell_open", app::On::Main, [](bridge::Call const&, bridge::Args const& args) -> core::Result<void> {
            auto const path = LG_TRY(args.required<std::string>("path"));
            // A plain string check of the same pattern the message quotes.
            if (!open_rule_accepts(path))
                return core::error(
                    R"(Scoped command argument at position 0 must match regex validation ^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");
            return desktop::start_detached(
                {.argv = {resolve_program_path(std::string(opener_command)), path}, .keep_output = true});
        });
}

} // namespace services
