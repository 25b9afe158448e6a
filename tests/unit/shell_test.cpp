/*
 * Tests for running programs on behalf of pages and for the rules about which programs, arguments
 * and links are let through. resolve_command turns a page's program name and arguments into a
 * command, using a list of named entries. start_command runs a command and reports its outputs and
 * exit status through a callback dispatched on a GLib main context. The process tests go through
 * run or run_command, which spin a private context until that callback has fired, so each run has
 * finished before its assertions. ChildrenStartClean changes process-wide environment, descriptor
 * and signal state, and puts it back at its end.
 */
#include "core/encoding.h"
#include "desktop/launch.h"
#include "services/shell.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <map>
#include <pthread.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using bridge::json;
using services::ShellCommand;

namespace {

// start_command on a loop of its own, waited for: the outputs to their end and the exit.
core::Result<services::Output> run_command(ShellCommand const& c) {
    // A private context means this wait dispatches only the sources start_command attaches to it,
    // never those of another loop; g_autoptr unrefs it when the function returns.
    g_autoptr(GMainContext) context = g_main_context_new();
    // Set either by the callback or by a failed start, and the loop below spins until one of them
    // has set it.
    std::optional<core::Result<services::Output>> result;
    auto started = services::start_command(
        c, context, [&result](core::Result<services::Output> r) { result = std::move(r); });
    // When starting fails, the callback is not expected to run (StartedProgramsAnswerOnTheLoop
    // checks this). The error is stored here, because otherwise the loop below would block
    // forever.
    if (!started)
        result = std::unexpected(started.error());
    // Each blocking iteration dispatches whatever child-exit or output source is ready, so this
    // returns only after the callback has delivered a result.
    while (!result)
        g_main_context_iteration(context, TRUE);
    return std::move(*result);
}

// Scope entries as configuration gives them. With args true, any strings are let through. With
// args false, no arguments are allowed. An args array fixes each position, either to literal text
// or to a regex validator. The sidecar entry is refused in the cases below.
std::vector<json> const allowed = {
    json{{"name", "open"}, {"cmd", "/bin/echo"}, {"args", true}},
    json{{"name", "quiet"}, {"cmd", "/bin/true"}, {"args", false}},
    json{{"name", "fixed"},
         {"cmd", "/bin/echo"},
         {"args", json::array({"-n", json{{"validator", "^[a-z]+$"}}})}},
    json{{"name", "beside"}, {"cmd", "helper"}, {"args", true}, {"sidecar", true}},
};

TEST(Shell, TheScopeDecidesWhatRuns) {
    struct Case {
        std::string program;
        std::optional<json> args;
        std::vector<std::string> expected; // empty with ok=false: refused
        bool ok;
    } const cases[] = {
        {"open",
         json::array({"-a", "Firefox Web Browser", "https://x/"}),
         {"-a", "Firefox Web Browser", "https://x/"},
         true},
        {"open", json("one string"), {"one string"}, true},
        {"open", std::nullopt, {}, true},
        {"Open", json::array({"https://x/"}), {}, false},
        {"open ", json::array({"https://x/"}), {}, false},
        {"sh", json::array({"-c", "id"}), {}, false},
        {"open", json::array({1}), {}, false},
        {"quiet", json::array(), {}, true},
        {"quiet", json::array({"x"}), {}, false},
        {"fixed", json::array({"-n", "abc"}), {"-n", "abc"}, true},
        {"fixed", json::array({"anything", "abc"}), {"-n", "abc"}, true}, // a fixed position keeps its text
        {"fixed", json::array({"-n", "ab1"}), {}, false},
        {"fixed", json::array({"-n", "abc", "extra"}), {}, false},
        {"fixed", json::array(), {}, false},
        {"beside", json::array(), {}, false},
    };
    // Every refusal gives the same message naming only the program. This holds whether the cause
    // is an unknown name, a case or trailing-space mismatch, a non-string argument, a wrong count
    // or a failed validator.
    for (auto const& c : cases) {
        auto r = services::resolve_command(allowed, c.program, c.args);
        ASSERT_EQ(bool(r), c.ok) << c.program;
        if (r) {
            EXPECT_EQ(r->args, c.expected) << c.program;
            // The resolved program is always the entry's cmd, and the accepted entries here all
            // point into /bin, so text sent by the page never becomes the path that runs.
            EXPECT_TRUE(r->program.starts_with("/bin/")) << "the entry's cmd runs, never the page's text";
        } else {
            EXPECT_EQ(r.error(), "program not allowed on the configured shell scope: " + c.program);
        }
    }
}

// Runs a script through /bin/sh -c and returns its Output. A failed run records a test failure and
// yields a default Output, so callers can still compare fields.
services::Output run(std::string script, std::vector<std::string> args = {},
                     ShellCommand::EnvMode env = ShellCommand::EnvMode::Inherit,
                     std::map<std::string, std::string> vars = {}) {
    ShellCommand c;
    c.program = "/bin/sh";
    // The literal "sh" becomes $0, so the extra args appended next arrive as $1, $2 and so on,
    // exactly as given.
    c.args = {"-c", std::move(script), "sh"};
    c.args.insert(c.args.end(), args.begin(), args.end());
    c.env_mode = env;
    c.env = std::move(vars);
    auto r = run_command(c);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : services::Output{};
}

TEST(Shell, RunsWithoutAShellBetweenAndReportsEverything) {
    // The shell prints each argument followed by '|'. Quotes, $HOME and * come back literally,
    // which shows they were passed as separate argv entries rather than reparsed by a shell.
    auto out = run(R"(printf '%s|' "$@"; echo oops >&2; exit 3)",
                   {"-a", "Name With 'Quotes' and Spaces", "$HOME", "*"});
    EXPECT_EQ(out.code, 3);
    EXPECT_EQ(out.signal, std::nullopt);
    EXPECT_EQ(out.stdout_bytes, "-a|Name With 'Quotes' and Spaces|$HOME|*|");
    EXPECT_EQ(out.stderr_bytes, "oops\n");

    // $$ is the shell's own pid, so it dies of SIGTERM (15). The Output then carries that signal
    // and no exit code.
    auto killed = run("kill -TERM $$");
    EXPECT_EQ(killed.code, std::nullopt);
    EXPECT_EQ(killed.signal, 15);

    // Input is closed at once, and both outputs are read to their end.
    auto const started = std::chrono::steady_clock::now();
    // cat would wait forever on an open stdin. The 300000 and 200000 byte outputs are larger than
    // a pipe buffer usually holds, so both streams have to be drained while the child runs.
    auto big = run("cat; head -c 300000 /dev/zero; head -c 200000 /dev/zero >&2");
    // The ten-second bound turns a hang on input or on a full pipe into a failure, instead of a
    // stuck test.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(big.stdout_bytes.size(), 300000u);
    EXPECT_EQ(big.stderr_bytes.size(), 200000u);
}

TEST(Shell, EnvironmentAndDirectory) {
    // Set in this process, so it can reach the child only by inheritance.
    setenv("LARK_GATE_TEST_INHERITED", "yes", 1);
    EXPECT_EQ(run("printf %s \"$LARK_GATE_TEST_INHERITED\"").stdout_bytes, "yes");
    // Extend starts from the inherited environment and applies the map on top, so EXTRA is added
    // and the inherited value is overridden: "over-added".
    EXPECT_EQ(run("printf %s-%s \"$LARK_GATE_TEST_INHERITED\" \"$EXTRA\"", {}, ShellCommand::EnvMode::Extend,
                  {{"EXTRA", "added"}, {"LARK_GATE_TEST_INHERITED", "over"}})
                  .stdout_bytes,
              "over-added");
    // With Empty, the child inherits nothing, so the shell falls back to the default and prints
    // "none".
    EXPECT_EQ(
        run("printf %s \"${LARK_GATE_TEST_INHERITED:-none}\"", {}, ShellCommand::EnvMode::Empty).stdout_bytes,
        "none");
    ShellCommand c;
    c.program = "/bin/pwd";
    // cwd sets the child's working directory, and pwd prints it followed by a newline.
    c.cwd = "/usr";
    EXPECT_EQ(run_command(c)->stdout_bytes, "/usr\n");

    ShellCommand missing;
    missing.program = "/nonexistent/program";
    // A missing program fails at start, and the error is worded as an OS error with errno 2.
    EXPECT_EQ(run_command(missing).error(), "No such file or directory (os error 2)");
}

TEST(Shell, OutputDecoding) {
    struct Label {
        std::string label;
        std::optional<std::string> name;
    } const labels[] = {
        {"utf-8", "UTF-8"},    {" Latin1 ", "windows-1252"}, {"UTF-16", "UTF-16LE"}, {"sjis", "Shift_JIS"},
        {"raw", std::nullopt}, {"bogus", std::nullopt},      {"", std::nullopt},
    };
    // Labels are matched after trimming, so " Latin1 " maps to windows-1252 and UTF-16 to its
    // little-endian form. Unknown, "raw" and empty labels give no encoding.
    for (auto const& l : labels)
        EXPECT_EQ(core::name_for_label(l.label), l.name) << l.label;

    struct Case {
        std::string bytes, encoding, text;
    } const cases[] = {
        {"caf\xe9", "windows-1252", "caf\xC3\xA9"},
        {"\xEF\xBB\xBFhi", "windows-1252", "hi"},          // a UTF-8 byte-order mark wins and goes
        {std::string("\xFF\xFEh\0i\0", 6), "UTF-8", "hi"}, // so does a UTF-16 one
        {"ok\xFF", "UTF-8", "ok\xEF\xBF\xBD"},
        {"\x82\xa0", "Shift_JIS", "\xE3\x81\x82"},
        {"x", "replacement", "\xEF\xBF\xBD"},
    };
    // Decoded text is always UTF-8. An invalid byte becomes U+FFFD (EF BF BD), and the replacement
    // encoding turns its input into a single U+FFFD. A UTF-8 or UTF-16 byte-order mark overrides
    // the requested encoding and is dropped.
    for (auto const& c : cases)
        EXPECT_EQ(core::decode(c.bytes, c.encoding).value_or("<error>"), c.text) << c.encoding;

    EXPECT_EQ(core::decode_utf8_strict("fine \xC3\xA9").value_or(""), "fine \xC3\xA9");
    // Strict decoding replaces nothing. Its error gives the index of the lead byte C3 (2), whose
    // next byte '(' is not a continuation byte.
    EXPECT_EQ(core::decode_utf8_strict("ab\xC3(").error(), "invalid utf-8 sequence starting at index 2");
}

// Accepted: http and https with at least two characters after "//", and mailto or tel with text
// after the colon. Refused: other schemes, uppercase schemes, a leading space, a host starting
// with '-', and CR or LF inside an http link.
TEST(Shell, OpenRule) {
    for (auto const* ok : {"https://larkgate.dev/", "http://ab", "mailto:someone@example.com", "tel:0123",
                           "https://a b", "tel:12\n", "mailto:x\xC3\xA9"})
        EXPECT_TRUE(services::open_rule_accepts(ok)) << ok;
    for (auto const* refused : {"ftp://host/file", "https://", "https://a", "javascript:alert(1)",
                                "file:///etc/passwd", " https://x.y", "https://-x", "HTTPS://ab", "https:/ab",
                                "tel:", "mailto:\xC3\xA9x", "http://a\nb", "http://a\rb", "tel:1\n", ""})
        EXPECT_FALSE(services::open_rule_accepts(refused)) << refused;
}

TEST(Shell, LongPageInputIsCheckedWithoutRunningDeep) {
    // Long enough to overflow the stack of a recursive matcher many times over.
    std::string const long_link = "https://a" + std::string(1'000'000, 'b');
    // A link of a million characters has to be accepted, or refused, without recursion growing
    // with its length. In the '-' case, the refusal comes from the very first host character.
    EXPECT_TRUE(services::open_rule_accepts(long_link));
    EXPECT_FALSE(services::open_rule_accepts("https://-" + std::string(1'000'000, 'b')));

    // Validators are regexes. The trailing '!' case is refused, so a validator has to match the
    // whole argument, not just a prefix of it.
    std::vector<json> const validated = {
        json{{"name", "link"},
             {"cmd", "/bin/echo"},
             {"args", json::array({json{{"validator", "https://[a-z]+"}}})}},
        json{
            {"name", "nested"}, {"cmd", "/bin/echo"}, {"args", json::array({json{{"validator", "(a+)+$"}}})}},
    };
    // The max_validated_length case matches the pattern but is refused on its length alone.
    // long_link is shorter than that limit, so it is still checked by the regex.
    struct Case {
        std::string program, arg;
        bool ok;
    } const cases[] = {
        {"link", long_link, true},
        {"link", long_link + "!", false},
        {"link", "https://" + std::string(services::max_validated_length, 'b'),
         false}, // longer than any link
        {"nested", std::string(64, 'a'), true},
        {"nested", std::string(40'000, 'a') + "!", false}, // backtracks without end: cut off, refused
    };
    // (a+)+$ over 40000 'a's and a '!' makes a backtracking matcher explode. The case expects a
    // refusal within the test's run, not a hang.
    for (auto const& c : cases) {
        auto r = services::resolve_command(validated, c.program, json::array({c.arg}));
        EXPECT_EQ(bool(r), c.ok) << c.program << " " << c.arg.size();
        if (r) {
            EXPECT_EQ(r->args, std::vector<std::string>{c.arg});
        }
    }
}

} // namespace

TEST(Shell, ThePagesReachTheOpenerOnlyWithALinkAndAnApplicationName) {
    // The error for any argument list that is neither a single URL nor "-a", a non-empty name and
    // a URL.
    std::string const shape = "open takes `URL` or `-a NAME URL` and nothing else";
    struct Case {
        std::vector<std::string> args;
        json options;
        std::string key, why; // empty: accepted
    } const cases[] = {
        {{"https://example.com/a?b"}, json::object(), "", ""},
        {{"-a", "Firefox Web Browser", "https://example.com/"}, json::object(), "", ""},
        {{"-a", "-x", "mailto:someone@example.com"}, json::object(), "", ""}, // a name is read by position
        {{"https://x/"}, json{{"encoding", "utf-8"}}, "", ""},
        {{"-a", "Firefox", "--evil-option=1"},
         json::object(),
         "args",
         "open takes an absolute URL, not `--evil-option=1`"},
        {{"--evil-option=1"}, json::object(), "args", "open takes an absolute URL, not `--evil-option=1`"},
        {{"example.com/x"}, json::object(), "args", "open takes an absolute URL, not `example.com/x`"},
        {{"-a", "Firefox", "https://x/", "--evil-option=1"}, json::object(), "args", shape},
        {{"-a", "", "https://x/"}, json::object(), "args", shape},
        {{"-b", "Firefox", "https://x/"}, json::object(), "args", shape},
        {{}, json::object(), "args", shape},
        {{"https://x/"}, json{{"env", {{"LD_PRELOAD", "/tmp/evil.so"}}}}, "options", "open takes no `env`"},
        {{"https://x/"}, json{{"env", nullptr}}, "options", "open takes no `env`"},
        {{"https://x/"}, json{{"cwd", "/tmp"}}, "options", "open takes no `cwd`"},
    };
    // Only args and options are filled in, because check_opener_call judges just those. A refusal
    // names the offending key inside the shell_execute error. The encoding option passes, while
    // env is refused even when null, and so is cwd.
    for (auto const& c : cases) {
        ShellCommand command;
        command.args = c.args;
        auto const checked = services::check_opener_call(command, c.options);
        if (c.key.empty())
            EXPECT_TRUE(checked) << checked.error();
        else
            EXPECT_EQ(checked ? "" : checked.error(),
                      "invalid args `" + c.key + "` for command `shell_execute`: " + c.why);
    }
}

// Several programs at once on one loop, none waited for by a thread of its own: each answers
// once, with its own outputs and status, whichever ends first.
TEST(Shell, StartedProgramsAnswerOnTheLoop) {
    // A context created and unreffed here, rather than run_command's, so that all three programs
    // share one loop and can finish in any order.
    GMainContext* context = g_main_context_new();
    std::map<std::string, std::vector<services::Output>> answers;
    auto start = [&](std::string const& name, std::string const& script) {
        ShellCommand c;
        c.program = "/bin/sh";
        c.args = {"-c", script};
        // name is captured by value, because the reference parameter is gone by the time the loop
        // dispatches the callback.
        auto started =
            services::start_command(c, context, [&answers, name](core::Result<services::Output> r) {
                ASSERT_TRUE(r) << r.error();
                answers[name].push_back(std::move(*r));
            });
        ASSERT_TRUE(started) << started.error();
    };
    start("slow", "sleep 0.3; printf slow; exit 4");
    start("quick", "printf quick >&2");
    start("big", "head -c 100000 /dev/zero");
    // At most 10000 blocking iterations, so a lost callback cannot hang the test. answers is keyed
    // by name, so a second answer from one program shows up in the per-name counts below.
    for (int i = 0; i < 10000 && answers.size() < 3; ++i)
        g_main_context_iteration(context, TRUE);
    ASSERT_EQ(answers.size(), 3u);
    for (auto const& [name, list] : answers)
        EXPECT_EQ(list.size(), 1u) << name;
    EXPECT_EQ(answers["slow"][0].stdout_bytes, "slow");
    EXPECT_EQ(answers["slow"][0].code, 4);
    EXPECT_EQ(answers["quick"][0].stderr_bytes, "quick");
    EXPECT_EQ(answers["quick"][0].code, 0);
    EXPECT_EQ(answers["big"][0].stdout_bytes.size(), 100000u);

    ShellCommand missing;
    missing.program = "/nonexistent/program";
    bool called = false;
    EXPECT_EQ(
        services::start_command(missing, context, [&](core::Result<services::Output>) { called = true; })
            .error(),
        "No such file or directory (os error 2)");
    // Drains every pending source without blocking, so a stray callback for the failed start would
    // already have run when called is checked.
    while (g_main_context_iteration(context, FALSE)) {
    }
    EXPECT_FALSE(called);
    g_main_context_unref(context);
}

// A child gets none of the program's switches, none of its descriptors beyond the three standard
// ones, and the default handling of every signal, whatever the program set up for itself.
TEST(Shell, ChildrenStartClean) {
    // The first two variables are expected to be stripped from the child's environment, and the
    // third passed through.
    setenv("LARK_GATE_AUTOMATION", "1", 1);
    setenv("WEBKIT_INSPECTOR_SERVER", "127.0.0.1:1", 1);
    setenv("LARK_GATE_TEST_KEPT", "kept", 1);
    int const leaked = dup2(open("/dev/null", O_RDONLY), 57); // without O_CLOEXEC, as a library might
    ASSERT_EQ(leaked, 57);
    // SIGPIPE is ignored and SIGUSR1 blocked here, yet the child must still start with all-zero
    // SigIgn and SigBlk masks.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction old_pipe {};
    sigaction(SIGPIPE, &ignore, &old_pipe);
    sigset_t blocked, old_mask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &blocked, &old_mask);

    // Prints the three variables ("unset" when one is absent), then "fd57|" only if descriptor 57
    // reached the child. Last come the SigBlk and SigIgn lines from /proc, with newlines turned
    // into '|' and tabs into spaces.
    std::string const script =
        R"(printf '%s|%s|%s|' "${LARK_GATE_AUTOMATION-unset}" "${WEBKIT_INSPECTOR_SERVER-unset}" "$LARK_GATE_TEST_KEPT";
           [ -e /proc/self/fd/57 ] && printf 'fd57|'; grep -E '^Sig(Ign|Blk)' /proc/self/status | tr '\n\t' '| ')";
    auto const expected = "unset|unset|kept|SigBlk: 0000000000000000|SigIgn: 0000000000000000|";
    // Both modes that start from this process's environment have to strip the same variables.
    for (auto mode : {ShellCommand::EnvMode::Inherit, ShellCommand::EnvMode::Extend})
        EXPECT_EQ(run(script, {}, mode).stdout_bytes, expected);
    // Detached, as shell_open starts the opener.
    TempDir dir;
    auto const out = dir.path / "out";
    ASSERT_TRUE(desktop::start_detached(
        {{"/bin/sh", "-c", "{ " + script + "; } > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"", "sh", out.string()}}));
    // Polls up to 500 times at 20 ms (about ten seconds), because a detached child gives no
    // completion to wait on.
    for (int i = 0; i < 500 && !std::filesystem::exists(out); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(read_file(out), expected);

    // Restores the signal disposition, the mask, the descriptor and the variables, so later tests
    // in this process start from the earlier state.
    sigaction(SIGPIPE, &old_pipe, nullptr);
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    close(leaked);
    for (auto const* name : {"LARK_GATE_AUTOMATION", "WEBKIT_INSPECTOR_SERVER", "LARK_GATE_TEST_KEPT"})
        unsetenv(name);
}
