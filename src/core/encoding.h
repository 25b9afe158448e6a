#pragma once

#include "core/result.h"

#include <optional>
#include <string>
#include <string_view>

// Decoding of program output by the labels of the WHATWG Encoding Standard.
namespace core {

// The encoding a label names (case-insensitive, surrounding ASCII white space ignored), or none.
std::optional<std::string> name_for_label(std::string_view label);

// Decodes with the named encoding: a leading byte-order mark is removed (and, as the standard's
// decode does, picks UTF-8 or UTF-16); malformed sequences become U+FFFD.
core::Result<std::string> decode(std::string_view bytes, std::string const& encoding_name);

// Strict UTF-8: the error names the first invalid sequence.
core::Result<std::string> decode_utf8_strict(std::string_view bytes);

} // namespace core
