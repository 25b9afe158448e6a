/*
 * Turns the platform's list of found applications into the sorted catalogue answered by
 * get_installed_apps. Each entry gets an id from the Base64 of its path, plus its profile key if
 * any, and a sort key from its ICU lower-case form. catalogue then sorts stably by that key, and
 * handle turns the result into a JSON array of id, name and path objects.
 */
#include "commands/app.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdint>

namespace commands::app {

bridge::json to_json(AppInfo const& info) {
    // Key order is part of the answer's shape.
    auto j = bridge::json::object();
    j["id"] = info.id;
    j["name"] = info.name;
    j["path"] = info.path;
    return j;
}

std::string base64(std::string_view bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Four characters per started group of three bytes; for example, 4 bytes reserve 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Each whole group of three bytes becomes four characters: "Man" packs into one 24-bit number
    // and yields TWFu.
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t n = std::uint32_t(std::uint8_t(bytes[i])) << 16 | std::uint32_t(std::uint8_t(bytes[i + 1])) << 8 |
                          std::uint8_t(bytes[i + 2]);
        out += alphabet[n >> 18 & 63];
        out += alphabet[n >> 12 & 63];
        out += alphabet[n >> 6 & 63];
        out += alphabet[n & 63];
    }
    std::size_t rest = bytes.size() - i;
    // One or two bytes remain: "Ma" gives TWE= and "M" gives TQ==, padding the output to a
    // multiple of four.
    if (rest > 0) {
        std::uint32_t n = std::uint32_t(std::uint8_t(bytes[i])) << 16;
        if (rest == 2)
            n |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
        out += alphabet[n >> 18 & 63];
        out += alphabet[n >> 12 & 63];
        out += rest == 2 ? alphabet[n >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

std::string app_id(std::string_view path) { return "app_" + base64(path); }

std::string app_id(std::string_view path, std::string_view profile) {
    std::string bytes(path);
    bytes += '\n';
    bytes += profile;
    return "app_" + base64(bytes);
}

std::string sort_key(std::string_view name) {
    auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), std::int32_t(name.size())));
    // Full mapping with the root locale: no Turkish or Lithuanian tailoring, whatever the user's locale.
    text.toLower(icu::Locale::getRoot());
    std::string key;
    text.toUTF8String(key);
    return key;
}

std::vector<AppInfo> catalogue(std::vector<Found> found) {
    struct Keyed {
        std::string key;
        AppInfo info;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(found.size());
    for (auto& f : found) {
        // Each key is computed once here rather than on every comparison.
        auto key = sort_key(f.name);
        auto id = f.profile ? app_id(f.path, *f.profile) : app_id(f.path);
        keyed.push_back({std::move(key), {std::move(id), std::move(f.name), std::move(f.path)}});
    }
    // std::string compares as unsigned bytes, i.e. UTF-8 order; equal keys keep the found order.
    std::stable_sort(keyed.begin(), keyed.end(), [](Keyed const& a, Keyed const& b) { return a.key < b.key; });
    std::vector<AppInfo> out;
    out.reserve(keyed.size());
    for (auto& k : keyed)
        out.push_back(std::move(k.info));
    return out;
}

std::vector<AppInfo> get_installed_apps() { return catalogue(platform_catalogue()); }

bool handle(bridge::Call const& call, bridge::Reply const& reply) {
    // Any other command returns false, so the caller knows this handler did not take it.
    if (call.command != "get_installed_apps")
        return false;
    auto list = bridge::json::array();
    for (auto const& info : get_installed_apps())
        list.push_back(to_json(info));
    reply.resolve(std::move(list));
    return true;
}

} // namespace commands::app
