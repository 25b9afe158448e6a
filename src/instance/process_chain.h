#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The processes above one process, read from /proc (or a folder laid out like it), so the program
// can tell which application asked for a link: the clicking application → xdg-open or gio →
// lark-gate.
namespace instance {

struct ProcessInfo {
    int pid{0};
    std::string exe;  // where /proc/<pid>/exe points; empty when it cannot be read
    std::string name; // /proc/<pid>/comm
};

struct ProcessChain {
    std::vector<ProcessInfo> processes; // nearest parent first
    // Why the walk stopped early or was given up, for the log; empty when it reached the top.
    std::string problem;
};

// One process's entry; nullopt (with why) when it is gone or cannot be read.
std::optional<ProcessInfo> read_process(std::filesystem::path const& root, int pid, int* parent,
                                        std::string* problem);

// The parents of `pid`, not itself, up to the first process without one (pid 1, a subreaper's
// child whose parent went). An entry that cannot be read ends the chain there; a loop or more
// than `max_depth` parents means the entries changed under the walk (pids reused), and then
// nothing of it is kept.
ProcessChain parent_chain(std::filesystem::path const& root, int pid, std::size_t max_depth = 64);

// On the link socket, before the links: the option, then pid, executable and name of one
// process, for each process of the sender's chain, nearest first. A running program that does not
// know the option refuses the request, and the sender then starts the program itself: one build
// sends to its own instance.
inline constexpr char const* sender_process_option = "--sender-process";

// Appends the chain to a request's arguments, and takes it back off the front of one.
void add_chain(std::vector<std::string>& args, std::vector<ProcessInfo> const& chain);
std::vector<ProcessInfo> take_chain(std::vector<std::string>& args);

// The desktop portal starts the handler of a link an application asked it to open with that
// application's window in $PARENT_WINDOW_ID ("x11:<hex id>", "wayland:<handle>"): sent before
// the chain with this option, as the sender found it.
inline constexpr char const* sender_window_option = "--sender-window";
inline constexpr std::size_t max_parent_window = 256;
void add_parent_window(std::vector<std::string>& args, std::string_view value);
std::string take_parent_window(std::vector<std::string>& args);
// The X11 window such a value names; nullopt for a Wayland handle or anything malformed.
std::optional<unsigned long> x11_parent_window(std::string_view value);

} // namespace instance
