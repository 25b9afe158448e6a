/*
 * Tests for reading a process's parents from a folder laid out like /proc, for carrying that chain
 * and a portal window id through a sender's argument list, and for naming where a link came from
 * by matching process, window and sandbox facts against an index of desktop entries. FakeProc
 * writes the stat, comm, exe and root files that parent_chain, read_process and find_origin read
 * in place of /proc. The Finding fixture fills an AppIndex and collects every debug line
 * find_origin reports, so tests can check why a source stayed unknown. The sway tests parse layout
 * JSON for the focused node.
 */
#include "instance/process_chain.h"
#include "services/origin.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>

namespace {

namespace fs = std::filesystem;

// A folder laid out like /proc: <pid>/stat naming the parent, <pid>/comm, <pid>/exe.
struct FakeProc {
    TempDir dir;
    void add(int pid, int parent, std::string const& name, std::string const& exe = {}) {
        auto const d = dir.path / std::to_string(pid);
        fs::create_directories(d);
        // The name is written raw between parentheses, so a name holding ") (" checks that the
        // reader does not end the name at the first closing parenthesis; the fields after the
        // parent are filler.
        std::ofstream(d / "stat") << pid << " (" << name << ") S " << parent << " 1 1 0 -1\n";
        std::ofstream(d / "comm") << name << "\n";
        // Entries given no exe have no exe link at all, and a link's target need not exist.
        if (!exe.empty())
            fs::create_symlink(exe, d / "exe");
    }
};

// Collects pids in chain order so a whole chain is compared in one expectation.
std::vector<int> pids(instance::ProcessChain const& chain) {
    std::vector<int> out;
    for (auto const& p : chain.processes)
        out.push_back(p.pid);
    return out;
}

TEST(ProcessChain, ReadsTheParentsNearestFirstUpToTheTop) {
    FakeProc proc;
    proc.add(1, 0, "init", "/sbin/init");
    proc.add(100, 1, "xterm", "/usr/bin/xterm");
    proc.add(200, 100, "bash", "/usr/bin/bash");
    // A name with spaces and parentheses, as a process may give itself.
    proc.add(300, 200, "xdg-open) (x", "/usr/bin/dash");
    proc.add(400, 300, "lark-gate", "/opt/lark-gate");
    // Walking from 400 leaves out 400 itself and stops below pid 1, so the expected chain is {300,
    // 200, 100}, nearest parent first.
    auto const chain = instance::parent_chain(proc.dir.path, 400);
    EXPECT_EQ(pids(chain), (std::vector<int>{300, 200, 100}));
    EXPECT_EQ(chain.problem, "");
    EXPECT_EQ(chain.processes[0].name, "xdg-open) (x");
    EXPECT_EQ(chain.processes[2].exe, "/usr/bin/xterm");
}

TEST(ProcessChain, ALoopOrAnEndlessChainIsGivenUpWhole) {
    FakeProc loop;
    // 10 to 12 to 11 to 10 is a loop reached from 13's parent 12; the part read before the loop is
    // dropped too, leaving no processes.
    loop.add(10, 12, "a");
    loop.add(11, 10, "b");
    loop.add(12, 11, "c");
    loop.add(13, 12, "sender");
    auto const looped = instance::parent_chain(loop.dir.path, 13);
    EXPECT_TRUE(looped.processes.empty());
    EXPECT_NE(looped.problem.find("loop"), std::string::npos) << looped.problem;

    FakeProc deep;
    // A chain of 10,000 parents; the walk gives up once it passes 64 entries and keeps none of
    // them.
    for (int pid = 2; pid <= 10'001; ++pid)
        deep.add(pid, pid - 1, "p");
    auto const endless = instance::parent_chain(deep.dir.path, 10'001);
    EXPECT_TRUE(endless.processes.empty());
    EXPECT_NE(endless.problem.find("more than 64"), std::string::npos) << endless.problem;
}

TEST(ProcessChain, AnEntryThatCannotBeReadEndsTheChainThere) {
    FakeProc proc;
    proc.add(100, 50, "xterm", "/usr/bin/xterm");
    proc.add(200, 100, "bash");
    proc.add(300, 200, "lark-gate");
    // Gone between two reads: its stat is a folder now, and its parent has a broken stat.
    fs::remove(proc.dir.path / "200" / "stat");
    fs::create_directory(proc.dir.path / "200" / "stat");
    auto const chain = instance::parent_chain(proc.dir.path, 300);
    EXPECT_TRUE(chain.processes.empty());
    EXPECT_NE(chain.problem.find("200/stat"), std::string::npos) << chain.problem;

    std::ofstream(proc.dir.path / "100" / "stat") << "garbage";
    // Both out-pointers are null here, so only the failure result of a stat that cannot be parsed
    // is checked.
    EXPECT_FALSE(instance::read_process(proc.dir.path, 100, nullptr, nullptr));
}

TEST(ProcessChain, TravelsOnTheSocketBeforeTheLinksAndComesOffWhole) {
    std::vector<std::string> args;
    // Each entry is pid, exe, name; the space and tab in the exe check that a field survives the
    // trip unsplit.
    instance::add_chain(args, {{300, "/usr/bin/dash", "xdg-open"}, {100, "/usr/bin/x term\tx", ""}});
    args.push_back("https://example.org/");
    auto const chain = instance::take_chain(args);
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[1].exe, "/usr/bin/x term\tx");
    // take_chain removes its option entries, leaving only the link behind.
    EXPECT_EQ(args, (std::vector<std::string>{"https://example.org/"}));

    // A malformed entry stays for the command line to refuse.
    std::vector<std::string> bad{instance::sender_process_option, "12x", "/bin/sh", "sh",
                                 "https://a.example/"};
    // "12x" is no pid: nothing is taken and all five arguments stay for the command line to
    // reject.
    EXPECT_TRUE(instance::take_chain(bad).empty());
    EXPECT_EQ(bad.size(), 5u);
}

struct Finding : ::testing::Test {
    FakeProc proc;
    services::AppIndex apps;
    std::vector<std::string> debug;
    Finding() {
        // The third argument is matched as a StartupWMClass, as the class cases below show.
        apps.add({"xterm.desktop", "XTerm"}, "/usr/bin/xterm", "");
        apps.add({"org.mozilla.firefox.desktop", "Firefox"}, "/usr/lib/firefox/firefox", "");
        apps.add({"mail.desktop", "Mail"}, "/opt/mail/mail-app", "Thunderbird");
        // Two entries of one program cannot be told apart by it.
        apps.add({"editor.desktop", "Editor"}, "/usr/bin/shared-runner", "");
        apps.add({"viewer.desktop", "Viewer"}, "/usr/bin/shared-runner", "");
    }
    // Runs find_origin over the fixture's index and fake proc folder, appending each debug message
    // to debug.
    routing::Origin find(services::SourceFacts const& facts) {
        return services::find_origin(apps, facts, proc.dir.path,
                                     [this](std::string const& m) { debug.push_back(m); });
    }
};

TEST_F(Finding, TheChainWinsOverTheFocusedWindowWhenItReachesAnApplication) {
    services::SourceFacts facts;
    facts.chain = {
        {300, "/usr/bin/dash", "xdg-open"}, {200, "/usr/bin/bash", "bash"}, {100, "/usr/bin/xterm", "xterm"}};
    facts.window = platform::WindowOwner{4242, "Navigator", "firefox", "the focused window"};
    // The mask 1|2 comes out as Shift and Ctrl held and Alt not; the true marks the modifiers as
    // known.
    facts.keys = {1 | 2, true};
    auto const origin = find(facts);
    // The chain reaches xterm through pid 100's exe, so the focused Firefox window is ignored and
    // the result is Sure.
    EXPECT_EQ(origin.desktop_id, "xterm.desktop");
    EXPECT_EQ(origin.name, "XTerm");
    EXPECT_EQ(origin.certainty, routing::Certainty::Sure);
    EXPECT_TRUE(origin.holds(routing::Modifier::Shift));
    EXPECT_TRUE(origin.holds(routing::Modifier::Ctrl));
    EXPECT_FALSE(origin.holds(routing::Modifier::Alt));
    EXPECT_EQ(services::describe(origin),
              "from XTerm (the application that opened the link), holding Shift+Ctrl");
}

TEST_F(Finding, TheFocusedWindowByItsProcessThenByItsClass) {
    // The window's pid is found in the fake proc and its exe names Firefox, so the class
    // "Unrelated" is never needed and the result is only Likely.
    proc.add(4242, 1, "firefox", "/usr/lib/firefox/firefox");
    services::SourceFacts facts;
    facts.chain = {{200, "/usr/bin/bash", "bash"}};
    facts.window = platform::WindowOwner{4242, "Navigator", "Unrelated", "the focused window"};
    auto by_pid = find(facts);
    EXPECT_EQ(by_pid.desktop_id, "org.mozilla.firefox.desktop");
    EXPECT_EQ(by_pid.certainty, routing::Certainty::Likely);
    EXPECT_EQ(by_pid.how, "the focused window");

    struct Case {
        std::string instance, class_name;
        std::string expected;
    };
    for (auto const& c :
         std::vector<Case>{{"mail", "thunderbird", "mail.desktop"},        // StartupWMClass, any case
                           {"", "Firefox", "org.mozilla.firefox.desktop"}, // the id's last part
                           {"xterm", "XTerm", "xterm.desktop"},
                           {"", "Nothing", ""}}) {
        // No such process: a window of another machine, or one whose process went.
        facts.window = platform::WindowOwner{9999, c.instance, c.class_name, "the drag source"};
        auto const origin = find(facts);
        EXPECT_EQ(origin.desktop_id, c.expected) << c.class_name;
        EXPECT_EQ(origin.known(), !c.expected.empty());
    }
    // Each failed lookup along the way leaves at least one debug line.
    EXPECT_FALSE(debug.empty());
}

TEST_F(Finding, UnknownStaysUnknownAndSaysWhyAtDebug) {
    services::SourceFacts facts;
    // shared-runner belongs to two entries, so the chain cannot pick one.
    facts.chain = {{300, "/usr/bin/shared-runner", "shared-runner"}}; // two applications run it
    facts.window_problem = "the window went away during the lookup (X error 3)";
    auto const origin = find(facts);
    EXPECT_FALSE(origin.known());
    EXPECT_EQ(origin.desktop_id, "");
    EXPECT_FALSE(origin.modifiers_known);
    // Exactly two lines: one for the chain, then one carrying the window problem.
    ASSERT_EQ(debug.size(), 2u);
    EXPECT_NE(debug[1].find("went away"), std::string::npos);
    EXPECT_EQ(services::describe(origin), "from an unknown application");

    // Lark Gate's own window had the focus: that is no source.
    debug.clear();
    facts.chain.clear();
    // Lark Gate's own pid under the window is refused even though its class would otherwise be
    // looked up.
    facts.window = platform::WindowOwner{int(getpid()), "lark-gate", "Lark-gate", "the focused window"};
    EXPECT_FALSE(find(facts).known());
}

TEST(SwayTree, FindsTheFocusedNodeAndRefusesBadTrees) {
    // The focused node sits in floating_nodes with a null app_id, so class and instance come from
    // window_properties.
    auto const tree = R"({"type":"root","focused":false,"nodes":[{"type":"output","nodes":[
        {"type":"workspace","nodes":[{"type":"con","app_id":"foot","pid":77,"focused":false}],
         "floating_nodes":[{"type":"con","app_id":null,"pid":78,"focused":true,
                            "window_properties":{"class":"XTerm","instance":"xterm"}}]}]}]})";
    std::string problem;
    auto const found = services::sway_focused_in(tree, &problem);
    ASSERT_TRUE(found) << problem;
    EXPECT_EQ(found->pid, 78);
    EXPECT_EQ(found->class_name, "XTerm");
    EXPECT_EQ(found->instance, "xterm");

    // Input that is not JSON, a root that is an array, a non-boolean focused and a negative pid
    // are each refused with a problem set.
    for (std::string bad :
         {std::string("not json"), std::string("[1,2]"), std::string(R"({"nodes":[{"focused":0}]})"),
          std::string(R"({"nodes":[{"focused":true,"pid":-5}]})")}) {
        problem.clear();
        EXPECT_FALSE(services::sway_focused_in(bad, &problem)) << bad;
        EXPECT_FALSE(problem.empty()) << bad;
    }
    // Deep trees are walked without recursion.
    std::string deep;
    // Nesting 400 levels deep; the walk must still find the innermost node, whose app_id becomes
    // the class name.
    for (int i = 0; i < 400; ++i)
        deep += R"({"nodes":[)";
    deep += R"({"focused":true,"app_id":"deep"})";
    for (int i = 0; i < 400; ++i)
        deep += "]}";
    auto const deepest = services::sway_focused_in(deep, &problem);
    ASSERT_TRUE(deepest) << problem;
    EXPECT_EQ(deepest->class_name, "deep");
}

