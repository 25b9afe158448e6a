/*
 * Turns a command's JSON arguments into typed values. Each Decoder specialisation checks the JSON
 * kind, and for integers the range of the target width, and returns nothing on a mismatch;
 * containers decode element by element. Args looks keys up in the argument object it refers to. It
 * builds the bridge's error texts from the command name, the key, describe's rendering of the bad
 * value and the decoder's expected name.
 */
#pragma once

#include "core/result.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

// Decoding of a command's arguments, with the bridge's error texts. Extra keys are ignored.
namespace bridge {

using json = nlohmann::ordered_json;

std::string describe(json const& value); // "string \"x\"", "integer `-1`", "null", ...

template <typename T> struct Decoder;

template <> struct Decoder<bool> {
    static constexpr char const* expected = "a boolean";
    static std::optional<bool> decode(json const& v) {
        if (v.is_boolean())
            return v.get<bool>();
        return std::nullopt;
    }
};

template <> struct Decoder<std::string> {
    static constexpr char const* expected = "a string";
    static std::optional<std::string> decode(json const& v) {
        if (v.is_string())
            return v.get<std::string>();
        return std::nullopt;
    }
};

template <> struct Decoder<double> {
    static constexpr char const* expected = "f64";
    // Any JSON number is accepted and converted, whether whole or not.
    static std::optional<double> decode(json const& v) {
        if (v.is_number())
            return v.get<double>();
        return std::nullopt;
    }
};

template <typename T>
requires std::is_integral_v<T> &&(!std::is_same_v<T, bool>)struct Decoder<T> {
    // "u16", "i32", ...: the width the value is checked against.
    static constexpr std::string_view expected = [] {
        constexpr std::string_view names[2][4] = {{"i8", "i16", "i32", "i64"}, {"u8", "u16", "u32", "u64"}};
        // Picks the column by byte size, so a 4-byte unsigned type gives "u32".
        constexpr int width = sizeof(T) == 1 ? 0 : sizeof(T) == 2 ? 1 : sizeof(T) == 4 ? 2 : 3;
        return names[std::is_unsigned_v<T>][width];
    }();
    static std::optional<T> decode(json const& v) {
        // nlohmann stores non-negative whole numbers as unsigned, so 300 for a uint8_t is checked
        // here and refused, being above 255.
        if (v.is_number_unsigned()) {
            auto const u = v.get<std::uint64_t>();
            if (u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                return static_cast<T>(u);
        } else if (v.is_number_integer()) {
            auto const i = v.get<std::int64_t>();
            if (std::is_signed_v<T>
                    ? (i >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
                       i <= static_cast<std::int64_t>(std::numeric_limits<T>::max()))
                    : (i >= 0 && static_cast<std::uint64_t>(i) <= std::numeric_limits<T>::max()))
                return static_cast<T>(i);
        }
        return std::nullopt;
    }
};

template <> struct Decoder<json> {
    static constexpr char const* expected = "any value";
    // Returns a copy of the value unchecked, so null is accepted too.
    static std::optional<json> decode(json const& v) { return v; }
};

template <typename V> struct Decoder<std::map<std::string, V>> {
    static constexpr char const* expected = "a map";
    static std::optional<std::map<std::string, V>> decode(json const& v) {
        if (!v.is_object())
            return std::nullopt;
        std::map<std::string, V> out;
        // One failing value rejects the whole map, and the result does not say which key failed.
        for (auto const& [key, value] : v.items()) {
            auto d = Decoder<V>::decode(value);
            if (!d)
                return std::nullopt;
            out.emplace(key, std::move(*d));
        }
        return out;
    }
};

template <typename T> struct Decoder<std::vector<T>> {
    static constexpr char const* expected = "a sequence";
    static std::optional<std::vector<T>> decode(json const& v) {
        if (!v.is_array())
            return std::nullopt;
        std::vector<T> out;
        out.reserve(v.size());
        for (auto const& e : v) {
            auto d = Decoder<T>::decode(e);
            // Likewise, one failing element rejects the whole sequence.
            if (!d)
                return std::nullopt;
            out.push_back(std::move(*d));
        }
        return out;
    }
};

class Args {
  public:
    // Only references are kept, so the command text and the JSON must outlive this Args.
    Args(std::string_view command, json const& args) : m_command(command), m_args(args) {}

    template <typename T> core::Result<T> required(std::string_view key) const {
        // A key that is present but null is found here, and it then fails to decode for every type
        // except json, unlike in optional.
        auto it = m_args.find(key);
        if (it == m_args.end())
            return core::error("command " + std::string(m_command) + " missing required key " +
                               std::string(key));
        return decode<T>(key, *it);
    }

    // Absent and null both mean "not given".
    template <typename T> core::Result<std::optional<T>> optional(std::string_view key) const {
        auto it = m_args.find(key);
        if (it == m_args.end() || it->is_null())
            return std::optional<T>{};
        auto v = decode<T>(key, *it);
        // A value that is present but wrong is an error, not treated as absent.
        if (!v)
            return std::unexpected(v.error());
        return std::optional<T>(std::move(*v));
    }

    std::string invalid(std::string_view key, std::string_view message) const {
        // For key "port" of command "serve" this reads: invalid args `port` for command `serve`:
        // followed by the message.
        return "invalid args `" + std::string(key) + "` for command `" + std::string(m_command) +
               "`: " + std::string(message);
    }

    std::string_view command() const { return m_command; }
    json const& raw() const { return m_args; }

  private:
    template <typename T> core::Result<T> decode(std::string_view key, json const& value) const {
        if (auto d = Decoder<T>::decode(value))
            return std::move(*d);
        // A whole number of the wrong size has the right type and an unfit value.
        constexpr bool integral = std::is_integral_v<T> && !std::is_same_v<T, bool>;
        // A fractional number for an integer target is a type error, while 70000 for u16 gives an
        // "invalid value: " text ending in "expected u16".
        std::string const what = integral && value.is_number_integer() ? "invalid value: " : "invalid type: ";
        return core::error(
            invalid(key, what + describe(value) + ", expected " + std::string(Decoder<T>::expected)));
    }

    std::string_view m_command;
    json const& m_args;
};

} // namespace bridge
