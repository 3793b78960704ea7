// The engine function interface's status codes, messages and call protocol.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.hpp"
#include "engine/interface/varnell.h"
#include "engine/permissions/session_grants.hpp"
#include "engine/run/checkpoint/restore_issues.hpp"
#include "engine/skills/session_binding.hpp"

namespace varnell::runtime {
class Runtime;
class RuntimeUse;
}  // namespace varnell::runtime
namespace varnell::session {
class Session;
}
namespace varnell::mcp {
struct SessionSelection;
}

namespace varnell::abi {

enum class Status : std::uint32_t {
  Ok = 0,
  InvalidArgument = 1,
  OutOfMemory = 2,
  Busy = 3,
  StaleRun = 4,
  AbortTooLate = 5,
  InvalidState = 6,
  Internal = 7,
  CallbackFailed = 8,
  Unclassified = 9,
  ResourceLimit = 10,
  SkillCatalogInvalid = 11,
  StaleSkillCatalog = 12,
  SkillNotFound = 13,
  InvalidSkillArguments = 14,
  SkillPolicyViolation = 15,
  SkillUnavailable = 16,
  StaleCompactOperation = 17,
  CheckpointBudgetRequired = 18,
  CheckpointCorrupt = 19,
  CheckpointUnsupported = 20,
  CheckpointIncompatible = 21,
  CheckpointIoFailed = 22,
  LogicalSessionConflict = 23,
  McpCatalogNotRefreshed = 24,
  InvalidMcpSelection = 25,
  Reserved26 = 26,
  SkillCatalogIncomplete = 27,
  ImageInputUnsupported = 28,
  ImageInputUnknown = 29,
  GoalConflict = 30,
  MessagePositionOutOfRange = 31,
  NotAUserMessage = 32,
  MessagePositionCompacted = 33,
};

constexpr std::uint32_t code(Status s) noexcept { return static_cast<std::uint32_t>(s); }

inline constexpr std::size_t kMessageBufferSize = 192;
inline constexpr std::string_view kGenericStatusText = "Varnell error";
inline constexpr std::string_view kOperationFailedText = "Varnell operation failed";

// The text of a status code; "Varnell error" for codes without one (0, 7, 9,
// 26-29 and anything above 33).
std::string_view statusText(std::uint32_t status) noexcept;

// Formats the status text, ": " and the failure name into the 192-byte
// message buffer; "Varnell operation failed" when that does not fit.
std::string_view formatStatusMessage(std::span<char, kMessageBufferSize> buffer,
                                     std::uint32_t status, std::string_view failureName) noexcept;

// Writes the composed message for (status, error) into out (when given) and
// returns the status unchanged.
std::uint32_t statusMessage(std::uint32_t status, Error error, BytesV1* out) noexcept;

// Copies a literal message into out (when given). When the allocation fails
// out stays empty.
void setOutError(std::string_view message, BytesV1* out) noexcept;

// setOutError and return the status: the usual way an operation fails with a
// literal text.
std::uint32_t fail(Status status, std::string_view message, BytesV1* out) noexcept;
// statusMessage for a status given by its name.
std::uint32_t fail(Status status, Error error, BytesV1* out) noexcept;

// Why an operation stops: the status and the out_error text (a literal or
// the composed "<status text>: <failure name>").
struct Refusal {
  std::uint32_t status = 0;
  std::string message;