TEST(SwayTree, ASocketThatIsNotSwaysGivesNothing) {
    std::string problem;
    // A path with no socket fails with "cannot reach" in the problem.
    EXPECT_FALSE(services::sway_focused("/nonexistent/sway.sock", &problem));
    EXPECT_NE(problem.find("cannot reach"), std::string::npos) << problem;
}

} // namespace

TEST(ProcessChain, ThePortalsWindowTravelsBeforeTheChainAndOnlyAnX11IdNamesAWindow) {
    std::vector<std::string> args;
    // The window option goes in before the chain, and take_parent_window runs before take_chain.
    instance::add_parent_window(args, "x11:20000c");
    instance::add_chain(args, {{300, "/usr/bin/dash", "xdg-open"}});
    args.push_back("https://example.org/");
    EXPECT_EQ(instance::take_parent_window(args), "x11:20000c");
    EXPECT_EQ(instance::take_chain(args).size(), 1u);
    EXPECT_EQ(args, (std::vector<std::string>{"https://example.org/"}));

    // Too long to be any window's name: not sent, and not taken when another sender sends it.
    std::vector<std::string> none;
    // A value one longer than max_parent_window is not appended at all.
    instance::add_parent_window(none, std::string(instance::max_parent_window + 1, '1'));
    EXPECT_TRUE(none.empty());
    std::vector<std::string> long_one{instance::sender_window_option, std::string(300, '1'),
                                      "https://a.example/"};
    // Unlike a malformed chain entry, an overlong window value is removed with its option while
    // yielding an empty result.
    EXPECT_EQ(instance::take_parent_window(long_one), "");
    EXPECT_EQ(long_one, (std::vector<std::string>{"https://a.example/"}));

    struct Case {
        std::string value;
        std::optional<unsigned long> id;
    };
    // The hex id takes an optional 0x and either case; empty, zero, non-hex, signed, overflowing
    // and non-x11 values give nothing, as does 0x20000000, which is 2 to the 29th, one past the
    // largest 29-bit id.
    for (auto const& c : std::vector<Case>{{"x11:20000c", 0x20000c},
                                           {"x11:0x1E00007", 0x1e00007},
                                           {"x11:", std::nullopt},
                                           {"x11:0", std::nullopt},
                                           {"x11:12zz", std::nullopt},
                                           {"x11:-5", std::nullopt},
                                           {"x11:ffffffffffffffffffff", std::nullopt},
                                           {"x11:20000000", std::nullopt}, // past X11's 29 bits
                                           {"wayland:Zm9vYmFy", std::nullopt},
                                           {"20000c", std::nullopt},
                                           {"", std::nullopt}})
        EXPECT_EQ(instance::x11_parent_window(c.value), c.id) << c.value;
}

