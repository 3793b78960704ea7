// Repair of a tool call's arguments text as the model streamed it. Models
// sometimes send arguments that are not valid JSON: empty, the word None or
// null, wrapped in a Markdown code fence, with prose around the object, with
// a stray or missing closing bracket, with a trailing comma, or cut off. The
// call is never refused: a fixed sequence of repair steps runs and the first
// result that is one valid JSON document wins; when nothing works the call
// gets "{}".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace varnell::agent {

// A repaired line shows at most this many bytes of the received arguments
// (after credential redaction).
inline constexpr std::size_t kRepairLogInputBytes = 200;

struct RepairedToolInput {
  // The arguments to queue when `repaired` is set; empty otherwise.
  std::string text;
  // Clear: queue the received arguments unchanged (they were valid, or the
  // repair ran out of memory).
  bool repaired = false;

  // The text to queue, given the received arguments.
  std::string_view queued(std::string_view received) const noexcept {
    return repaired ? std::string_view(text) : received;
  }
};

// Runs the repair steps on the arguments of tool call `id` named `name`, in
// this order, and takes the first result that is valid JSON:
//  - trimmed (space, tab, CR, LF) and empty, "None" or "null": "{}";
//  - valid as received: queued unchanged, nothing logged;
//  - the trimmed text;
//  - the body of a ``` code fence (first line and closing fence dropped),
//    trimmed; every later step starts from this text;
//  - extra '}' between an object and a ',' or ']' inside an array removed;
//  - exactly one stray closer removed;
//  - the first balanced {...} or [...] (else the text from the first
//    bracket), trimmed;
//  - then trailing commas removed, open brackets closed, and trailing commas
//    removed once more;
//  - otherwise "{}", with the "tool args ... salvage" warning.
// Every repair is logged as a warning of scope "agent" with the request id,
// showing the tool name and at most kRepairLogInputBytes of the received
// text, both redacted (credentials, control bytes). Allocation failure gives
// the received text unchanged, without that line.
RepairedToolInput repairToolInput(std::string_view requestId, std::string_view id,
                                  std::string_view name, std::string_view input);

// Logs WARN [repair] "tool args 无法 salvage,兜底 {}(原文 <length> 字节)".
void logToolArgsUnsalvageable(std::size_t length);

}  // namespace varnell::agent
