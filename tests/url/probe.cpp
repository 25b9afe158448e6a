// Reads a JSON array of link texts on standard input and prints, for each, what the routing engine makes of
// it: the side of the browser-agreement test that is ours.
#include "routing/link.h"

#include <nlohmann/json.hpp>

#include <iostream>

int main() {
    auto const links = nlohmann::json::parse(std::cin, nullptr, false);
    if (!links.is_array()) {
        std::cerr << "url_probe: standard input is not a JSON array of strings\n";
        return 2;
    }
    auto out = nlohmann::json::array();
    for (auto const& item : links) {
        auto const text = item.get<std::string>();
        auto link = routing::parse_link(text);
        if (!link) {
            out.push_back({{"ok", false}, {"error", link.error()}});
            continue;
        }
        out.push_back({{"ok", true},
                       {"href", link->href},
                       {"scheme", link->scheme},
                       {"host", link->host},
                       {"port", link->port}});
    }
    std::cout << out.dump(1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    return 0;
}
