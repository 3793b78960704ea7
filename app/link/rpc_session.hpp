// The session port's call records: what follows the request head (the
// target is the session's registry id) and the status 0 of a reply, for the
// methods that act on one session: event delivery, skill policy, model,
// snapshot, permission mode, conversation bounds, rewind, credential, run
// preparation and start, compaction, permission answers, pending UI
// requests, checkpoint export, restore inputs and instructions. The link
// carries every value unchanged; the session binding that answers and the
// product runtime that calls give them their meaning.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/link/error_code.hpp"
#include "app/link/payload.hpp"
#include "app/link/rpc.hpp"
#include "engine/base/secret.hpp"

namespace harrowby::link::rpc {

// One u64 on its own: a prepared run id (methods 16, 17, 18), a compact id
// (19, 20, 21), a message position (13), a run id (24, and the optional
// result of 26).
struct Word {
  std::uint64_t value = 0;
  friend bool operator==(const Word&, const Word&) = default;
};

// One boolean on its own (the result of method 42).
struct Flag {
  bool value = false;
  friend bool operator==(const Flag&, const Flag&) = default;
};

// Method 9.
struct SetModelRequest {
  std::string model;
  friend bool operator==(const SetModelRequest&, const SetModelRequest&) = default;
};

// Method 14: the credential's bytes.
struct UpdateCredentialRequest {
  varnell::Secret credential;
  friend bool operator==(const UpdateCredentialRequest& a, const UpdateCredentialRequest& b) {
    return a.credential.equals(b.credential.reveal());
  }
};

// Method 22: the compaction to stop and why (the stop reasons of a
// termination signal).
struct CompactCancellationRequest {
  std::uint64_t compactId = 0;
  StopReason reason = StopReason::user_cancel;
  friend bool operator==(const CompactCancellationRequest&,
                         const CompactCancellationRequest&) = default;
};

enum class PermissionDecision : std::uint8_t {
  deny_once = 0,
  deny_session = 1,
  allow_once = 2,
  allow_session = 3,
};

// Method 23: the answer to the pending permission request.
struct PermissionResponse {
  std::uint64_t runId = 0;
  std::uint64_t requestNumber = 0;
  PermissionDecision decision = PermissionDecision::deny_once;
  friend bool operator==(const PermissionResponse&, const PermissionResponse&) = default;
};

// Methods 41 and 42: a skill catalog lease and the skill policy's names.
struct SkillPolicyRequest {
  std::uint64_t leaseId = 0;
  std::vector<std::string> names;
  friend bool operator==(const SkillPolicyRequest&, const SkillPolicyRequest&) = default;
};

// Method 11: the permission modes as sent (0 to 7; the session binding
// refuses what it does not know with an error status).
struct PermissionModeUpdate {
  std::uint8_t mode = 0;
  std::uint8_t secondMode = 0;
  friend bool operator==(const PermissionModeUpdate&, const PermissionModeUpdate&) = default;
};

inline constexpr std::uint8_t kMaxSentPermissionMode = 7;

// Result of method 11.
struct PermissionModeOutcome {
  bool flag = false;
  std::uint64_t value = 0;
  friend bool operator==(const PermissionModeOutcome&, const PermissionModeOutcome&) = default;
};

// Result of method 12.
struct ConversationBounds {
  std::uint64_t messageCount = 0;
  std::uint64_t compactBoundary = 0;
  friend bool operator==(const ConversationBounds&, const ConversationBounds&) = default;
};

// Result of method 13: tags 0 and 1 alone; tag 2 with a value (0 to 3)
// and a flag.
struct RewindResult {
  std::uint8_t tag = 0;
  std::uint8_t value = 0;
  bool flag = false;
  friend bool operator==(const RewindResult&, const RewindResult&) = default;
};

// ---- Run preparation (method 16) ----

// One part of a message: text; an attached text file (name, content); an
// image (media type 0 to 3, data).
struct ContentPart {
  enum class Kind : std::uint8_t { text = 0, text_attachment = 1, image = 2 };
  Kind kind = Kind::text;
  std::string text;      // text; the attachment's file name
  std::string content;   // the attachment's content; the image's data
  std::uint8_t mediaType = 0;  // image: 0 to 3
  friend bool operator==(const ContentPart&, const ContentPart&) = default;
};

struct SelectedSkill {
  std::string skillId;
  std::string skillName;
  friend bool operator==(const SelectedSkill&, const SelectedSkill&) = default;
};

// What a run starts from: a message of parts (with the skill the user
// picked, if any), a plain text, or a skill invocation.
struct RunInput {
  enum class Kind : std::uint8_t { message = 0, text = 1, skill = 2 };
  Kind kind = Kind::text;
  std::vector<ContentPart> parts;        // message
  std::optional<SelectedSkill> selected; // message
  std::string text;                      // text; the skill's id
  std::string catalogRevision;           // skill
  std::vector<std::string> arguments;    // skill
  friend bool operator==(const RunInput&, const RunInput&) = default;
};

struct ImageGenerationBinding {
  std::string endpoint;
  std::string route;
  std::string model;
  varnell::Secret credential;
  bool credentialViaEffect = false;
  friend bool operator==(const ImageGenerationBinding& a, const ImageGenerationBinding& b) {
    return a.endpoint == b.endpoint && a.route == b.route && a.model == b.model &&
           a.credential.equals(b.credential.reveal()) &&
           a.credentialViaEffect == b.credentialViaEffect;
  }
};

struct VideoGenerationBinding {
  std::string endpoint;
  std::string route;
  std::string model;
  friend bool operator==(const VideoGenerationBinding&, const VideoGenerationBinding&) = default;
};

struct VisionBinding {
  ModelRoute route;
  bool reasoningOff = false;
  friend bool operator==(const VisionBinding&, const VisionBinding&) = default;
};

// Method 16, for both preparation operations.
struct PreparedRunRequest {
  RunInput input;
  std::optional<std::uint64_t> installationOwner;
  std::optional<ImageGenerationBinding> image;
  std::optional<VideoGenerationBinding> video;
  bool delivery = false;
  std::optional<VisionBinding> vision;
  friend bool operator==(const PreparedRunRequest&, const PreparedRunRequest&) = default;
};

// Result of method 17: began (run id and generation), or refused with a
// contract error and the session's state class (0 to 2).
struct BeginRunOutcome {
  bool began = true;
  std::uint64_t runId = 0;
  std::uint64_t runGeneration = 0;
  error_code::PortError error = error_code::PortError::InvalidLimits;
  std::uint8_t stateClass = 0;
  friend bool operator==(const BeginRunOutcome&, const BeginRunOutcome&) = default;
};

// ---- Snapshot, compaction, pending UI requests ----

enum class SessionState : std::uint8_t {
  idle = 0,
  queued = 1,
  running = 2,
  waiting_ui = 3,
  compact_queued = 4,
  compacting = 5,
  checkpointing = 6,
  poisoned = 7,
  closing = 8,
  closed = 9,
};

// Result of method 10.
struct SessionSnapshot {
  std::uint64_t sessionId = 0;
  SessionState state = SessionState::idle;
  std::string catalogText;  // the first text of the session's skill catalog binding
  std::uint64_t currentRunId = 0;
  std::uint64_t currentCompactId = 0;
  std::optional<std::uint64_t> pendingRequest;
  InputObservation input;
  friend bool operator==(const SessionSnapshot&, const SessionSnapshot&) = default;
};

// Result of method 21, in wire order.
struct CompactResult {
  std::string diagnostic;
  bool diagnosticTruncated = false;
  std::optional<std::uint32_t> status;       // engine status
  std::optional<std::uint32_t> statusCode;
  std::optional<std::uint32_t> abortStatus;  // engine status
  std::optional<std::uint32_t> abortCode;
  std::optional<std::uint8_t> disposition;   // 0 to 3
  std::array<std::uint64_t, 6> counters{};
  std::optional<std::uint8_t> cancelMode;    // 0 to 3
  std::optional<bool> fault;
  std::uint8_t outcome = 0;                  // 0 to 2
  friend bool operator==(const CompactResult&, const CompactResult&) = default;
};

// Result of method 25 (optional there).
struct PendingObservation {
  std::uint64_t runId = 0;
  std::uint64_t requestNumber = 0;
  std::uint64_t eventSequence = 0;
  bool pending = false;
  std::uint32_t adoptedSequence = 0;
  friend bool operator==(const PendingObservation&, const PendingObservation&) = default;
};

// Result of method 27.
struct PendingUiRequest {
  std::uint64_t sessionId = 0;
  std::uint64_t runId = 0;
  std::uint64_t requestNumber = 0;
  std::uint32_t adoptedSequence = 0;
  std::string document;  // the pending request document
  friend bool operator==(const PendingUiRequest&, const PendingUiRequest&) = default;
};

// ---- Instructions (method 43) ----

struct InstructionSource {
  std::string source;  // the file's path
  std::string text;    // its content
  bool truncated = false;
  friend bool operator==(const InstructionSource&, const InstructionSource&) = default;
};

struct InstructionsRequest {
  std::optional<InstructionSource> global;
  std::optional<InstructionSource> project;
  friend bool operator==(const InstructionsRequest&, const InstructionsRequest&) = default;
};

struct InstructionsResult {
  bool globalApplied = false;
  bool projectApplied = false;
  friend bool operator==(const InstructionsResult&, const InstructionsResult&) = default;
};

// ---- Restore inputs (method 38) ----

struct RestoreInputs {
  std::optional<std::vector<std::string>> skillPolicy;
  std::optional<McpRestoreSelection> mcpSelection;
  std::uint8_t permissionMode = 0;  // 0 to 4
  std::uint8_t shellPolicy = 0;     // 0 to 2
  bool nonInteractive = false;
  friend bool operator==(const RestoreInputs&, const RestoreInputs&) = default;
};

// ---- Checkpoint export (method 28) ----

// The session's expected state and the limits of the checkpoint to write.
struct ExportRequest {
  CheckpointLimits limits;
  std::uint64_t lastRunId = 0;
  std::uint64_t lastCompactionId = 0;
  std::string modelName;
  friend bool operator==(const ExportRequest&, const ExportRequest&) = default;
};

// Method 28's whole request. A limit 1 above 64 MiB is InvalidLimits and
// nothing is encoded: no reply could carry such a checkpoint.
std::expected<payload::Buffer, error_code::PortError> encodeExportRequest(
    std::uint64_t registryId, const ExportRequest& request) noexcept;

// What the execution process read back from the checkpoint's description,
// field for field in wire order.
struct CheckpointDescription {
  std::array<std::uint64_t, 3> head{};
  Bytes<32> digest{};
  std::string firstText;
  bool firstFlag = false;
  std::uint8_t firstKind = 0;   // 0 to 2
  bool secondFlag = false;
  std::array<std::uint64_t, 3> middle{};
  std::uint8_t secondKind = 0;  // 0 to 4
  std::array<std::uint64_t, 2> third{};
  std::string secondText;
  std::array<std::uint64_t, 2> fourth{};
  std::optional<std::string> optionalText;
  std::string thirdText;
  std::array<std::uint64_t, 4> budget{};
  bool thirdFlag = false;
  std::uint8_t thirdKind = 0;   // 0 to 3
  std::uint64_t last = 0;
  bool fourthFlag = false;
  std::array<std::uint32_t, 3> counts{};
  friend bool operator==(const CheckpointDescription&, const CheckpointDescription&) = default;
};

// Why no checkpoint was exported; `kind` 0 to 9 (2 is a resource limit).
struct ExportFailure {
  bool afterExport = false;
  std::uint8_t kind = 0;
  bool unusable = false;
  friend bool operator==(const ExportFailure&, const ExportFailure&) = default;
};

inline constexpr std::uint8_t kExportResourceLimit = 2;

// Result of method 28: exported with its description, or not exported with
// the failure; the bytes the export wrote end both.
struct CheckpointExport {
  bool exported = false;
  CheckpointDescription description;  // exported
  ExportFailure failure;              // not exported
  std::string bytes;
  friend bool operator==(const CheckpointExport&, const CheckpointExport&) = default;
};

// Method 28's reply (status 0 and the result). A reply that would be larger
// than 68,157,440 bytes becomes the not-exported result with failure kind 2
// and no bytes, which the caller records as a resource limit.
std::expected<payload::Buffer, payload::Error> encodeExportResult(
    const CheckpointExport& result) noexcept;

HARROWBY_LINK_RECORD(Word)
HARROWBY_LINK_RECORD(std::optional<Word>)
HARROWBY_LINK_RECORD(Flag)
HARROWBY_LINK_RECORD(SetModelRequest)
HARROWBY_LINK_RECORD(UpdateCredentialRequest)
HARROWBY_LINK_RECORD(CompactCancellationRequest)
HARROWBY_LINK_RECORD(PermissionResponse)
HARROWBY_LINK_RECORD(SkillPolicyRequest)
HARROWBY_LINK_RECORD(PermissionModeUpdate)
HARROWBY_LINK_RECORD(PermissionModeOutcome)
HARROWBY_LINK_RECORD(ConversationBounds)
HARROWBY_LINK_RECORD(RewindResult)
HARROWBY_LINK_RECORD(PreparedRunRequest)
HARROWBY_LINK_RECORD(BeginRunOutcome)
HARROWBY_LINK_RECORD(SessionSnapshot)
HARROWBY_LINK_RECORD(CompactResult)
HARROWBY_LINK_RECORD(std::optional<PendingObservation>)
HARROWBY_LINK_RECORD(PendingUiRequest)
HARROWBY_LINK_RECORD(InstructionsRequest)
HARROWBY_LINK_RECORD(InstructionsResult)
HARROWBY_LINK_RECORD(RestoreInputs)
HARROWBY_LINK_RECORD(ExportRequest)
HARROWBY_LINK_RECORD(CheckpointExport)

}  // namespace harrowby::link::rpc
