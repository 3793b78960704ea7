#include "engine/interface/run_input.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

namespace varnell::run {
namespace {

using abi::Status;

std::unexpected<Refusal> refuse(Status status, std::string_view message) {
  return std::unexpected(Refusal::literal(status, message));
}

std::unexpected<Refusal> refuse(Status status, Error error) {
  return std::unexpected(Refusal::composed(status, error));
}

// The status of a failure met while checking and copying a host record.
Status recordStatus(Error error) noexcept {
  switch (error) {
    case Error::OutOfMemory: return Status::OutOfMemory;
    case Error::ResourceLimit: return Status::ResourceLimit;
    default: return Status::InvalidArgument;
  }
}

std::unexpected<Refusal> refuseRecord(Error error) { return refuse(recordStatus(error), error); }

bool canonicalEmpty(const StringV1& s) noexcept { return s.ptr == nullptr && s.len == 0; }

// A length with no bytes behind it.
bool lengthWithoutPointer(const StringV1& s) noexcept { return s.ptr == nullptr && s.len != 0; }

// Only for strings whose pointer check has passed.
std::string_view view(const StringV1& s) noexcept {
  if (s.len == 0) return {};
  return {reinterpret_cast<const char*>(s.ptr), static_cast<std::size_t>(s.len)};
}

// Pointer, then UTF-8: the two checks every borrowed text gets. None when the
// text is sound.
Error textFault(const StringV1& s) noexcept {
  if (lengthWithoutPointer(s)) return Error::InvalidArgument;
  if (!text::isValidUtf8(view(s))) return Error::InvalidUtf8;
  return Error::None;
}

bool isAsciiAlnum(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool validLabel(std::string_view label) noexcept {
  if (label.empty() || label.size() > kMaxBlockLabelBytes) return false;
  if (!isAsciiAlnum(label.front())) return false;
  return std::ranges::all_of(label, [](char c) {
    return isAsciiAlnum(c) || c == ' ' || c == '.' || c == '_' || c == ':' || c == '/' || c == '-';
  });
}

std::string_view blockFaultText(BlockFault reason) noexcept {
  switch (reason) {
    case BlockFault::tooManyBlocks: return "there are more context blocks than allowed";
    case BlockFault::badLabel:
      return "the label is not 1-64 bytes of [A-Za-z0-9 ._:/-] starting with a letter or digit";
    case BlockFault::emptyText: return "the block text is empty";
    case BlockFault::textTooLarge: return "the block text is larger than allowed";
    case BlockFault::blocksTooLarge: return "the blocks together are larger than allowed";
    case BlockFault::textNotUtf8: return "the block text is not valid UTF-8";
    case BlockFault::reminderTag: return "the block text contains a system-reminder tag";
  }
  return {};
}

constexpr std::string_view kReminderHead =
    "<system-reminder>\nThe host application provided the following context for this request:";
constexpr std::string_view kReminderTail =
    "\n      IMPORTANT: this context may or may not be relevant to your tasks. You should not "
    "respond to this context unless it is highly relevant to your task.\n</system-reminder>";

constexpr std::string_view kTextSkillFields = "TextInput Skill fields must be canonical empty";
constexpr std::string_view kTextParts = "TextInput parts must be null with zero count";

bool partsCanonicalEmpty(const RunInputV1& input) noexcept {
  return input.parts == nullptr && input.part_count == 0;
}

bool skillFieldsCanonicalEmpty(const RunInputV1& input) noexcept {
  return canonicalEmpty(input.skill_id) && canonicalEmpty(input.catalog_revision) &&
         canonicalEmpty(input.skill_arguments);
}

// The Skill-field and parts checks TextInput and GoalContinuation share.
Checked<void> checkTextShape(const RunInputV1& input) {
  if (!skillFieldsCanonicalEmpty(input)) return refuse(Status::InvalidArgument, kTextSkillFields);
  if (!partsCanonicalEmpty(input)) return refuse(Status::InvalidArgument, kTextParts);
  return {};
}

// a + b, or nothing when the sum does not fit.
std::optional<std::uint64_t> add(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return std::nullopt;
  return sum;
}

}  // namespace

// ---------------------------------------------------------------------------

Checked<void> checkRunArguments(std::uint64_t runId, const RunInputV1* input,
                                const RunOptionsV1* options, const RunResultV1* outResult) {
  if (input == nullptr) return refuse(Status::InvalidArgument, "RunInputV1 is required");
  if (options == nullptr) return refuse(Status::InvalidArgument, "run options are required");
  if (outResult == nullptr) return refuse(Status::InvalidArgument, "out_result is required");
  // The size is checked before any later field of a record is read.
  bool badInput = input->struct_size != kRunInputSize || input->reserved[0] != 0 ||
                  input->reserved[1] != 0;
  bool badOptions = options->struct_size != kRunOptionsSize || options->max_turns == 0 ||
                    options->reserved != 0;
  if (runId == 0 || badInput || badOptions) {
    return refuse(Status::InvalidArgument, "invalid run id, RunInputV1, or RunOptionsV1");
  }
  if (options->max_turns > kMaxTurns) {
    return refuse(Status::ResourceLimit, "max_turns exceeds Varnell ABI v1 limit");
  }
  if (options->stream_retry_budget > kMaxStreamRetryBudget) {
    return refuse(Status::ResourceLimit, "stream_retry_budget exceeds Varnell ABI v1 limit");
  }
  return {};
}

// ---------------------------------------------------------------------------

Checked<std::vector<ContextBlock>> copyContextBlocks(const RunOptionsV1& options) {
  const ContextBlockV1* records = options.context_blocks;
  const std::uint64_t count = options.context_block_count;
  if (count == 0 && records == nullptr) return std::vector<ContextBlock>{};
  if (count == 0 || records == nullptr) return refuseRecord(Error::InvalidContextBlocks);
  if (count > kMaxContextBlocks) return refuseRecord(Error::ResourceLimit);

  // Layout and sizes of every record before any byte is read.
  std::uint64_t total = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    const ContextBlockV1& r = records[i];
    if (r.struct_size != kContextBlockSize || r.reserved != 0 || r.reserved_tail[0] != 0 ||
        r.reserved_tail[1] != 0) {
      return refuseRecord(Error::InvalidContextBlocks);
    }
    if (r.label.len > kMaxBlockLabelBytes || r.text.len > kMaxBlockTextBytes) {
      return refuseRecord(Error::ResourceLimit);
    }
    total += r.label.len + r.text.len;  // both bounded just above
    if (total > kMaxContextBytes) return refuseRecord(Error::ResourceLimit);
  }