  static Refusal literal(Status status, std::string_view message);
  static Refusal composed(Status status, Error error);
  bool operator==(const Refusal&) const = default;
};

// Writes the refusal's text into out (when given) and returns its status.
std::uint32_t refuse(const Refusal& refusal, BytesV1* out) noexcept;

// Sets out to the empty string (when given).
void clearBytes(BytesV1* out) noexcept;

// Releases a string the engine filled; null does nothing; both fields become 0.
void freeBytes(BytesV1* bytes) noexcept;

// Failure-to-status tables.
// Runtime-level steps (runtime_create, session_create touching the runtime,
// the workspace or the file system).
std::uint32_t statusFromError(Error error) noexcept;
// Configure calls (set_model and the calls holding the configure guard).
std::uint32_t statusFromCallError(Error error) noexcept;
// After a host record has been validated and copied.
std::uint32_t statusFromRecordError(Error error) noexcept;

// The facade guard of a session handle: which facade call holds it.
enum class FacadeGuard : std::uint8_t {
  free = 0,
  runStart = 1,
  compact = 2,
  configure = 3,
  read = 4,
  close = 5,
};

inline constexpr std::string_view kSessionRequired = "session is required";
inline constexpr std::string_view kRuntimeRequired = "runtime is required";
inline constexpr std::string_view kNoOwningRuntime = "Session has no owning Runtime";
inline constexpr std::string_view kActiveFacadeCall = "Session has an active facade call";
inline constexpr std::string_view kSessionPoisoned =
    "Session is poisoned by a previous admitted Run failure";

// The session handle the host holds: its mutex guards the facade guard.
class SessionHandle {
 public:
  SessionHandle(runtime::Runtime* owner, std::unique_ptr<session::Session> engineSession);
  ~SessionHandle();
  SessionHandle(const SessionHandle&) = delete;
  SessionHandle& operator=(const SessionHandle&) = delete;

  runtime::Runtime* owner() const noexcept { return owner_; }
  session::Session* session() const noexcept { return session_.get(); }

  // Sets the guard to `kind` when it is free; false otherwise.
  bool tryEnterGuard(FacadeGuard kind);
  // Returns the guard from `kind` to free; any other state is a broken invariant.
  void leaveGuard(FacadeGuard kind);
  bool tryBeginConfigure() { return tryEnterGuard(FacadeGuard::configure); }
  void endConfigureCall() { leaveGuard(FacadeGuard::configure); }
  void endReadCall() { leaveGuard(FacadeGuard::read); }
  FacadeGuard guard();

  // The poison flag is set by an admitted run that failed (or a compaction
  // that left the session over its budget) and never cleared.
  void poison() noexcept { poisoned_.store(true, std::memory_order_release); }
  bool isPoisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }

  // The run disposition: 1 normal, 3 budget exhausted, 4 payload overflow.
  struct Disposition {
    std::uint8_t code = 0;
    std::uint64_t runId = 0;
  };
  Disposition disposition();
  void setDisposition(std::uint8_t code, std::uint64_t runId);

  // The last control operation the handle recorded (kind 2: a compaction;
  // cleared when a run starts).
  struct LastOperation {
    std::uint8_t kind = 0;
    std::uint64_t id = 0;
  };
  LastOperation lastOperation();
  void setLastOperation(LastOperation operation);

  // The durable usage: the checkpoint size of the session after the last
  // accepted change, export, run or compaction.
  std::uint64_t checkpointSize();
  void setCheckpointSize(std::uint64_t size);

  // Generations: of the last exported checkpoint (0 before the first), of
  // the permission policy (1 for a new session) and of the MCP catalog the
  // selection was resolved against (0 without a selection).
  std::uint64_t checkpointGeneration();
  void setCheckpointGeneration(std::uint64_t generation);
  std::uint64_t policyGeneration();
  std::uint64_t catalogGeneration();

  // The permission grants, the policy fingerprint, the MCP selection (null
  // without one) and the Skill binding. They change only inside a configure
  // call (the grants excepted, which have their own mutex).
  const permissions::SessionGrants& grants() const noexcept { return *grants_; }
  const std::array<std::uint8_t, 32>& policyFingerprint() const noexcept { return policyFingerprint_; }
  void setPolicyFingerprint(const std::array<std::uint8_t, 32>& fingerprint) noexcept {
    policyFingerprint_ = fingerprint;
  }
  const mcp::SessionSelection* mcpSelection() const noexcept { return mcpSelection_.get(); }
  const skills::SessionSkillBinding& skillBinding() const noexcept { return skillBinding_; }