// A sandbox's /.flatpak-info, as its process's /proc/<pid>/root shows it.
void sandbox(FakeProc& proc, int pid, std::string const& info) {
    // Writes <pid>/root/.flatpak-info, where the finder looks for a sandbox's id.
    fs::create_directories(proc.dir.path / std::to_string(pid) / "root");
    std::ofstream(proc.dir.path / std::to_string(pid) / "root" / ".flatpak-info") << info;
}

TEST_F(Finding, ASandboxedApplicationIsNamedByItsFlatpakIdThroughItsWindowOrItsProcess) {
    // Flatpak's exported entry runs `flatpak run`: neither its program nor its class says which.
    apps.add({"org.example.Chat.desktop", "Chat"}, "/usr/bin/flatpak", "");
    proc.add(4242, 1, "chat", "/app/bin/chat");
    sandbox(proc, 4242,
            "[Application]\nname=org.example.Chat\nruntime=runtime/org.gnome.Platform/x86_64/44\n");
    services::SourceFacts facts;
    facts.window = platform::WindowOwner{4242, "", "Chat-window", "the window that asked the desktop portal"};
    auto const by_window = find(facts);
    EXPECT_EQ(by_window.desktop_id, "org.example.Chat.desktop");
    EXPECT_EQ(by_window.app_id, "org.example.Chat");
    EXPECT_EQ(by_window.how, "the window that asked the desktop portal");
    // Reached through the window the match is Likely, but through the chain below it is Sure.
    EXPECT_EQ(by_window.certainty, routing::Certainty::Likely);

    facts.window.reset();
    facts.chain = {{4242, "/app/bin/chat", "chat"}};
    auto const by_chain = find(facts);
    EXPECT_EQ(by_chain.desktop_id, "org.example.Chat.desktop");
    EXPECT_EQ(by_chain.certainty, routing::Certainty::Sure);
}