  try {
    std::vector<ContextBlock> blocks;
    blocks.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; i < count; ++i) {
      const ContextBlockV1& r = records[i];
      bool pointerWithoutText = (r.label.len == 0 && r.label.ptr != nullptr) ||
                                (r.text.len == 0 && r.text.ptr != nullptr);
      if (pointerWithoutText) return refuseRecord(Error::InvalidContextBlocks);
      if (lengthWithoutPointer(r.label) || lengthWithoutPointer(r.text)) {
        return refuseRecord(Error::InvalidArgument);
      }
      if (!text::isValidUtf8(view(r.label)) || !text::isValidUtf8(view(r.text))) {
        return refuseRecord(Error::InvalidUtf8);
      }
      blocks.push_back(ContextBlock{std::string(view(r.label)), std::string(view(r.text))});
    }
    return blocks;
  } catch (const std::bad_alloc&) {
    return refuseRecord(Error::OutOfMemory);
  }
}

std::optional<ContextBlockFault> checkContextBlockText(
    std::span<const ContextBlock> blocks) noexcept {
  if (blocks.size() > kMaxContextBlocks) {
    return ContextBlockFault{kMaxContextBlocks, BlockFault::tooManyBlocks};
  }
  std::size_t total = 0;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const ContextBlock& b = blocks[i];
    auto fault = [i](BlockFault reason) { return ContextBlockFault{i, reason}; };
    if (!validLabel(b.label)) return fault(BlockFault::badLabel);
    if (b.text.empty()) return fault(BlockFault::emptyText);
    if (b.text.size() > kMaxBlockTextBytes) return fault(BlockFault::textTooLarge);
    total += b.label.size() + b.text.size();  // each bounded by the checks above
    if (total > kMaxContextBytes) return fault(BlockFault::blocksTooLarge);
    if (!text::isValidUtf8(b.text)) return fault(BlockFault::textNotUtf8);
    if (b.text.find("<system-reminder") != std::string::npos ||
        b.text.find("</system-reminder") != std::string::npos) {
      return fault(BlockFault::reminderTag);
    }
  }
  return std::nullopt;
}