  // What a restore carried over and what it had to leave behind; set once,
  // before the handle is handed to the host.
  struct RestoreRecord {
    bool restored = false;
    std::uint32_t invalidatedSkillAuthority = 0;
    std::uint32_t invalidatedPermissionRules = 0;
    std::uint32_t invalidatedMcpBindings = 0;
    bool degraded = false;
    std::vector<checkpoint::RestoreIssue> issues;
  };
  struct RestoredAuthority {
    std::uint64_t checkpointGeneration = 0;
    std::uint64_t policyGeneration = 0;
    std::unique_ptr<permissions::SessionGrants> grants;
    std::unique_ptr<mcp::SessionSelection> mcpSelection;  // its generation is the catalog generation
    skills::SessionSkillBinding skillBinding;
    RestoreRecord record;
  };
  void restoreAuthority(RestoredAuthority authority);
  const RestoreRecord& restoreRecord() const noexcept { return restoreRecord_; }

  static SessionHandle* fromC(VarnellSessionHandle* h) noexcept {
    return reinterpret_cast<SessionHandle*>(h);
  }
  VarnellSessionHandle* toC() noexcept { return reinterpret_cast<VarnellSessionHandle*>(this); }

 private:
  std::mutex mutex_;
  FacadeGuard guard_ = FacadeGuard::free;
  std::atomic<bool> poisoned_{false};
  runtime::Runtime* owner_ = nullptr;
  std::unique_ptr<session::Session> session_;
  Disposition disposition_;
  LastOperation lastOperation_;
  std::uint64_t checkpointSize_ = 0;
  std::uint64_t checkpointGeneration_ = 0;
  std::uint64_t policyGeneration_ = 1;
  std::uint64_t catalogGeneration_ = 0;
  std::unique_ptr<permissions::SessionGrants> grants_ = std::make_unique<permissions::SessionGrants>(1);
  std::array<std::uint8_t, 32> policyFingerprint_{};
  std::unique_ptr<mcp::SessionSelection> mcpSelection_;
  skills::SessionSkillBinding skillBinding_;
  RestoreRecord restoreRecord_;
};

// Which steps of the call protocol an operation performs.
struct CallSpec {
  bool ownerCheck = true;
  bool runtimeUse = true;
  std::optional<FacadeGuard> guard;
  bool poisonCheck = true;
};

inline constexpr CallSpec kCloseCall{true, true, FacadeGuard::close, false};
inline constexpr CallSpec kRunStartCall{true, true, FacadeGuard::runStart, true};
inline constexpr CallSpec kCompactCall{true, true, FacadeGuard::compact, true};
inline constexpr CallSpec kUnguardedCall{true, true, std::nullopt, true};  // cancel, abort, submit
// set_model, rewind, the permission and prompt-profile calls, the goal calls.
inline constexpr CallSpec kConfigureCall{false, false, FacadeGuard::configure, true};
// Read calls without a runtime use (goal and team views).
inline constexpr CallSpec kReadCall{false, false, FacadeGuard::read, false};

// One session-level call: enter() runs the protocol steps (null handle, owning
// runtime, runtime use, facade guard, poison flag); the destructor gives back
// whatever was taken, on every path.
class SessionCall {
 public:
  SessionCall();
  ~SessionCall();
  SessionCall(const SessionCall&) = delete;
  SessionCall& operator=(const SessionCall&) = delete;

  // 0 when the call may go on; otherwise the status, with out_error filled.
  std::uint32_t enter(VarnellSessionHandle* handle, const CallSpec& spec, BytesV1* out_error);

  SessionHandle& handle() const noexcept { return *handle_; }
  // Forgets the guard without leaving it: the handle is about to go.
  void forgetGuard() noexcept { guard_.reset(); }

 private:
  SessionHandle* handle_ = nullptr;
  std::unique_ptr<runtime::RuntimeUse> use_;
  std::optional<FacadeGuard> guard_;
};

// Runs an interface operation body, mapping an allocation failure that escapes
// it to status 2.
template <typename Body>
std::uint32_t guarded(BytesV1* out_error, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return statusMessage(code(Status::OutOfMemory), Error::OutOfMemory, out_error);
  }
}

}  // namespace varnell::abi
