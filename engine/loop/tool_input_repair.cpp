#include "engine/loop/tool_input_repair.hpp"

#include <new>
#include <optional>
#include <vector>

#include "engine/base/log.hpp"
#include "engine/base/text.hpp"
#include "engine/loop/json_repair.hpp"
#include "engine/providers/attempt_report.hpp"

namespace varnell::agent {
namespace {

using util::log::Level;
using repair::isValidJson;
using repair::StringState;

constexpr std::string_view kScope = "agent";
constexpr std::string_view kFence = "```";
constexpr std::string_view kEmptyObject = "{}";

// Trimming uses the four JSON whitespace bytes.
constexpr bool isTrimSpace(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The neighbour scans also pass over vertical tab and form feed.
constexpr bool isScanSpace(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trimEnd(std::string_view text) noexcept {
  while (!text.empty() && isTrimSpace(text.back())) text.remove_suffix(1);
  return text;
}

std::string_view trim(std::string_view text) noexcept {
  while (!text.empty() && isTrimSpace(text.front())) text.remove_prefix(1);
  return trimEnd(text);
}

std::optional<char> previousNonSpace(std::string_view text, std::size_t at) noexcept {
  while (at > 0) {
    --at;
    if (!isScanSpace(text[at])) return text[at];
  }
  return std::nullopt;
}

std::optional<char> nextNonSpace(std::string_view text, std::size_t at) noexcept {
  for (++at; at < text.size(); ++at) {
    if (!isScanSpace(text[at])) return text[at];
  }
  return std::nullopt;
}

std::string withoutPositions(std::string_view text, const std::vector<std::size_t>& positions) {
  std::string out;
  out.reserve(text.size() - positions.size());
  std::size_t from = 0;
  for (const std::size_t at : positions) {
    out.append(text.substr(from, at - from));
    from = at + 1;
  }
  out.append(text.substr(from));
  return out;
}

// The body of a ``` code fence: the text after the first line feed, without
// trailing white space and a closing fence. Text that is not fenced, or
// whose fence line never ends, is kept as it is.
std::string_view unfence(std::string_view text) noexcept {
  if (!text.starts_with(kFence)) return text;
  const std::size_t lineEnd = text.find('\n');
  if (lineEnd == std::string_view::npos) return text;
  std::string_view body = trimEnd(text.substr(lineEnd + 1));
  if (body.ends_with(kFence)) body.remove_suffix(kFence.size());
  return body;
}

// Removes the extra '}' a model writes after an object inside an array,
// as in [{"a":1}},{"b":2}]: an unmatched '}' while an array is the innermost
// open bracket, right after a '}' and right before ',' or ']' (white space
// aside). Any other unmatched closer gives nothing.
std::optional<std::string> dropExtraBracesInArrays(std::string_view text) {
  std::string closers;
  std::vector<std::size_t> extra;
  StringState state;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!state.structural(c)) continue;
    if (c == '[') {
      closers.push_back(']');
    } else if (c == '{') {
      closers.push_back('}');
    } else if (c == ']' || c == '}') {
      if (!closers.empty() && closers.back() == c) {
        closers.pop_back();
        continue;
      }
      const std::optional<char> next = nextNonSpace(text, i);
      if (c == '}' && !closers.empty() && closers.back() == ']' &&
          previousNonSpace(text, i) == '}' && (next == ',' || next == ']')) {
        extra.push_back(i);
        continue;
      }
      return std::nullopt;
    }
  }
  if (extra.empty()) return std::nullopt;
  return withoutPositions(text, extra);
}

// Removes the one closer that matches no open bracket. A second unmatched
// closer anywhere after it gives nothing: the text is off by more than one
// byte. (The byte after a removed closer is handled like any other byte.)
std::optional<std::string> dropOneStrayCloser(std::string_view text) {
  std::string closers;
  std::optional<std::size_t> stray;
  StringState state;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!state.structural(c)) continue;
    if (c == '[') {
      closers.push_back(']');
    } else if (c == '{') {
      closers.push_back('}');
    } else if (c == ']' || c == '}') {
      if (!closers.empty() && closers.back() == c) {
        closers.pop_back();
      } else if (stray) {
        return std::nullopt;
      } else {
        stray = i;
      }
    }
  }
  if (!stray) return std::nullopt;
  return withoutPositions(text, {*stray});
}

// The repaired arguments, or nothing when they are valid as received.
std::optional<std::string> repairedText(std::string_view input) {
  const std::string_view t0 = trim(input);
  if (t0.empty() || t0 == "None" || t0 == "null") return std::string(kEmptyObject);
  if (isValidJson(input)) return std::nullopt;
  if (isValidJson(t0)) return std::string(t0);

  const std::string_view t1 = trim(unfence(t0));
  if (isValidJson(t1)) return std::string(t1);

  if (auto mended = dropExtraBracesInArrays(t1); mended && isValidJson(*mended)) return mended;
  if (auto mended = dropOneStrayCloser(t1); mended && isValidJson(*mended)) return mended;

  // Prose around the value.
  std::string_view t2;
  if (const auto balanced = repair::firstBalancedJson(t1)) {
    if (isValidJson(*balanced)) return std::string(*balanced);
    t2 = trim(*balanced);
  } else {
    t2 = trim(repair::sliceFromFirstBracket(t1));
  }
  if (isValidJson(t2)) return std::string(t2);

  std::string t3 = repair::dropTrailingCommas(t2);
  if (isValidJson(t3)) return t3;
  std::string t4 = repair::closeOpenBrackets(t3);  // cut off: close what is open
  if (isValidJson(t4)) return t4;
  std::string t5 = repair::dropTrailingCommas(t4);
  if (isValidJson(t5)) return t5;

  logToolArgsUnsalvageable(input.size());
  return std::string(kEmptyObject);
}

// The received arguments are the model's text and may hold credentials or
// control bytes: the line shows only their redacted printable form, cut.
// Redaction comes first so a credential that straddles the cut is still
// recognised whole.
void logRepaired(std::string_view requestId, std::string_view name, std::string_view input,
                 std::string_view repaired) {
  if (!util::log::enabled(Level::warn, kScope)) return;
  const std::string safeName = model_http::logSafe(name);
  const std::string safeInput = model_http::logSafe(input);
  const std::string_view shown = std::string_view(safeInput).substr(
      0, text::utf8ValidPrefixLength(safeInput, kRepairLogInputBytes));
  util::log::writeWithRequest(Level::warn, kScope, requestId, "tool input repaired name=", safeName,
                              " bytes=", input.size(), " → ", repaired.size(), ": ", shown);
}

}  // namespace

RepairedToolInput repairToolInput(std::string_view requestId, std::string_view /*id*/,
                                  std::string_view name, std::string_view input) {
  try {
    std::optional<std::string> repaired = repairedText(input);
    if (!repaired) return {};
    logRepaired(requestId, name, input, *repaired);
    return {std::move(*repaired), true};
  } catch (const std::bad_alloc&) {
    return {};  // no memory to repair: the call goes out as the model sent it
  }
}

void logToolArgsUnsalvageable(std::size_t length) {
  util::log::warn("repair", "tool args 无法 salvage,兜底 {}(原文 ", length, " 字节)");
}

}  // namespace varnell::agent
