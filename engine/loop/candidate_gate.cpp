#include "engine/loop/candidate_gate.hpp"

#include "engine/base/log.hpp"

namespace varnell::agent {

void GateAttempt::begin() {
  if (!gate_.present || gate_.ops == nullptr) return;
  if (gate_.ops->beginAttempt != nullptr) gate_.ops->beginAttempt(gate_.gate, key_);
  armed_ = true;
}

bool GateAttempt::rejects(const Chunk& chunk) const {
  if (!gate_.present || gate_.ops == nullptr || gate_.ops->rejectChunk == nullptr) return false;
  return gate_.ops->rejectChunk(gate_.gate, key_, chunk);
}

bool GateAttempt::refusesCommit() const {
  if (!armed_ || !gate_.present || gate_.ops == nullptr || gate_.ops->refuseCommit == nullptr) {
    return false;
  }
  return gate_.ops->refuseCommit(gate_.gate, key_);
}

void GateAttempt::release(ReleaseReason reason) {
  if (!armed_) return;
  armed_ = false;
  if (gate_.present && gate_.ops != nullptr && gate_.ops->release != nullptr) {
    gate_.ops->release(gate_.gate, key_, reason);
  }
}

void stopForBudget(TurnResult& result, const RunEventSink& sink, const RunIds& ids,
                   const RunIdentity& identity, std::uint32_t turn, std::uint32_t toolCalls,
                   GateAttempt& attempt) {
  attempt.release(ReleaseReason::budgetStop());
  sink.send(ids, RunEvent{RunEventKind::gateNotice, events::GateNotice{turn, toolCalls, identity}});
  finishWith(result, sink, ids, identity, StopReason::budget, turn, toolCalls);
}

void logCandidateRejectedByPolicy(std::string_view requestId, std::uint32_t turn) {
  util::log::writeWithRequest(util::log::Level::warn, "agent", requestId,
                              "candidate response rejected by runtime policy at turn ", turn);
}

void logCandidateRefusedAtCommit(std::string_view requestId, std::uint32_t turn) {
  util::log::writeWithRequest(util::log::Level::warn, "agent", requestId,
                              "assembled candidate refused at commit, turn ", turn);
}

}  // namespace varnell::agent
