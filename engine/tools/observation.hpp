// Tool observations: every dispatched tool call is observed twice, a
// dispatch-start record before its handler runs and a dispatch-finish record
// afterwards. The records go to the run's tool-observation sink (the run
// journal, which writes them as "dispatch_started" and "dispatch_finished"
// lines of "tool-observations.jsonl"); the finish also reports to the project
// rule gate and to the execution boundary that admitted the call, and re-checks
// the file the call wrote.
//
// One ObservationState per call, owned by the call's thread: startObservation
// once, then exactly one finishObservation; unwindObservation closes an
// observation that is still open on the way out of the call.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace varnell::tools::exec {

struct ProjectRequest;  // the project rule gate's request for the call

// 64 lowercase hexadecimal digits of a SHA-256 digest.
using HexDigest = std::array<char, 64>;

// 64 "0" characters: the digest of nothing.
inline constexpr HexDigest kZeroDigest = [] {
  HexDigest digest{};
  digest.fill('0');
  return digest;
}();

// What a file-writing tool records about the file it changed; the dispatch
// finish re-observes the file and fills the after part.
struct WriteEvidenceRecord {
  enum BeforeState : std::uint8_t { kMissing = 0, kKnown = 1, kUnknown = 2 };
  enum AfterState : std::uint8_t { kUnchanged = 0, kChanged = 1, kUnobserved = 2 };

  HexDigest pathSha256 = kZeroDigest;    // SHA-256 of the path bytes
  std::uint8_t beforeState = kMissing;   // BeforeState
  std::uint64_t beforeBytes = 0;         // size before the write
  HexDigest beforeSha256 = kZeroDigest;  // digest before the write (kKnown)
  std::uint64_t afterBytes = 0;
  std::uint8_t afterState = kUnchanged;  // AfterState
  HexDigest afterSha256 = kZeroDigest;
  bool taken = false;   // the after part has been observed
  bool target = false;  // the record names a target file
};

// Target paths hold at most this many bytes.
inline constexpr std::size_t kMaxWriteTargetPath = 1024;

// The per-call write evidence area that file-writing handlers fill.
struct WriteEvidence {
  WriteEvidenceRecord record;
  bool keep = true;        // the record is valid (journaled as "effect_valid")
  std::string targetPath;  // at most kMaxWriteTargetPath bytes
};

}  // namespace varnell::tools::exec

