// Small operations of the turn loop that carry a rule of their own: the size
// limits handed to the tool-result projection, the image budget left in the
// live conversation, where compaction cuts and which stop follows it, the
// line format of the deferred-tool lists, and the run context's id text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "engine/base/conversation.hpp"
#include "engine/base/text.hpp"
#include "engine/loop/run_end.hpp"
#include "engine/providers/provider.hpp"

namespace varnell::agent {

// The two limits of the tool-result projection: the bytes one result may
// keep inline, and the bytes all results of a turn may keep inline together.
struct ProjectionLimits {
  std::uint64_t perResult = 0;
  std::uint64_t turn = 0;

  bool operator==(const ProjectionLimits&) const = default;
};

// From the model's context window W in tokens: the provider's
// contextWindowFor(model) when a model is given and the slot exists, else
// contextWindow (0 without either). A learned server limit for the provider's
// endpoint (baseUrl, empty without the slot) and the model (the given one,
// else modelName) lowers W: its value, less the model's maximum output tokens
// (floor 0) when it counts input plus output. perResult = W / 8 clamped to
// 8192..65536, turn = W * 6 / 5 clamped to 16384..204800.
ProjectionLimits projectionLimits(const provider::ProviderInterface& provider,
                                  std::optional<std::string_view> model);

inline constexpr std::uint64_t kDefaultImageBudgetBytes = 16777216;

// Under the conversation's mutex, over its live messages (from the first
// message compaction kept): the data length of every image block plus the
// content length of every tool result whose content is an image block and
// that is not marked as context management. Saturates.
std::uint64_t liveImageBytes(const conversation::Conversation& conversation);

// The image budget handed to the projection: the run's budget less the live
// image bytes, floor 0.
std::uint64_t imageBudget(std::uint64_t imageBudgetBytes, std::uint64_t live) noexcept;

// The index of the first message compaction keeps when `keep` messages are to
// stay: 0 when keep covers them all, the last message when keep is 0;
// otherwise the cut starts keep messages before the end and moves forward past
// user messages that open with a tool result (they answer the message before
// them), stopping at an assistant message, an empty message or one that does
// not open with a tool result; the last message when it reaches the end.
std::size_t compactionCutIndex(std::span<const conversation::Message> messages,
                               std::uint64_t keep) noexcept;

// Reads one environment variable; null when unset.
using EnvLookup = const char* (*)(const char* name);

inline constexpr const char* kForceCompactKeepEnv = "QUILLMARKS_FORCE_COMPACT_KEEP";
inline constexpr std::uint64_t kDefaultCompactionKeepMessages = 10;

// The forced keep count: QUILLMARKS_FORCE_COMPACT_KEEP when it is set and is
// an unsigned 64-bit decimal number other than 0 (an optional leading "+";
// "_" between digits is skipped). `environment` null reads the process
// environment.
std::optional<std::uint64_t> forcedKeepCount(EnvLookup environment = nullptr);

// The number of messages compaction keeps: the forced keep count when set,
// else the run's configured count.
std::uint64_t compactionKeepCount(std::uint64_t configured, EnvLookup environment = nullptr);

// The stop that follows a compaction with outcome 0..5: none for 0, 1 and 2;
// api_error for 4 and 5; for 3 (cancelled) budget when the cancel reason is
// 7, else aborted. Any other outcome is a programming error.
std::optional<StopReason> stopAfterCompaction(std::uint8_t outcome, CancelView cancel);

// "- <name> — <description>\n". Allocation failure throws std::bad_alloc.
void writeToolLine(text::Buffer& out, std::string_view name, std::string_view description);

// The run context's id text when set and not empty; otherwise its 24-character
// id, unless that is all "0", which gives the empty text. The result views the
// arguments.
std::string_view contextIdText(std::string_view idText, const std::array<char, 24>& id) noexcept;

}  // namespace varnell::agent