std::optional<std::string_view> validateContextBlocks(
    std::span<char, kBlockMessageBufferSize> buffer, std::size_t index,
    BlockFault reason) noexcept {
  constexpr std::string_view kPrefix = "context block ";
  std::string_view reasonText = blockFaultText(reason);
  char* out = buffer.data();
  char* const end = buffer.data() + buffer.size();
  if (kPrefix.size() > buffer.size()) return std::nullopt;
  std::memcpy(out, kPrefix.data(), kPrefix.size());
  out += kPrefix.size();
  auto [next, ec] = std::to_chars(out, end, index);
  if (ec != std::errc{}) return std::nullopt;
  out = next;
  if (static_cast<std::size_t>(end - out) < 2 + reasonText.size()) return std::nullopt;
  std::memcpy(out, ": ", 2);
  out += 2;
  std::memcpy(out, reasonText.data(), reasonText.size());
  out += reasonText.size();
  return std::string_view(buffer.data(), static_cast<std::size_t>(out - buffer.data()));
}

Checked<void> checkContextBlocks(std::span<const ContextBlock> blocks) {
  std::optional<ContextBlockFault> fault = checkContextBlockText(blocks);
  if (!fault) return {};
  char buffer[kBlockMessageBufferSize];
  std::optional<std::string_view> message = validateContextBlocks(buffer, fault->index, fault->reason);
  return refuse(Status::InvalidArgument, message ? *message : kInvalidContextBlock);
}

Checked<std::optional<ContextBlock>> buildDateBlock(const RunOptionsV1& options,
                                                    std::span<const ContextBlock> hostBlocks,
                                                    std::int64_t nowSeconds,
                                                    const clock::LocalZone& localZone) {
  const bool hostDate = std::ranges::any_of(
      hostBlocks, [](const ContextBlock& b) { return b.label == kDateBlockLabel; });
  const std::int32_t offset = options.utc_offset_minutes;
  prompt::sections::TodayZone zone;
  switch (options.time_context) {
    case 0:
      if (offset != 0) return refuse(Status::InvalidArgument, Error::InvalidTimeContext);
      if (hostDate) return std::optional<ContextBlock>{};
      if (localZone.present && localZone.offsetMinutes >= -kMaxUtcOffsetMinutes &&
          localZone.offsetMinutes <= kMaxUtcOffsetMinutes) {
        zone = {localZone.offsetMinutes, localZone.zoneName(), true};
      }
      break;
    case 1:
      if (hostDate) return refuse(Status::InvalidArgument, Error::ConflictingTimeContext);
      if (offset < -kMaxUtcOffsetMinutes || offset > kMaxUtcOffsetMinutes) {
        return refuse(Status::InvalidArgument, Error::InvalidTimeContext);
      }
      zone = {offset, {}, true};
      break;
    case 2:
      if (offset != 0) return refuse(Status::InvalidArgument, Error::InvalidTimeContext);
      return std::optional<ContextBlock>{};
    default:
      return refuse(Status::InvalidArgument, Error::InvalidTimeContext);
  }
  try {
    text::Buffer sentence;
    if (!prompt::sections::writeTodayDate(sentence, nowSeconds, zone)) {
      return refuse(Status::OutOfMemory, Error::OutOfMemory);
    }
    return std::optional<ContextBlock>(ContextBlock{std::string(kDateBlockLabel), sentence.take()});
  } catch (const std::bad_alloc&) {
    return refuse(Status::OutOfMemory, Error::OutOfMemory);
  }
}

