/*
 * Defines the result type whose error is plain text, and the LG_TRY macro that returns early on
 * error.
 */
#pragma once

#include <expected>
#include <string>

namespace core {

// Errors are values carrying the exact text a caller (or a page) is meant to see.
template <typename T = void> using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> error(std::string text) {
    return std::unexpected<std::string>(std::move(text));
}

} // namespace core

// A GNU statement expression: on error it returns the moved error text from the enclosing
// function, which must itself return a core::Result of any type. Otherwise the whole expression
// yields the moved value.
#define LG_TRY(...)                                                                                          \
    __extension__({                                                                                          \
        auto&& _lg_result = (__VA_ARGS__);                                                                   \
        if (!_lg_result)                                                                                     \
            return std::unexpected(std::move(_lg_result).error());                                           \
        std::move(_lg_result).value();                                                                       \
    })
