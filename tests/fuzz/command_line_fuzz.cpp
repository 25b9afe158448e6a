// Whatever arguments the program is started with (or a sender hands to the running one), it
// either refuses them with a message or takes links that are whole UTF-8 text the routing engine
// reads; a message shows every byte it quotes on one line. Input: the arguments, NUL-separated.
#include "core/text.h"
#include "instance/cli.h"
#include "routing/link.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

bool shows_on_one_line(std::string_view message) {
    if (!core::is_valid_utf8(message))
        return false;
    for (unsigned char c : message)
        if (c < 0x20 || c == 0x7F)
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view input(reinterpret_cast<char const*>(data), size);
    std::vector<std::string> args;
    for (std::size_t at = 0; at <= input.size();) {
        auto const end = std::min(input.find('\0', at), input.size());
        args.emplace_back(input.substr(at, end - at));
        at = end + 1;
    }
    auto const invocation = instance::parse_command_line(args);
    switch (invocation.mode) {
    case instance::Mode::Invalid:
        if (invocation.problem.empty() || !shows_on_one_line(invocation.problem))
            __builtin_trap();
        break;
    case instance::Mode::Which:
        if (invocation.urls.size() != 1)
            __builtin_trap();
        [[fallthrough]];
    case instance::Mode::Run:
        for (auto const& url : invocation.urls) {
            if (url.size() > instance::max_url_length || !core::is_valid_utf8(url))
                __builtin_trap();
            auto const link = routing::parse_link(url);
            if (!link || link->scheme == "javascript" || link->scheme == "data")
                __builtin_trap();
        }
        break;
    case instance::Mode::Export:
    case instance::Mode::Import:
        if (invocation.file.empty() || !invocation.urls.empty())
            __builtin_trap();
        break;
    case instance::Mode::Help:
    case instance::Mode::Version:
        break;
    }
    return 0;
}
