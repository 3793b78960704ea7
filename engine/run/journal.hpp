// The run journal of a session's state directory: the run lease
// ("tool-observations.lock", a fixed 256-byte lease record, taken through
// claim files beside it) and the append-only journal
// ("tool-observations.jsonl", one JSON envelope line per event).
//
// A run opens the journal (Journal::open): the lease is taken, the journal is
// replayed for the session, a torn last line and a previous run of the session
// that never finished are settled, and the "run_started" event is written.
// While the run lasts its events are appended under the journal's own mutex,
// each line whole in one write and synced. The run's end is recorded as
// "run_finished", then the lease is released.
//
// Lease record: a compact JSON object {"schema_version":
// "quillmarks-run-lease-v1","pid":..,"run_id":..,"acquired_wall_ns":..,
// "state":"running"|"publication_pending"|"released"} padded with blanks to
// 255 bytes and a line feed. Journal line: {"schema_version":
// "quillmarks-tool-observation-journal-v2","sequence":..,
// "monotonic_elapsed_ns":..,"session_id":..,"run_id":..,"event":{"<kind>":
// {...}}} and a line feed, kinds run_started, tool_observation,
// provider_attempt, run_finished and run_abandoned.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "engine/base/error.hpp"
#include "engine/base/int128.hpp"

namespace varnell::telemetry {
struct ProviderAttempt;
}

namespace varnell::journal {

inline constexpr std::string_view kLockFileName = "tool-observations.lock";
inline constexpr std::string_view kJournalFileName = "tool-observations.jsonl";
inline constexpr std::string_view kLeaseSchema = "quillmarks-run-lease-v1";
inline constexpr std::string_view kEnvelopeSchema = "quillmarks-tool-observation-journal-v2";
// Replay also accepts lines of the first envelope version.
inline constexpr std::string_view kEnvelopeSchemaV1 = "quillmarks-tool-observation-journal-v1";

// Paths are built in buffers of this many bytes (at most 1024 characters and
// a terminator).
inline constexpr std::size_t kPathBufferBytes = 1025;
// The journal file never grows beyond this.
inline constexpr std::uint64_t kMaxJournalBytes = 67108864;
inline constexpr std::size_t kMaxManifestEntries = 128;
inline constexpr std::uint32_t kLeaseAttempts = 16;
inline constexpr std::size_t kLeaseRecordBytes = 256;
// Milliseconds an empty lock file nobody else holds open is left alone
// before it is taken over.
inline constexpr std::uint64_t kLegacyLeaseWaitMs = 100;
// An abandoned run's running tool name keeps at most this many bytes.
inline constexpr std::size_t kMaxToolNameBytes = 64;

// 24 lowercase hexadecimal characters.
using RunId = std::array<char, 24>;
// 64 lowercase hexadecimal characters of a SHA-256 digest.
using HexDigest = std::array<char, 64>;

// One section of the run's prompt as "run_started" lists it. The id is
// borrowed for the open.
struct PromptSection {
  std::string_view id;
  std::int64_t order = 0;
  std::uint8_t origin = 0;        // 0 "kernel", 1 "host"
  std::uint8_t sectionClass = 0;  // 0 "locked", 1 "replaceable", 2 "removable", 3 "generated"
  std::array<std::uint8_t, 32> sha256{};
};

// Who holds a busy lease.
struct LeaseHolder {
  i128 acquiredWallNs = 0;
  std::int64_t pid = 0;
  // 0 not set, 1 the holder's lease was read, 2 another live process has the
  // lock file open, 3 holder not identified.
  std::uint8_t kind = 0;
};

// A previous run of the session that started and never finished.
struct AbandonedRun {
  i128 started_wall_ns = 0;
  std::uint64_t last_monotonic_elapsed_ns = 0;
  std::uint64_t open_dispatches = 0;
  std::uint64_t open_provider_attempts = 0;
  std::uint64_t tool_name_len = 0;  // 0 to 64
  RunId run_id{};
  // The tool dispatched last, while that dispatch is still open.
  std::array<char, kMaxToolNameBytes> tool_name{};

