// The candidate gate: a runtime policy asked while a model response streams
// in and again before the assembled response (the candidate) is committed to
// the conversation. When it rejects the candidate the turn discards it and
// the run ends with stop reason budget. Session runs install their durable
// capacity as this gate; sub-runs carry none.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/loop/finish_tracker.hpp"
#include "engine/loop/run_end.hpp"
#include "engine/loop/run_event.hpp"

namespace varnell::agent {

// The turn number and the attempt's sequence number within the run.
struct AttemptKey {
  std::uint32_t turn = 0;
  std::uint32_t sequence = 0;
};

// One streamed piece of the candidate: text, thinking or a reasoning item
// (text), or a tool call (id, name, input).
struct Chunk {
  enum class Kind : std::uint8_t { text = 0, thinking = 1, reasoningItem = 2, toolCall = 3 };
  Kind kind = Kind::text;
  std::string_view text;
  std::string_view id;
  std::string_view name;
  std::string_view input;
};

// Why an armed attempt is released: {0, 0} after the candidate was committed;
// otherwise the first byte is 1 and the second says why.
struct ReleaseReason {
  std::uint8_t notCommitted = 0;
  std::uint8_t why = 0;

  static constexpr ReleaseReason committed() { return {0, 0}; }
  static constexpr ReleaseReason attemptFailed() { return {1, 1}; }
  static constexpr ReleaseReason budgetStop() { return {1, 2}; }
  static constexpr ReleaseReason noContent() { return {1, 3}; }
  static constexpr ReleaseReason other() { return {1, 4}; }
};

struct CandidateGateOps {
  void (*beginAttempt)(void* gate, AttemptKey key) = nullptr;
  bool (*rejectChunk)(void* gate, AttemptKey key, const Chunk& chunk) = nullptr;
  bool (*refuseCommit)(void* gate, AttemptKey key) = nullptr;
  void (*release)(void* gate, AttemptKey key, ReleaseReason reason) = nullptr;
};

struct CandidateGate {
  void* gate = nullptr;
  const CandidateGateOps* ops = nullptr;
  bool present = false;
};

// One attempt's view of the gate: armed from begin() until it is released.
class GateAttempt {
 public:
  GateAttempt() = default;
  GateAttempt(const CandidateGate& gate, AttemptKey key) noexcept : gate_(gate), key_(key) {}

  // Arms the attempt when the gate is present.
  void begin();
  // Asks the gate about one chunk; false without a gate.
  bool rejects(const Chunk& chunk) const;
  // Asks the gate before the commit of an armed attempt; false when not armed.
  bool refusesCommit() const;
  // Disarms and releases with the reason; nothing when not armed.
  void release(ReleaseReason reason);

  bool armed() const noexcept { return armed_; }
  AttemptKey key() const noexcept { return key_; }

 private:
  CandidateGate gate_;
  AttemptKey key_;
  bool armed_ = false;
};

// Ends the run with stop reason budget: releases an armed attempt with
// {1, 2}, sends the gate notice (run event 30) and the run end (run event 40,
// "budget"), and fills the result with the turn and the tool-call count.
void stopForBudget(TurnResult& result, const RunEventSink& sink, const RunIds& ids,
                   const RunIdentity& identity, std::uint32_t turn, std::uint32_t toolCalls,
                   GateAttempt& attempt);

// The WARN lines (scope "agent", with the request id) of the turn's two
// candidate-gate exits: a chunk rejected while streaming, and an assembled
// candidate refused before its commit.
void logCandidateRejectedByPolicy(std::string_view requestId, std::uint32_t turn);
void logCandidateRefusedAtCommit(std::string_view requestId, std::uint32_t turn);

}  // namespace varnell::agent