TEST_F(Finding, ABadOrForeignFlatpakInfoNamesNothingAndSaysWhy) {
    apps.add({"org.example.Chat.desktop", "Chat"}, "/usr/bin/flatpak", "");
    fs::create_directories(proc.dir.path / "elsewhere");
    // A valid file outside the process's root, used by the link case to show that a link is
    // refused even when its target is good.
    std::ofstream(proc.dir.path / "elsewhere" / "info") << "[Application]\nname=org.example.Chat\n";
    struct Case {
        std::string what;
        std::function<void(FakeProc&, int)> make;
        std::string said;
    };
    std::vector<Case> const cases{
        {"a link to a good file",
         [](FakeProc& p, int pid) {
             fs::create_directories(p.dir.path / std::to_string(pid) / "root");
             fs::create_symlink(p.dir.path / "elsewhere" / "info",
                                p.dir.path / std::to_string(pid) / "root" / ".flatpak-info");
         },
         "no plain file"},
        {"a folder",
         [](FakeProc& p, int pid) {
             fs::create_directories(p.dir.path / std::to_string(pid) / "root" / ".flatpak-info");
         },
         "no plain file"},
        {"100 KB",
         [](FakeProc& p, int pid) {
             // About 100 KB of file is refused as unreadable, so reading has a size limit below
             // that.
             sandbox(p, pid, "[Application]\nname=org.example.Chat\n#" + std::string(100'000, 'x'));
         },
         "unreadable"},
        {"no key file", [](FakeProc& p, int pid) { sandbox(p, pid, "name=org.example.Chat\n\x01\x02"); },
         "no key file"},
        {"a name that is no application id",
         [](FakeProc& p, int pid) { sandbox(p, pid, "[Application]\nname=../../org.example.Chat\n"); },
         "no valid application"},
        {"an application without an entry here",
         [](FakeProc& p, int pid) { sandbox(p, pid, "[Application]\nname=org.example.Other\n"); },
         "no desktop entry here"},
    };
    int pid = 5000;
    for (auto const& c : cases) {
        // Each case gets a fresh pid so files left by an earlier case cannot affect it.
        ++pid;
        proc.add(pid, 1, "chat", "/app/bin/chat");
        c.make(proc, pid);
        debug.clear();
        services::SourceFacts facts;
        // The class matches no entry, so only the sandbox file could name the application.
        facts.window = platform::WindowOwner{pid, "", "Unknown-class", "the focused window"};
        auto const origin = find(facts);
        EXPECT_FALSE(origin.known()) << c.what;
        bool said = false;
        for (auto const& line : debug)
            said = said || line.find(c.said) != std::string::npos;
        EXPECT_TRUE(said) << c.what << ": " << (debug.empty() ? "" : debug.front());
    }
}
