// Whatever a local process writes to the links socket, the program takes it whole or refuses it,
// and what it takes is exactly what a sender of those arguments would have written. Input: the
// bytes of one request.
#include "instance/link_socket.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view const request(reinterpret_cast<char const*>(data), size);
    auto const args = instance::parse_request(request);
    if (args) {
        // Taken: it ended in NUL, and it is the request of the arguments read from it.
        if (request.empty() || request.back() != '\0' || instance::format_request(*args) != request)
            __builtin_trap();
        for (auto const& arg : *args)
            if (arg.find('\0') != std::string::npos)
                __builtin_trap();
    } else if (!request.empty() && request.back() == '\0') {
        __builtin_trap(); // a whole request refused
    }

    // The other way: arguments (the input split at line breaks) come back as they were sent, and a
    // request cut short on the way is refused unless it ends at an argument's end: then it holds
    // fewer arguments, each whole, never a shortened one.
    std::vector<std::string> sent;
    for (std::size_t at = 0; at <= request.size();) {
        auto const end = std::min(request.find('\n', at), request.size());
        auto arg = std::string(request.substr(at, end - at));
        std::erase(arg, '\0');
        sent.push_back(std::move(arg));
        at = end + 1;
    }
    auto const whole = instance::format_request(sent);
    auto const back = instance::parse_request(whole);
    if (!back || *back != sent)
        __builtin_trap();
    // Cut at and around each argument's end, where a reader could be fooled.
    for (std::size_t end = whole.find('\0'); end != std::string::npos; end = whole.find('\0', end + 1)) {
        for (std::size_t cut : {end, end + 1, end + 2}) {
            if (cut >= whole.size())
                continue;
            auto const part = instance::parse_request(std::string_view(whole).substr(0, cut));
            if (part && (whole[cut - 1] != '\0' || part->size() >= sent.size()))
                __builtin_trap();
        }
    }
    return 0;
}
