// The input side of run_start: the checks made on the host's run records,
// the copy and checks of the host's context blocks, the date block and the
// context reminder they become, the decoding of the four input kinds, and the
// small tables that turn a run's end into interface codes.
//
// Everything here is pure: no session and no runtime is touched. Each check
// returns its result or a Refusal (status code and the exact message the
// host receives); run_start calls them in the order listed below.
//
// Allocation failures inside these functions are answered with status 2 like
// any other refusal; should even that answer fail to allocate, the
// std::bad_alloc reaches the caller's abi::guarded, which gives the same
// status and text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/interface/abi.hpp"
#include "engine/base/clock.hpp"
#include "engine/base/error.hpp"
#include "engine/base/text.hpp"
#include "engine/interface/varnell.h"

namespace varnell::run {

using abi::Refusal;

template <typename T>
using Checked = std::expected<T, Refusal>;

// Limits of interface revision 1, each enforced before any work starts.
inline constexpr std::uint32_t kMaxTurns = 1000;
inline constexpr std::uint32_t kMaxStreamRetryBudget = 8;
inline constexpr std::uint64_t kMaxPromptBytes = 16777216;
inline constexpr std::uint64_t kMaxSkillIdentityBytes = 64;
inline constexpr std::uint64_t kMaxSkillArgumentsBytes = 1048576;
inline constexpr std::uint64_t kMaxInputParts = 64;
inline constexpr std::uint64_t kMaxInputPartsBytes = 16777216;
inline constexpr std::uint64_t kMaxImageDataBytes = 5000000;
inline constexpr std::uint64_t kMaxContextBlocks = 32;
inline constexpr std::uint64_t kMaxBlockLabelBytes = 64;
inline constexpr std::uint64_t kMaxBlockTextBytes = 65536;
inline constexpr std::uint64_t kMaxContextBytes = 262144;
inline constexpr std::int32_t kMaxUtcOffsetMinutes = 840;

// Record sizes.
inline constexpr std::uint32_t kRunInputSize = 104;
inline constexpr std::uint32_t kRunInputPartSize = 72;
inline constexpr std::uint32_t kRunOptionsSize = 40;
inline constexpr std::uint32_t kContextBlockSize = 56;
inline constexpr std::uint32_t kRunResultSize = 72;

// Input kinds of RunInputV1.
enum class InputKind : std::uint32_t {
  text = 1,
  skillInvocation = 2,
  multimodal = 3,
  goalContinuation = 4,
};

inline constexpr std::string_view kUnknownInputKind = "unknown RunInputV1 kind";

// ---------------------------------------------------------------------------
// Argument checks.

// The presence checks ("RunInputV1 is required", "run options are required",
// "out_result is required"), then run id, record sizes, reserved words and
// max_turns 0 ("invalid run id, RunInputV1, or RunOptionsV1"), all status 1;
// then the max_turns and stream_retry_budget limits (status 10).
Checked<void> checkRunArguments(std::uint64_t runId, const RunInputV1* input,
                                const RunOptionsV1* options, const RunResultV1* outResult);

// ---------------------------------------------------------------------------
// Context blocks.

// One host (or engine) context block, copied.
struct ContextBlock {
  std::string label;
  std::string text;

  bool operator==(const ContextBlock&) const = default;
};

// Copies the host's blocks after checking the list, every record's layout and
// sizes, then each block's pointers and UTF-8. Status 1, 2 (OutOfMemory) or
// 10 (ResourceLimit) with the composed message.
Checked<std::vector<ContextBlock>> copyContextBlocks(const RunOptionsV1& options);

// The faults checkContextBlockText reports, in the code order of its reasons.
enum class BlockFault : std::uint8_t {
  tooManyBlocks = 0,  // reported with index 32
  badLabel = 1,
  emptyText = 2,
  textTooLarge = 3,
  blocksTooLarge = 4,
  textNotUtf8 = 5,
  reminderTag = 6,
};

struct ContextBlockFault {
  std::size_t index = 0;
  BlockFault reason = BlockFault::tooManyBlocks;