Checked<std::optional<std::string>> renderContextReminder(std::span<const ContextBlock> blocks) {
  if (blocks.empty()) return std::optional<std::string>{};
  try {
    text::Buffer out;
    out.appendSlice(kReminderHead);
    out.append('\n');
    for (const ContextBlock& b : blocks) {
      out.appendSlice("# ");
      out.appendSlice(b.label);
      out.append('\n');
      out.appendSlice(b.text);
      if (b.text.empty() || b.text.back() != '\n') out.append('\n');
    }
    out.appendSlice(kReminderTail);
    return std::optional<std::string>(out.take());
  } catch (const std::bad_alloc&) {
    return refuse(Status::OutOfMemory, "out of memory");
  }
}

Checked<std::optional<std::string>> contextReminder(const RunOptionsV1& options,
                                                    std::int64_t nowSeconds,
                                                    const clock::LocalZone& localZone) {
  Checked<std::vector<ContextBlock>> blocks = copyContextBlocks(options);
  if (!blocks) return std::unexpected(std::move(blocks.error()));
  if (Checked<void> checked = checkContextBlocks(*blocks); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  Checked<std::optional<ContextBlock>> date = buildDateBlock(options, *blocks, nowSeconds, localZone);
  if (!date) return std::unexpected(std::move(date.error()));
  if (!date->has_value()) return renderContextReminder(*blocks);
  try {
    blocks->insert(blocks->begin(), std::move(**date));
  } catch (const std::bad_alloc&) {
    return refuse(Status::OutOfMemory, Error::OutOfMemory);
  }
  return renderContextReminder(*blocks);
}

// ---------------------------------------------------------------------------

Checked<std::string> decodeTextInput(const RunInputV1& input) {
  if (Checked<void> shape = checkTextShape(input); !shape) {
    return std::unexpected(std::move(shape.error()));
  }
  if (input.text.len > kMaxPromptBytes) {
    return refuse(Status::ResourceLimit, "prompt exceeds Varnell ABI v1 limit");
  }
  if (Error fault = textFault(input.text); fault != Error::None) {
    return refuse(Status::InvalidArgument, fault);
  }
  try {
    return std::string(view(input.text));
  } catch (const std::bad_alloc&) {
    return refuse(Status::OutOfMemory, Error::OutOfMemory);
  }
}

Checked<void> checkGoalContinuationInput(const RunInputV1& input) {
  if (Checked<void> shape = checkTextShape(input); !shape) return shape;
  if (!canonicalEmpty(input.text)) {
    return refuse(Status::InvalidArgument, "GoalContinuation text must be canonical empty");
  }
  return {};
}

Checked<std::string> goalContinuationPrompt(const GoalSnapshot* goal) {
  if (goal == nullptr) return refuse(Status::GoalConflict, Error::NoGoal);
  if (!goal->active) return refuse(Status::GoalConflict, Error::GoalNotActive);
  try {
    return goalContinuationText(goal->objective, goal->tokensUsed, goal->tokenBudget);
  } catch (const std::bad_alloc&) {
    return refuse(Status::OutOfMemory, Error::OutOfMemory);
  }
}

std::string goalContinuationText(std::string_view objective, std::uint64_t tokensUsed,
                                 std::optional<std::uint64_t> tokenBudget) {
  std::string out;
  out.reserve(objective.size() + 512);
  out.append("<system-reminder>\nContinue working toward the active goal.\n<objective>\n");
  for (char c : objective) {
    switch (c) {
      case '&': out.append("&amp;"); break;
      case '<': out.append("&lt;"); break;
      case '>': out.append("&gt;"); break;
      default: out.push_back(c); break;
    }
  }
  out.append("\n</objective>\n");
  if (tokenBudget) {
    out.append("Tokens used toward it so far: ");
    out.append(std::to_string(tokensUsed));
    out.append(" of ");
    out.append(std::to_string(*tokenBudget));
    out.append(".\n");
  }
  out.append(
      "Pick up where the conversation left off and make concrete progress. If the goal is "
      "complete or genuinely blocked, say so explicitly in your response: marking the goal is the "
      "user's decision, not yours. Do not start unrelated work.\n</system-reminder>");
  return out;
}

Checked<SkillInvocation> decodeSkillInvocation(const RunInputV1& input) {
  if (!canonicalEmpty(input.text)) {
    return refuse(Status::InvalidArgument, "SkillInvocation text must be canonical empty");
  }
  if (!partsCanonicalEmpty(input)) {
    return refuse(Status::InvalidArgument, "SkillInvocation parts must be null with zero count");
  }
  if (input.skill_id.len > kMaxSkillIdentityBytes ||
      input.catalog_revision.len > kMaxSkillIdentityBytes) {
    return refuse(Status::InvalidArgument, "Skill identity exceeds its canonical length");
  }
  if (input.skill_arguments.len > kMaxSkillArgumentsBytes) {
    return refuse(Status::ResourceLimit, "Skill arguments exceed Varnell ABI v1 limit");
  }
  if (input.skill_arguments.len == 0 && input.skill_arguments.ptr != nullptr) {
    return refuse(Status::InvalidSkillArguments, "empty Skill arguments must be canonical");
  }
  if (Error fault = textFault(input.skill_id); fault != Error::None) {
    return refuse(Status::InvalidArgument, fault);
  }
  if (Error fault = textFault(input.catalog_revision); fault != Error::None) {
    return refuse(Status::InvalidArgument, fault);
  }
  if (Error fault = textFault(input.skill_arguments); fault != Error::None) {
    return refuse(Status::InvalidSkillArguments, fault);
  }
  if (input.skill_id.len == 0 || input.catalog_revision.len == 0) {
    return refuse(Status::InvalidArgument, "Skill id and catalog revision are required");
  }
  try {
    return SkillInvocation{std::string(view(input.skill_id)),
                           std::string(view(input.catalog_revision)),
                           std::string(view(input.skill_arguments))};
  } catch (const std::bad_alloc&) {
    return refuse(Status::OutOfMemory, Error::OutOfMemory);
  }
}

InputPart InputPart::textPart(std::string body) {
  InputPart part;
  part.kind = Kind::text;
  part.text = std::move(body);
  return part;
}

InputPart InputPart::imagePart(std::string type, std::string base64) {
  InputPart part;
  part.kind = Kind::image;
  part.mediaType = std::move(type);
  part.data = std::move(base64);
  return part;
}

bool isSupportedImageMediaType(std::string_view mediaType) noexcept {
  return mediaType == "image/png" || mediaType == "image/jpeg" || mediaType == "image/gif" ||
         mediaType == "image/webp";
}

bool isValidBase64(std::string_view data) noexcept {
  if (data.empty() || data.size() % 4 != 0) return false;
  std::size_t padding = 0;
  while (padding < data.size() && data[data.size() - 1 - padding] == '=') ++padding;
  if (padding > 2) return false;
  return std::ranges::all_of(data.substr(0, data.size() - padding),
                             [](char c) { return isAsciiAlnum(c) || c == '+' || c == '/'; });
}

Checked<std::vector<InputPart>> validateInputParts(const RunInputPartV1* parts,
                                                   std::uint64_t partCount) {
  constexpr std::uint32_t kTextPart = 1;
  constexpr std::uint32_t kImagePart = 2;
  if (partCount == 0) return refuseRecord(Error::EmptyMultimodalInput);
  if (partCount > kMaxInputParts) return refuseRecord(Error::ResourceLimit);
  if (parts == nullptr) return refuseRecord(Error::InvalidMultimodalInput);

  // Layout and sizes of every part before any content is looked at. The sum
  // is checked for wrap-around: three host lengths can add up past 2^64.
  std::uint64_t total = 0;
  for (std::uint64_t i = 0; i < partCount; ++i) {
    const RunInputPartV1& p = parts[i];
    if (p.struct_size != kRunInputPartSize || p.reserved[0] != 0 || p.reserved[1] != 0) {
      return refuseRecord(Error::InvalidRunInputPart);
    }
    std::optional<std::uint64_t> sum = add(total, p.text.len);
    if (sum) sum = add(*sum, p.media_type.len);
    if (sum) sum = add(*sum, p.data.len);
    if (!sum || *sum > kMaxInputPartsBytes) return refuseRecord(Error::ResourceLimit);
    total = *sum;
    if (p.kind == kImagePart && p.data.len > kMaxImageDataBytes) {
      return refuseRecord(Error::ResourceLimit);
    }
  }

  try {
    std::vector<InputPart> out;
    out.reserve(static_cast<std::size_t>(partCount));
    for (std::uint64_t i = 0; i < partCount; ++i) {
      const RunInputPartV1& p = parts[i];
      if (p.kind == kTextPart) {
        if (p.media_type.len != 0 || p.data.len != 0) return refuseRecord(Error::InvalidRunInputPart);
        if (p.text.len == 0) return refuseRecord(Error::EmptyTextPart);
        if (Error fault = textFault(p.text); fault != Error::None) return refuseRecord(fault);
        out.push_back(InputPart::textPart(std::string(view(p.text))));
      } else if (p.kind == kImagePart) {
        if (p.text.len != 0) return refuseRecord(Error::InvalidRunInputPart);
        if (Error fault = textFault(p.media_type); fault != Error::None) return refuseRecord(fault);
        if (!isSupportedImageMediaType(view(p.media_type))) {
          return refuseRecord(Error::UnsupportedImageMediaType);
        }
        // Data with a length but no bytes is refused before it is read.
        if (lengthWithoutPointer(p.data)) return refuseRecord(Error::InvalidArgument);
        if (!isValidBase64(view(p.data))) return refuseRecord(Error::InvalidImageBase64);
        out.push_back(
            InputPart::imagePart(std::string(view(p.media_type)), std::string(view(p.data))));
      } else {
        return refuseRecord(Error::UnknownRunInputPartKind);
      }
    }
    return out;
  } catch (const std::bad_alloc&) {
    return refuseRecord(Error::OutOfMemory);
  }
}

Checked<std::vector<InputPart>> decodeMultimodalInput(const RunInputV1& input) {
  if (!canonicalEmpty(input.text) || !skillFieldsCanonicalEmpty(input)) {
    return refuse(Status::InvalidArgument,
                  "MultimodalInput text and Skill fields must be canonical empty");
  }
  return validateInputParts(input.parts, input.part_count);
}

bool hasImagePart(std::span<const InputPart> parts) noexcept {
  return std::ranges::any_of(parts,
                             [](const InputPart& p) { return p.kind == InputPart::Kind::image; });
}

PromptInput textPromptInput(std::optional<std::string> reminder, std::string prompt) {
  if (!reminder) return PromptInput(std::in_place_index<0>, std::move(prompt));
  std::vector<InputPart> parts;
  parts.push_back(InputPart::textPart(std::move(*reminder)));
  if (!prompt.empty()) parts.push_back(InputPart::textPart(std::move(prompt)));
  return PromptInput(std::in_place_index<1>, std::move(parts));
}

std::vector<InputPart> multimodalPromptInput(std::optional<std::string> reminder,
                                             std::vector<InputPart> parts) {
  if (reminder) parts.insert(parts.begin(), InputPart::textPart(std::move(*reminder)));
  return parts;
}

std::expected<std::uint64_t, Error> measureContextBlocks(std::span<const InputPart> parts) {
  if (parts.empty()) return std::unexpected(Error::Corrupt);
  std::optional<std::uint64_t> total = 5;
  for (const InputPart& p : parts) {
    const bool image = p.kind == InputPart::Kind::image;
    const std::string& framed = image ? p.mediaType : p.text;
    if (!text::isValidUtf8(framed)) return std::unexpected(Error::Corrupt);
    total = add(*total, 9);
    if (total) total = add(*total, framed.size());
    if (total && image) total = add(*total, 8);
    if (total && image) total = add(*total, p.data.size());
    if (!total) return std::unexpected(Error::ResourceLimit);
  }
  return *total;
}

std::optional<Refusal> imageCapabilityRefusal(bool takesImageInput, std::uint8_t source) {
  if (takesImageInput) return std::nullopt;
  switch (static_cast<CapabilitySource>(source)) {
    case CapabilitySource::builtinFamily:
      return Refusal::literal(Status::ImageInputUnsupported,
                              "the Session model does not take image input (built-in model family)");
    case CapabilitySource::providerCatalog:
      return Refusal::literal(
          Status::ImageInputUnsupported,
          "the Session model does not take image input (declared by the provider catalog)");
    case CapabilitySource::host:
      return Refusal::literal(Status::ImageInputUnsupported,
                              "the Session model does not take image input (declared by the Host)");
    case CapabilitySource::unknown:
    default:
      return Refusal::literal(
          Status::ImageInputUnknown,
          "image input capability of the Session model is unknown: no Host declaration, provider "
          "catalog entry or built-in model family covers it; declare it in "
          "SessionHostConfigV1.model_capabilities");
  }
}

// ---------------------------------------------------------------------------

std::optional<std::uint32_t> abiStopCode(StopReason reason) noexcept {
  switch (reason) {
    case StopReason::endTurn: return 1;
    case StopReason::maxTurns: return 2;
    case StopReason::aborted: return 3;
    case StopReason::toolError: return 4;
    case StopReason::apiError: return 5;
    case StopReason::maxTokensExhausted: return 5;
    case StopReason::toolLoop: return 6;
    case StopReason::stalled: return 6;
    case StopReason::suspended:
    case StopReason::backgrounded:
    case StopReason::budget: return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> resultStopCode(std::uint32_t budgetState, StopReason reason) noexcept {
  if (budgetState == 2) return 7;
  if (budgetState == 3) return 8;
  return abiStopCode(reason);
}

std::uint32_t statusOfRunError(Error error,
                               std::optional<std::uint32_t> recordedDeliveryStatus) noexcept {
  switch (error) {
    case Error::OutOfMemory: return abi::code(Status::OutOfMemory);
    case Error::ImageInputUnsupported: return abi::code(Status::ImageInputUnsupported);
    case Error::SessionBusy: return abi::code(Status::Busy);
    case Error::InvalidSessionState: return abi::code(Status::InvalidState);
    case Error::CheckpointBudgetRequired: return abi::code(Status::CheckpointBudgetRequired);
    case Error::StaleRun: return abi::code(Status::StaleRun);
    case Error::CallbackFailed:
      return recordedDeliveryStatus.value_or(abi::code(Status::CallbackFailed));
    default: return abi::code(Status::Internal);
  }
}

bool needsModelErrorEvent(std::uint32_t budgetState, StopReason reason) noexcept {
  return budgetState < 2 &&
         (reason == StopReason::apiError || reason == StopReason::maxTokensExhausted);
}

std::uint32_t finalRunPhase(StopReason reason) noexcept {
  constexpr std::uint32_t kCompleted = 7;
  constexpr std::uint32_t kFailed = 8;
  constexpr std::uint32_t kAborted = 9;
  switch (reason) {
    case StopReason::endTurn:
    case StopReason::maxTurns: return kCompleted;
    case StopReason::aborted: return kAborted;
    default: return kFailed;
  }
}

}  // namespace varnell::run

namespace varnell::prompt::sections {

std::expected<void, Error> writeTodayDate(text::Buffer& out, std::int64_t seconds,
                                          const TodayZone& zone) {
  static constexpr std::string_view kWeekdays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                   "Thursday", "Friday", "Saturday"};
  try {
    const std::int64_t offset = zone.known ? zone.offsetMinutes : 0;
    const clock::CivilDate date = clock::civilFromEpoch(seconds, offset);
    char ymd[40];
    int n = std::snprintf(ymd, sizeof ymd, "%d-%02u-%02u", static_cast<int>(date.year),
                          static_cast<unsigned>(date.month), static_cast<unsigned>(date.day));
    out.appendSlice("Today's date is ");
    out.appendSlice(std::string_view(ymd, static_cast<std::size_t>(n)));
    out.appendSlice(" (");
    out.appendSlice(kWeekdays[date.weekday % 7]);
    out.appendSlice("). ");
    if (!zone.known) {
      out.appendSlice("The date is in UTC; the user's time zone is unknown.");
      return {};
    }
    out.appendSlice("Time zone: ");
    if (!zone.name.empty()) {
      out.appendSlice(zone.name);
      out.appendSlice(" (");
    }
    out.appendSlice(clock::formatUtcOffset(offset));
    if (!zone.name.empty()) out.append(')');
    out.append('.');
    return {};
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace varnell::prompt::sections
