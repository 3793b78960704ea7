// The Read tool: the contents of one file for the model. Text comes back as
// numbered lines (by default at most 2000 lines from a 1-based starting
// line, within the byte caps of the output shaping); images (PNG, JPEG, GIF,
// WebP) as a base64 image block when the active model can take images, and
// as an error with a detailed message when it cannot. Every successful read
// of a non-empty range is entered in the session's read tracker.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "engine/base/error.hpp"

namespace varnell::subagent {
struct AgentConfig;
}
namespace varnell::tools {
struct ToolContext;
struct ToolOutcome;
}  // namespace varnell::tools

namespace varnell::files::read {

inline constexpr std::uint64_t kDefaultLimit = 2000;
inline constexpr std::uint64_t kMaxUnrangedBytes = 262144;
inline constexpr std::uint64_t kStreamingFromBytes = 10485760;
inline constexpr std::uint64_t kMaxImageBytes = 3750000;
inline constexpr std::size_t kListedImageModels = 8;

// Whether and how a symbol outline was asked for. Outlines are not offered
// yet, so every call reads as one without an outline request.
struct OutlineState {
  bool requested = false;
};

// The row's handler (text form): the result text, or an error; the image
// refusal leaves its message in the context's error detail.
std::expected<std::string, Error> runRead(tools::ToolOutcome& outcome, tools::ToolContext& context,
                                          std::string_view arguments);

// The row's describe hook: the fixed per-session description (2086 bytes);
// the agent's tool names do not change it.
std::expected<std::string, Error> describeRead(const subagent::AgentConfig& agent);

// The answer to an unranged read of a file above 262,144 bytes: a JSON
// object whose "error" tells the model to read a range.
std::string tooLargeText(std::uint64_t size);

// The answer when the requested range holds no line.
std::string emptyRangeText(const OutlineState& outline);

}  // namespace varnell::files::read