  std::string_view toolName() const noexcept {
    return {tool_name.data(), static_cast<std::size_t>(tool_name_len < kMaxToolNameBytes ? tool_name_len
                                                                                    : kMaxToolNameBytes)};
  }
};

struct DiscardedTail {
  std::uint64_t bytes = 0;
  HexDigest sha256{};
};

// Filled by the open as far as it got; the caller clears it before the call.
struct RunStartReport {
  LeaseHolder holder;
  AbandonedRun abandoned;
  bool abandoned_present = false;
  DiscardedTail discarded_tail;
  bool discarded_tail_present = false;
};

// What a run hands to the open.
struct RunStart {
  std::span<const PromptSection> manifest;  // borrowed
  std::array<std::uint8_t, 32> prompt_digest{};
  bool prompt_present = false;  // "run_started" carries the manifest and digest
  RunStartReport* report = nullptr;
  // A previous run of the session left unfinished is closed as abandoned and
  // a torn last line is cut off; without it both refuse the open.
  bool recover = false;
};

// The lease states, written as "running", "publication_pending", "released".
enum class LeaseState : std::uint8_t { running = 0, publication_pending = 1, released = 2 };

// The open journal of one run. Moves; the journal's own state (descriptors,
// mutex, replay state) stays in one place.
class Journal {
 public:
  // Opens the journal of `directory` for a new run of the session.
  //
  // Failures: JournalBusy (another run holds the lease, or 16 claim attempts
  // were used up; the report's holder says who), UnfinishedRun (a previous
  // run of the session never finished and `recover` is off; nothing is
  // appended), PartialRecord (the last line is torn and `recover` is off, or
  // the file holds no complete line), RunPublicationPending (the lease left by
  // an earlier run still waits for its publication), PromptRecordTooLarge
  // (more than 128 manifest entries), InvalidRecord (the journal does not
  // replay), NoSpaceLeft (the lock or journal path does not fit 1025 bytes),
  // NameTooLong (a claim path does not fit), ArtifactTooLarge (the journal is,
  // or with the new lines would become, larger than 64 MiB), OpenFailed,
  // NotRegularFile, OutOfMemory, and for failing file operations
  // LeaseOpenFailed, LeaseLockFailed, LeaseRecordTooLarge, LeaseWriteFailed,
  // CloseOnExecFailed, StatFailed, SeekFailed, ReadFailed, WriteFailed,
  // TruncateFailed, SyncFailed, DirectoryOpenFailed. A failed open leaves no
  // descriptor open and no claim file behind and removes a lock file it
  // created itself.
  static std::expected<Journal, Error> open(std::string_view directory, std::string_view sessionId,
                                            const RunStart& start);

  Journal(Journal&&) noexcept;
  Journal& operator=(Journal&&) noexcept;
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;
  // Closes the journal file; when the run's end was recorded and a release
  // was asked for but has not happened, releases the lease (its failure is
  // dropped); closes the lock file, which lets go of the file lock. A lease
  // that was never released stays in the lock file for the next open to
  // judge.
  ~Journal();

  std::string_view runId() const noexcept;
  std::string_view sessionId() const noexcept;
  // The sequence of this run's "run_started" line and the next sequence the
  // journal will write.
  std::uint64_t firstSequence() const noexcept;
  std::uint64_t nextSequence() const noexcept;
  bool failed() const noexcept;
  bool finished() const noexcept;
  bool released() const noexcept;

  // Appends one tool_observation event whose record is `body`, a compact
  // single-member JSON object such as {"dispatch_started":{...}}.
  // JournalFailed after an earlier failed write, RunAlreadyFinished once the
  // end is recorded, InvalidRecord for a body that is not such an object,
  // DuplicateIntent for a dispatch id started twice, ResultWithoutIntent for
  // a dispatch_finished without its start, ArtifactTooLarge; a failed write
  // (WriteFailed, SyncFailed, OutOfMemory) marks the journal failed.
  std::expected<void, Error> recordObservation(std::string_view body);

  // Appends one provider_attempt event for `record` when the journal has
  // neither failed nor finished and the record is valid
  // (isValidExecutionEffect); answers whether it was recorded. A failed
  // write marks the journal failed.
  bool recordProviderAttempt(const telemetry::ProviderAttempt& record);

  // Records "run_finished" with the stop reason and the wall clock. With
  // `publicationPending` the lease record is first rewritten as
  // "publication_pending". JournalFailed, RunAlreadyFinished,
  // RunHasPendingEffects (a dispatch is still open; nothing is written); a
  // failed lease rewrite or line write marks the journal failed and is
  // returned.
  std::expected<void, Error> recordRunFinished(std::string_view stopReason, bool publicationPending);

  // Releases the lease: the record is rewritten as "released", the lock file
  // removed while it is still this lease's file, the directory synced and
  // the lock file closed. Success at once when already released; LeaseLost
  // without a lock file; LeaseReleaseFailed when neither the rewrite nor the
  // removal worked (the lease then stays held). RunNotFinished before the
  // run's end is recorded.
  std::expected<void, Error> releaseLease();

  // Records the end and releases the lease, in that order.
  std::expected<void, Error> finishRun(std::string_view stopReason);

  struct State;

 private:
  explicit Journal(std::unique_ptr<State> state) noexcept;
  std::unique_ptr<State> state_;
};

// Whether a provider attempt record may be journalled: the schema label;
// "attempt_id" lowercase hex and not all "0"; for a started attempt also an
// "actor_id" of lowercase hex, "request_sha256" lowercase hex and not all
// "0", a logical turn and physical attempt of at least 1, the attempt not
// above "max_attempts", and "attempt_id" recomputed from the record's own
// fields.
bool isValidExecutionEffect(const telemetry::ProviderAttempt& record);

// The provider_attempt event body of a record: {"started":{...}} or
// {"finished":{...}}.
std::string providerAttemptBody(const telemetry::ProviderAttempt& record);

}  // namespace varnell::journal
