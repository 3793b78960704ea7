// The tool round of a turn whose reply asked for tools: every tool_use block
// becomes a pending call (through the required-first gate and admission),
// the round runs as one batch, its results are published, counted and
// turned into the tool-result message, or the run suspends when a call
// waits for the host. The round end (reminders, loop and stall gates)
// decides whether the run goes on.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/content.hpp"
#include "engine/loop/stall_gate.hpp"
#include "engine/loop/turn.hpp"
#include "engine/permissions/hooks.hpp"
#include "engine/permissions/permissions.hpp"
#include "engine/tools/admission.hpp"
#include "engine/tools/pending_call.hpp"
#include "engine/tools/tool_context.hpp"
#include "engine/verify/test_evidence.hpp"

namespace varnell::agent {

// Projection totals shared by a session's runs (atomic adds; the artifact
// byte figure is a maximum).
struct ProjectionCounters {
  std::atomic<std::uint64_t> raw{0};
  std::atomic<std::uint64_t> projected{0};
  std::atomic<std::uint64_t> artifactBytes{0};
  std::atomic<std::uint64_t> spills{0};
  std::atomic<std::uint64_t> fallback{0};
  std::atomic<std::uint64_t> largestSessionArtifactBytes{0};
  std::atomic<std::uint64_t> exhaustedRounds{0};
};

// What the round works with, fixed for the run.
struct ToolRoundServices {
  // The run's tool context; every call runs with a copy.
  tools::ToolContext tools;
  // Admission's context; the round sets its request id and the learning-turn
  // and verifier-leads flags.
  tools::validate::AdmissionContext admission;
  std::vector<hooks::HookGroup> postToolUse;
  permissions::CommandObligations* obligations = nullptr;
  ProjectionCounters* counters = nullptr;
  bool concurrentSuspension = false;
  // Bytes the round's ReadArtifact calls may be charged; 0: the tool
  // context's turn result budget.
  std::uint64_t recoveryAllowance = 0;
  // Whether the round belongs to a learning turn.
  std::function<bool()> learningTurn;
  // The run's stall window (with the run's stall record in its gate states).
  gates::StallWindow stallWindow;
  // Told about test-file edits that may weaken tests.
  test_evidence::WeakeningWatcher weakeningWatcher;
  // After the batch: the bookkeeping of other gates over the round's calls
  // (test evidence, stall detector, delivery cadence).
  std::function<void(TurnState&, std::span<const tools::PendingCall>)> afterBatch;
  // After the result blocks: further blocks of the tool-result message
  // (reminders, coverage notes).
  std::function<void(TurnState&, std::span<const tools::PendingCall>,
                     std::vector<content::Block>&)>
      beforeAppend;
  // After the message is in the conversation: the round end (plan receipt,
  // tool-loop and stall gates, follow-up compaction); the standard one
  // unless set.
  std::function<void(TurnState&, TurnResult&)> roundEnd;
  std::function<void(std::string_view stopReason)> stopHooks;
};

// The tool round as the turn's phase after a tool reply.
TurnPhase makeToolRound(std::shared_ptr<ToolRoundServices> services);

// The reply's tool_use blocks as pending calls, in reply order: calls
// refused by a pending required-first route get the required_first_pending
// error, the others go through admission.
std::vector<tools::PendingCall> dispatchReply(TurnState& turn, ToolRoundServices& services,
                                              std::span<const content::Block> reply);

}  // namespace varnell::agent
