#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// The permission table, resolved when the program is built and read-only afterwards.
namespace bridge {

enum class Origin { Local, Remote };

struct GrantContext {
    Origin origin{Origin::Local};
    std::vector<std::string> remote_urls; // glob patterns, only for Remote
};

struct Grant {
    GrantContext context;
    std::vector<std::string> windows;  // glob patterns
    std::vector<std::string> webviews; // glob patterns
    std::optional<std::uint32_t> scope;
};

struct Scope {
    std::vector<nlohmann::json> allow;
    std::vector<nlohmann::json> deny;
};

struct PermissionTable {
    std::unordered_map<std::string, std::vector<Grant>> allowed;
    std::unordered_map<std::string, std::vector<Grant>> denied;
    std::map<std::uint32_t, Scope> scopes;
};

struct PermissionCaller {
    std::string_view window_label;
    std::string_view webview_label;
    Origin origin;
    std::string_view url; // the page's address, for remote grants
};

// The grants that let this caller run the command; empty means refused.
std::vector<Grant const*> check_permission(PermissionTable const&, std::string_view command,
                                           PermissionCaller const&);

// Shell-style glob match (*, ?, [...]).
bool glob_match(std::string_view pattern, std::string_view text);

} // namespace bridge
