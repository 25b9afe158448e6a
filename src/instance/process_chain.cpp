/*
 * Reads a process's parent pid, executable and name from a /proc-like folder, and moves such
 * chains and a portal window value in and out of a request's argument list. parent_chain calls
 * read_process once per step and feeds each parent pid it returns back in as the next pid to read.
 * add_parent_window and add_chain append to the list, and take_parent_window and take_chain strip
 * only from its front. The sender must therefore append the window first, then the chain, then the
 * links, and the receiver must take the window before the chain.
 */
#include "instance/process_chain.h"

#include <charconv>
#include <fstream>
#include <iterator>
#include <set>
#include <system_error>

namespace instance {
namespace {

// Small files only: a stat or comm line. Larger is not what the kernel writes.
std::optional<std::string> read_small(std::filesystem::path const& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::nullopt;
    // At most 4096 bytes are read; a longer file comes back cut at that size rather than refused.
    std::string text(4096, '\0');
    in.read(text.data(), std::streamsize(text.size()));
    // A short file sets eofbit and failbit but not badbit, so it is kept, and gcount trims the
    // buffer to the bytes that actually arrived.
    if (in.bad())
        return std::nullopt;
    text.resize(std::size_t(in.gcount()));
    return text;
}

// "pid (comm) state ppid ...": the name may hold spaces and parentheses, so the fields are read
// after the last ')'.
std::optional<int> parent_of(std::string const& stat) {
    auto const close = stat.rfind(')');
    // Needs at least ") S " after the name. For "1 (x) S 0", close is 4 and the size is 9;
    // dropping six bytes leaves "S 0", skipping the state leaves "0", and ppid is 0.
    if (close == std::string::npos || close + 4 > stat.size())
        return std::nullopt;
    std::string_view rest(stat);
    rest.remove_prefix(close + 2); // ") "
    auto const space = rest.find(' ');
    if (space == std::string_view::npos)
        return std::nullopt;
    rest.remove_prefix(space + 1);
    int ppid = -1;
    // from_chars stops at the space before the next field, so the fields after ppid are never
    // looked at.
    auto const [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), ppid);
    if (ec != std::errc() || end == rest.data() || ppid < 0)
        return std::nullopt;
    return ppid;
}

} // namespace

std::optional<ProcessInfo> read_process(std::filesystem::path const& root, int pid, int* parent,
                                        std::string* problem) {
    auto const dir = root / std::to_string(pid);
    auto const stat = read_small(dir / "stat");
    std::optional<int> ppid;
    if (stat)
        ppid = parent_of(*stat);
    // A missing stat file and an unparsable one are reported the same way.
    if (!ppid) {
        if (problem)
            *problem = "cannot read " + (dir / "stat").string();
        return std::nullopt;
    }
    if (parent)
        *parent = *ppid;
    ProcessInfo info{pid, {}, {}};
    std::error_code ec;
    // Another user's process: no executable, the name still tells.
    auto const exe = std::filesystem::read_symlink(dir / "exe", ec);
    if (!ec)
        info.exe = exe.string();
    if (auto comm = read_small(dir / "comm")) {
        // comm ends in a newline; it and any trailing NULs are dropped, so a name like "bash\n" is
        // stored as "bash".
        while (!comm->empty() && (comm->back() == '\n' || comm->back() == '\0'))
            comm->pop_back();
        info.name = std::move(*comm);
    }
    return info;
}

ProcessChain parent_chain(std::filesystem::path const& root, int pid, std::size_t max_depth) {
    ProcessChain chain;
    int parent = 0;
    if (!read_process(root, pid, &parent, &chain.problem))
        return chain;
    // The start pid is seeded into the set, so a parent that points back to it is caught as a
    // loop.
    std::set<int> seen{pid};
    // pid 0 and pid 1 are never read. For 500 → 400 → 1, only 400 is read, its parent 1 stops the
    // walk, and processes holds [400].
    while (parent > 1) {
        if (!seen.insert(parent).second) {
            chain.processes.clear();
            chain.problem = "the parents of " + std::to_string(pid) + " loop at " + std::to_string(parent);
            return chain;
        }
        // Checked before each read, so exactly max_depth parents fit; one more empties the chain.
        if (chain.processes.size() >= max_depth) {
            chain.processes.clear();
            chain.problem =
                "more than " + std::to_string(max_depth) + " parents above " + std::to_string(pid);
            return chain;
        }
        int next = 0;
        auto info = read_process(root, parent, &next, &chain.problem);
        // The parents gathered so far are kept, with read_process's message in problem.
        if (!info)
            return chain;
        chain.processes.push_back(std::move(*info));
        parent = next;
    }
    return chain;
}

void add_chain(std::vector<std::string>& args, std::vector<ProcessInfo> const& chain) {
    for (auto const& p : chain) {
        args.emplace_back(sender_process_option);
        args.push_back(std::to_string(p.pid));
        args.push_back(p.exe);
        args.push_back(p.name);
    }
}

std::vector<ProcessInfo> take_chain(std::vector<std::string>& args) {
    std::vector<ProcessInfo> chain;
    std::size_t i = 0;
    // Each entry takes four arguments, so at least four must remain from i onwards.
    while (i + 3 < args.size() && args[i] == sender_process_option) {
        int pid = 0;
        auto const& text = args[i + 1];
        auto const [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
        // The pid must fill the whole text and be positive; otherwise the scan stops and that
        // entry stays in args.
        if (ec != std::errc() || end != text.data() + text.size() || pid <= 0)
            break;
        chain.push_back({pid, args[i + 2], args[i + 3]});
        i += 4;
    }
    // Whatever follows, a malformed entry included, is read as the command line and judged there.
    args.erase(args.begin(), args.begin() + std::ptrdiff_t(i));
    return chain;
}

void add_parent_window(std::vector<std::string>& args, std::string_view value) {
    if (value.empty() || value.size() > max_parent_window)
        return;
    args.emplace_back(sender_window_option);
    args.emplace_back(value);
}

std::string take_parent_window(std::vector<std::string>& args) {
    if (args.size() < 2 || args[0] != sender_window_option)
        return {};
    auto value = std::move(args[1]);
    args.erase(args.begin(), args.begin() + 2);
    // An over-long value is still taken off the arguments but comes back empty.
    return value.size() <= max_parent_window ? value : std::string();
}

std::optional<unsigned long> x11_parent_window(std::string_view value) {
    if (!value.starts_with("x11:"))
        return std::nullopt;
    value.remove_prefix(4);
    if (value.starts_with("0x") || value.starts_with("0X"))
        value.remove_prefix(2);
    unsigned long id = 0;
    // For "x11:0x1a00004", "1a00004" is parsed in base 16 and gives 0x1a00004, below 1 << 29
    // (0x20000000), so it is accepted.
    auto const [end, ec] = std::from_chars(value.data(), value.data() + value.size(), id, 16);
    // X11 ids are 29 bits; 0 is no window.
    if (value.empty() || ec != std::errc() || end != value.data() + value.size() || id == 0 ||
        id >= (1UL << 29))
        return std::nullopt;
    return id;
}

} // namespace instance