  bool operator==(const ContextBlockFault&) const = default;
};

// The first fault of the copied blocks, block by block; nothing when all are
// sound.
std::optional<ContextBlockFault> checkContextBlockText(std::span<const ContextBlock> blocks) noexcept;

inline constexpr std::size_t kBlockMessageBufferSize = 256;
inline constexpr std::string_view kInvalidContextBlock = "invalid context block";

// "context block " index ": " reason, written into buffer; nothing when it
// does not fit.
std::optional<std::string_view> validateContextBlocks(
    std::span<char, kBlockMessageBufferSize> buffer, std::size_t index, BlockFault reason) noexcept;

// checkContextBlockText as a refusal: status 1 with the message of
// validateContextBlocks, or "invalid context block" when that cannot be
// formed.
Checked<void> checkContextBlocks(std::span<const ContextBlock> blocks);

inline constexpr std::string_view kDateBlockLabel = "currentDate";

// The engine's date block for the run, from the clock reading nowSeconds and
// the local zone found for it (only consulted for time_context 0). Nothing
// when the host supplies its own "currentDate" block under time_context 0, or
// under time_context 2. InvalidTimeContext and ConflictingTimeContext give
// status 1, OutOfMemory 2.
Checked<std::optional<ContextBlock>> buildDateBlock(const RunOptionsV1& options,
                                                    std::span<const ContextBlock> hostBlocks,
                                                    std::int64_t nowSeconds,
                                                    const clock::LocalZone& localZone);

// The system reminder that carries the blocks to the model; nothing for no
// blocks. Allocation failure: status 2, "out of memory".
Checked<std::optional<std::string>> renderContextReminder(std::span<const ContextBlock> blocks);

// Copy, check, date block first, render: the context reminder of a run, or
// nothing.
Checked<std::optional<std::string>> contextReminder(const RunOptionsV1& options,
                                                    std::int64_t nowSeconds,
                                                    const clock::LocalZone& localZone);

// ---------------------------------------------------------------------------
// Input kinds.

// TextInput: the prompt, copied (an empty text with a non-null pointer is an
// empty prompt).
Checked<std::string> decodeTextInput(const RunInputV1& input);

// GoalContinuation: the Skill fields, the parts and the text must all be
// canonical empty.
Checked<void> checkGoalContinuationInput(const RunInputV1& input);

// What the session knows of its goal at run start.
struct GoalSnapshot {
  std::string_view objective;
  bool active = false;
  std::uint64_t tokensUsed = 0;
  std::optional<std::uint64_t> tokenBudget;
};

// The continuation prompt for the session's goal; status 30 with NoGoal when
// there is none, GoalNotActive when it is not active.
Checked<std::string> goalContinuationPrompt(const GoalSnapshot* goal);

// The prompt the engine writes for a GoalContinuation; the objective is
// escaped ("&", "<", ">").
std::string goalContinuationText(std::string_view objective, std::uint64_t tokensUsed,
                                 std::optional<std::uint64_t> tokenBudget);

struct SkillInvocation {
  std::string skillId;
  std::string catalogRevision;
  std::string arguments;

  bool operator==(const SkillInvocation&) const = default;
};

// SkillInvocation: the identity and arguments, copied (status 1, 10 or 14).
Checked<SkillInvocation> decodeSkillInvocation(const RunInputV1& input);

// One part of a multimodal input, copied: a text, or an image (media type and
// base64 data).
struct InputPart {
  enum class Kind : std::uint8_t { text, image };
  Kind kind = Kind::text;
  std::string text;       // text parts
  std::string mediaType;  // image parts
  std::string data;       // image parts: base64

  static InputPart textPart(std::string body);
  static InputPart imagePart(std::string type, std::string base64);

