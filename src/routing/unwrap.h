#pragma once

#include "routing/link.h"
#include "routing/rule_set.h"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Mail, chat and search pages wrap a link in a redirect of their own; rules are meant for the
// link inside. Unwrapping reads the target from the wrapper's query, the way the wrapper's
// server reads it, and only ever gives an absolute http(s) link.
namespace routing {

struct Wrapper {
    std::string_view name;   // shown: "Outlook Safe Links"
    std::string_view domain; // the host, or any name under it when `subdomains`
    bool subdomains;
    std::string_view path; // exact; ending in '/' a prefix; empty for any path
    std::string_view param;
    std::string_view other_param; // a second name some of its links use; may be empty
};

std::span<Wrapper const> built_in_wrappers();

// A wrapper the user added in Settings, as stored in the preferences.
struct WrapperSpec {
    std::string name;
    std::string host;
    bool subdomains{false};
    std::string path; // exact; ending in '/' a prefix; empty for any path
    std::string param;
};

inline constexpr std::size_t max_user_wrappers = 100;
inline constexpr std::size_t max_wrapper_name = 100;
inline constexpr std::size_t max_wrapper_path = 1024;
inline constexpr std::size_t max_wrapper_param = 100;

// The wrapper as it is matched (host as the URL parser gives it, path as a browser encodes it), or
// why it cannot be one.
core::Result<WrapperSpec> check_wrapper(WrapperSpec);
// The preferences' list; entries that are not valid are left out, each with a warning.
std::vector<WrapperSpec> read_wrappers(nlohmann::json const&, Warn const& = {});

// User wrappers in the table's form; they own the text the table points into.
class UserWrappers {
  public:
    explicit UserWrappers(std::vector<WrapperSpec> specs);
    UserWrappers(UserWrappers const&) = delete;
    UserWrappers& operator=(UserWrappers const&) = delete;
    std::span<Wrapper const> table() const { return m_table; }
    std::vector<WrapperSpec> const& specs() const { return m_specs; }

  private:
    std::vector<WrapperSpec> m_specs;
    std::vector<Wrapper> m_table;
};

struct UnwrapStep {
    std::string by; // the wrapper's name
    std::string url;
};

struct Unwrapped {
    Link link; // what rules see and what is opened; `text` stays the link as it arrived
    std::vector<UnwrapStep> steps;
    // Why unwrapping stopped short; the link is then the one given, as it was.
    std::string stopped;
};

inline constexpr std::size_t max_unwrap_depth = 5;
// A wrapper's query beyond this is not read (a real one is a few hundred bytes).
inline constexpr std::size_t max_wrapper_query = 16 * 1024;

// Built-in wrappers are tried first, then the user's.
Unwrapped unwrap(Link link, std::span<Wrapper const> user = {});

} // namespace routing
