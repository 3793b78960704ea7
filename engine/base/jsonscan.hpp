// Reading one top-level member of JSON text without building a tree.
//
// The scan allocates nothing and returns slices of the input. Only top-level
// members of an object are seen, keys are compared byte for byte as written
// (escapes not decoded), the first matching member wins, and malformed text
// gives nothing rather than an error.
#pragma once

#include <optional>
#include <string_view>

namespace varnell::jsonscan {

// The raw text of the value of the first top-level member named key.
std::optional<std::string_view> rawField(std::string_view json, std::string_view key) noexcept;

// The same, only for a string value: its body without the quotes, escapes
// left as written. Nothing when the value is not a string.
std::optional<std::string_view> rawStringField(std::string_view json, std::string_view key) noexcept;

// String values as rawStringField gives them, other values as they stand.
std::optional<std::string_view> rawFieldUnquoted(std::string_view json, std::string_view key) noexcept;

// The raw text of the value that starts at text[pos] (an object or array
// up to its matching bracket, strings skipped with their escapes); nothing
// when no value starts there or it does not end.
std::optional<std::string_view> rawValueAt(std::string_view text, std::size_t pos) noexcept;

}  // namespace varnell::jsonscan