namespace varnell::tools::observe {

using exec::HexDigest;

inline constexpr std::string_view kObservationSchema = "quillmarks-tool-observation-v2";

enum class DispatchOutcome : std::uint8_t {
  succeeded = 0,
  tool_error = 1,
  pending = 2,
  host_failed = 3,
  host_rejected = 4,
  host_fatal = 5,
};

// "succeeded", "tool_error", "pending", "host_failed", "host_rejected",
// "host_fatal".
std::string_view outcomeName(DispatchOutcome outcome) noexcept;

// The class the execution boundary is told at the finish: 0 succeeded,
// 1 failed, 2 pending. Only a success is class 0; a rejected or fatal call is
// a failure.
std::uint8_t boundaryOutcomeClass(DispatchOutcome outcome) noexcept;

// The dispatch-start record (journal event variant 16). Texts are borrowed
// for the sink call.
struct DispatchStarted {
  std::string_view schemaVersion = kObservationSchema;
  std::string_view callId;
  std::string_view requestedName;
  std::string_view dispatchedName;
  std::uint64_t inputBytes = 0;
  std::uint8_t origin = 0;      // 0 authoritative, 1 speculative prefetch
  std::uint8_t agentDepth = 0;  // the context's owner byte
  HexDigest inputSha256 = exec::kZeroDigest;
  bool readOnly = false;           // the call descriptor's first byte
  std::uint8_t fileTargetKind = 0;  // 0 to 4
  bool fileTargetFlag = false;      // the target lies within the root
};

// The dispatch-finish record (journal event variant 17).
struct DispatchFinished {
  std::string_view schemaVersion = kObservationSchema;
  std::string_view callId;
  std::string_view requestedName;
  std::string_view dispatchedName;
  std::string_view errorName;  // empty for a success
  std::uint64_t elapsedMs = 0;
  std::uint64_t resultBytes = 0;
  // The write evidence after re-observation, when it names a target.
  std::optional<exec::WriteEvidenceRecord> effect;
  HexDigest resultSha256 = exec::kZeroDigest;
  std::uint8_t origin = 0;
  std::uint8_t agentDepth = 0;
  DispatchOutcome outcome = DispatchOutcome::succeeded;
  bool resultPresent = false;
  bool effectValid = true;
};

using ObservationRecord = std::variant<DispatchStarted, DispatchFinished>;

// The journal event variant of a record: 16 start, 17 finish.
std::uint8_t observationVariant(const ObservationRecord& record) noexcept;

// The journal body of a record: {"dispatch_started":{...}} or
// {"dispatch_finished":{...}}, compact, members in the journal's order.
std::string observationJson(const ObservationRecord& record);

// What the sink's observed function gets after an accepted finish.
struct ObservedCall {
  std::string_view callId;
  std::string_view dispatchedName;
  std::string_view arguments;
  std::optional<std::string_view> resultText;
  std::uint8_t origin = 0;
  std::uint8_t agentDepth = 0;
  DispatchOutcome outcome = DispatchOutcome::succeeded;
};

// The run's tool-observation sink. `record` answers true when it accepted the
// record; `observed` may be null.
struct ObservationSink {
  void* context = nullptr;
  bool (*record)(void* context, const ObservationRecord& record) = nullptr;
  void (*observed)(void* context, const ObservedCall& call) = nullptr;
  bool present = false;
};

// The project rule gate's finish: 0 accepted, any other status refused.
struct ProjectGateFinish {
  void* context = nullptr;
  std::uint8_t (*finish)(void* context, const exec::ProjectRequest& request,
                         const exec::WriteEvidenceRecord& evidence, bool keep,
                         DispatchOutcome outcome) = nullptr;
  bool present = false;  // the context has a project rule gate
};

// The execution boundary's finish, with the SHA-256 of the call id (64 hex
// digits) and the outcome class; true when accepted. Must be set whenever the
// boundary can admit calls.
struct BoundaryFinish {
  void* context = nullptr;
  bool (*finish)(void* context, std::string_view callIdSha256, std::uint8_t outcomeClass) = nullptr;
};

// What an observation reads of the call's copy of the tool context.
struct ObservationContext {
  ObservationSink sink;
  ProjectGateFinish projectGate;
  BoundaryFinish boundary;
  std::uint8_t origin = 0;      // the observation flag: 0 authoritative, 1 speculative prefetch
  std::uint8_t agentDepth = 0;  // the owner byte
};

// The observation of one call. Texts and the write evidence area are borrowed
// and must outlive the state.
struct ObservationState {
  ObservationContext context;
  std::string_view callId;
  std::string_view requestedName;   // the tool name as admitted
  std::string_view dispatchedName;  // the classified name
  std::uint64_t startMs = 0;        // monotonic milliseconds at the start of the call
  exec::WriteEvidence* writeEvidence = nullptr;
  const exec::ProjectRequest* projectRequest = nullptr;  // null when absent
  std::string_view arguments;  // set by startObservation
  bool started = false;
  bool finished = false;
  bool boundaryAdmitted = false;
};

// What the dispatch-start record carries beyond the state.
struct StartInput {
  std::string_view arguments;
  bool readOnly = false;  // the call descriptor's first byte
  std::uint8_t fileTargetKind = 0;
  bool fileTargetFlag = false;
};

// Sends the dispatch-start record (with the SHA-256 of the arguments) when
// the context has a sink. The observation is started when the sink accepted
// the record or there is no sink; the answer is false when the sink refused
// it (or the digest could not be set up), and the observation stays
// unstarted. Calling it on a started observation is a broken invariant.
bool startObservation(ObservationState& state, const StartInput& input);

// Finishes a started observation once: re-observes the written file, then
// reports to the project rule gate, the sink and (for a boundary-admitted
// call) the execution boundary. True when every part that had to accept the
// observation accepted it; false, doing nothing, for an unstarted or finished
// observation. `errorName` is empty for a success; `resultText` is absent
// when the call has no result text.
bool finishObservation(ObservationState& state, DispatchOutcome outcome, std::string_view errorName,
                       std::optional<std::string_view> resultText);

// Closes a started, unfinished observation as host_fatal with the error name
// "DispatchObservationUnwound" and no result text; the answer is ignored.
void unwindObservation(ObservationState& state);

// Re-observes the written target: fills the after part of the record and
// sets its taken and target flags. Paths are opened without following a
// final symbolic link and without blocking, and only regular files are read.
void reobserveWriteTarget(exec::WriteEvidence& evidence);

// The SHA-256 of the bytes as 64 lowercase hexadecimal digits; nothing when
// the digest cannot be set up.
std::optional<HexDigest> sha256Hex(std::string_view bytes);

}  // namespace varnell::tools::observe