  bool operator==(const InputPart&) const = default;
};

// The host's parts: the list, every part's layout and sizes, then each part's
// content; copied in order. Status 1, 2 or 10 with the composed message.
Checked<std::vector<InputPart>> validateInputParts(const RunInputPartV1* parts,
                                                   std::uint64_t partCount);

// MultimodalInput: text and Skill fields canonical empty, then the parts.
Checked<std::vector<InputPart>> decodeMultimodalInput(const RunInputV1& input);

// True for "image/png", "image/jpeg", "image/gif" and "image/webp", exactly.
bool isSupportedImageMediaType(std::string_view mediaType) noexcept;

// Standard base64: a length that is a non-zero multiple of 4, alphabet
// characters only, at most two "=" and only at the end.
bool isValidBase64(std::string_view data) noexcept;

bool hasImagePart(std::span<const InputPart> parts) noexcept;

// The input handed to run setup: a text, or a list of parts.
using PromptInput = std::variant<std::string, std::vector<InputPart>>;

// A text prompt with the context reminder (if any): the plain text without
// one; otherwise the reminder as the first text part and the prompt after it
// unless the prompt is empty.
PromptInput textPromptInput(std::optional<std::string> reminder, std::string prompt);

// Multimodal parts with the context reminder (if any) as a text part first.
std::vector<InputPart> multimodalPromptInput(std::optional<std::string> reminder,
                                             std::vector<InputPart> parts);

// The framed size of input parts in the checkpoint: 5, plus 9 and the text
// length per part, plus 8 and the data length for an image (whose text is its
// media type). Corrupt for an empty list or text that is not UTF-8;
// ResourceLimit on overflow.
std::expected<std::uint64_t, Error> measureContextBlocks(std::span<const InputPart> parts);

// Where the answer on a model's image input came from.
enum class CapabilitySource : std::uint8_t {
  unknown = 0,
  builtinFamily = 1,
  providerCatalog = 2,
  host = 3,
};

// The refusal for a run with image parts on a model that does not take image
// input: 29 when nobody knows (an unrecognised source counts as unknown), 28
// naming the source otherwise. Nothing when the model takes images.
std::optional<Refusal> imageCapabilityRefusal(bool takesImageInput, std::uint8_t source);

// ---------------------------------------------------------------------------
// The end of a run.

// The agent's stop reason, as the run outcome carries it.
enum class StopReason : std::uint8_t {
  endTurn = 0,
  maxTurns = 1,
  aborted = 2,
  toolError = 3,
  apiError = 4,
  toolLoop = 5,
  suspended = 6,
  backgrounded = 7,
  budget = 8,
  maxTokensExhausted = 9,
  stalled = 10,
};

inline constexpr std::string_view kUnsupportedStopReason =
    "core returned a stop reason unsupported by Varnell ABI v1";

// The interface stop code of a stop reason; nothing for suspended,
// backgrounded and budget (and any value outside the list).
std::optional<std::uint32_t> abiStopCode(StopReason reason) noexcept;

// The stop code of RunResultV1: 7 for budget state 2, 8 for budget state 3,
// otherwise abiStopCode.
std::optional<std::uint32_t> resultStopCode(std::uint32_t budgetState, StopReason reason) noexcept;

// The status of a failed run setup or Skill run. CallbackFailed gives the
// session's recorded delivery status when there is one, else 8.
std::uint32_t statusOfRunError(Error error,
                               std::optional<std::uint32_t> recordedDeliveryStatus) noexcept;

// A model_error event is due: budget state below 2 and the run stopped on
// "api_error" or "max_tokens_exhausted".
bool needsModelErrorEvent(std::uint32_t budgetState, StopReason reason) noexcept;

// The final run_state phase of a run with an outcome: completed (7) for
// end_turn and max_turns, aborted (9) for aborted, failed (8) otherwise.
std::uint32_t finalRunPhase(StopReason reason) noexcept;

}  // namespace varnell::run

namespace varnell::prompt::sections {

// The zone the date sentence names.
struct TodayZone {
  std::int32_t offsetMinutes = 0;
  std::string_view name;  // at most 64 bytes; empty when no name is known
  bool known = false;     // false: the date is given in UTC, zone unknown
};

// "Today's date is YYYY-MM-DD (Weekday). " then either "The date is in UTC;
// the user's time zone is unknown." or "Time zone: [name (]UTC+hh:mm[)]."
// The date is the civil date at the zone's offset (UTC when unknown). Fails
// only when the buffer cannot grow; what was written stays.
std::expected<void, Error> writeTodayDate(text::Buffer& out, std::int64_t seconds,
                                          const TodayZone& zone);

}  // namespace varnell::prompt::sections
