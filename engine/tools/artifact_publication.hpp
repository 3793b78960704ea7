// The batch commit boundary of a turn's tool calls: every artifact the calls
// staged is published into the blob store, and a result text that names an
// artifact which could not be published is repaired so that the conversation
// never points at an artifact that does not exist. Also the per-turn recovery
// allowance: the bytes ReadArtifact calls may read back in one turn, the calls
// beyond it deferred to the next turn and answered with a fixed JSON.
//
// These run on the turn loop's thread (or the thread of an ExecuteCode
// script) after the calls have finished; publication takes the store lock.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/base/error.hpp"
#include "engine/tools/spool.hpp"

namespace varnell::tools::artifacts {

// The state of a pending call that the recovery allowance defers to the next
// turn (0 is a call admitted to run).
inline constexpr std::uint8_t kCallStateToRun = 0;
inline constexpr std::uint8_t kCallStateDeferred = 2;

// ReadArtifact's largest read: the most one read is charged.
inline constexpr std::uint64_t kRecoveryReadCap = 32768;

// The fields of one pending call that publication reads and repairs.
struct CommitCall {
  OutputSpools& outputSpools;
  std::string_view toolName;  // as the model sent it
  std::string& resultText;    // empty while the call has no result
  bool& isError;
};

// Publishes the staged artifacts of every call, in order, and clears each
// call's spools area. A whole-result artifact that cannot be published is
// carried inline instead when its capture was complete and it is within its
// slot's inline retention limit; otherwise the result becomes a tool error
// (ArtifactPublishFailed). Field artifacts that fail are repaired in the text
// (publishAtCommitBoundary). Warnings carry requestId in their prefix. Fails
// only with OutOfMemory, which stops at that call: its spools are dropped and
// the later calls are left as they are.
std::expected<void, Error> publishToolResults(std::span<CommitCall> calls,
                                              std::string_view requestId);

// Publishes the field artifacts of the area (slots with a field prefix X) and
// returns the text with, for each one that failed, the member
// X_artifact_id set to null and followed by X_storage_error, and the members
// X_recoverable:true and X_read replaced by X_recoverable:false. The area is
// cleared (unpublished files are removed). Fails only with OutOfMemory.
std::expected<std::string, Error> publishAtCommitBoundary(std::string_view text,
                                                          OutputSpools& area);

// The text with the first occurrence of needle replaced; an unchanged copy
// when there is none. Allocation failure throws std::bad_alloc.
std::string replaceFirst(std::string_view text, std::string_view needle,
                         std::string_view replacement);

// The fields of one pending call that the recovery allowance reads and sets.
struct RecoveryCall {
  std::string_view toolName;
  std::uint8_t& state;
};

struct RecoveryPlan {
  std::uint64_t allowance = 0;      // bytes this turn's reads may be charged
  std::uint64_t chargePerRead = 0;  // what each read is charged up front
  std::uint64_t charged = 0;
  std::uint64_t deferred = 0;  // calls moved to the next turn
};

// Charges each ReadArtifact call still to run min(readLimit, 32768) bytes (at
// least 1) against half of what remains of the allowance; the calls that do
// not fit get kCallStateDeferred.
RecoveryPlan planRecoveryReads(std::span<RecoveryCall> calls, std::uint64_t readLimit,
                               std::uint64_t remainingAllowance) noexcept;

// The answer of a deferred ReadArtifact call:
//   {"error":"recovery_allowance_exhausted","artifact_id":<id or null>,"offset":N,
//    "allowance_bytes":N,"charged_bytes":N,"hint":"..."}
// The id and offset come from the call's arguments (offset 0 when absent or
// not a non-negative integer). Fails only with OutOfMemory.
std::expected<std::string, Error> recoveryAllowanceExhaustedJson(std::string_view arguments,
                                                                 std::uint64_t allowance,
                                                                 std::uint64_t charged);

// A non-negative integer member of a call's arguments, or nothing when the
// member is absent. InvalidArtifactArgs when the arguments are not a JSON
// object or the member is anything else.
std::expected<std::optional<std::uint64_t>, Error> readIntegerArgument(std::string_view arguments,
                                                                       std::string_view name);

}  // namespace varnell::tools::artifacts

namespace varnell::tools::exec {

// "recovery allowance: charged=<n> allowance=<n> deferred=<n>" (INFO, scope
// "agent").
void logRecoveryAllowance(std::uint64_t charged, std::uint64_t allowance, std::uint64_t deferred);

// The tool error of a call that asks for the user while another call of the
// turn is already suspended waiting for one. Fails only with OutOfMemory.
std::expected<std::string, Error> concurrentSuspendError(std::string_view toolName);

}  // namespace varnell::tools::exec
