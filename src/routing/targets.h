#pragma once

#include <string_view>

namespace routing {

// What a rule (or the picker) names instead of an application: Lark Gate itself carries these out.
// They are names as a rule stores them, shown as they are; the pages use the same words.
inline constexpr std::string_view copy_link_target = "Copy link";
// A web link in the form of the native application that has one (routing/app_links.h), opened by
// that scheme's handler; the link goes where no rule decides when there is none.
inline constexpr std::string_view app_link_target = "The application for this link";

inline bool is_own_target(std::string_view application) {
    return application == copy_link_target || application == app_link_target;
}

} // namespace routing
