// A session for the checkpoint code in tests and benchmarks: every piece of
// state the checkpoint reads, held in plain members, and a record of what
// the checkpoint did with it. Header only.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/conversation.hpp"
#include "engine/run/checkpoint/session_access.hpp"

namespace varnell::checkpoint::testing {

// Limits that hold back nothing a test or benchmark writes: streams and
// sections up to 1 GiB, texts up to 16 MiB, a million records of at most
// 4096 blocks.
inline Limits roomyLimits(std::uint32_t chunkBytes = 65536) {
  Limits limits;
  limits.maxStreamBytes = kGiB;
  limits.maxSectionBytes = kGiB;
  limits.maxTextBytes = 16 * kMiB;
  limits.maxMessages = 1000000;
  limits.maxBlocksPerMessage = 4096;
  limits.chunkBytes = chunkBytes;
  return limits;
}

class FakeSession final : public SessionAccess {
 public:
  // What a fresh session holds: a model, an empty conversation, the default
  // mode, no grants under policy generation 1.
  conversation::Conversation conversation;
  std::string model = "duvide-sonnet-4-6";
  std::string logicalId = "0123456789abcdef01234567";
  std::uint8_t mode = 0;
  goal::Goal goal;
  std::unique_ptr<permissions::SessionGrants> grants = std::make_unique<permissions::SessionGrants>(1);
  Digest fingerprint{};
  std::optional<mcp::SessionSelection> selection;
  skills::SessionSkillBinding binding;
  std::string profile;
  std::uint64_t lastRunId = 0;
  std::uint64_t lastCompactId = 0;
  std::uint64_t generation = 0;
  std::uint64_t policyGeneration = 1;
  std::uint64_t catalogGeneration = 0;
  std::uint32_t operationKind = 0;
  std::uint64_t operationId = 0;
  BudgetConfig budget;

  // Refusals to answer with, and what happened.
  Error inspectionRefusal = Error::None;
  Error readCallRefusal = Error::None;
  bool inspecting = false;
  bool lastInspectionForExport = false;
  bool inReadCall = false;
  std::optional<std::uint64_t> requiredBytes;
  std::uint64_t durableUsage = 0;
  int commits = 0;

  std::expected<SessionState, Error> beginInspection(bool exportHold) override {
    if (inspectionRefusal != Error::None) return std::unexpected(inspectionRefusal);
    if (inspecting) return std::unexpected(Error::SessionBusy);
    inspecting = true;
    lastInspectionForExport = exportHold;
    SessionState s;
    s.lastRunId = lastRunId;
    s.lastCompactId = lastCompactId;
    s.modelName = model;
    conversation.readState([&](const conversation::Conversation::State& state) {
      s.conversation.messages = state.messages;
      s.conversation.compactBoundary = state.liveStart;
      s.conversation.summary = state.standingAssistantText;
      s.conversation.summaryPresent = state.standingAssistantTextPresent;
    });
    s.logicalSessionId = logicalId;
    s.permissionMode = mode;
    s.goal = &goal;
    s.checkpointGeneration = generation;
    s.policyGeneration = policyGeneration;
    s.catalogGeneration = catalogGeneration;
    s.lastOperationKind = operationKind;
    s.lastOperationId = operationId;
    s.profileSection = profile;
    s.grants = grants.get();
    s.policyFingerprint = fingerprint;
    s.mcpSelection = selection ? &*selection : nullptr;
    s.skillBinding = &binding;
    return s;
  }
  void endInspection() noexcept override { inspecting = false; }
  BudgetConfig budgetConfig() override { return budget; }
  void recordBudgetRequired(std::uint64_t bytes) override { requiredBytes = bytes; }
  std::expected<void, Error> beginReadCall() override {
    if (readCallRefusal != Error::None) return std::unexpected(readCallRefusal);
    inReadCall = true;
    return {};
  }
  void endReadCall() noexcept override { inReadCall = false; }
  void commitExport(std::uint64_t newGeneration, std::uint64_t streamBytes) override {
    generation = newGeneration;
    durableUsage = streamBytes;
    ++commits;
  }
};

// A session with a little of everything: a summary, a goal, a profile, a
// run and a conversation of every block kind behind a compact boundary.
inline void fillEveryKind(FakeSession& s) {
  s.conversation.appendText(conversation::Role::user, "compacted away");
  conversation::Message user;
  user.blocks.push_back(content::Block::text("hello"));
  user.blocks.push_back(content::Block::image("image/png", "AAAA"));
  s.conversation.appendMessage(std::move(user));
  conversation::Message assistant;
  assistant.role = conversation::Role::assistant;
  assistant.blocks.push_back(content::Block::thinking(""));
  assistant.blocks.push_back(content::Block::toolUse("id1", "Read", "{}"));
  assistant.blocks.push_back(content::Block::reasoningItem("k", "{}"));
  s.conversation.appendMessage(std::move(assistant));
  conversation::Message results;
  results.blocks.push_back(content::Block::toolResult("id1", "fine", false));
  results.blocks.push_back(content::Block::toolResult("id2", "bad", true));
  s.conversation.appendMessage(std::move(results));
  s.conversation.setLiveStart(1);
  s.conversation.setStandingAssistantText("summary");
  s.goal.present = true;
  std::memcpy(s.goal.id.data(), "aaaaaaaaaaaaaaaaaaaaaaaa", 24);
  s.goal.objective = "finish";
  s.profile = std::string("R18PRMT\0", 8) + std::string(8, '\0');
  s.lastRunId = 7;
  s.operationKind = 3;
  s.operationId = 7;
  s.generation = 41;
  s.policyGeneration = 5;
}

}  // namespace varnell::checkpoint::testing
