// The checks every task history candidate passes before it is written and
// after it is read: identities, enumerations, lengths, cross-references and
// state combinations. All of them only read.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_set>

#include "app/history/candidate.hpp"

namespace persistence {

struct HistoryLimits {
  std::uint64_t max_input_submissions = 0;
  std::uint64_t max_workspaces = 0;
  std::uint64_t max_tasks = 0;
  std::uint64_t max_runs = 0;
  std::uint64_t max_compacts = 0;
  std::uint64_t max_output_segments = 0;
  std::uint64_t max_file_refs = 0;
  std::uint64_t max_file_changes = 0;
  std::uint64_t max_ui_history = 0;
  std::uint64_t max_path_bytes = 0;
  std::uint64_t max_title_bytes = 0;
  std::uint64_t max_text_bytes = 0;
  std::uint64_t max_attachments = 0;
  std::uint64_t max_assistant_bytes = 0;
  std::uint64_t max_field_bytes = 0;
  std::uint64_t max_file_ref_bytes = 0;
  std::uint64_t max_display_path_bytes = 0;
  std::uint64_t max_artifact_bytes = 0;
  std::uint64_t max_model_bytes = 0;
  std::uint64_t max_diagnostic_bytes = 0;
};

struct ValidationResult {
  enum class Kind : std::uint8_t { accepted, task, state };
  Kind kind = Kind::accepted;
  std::uint64_t task_id = 0;  // the rejected task, for Kind::task

  bool operator==(const ValidationResult&) const = default;
};

ValidationResult validateCandidate(const TaskStateWire& candidate, const HistoryLimits& limits);
// Invalid for any broken rule; OutOfMemory when the set of presentation
// orders cannot grow.
std::expected<void, Error> validateTask(const TaskWire& task, const HistoryLimits& limits);

// ---- Supporting checks, shared with the restore ---------------------------

bool oneOf(std::string_view text, std::initializer_list<std::string_view> members) noexcept;
bool oneOf(std::string_view text, std::span<const std::string_view> members) noexcept;
bool validPermissionProfile(std::string_view text) noexcept;
bool validPermissionInteraction(std::string_view text) noexcept;
// Run phase text to its value: 0 queued ... 8 failed; none for other text.
std::optional<std::uint8_t> parseEnum(std::string_view phase) noexcept;
bool terminalRunPhase(std::string_view phase) noexcept;
bool persistedTerminalRunPhase(std::string_view phase) noexcept;
bool terminalCompactPhase(std::string_view phase) noexcept;
bool validRunTerminalState(std::string_view phase, OptText outcome) noexcept;
bool validCommentaryEnds(std::string_view text, List<std::uint64_t> ends,
                         std::uint64_t endPoint) noexcept;
bool validFileChangeId(std::string_view id, std::uint64_t taskId, std::uint64_t runGeneration,
                       std::uint64_t order);
// Lowercase hexadecimal identities: 32 characters to 16 bytes, 64 to 32.
std::expected<std::array<std::uint8_t, 16>, Error> outputIdentity16(std::string_view hex) noexcept;
std::expected<std::array<std::uint8_t, 32>, Error> outputIdentity32(std::string_view hex) noexcept;

std::expected<void, Error> validateRunInput(const RunInputWire& input, const HistoryLimits& limits);
std::expected<void, Error> validateOutputs(List<OutputWire> outputs);
std::expected<void, Error> validateUpdatedOutputIds(List<Text> ids);
std::expected<void, Error> validateReviewAudit(const UiHistoryWire& item, List<RunWire> runs);

// The presentation orders used so far by one task.
using PresentationOrders = std::unordered_set<std::uint64_t>;
std::expected<void, Error> validatePresentationItem(const TaskWire& task, OptText state,
                                                    std::optional<std::uint64_t> order,
                                                    std::uint32_t afterOutputCount,
                                                    const HistoryLimits& limits,
                                                    PresentationOrders& used);
std::expected<void, Error> validatePresentation(const TaskWire& task, const HistoryLimits& limits);

}  // namespace persistence
