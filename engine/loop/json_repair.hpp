// Text-level helpers for mending JSON that a model wrote badly: a strict
// validity check and the small bracket scans the tool input repair is built
// from. The scans are string-aware: outside a string a double quote opens
// one; inside, a backslash escapes the next byte and an unescaped double
// quote closes it. Brackets inside strings are never counted.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace varnell::repair {

// Follows a left-to-right walk over JSON-like text to tell which bytes lie
// inside strings.
class StringState {
 public:
  // Feeds the next byte; true when it lies outside any string and is not the
  // quote that opens or closes one.
  bool structural(char c) noexcept {
    if (inString_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        inString_ = false;
      }
      return false;
    }
    if (c == '"') {
      inString_ = true;
      return false;
    }
    return true;
  }

 private:
  bool inString_ = false;
  bool escaped_ = false;
};

// True when the whole text is exactly one JSON value (RFC 8259), optionally
// surrounded by JSON whitespace (space, tab, line feed, carriage return).
// Strings must be well-formed UTF-8 without raw control bytes; numbers are
// judged by their grammar alone, so 1e400 is valid; a lone surrogate escape
// such as "\ud800" is valid as the grammar allows it. Nesting depth is not
// limited. Allocation failure (for very deep nesting) throws std::bad_alloc.
bool isValidJson(std::string_view text);

// The slice from the first '{' or '[' (whichever comes first) through the
// closer that brings the bracket depth back to 0 ('[' and '{' count up, ']'
// and '}' down, whatever their pairing); nothing when the text has no opener
// or the depth never returns to 0.
std::optional<std::string_view> firstBalancedJson(std::string_view text) noexcept;

// The text from the first '{' or '[' to its end, or the whole text when it
// has neither.
std::string_view sliceFromFirstBracket(std::string_view text) noexcept;

// A copy without every ',' outside a string whose next byte other than
// space, tab, line feed and carriage return is ']' or '}'. A ',' followed
// only by such whitespace up to the end is kept. Allocation failure throws
// std::bad_alloc.
std::string dropTrailingCommas(std::string_view text);

// The text followed by the closers of the brackets still open at its end,
// innermost first. Every ']' or '}' outside a string closes the innermost
// open bracket whatever its kind (one with nothing open is passed over). An
// unterminated string is not closed. Allocation failure throws
// std::bad_alloc.
std::string closeOpenBrackets(std::string_view text);

}  // namespace varnell::repair
