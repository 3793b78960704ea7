// The agent run entry: runs one complete agent for a caller inside the
// engine that is not the session's own run (sub-agents, task batches,
// background agent jobs, the isolated verifier). It builds the run's
// settings from the caller's options, gives the agent a conversation holding
// its prompt, opens knowledge-graph access when configured, applies the
// caller's provider overrides for the length of the run, invokes the agent
// and condenses the conversation into the result. Everything it acquired or
// changed is released or restored before it returns.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/conversation.hpp"
#include "engine/base/error.hpp"
#include "engine/knowledge/client.hpp"
#include "engine/loop/invocation.hpp"
#include "engine/loop/tool_round.hpp"

namespace varnell::agent {

struct AgentResult {
  // The text blocks of every assistant message, in order, joined with no
  // separator.
  std::string text;
  std::uint32_t turns = 0;
  std::uint32_t toolCalls = 0;
  std::uint32_t requirementCount = 0;  // items in the run's requirement ledger
  StopReason stopReason = StopReason::end_turn;
  Error error = Error::None;  // when set the other fields are unset
};

struct TranscriptDigest {
  std::string lastText;               // the last assistant message's text
  std::vector<std::string> commands;  // every Bash call's "command", in order
};

// Provider request options that replace the provider's for the run; each
// absent field keeps the provider's own value.
struct RequestOverrides {
  std::optional<provider::ToolChoice> toolChoice;
  std::optional<std::string> responseFormat;
  std::optional<std::string> promptCacheKey;
  std::optional<float> temperature;
  std::optional<float> topP;
  std::optional<provider::ReasoningEffort> effort;
  std::optional<bool> parallelToolCalls;
  bool inForce = false;
};

struct RunOptions {
  TranscriptDigest* digestOut = nullptr;
  const SkillRouterConfig* skillRouter = nullptr;
  model_http::AttemptReport* attemptReportOut = nullptr;
  std::optional<double> costBudgetUsd;
  telemetry::SpanStore* spanStore = nullptr;
  std::optional<std::vector<tools::ToolDefinition>> toolsOverride;
  // The model priced, routed and named; absent: the provider's current one.
  std::optional<std::string> priceModel;
  RequestOverrides requestOverrides;
  std::string stateRoot;
  const lodestar::Config* kgConfig = nullptr;
  // A whole conversation to run instead of a new one holding the prompt; the
  // run takes it and frees it at the end.
  std::unique_ptr<conversation::Conversation> conversation;
  std::uint32_t maxTurns = 0;
  std::optional<std::array<char, 24>> ownerKey;
  std::uint8_t featureFlags = 0;
  std::optional<provider::ReasoningEffort> effortOverride;
  std::optional<std::uint8_t> modeOverride;
  RunIds runId{};
  std::uint8_t streamRetryBudget = 0;
  bool skillRouting = false;
  bool auxiliaryRun = false;
  // The caller's tool-round services (the run's tool context among them);
  // the run entry binds its own knowledge-graph client and abort flags into
  // a copy. Absent: the settings' own tool round, if any.
  std::shared_ptr<const ToolRoundServices> toolRound;
  // Where the agent works (git runs here for a test baseline).
  std::string workspace;
};

// Runs the agent. `settings` are the caller's run settings; the run works on
// a copy in which every gate and nudge is off (with their default
// thresholds), the stream retry delay is 500 ms with no general allowance,
// and the turn limit, cost budget, owner key, mode and feature flags come
// from the options. Always returns; the result's error tells success:
// AgentEffortUnsupportedProvider (an effort override for a provider that
// cannot set one; nothing touched), the knowledge-graph client's error, or
// the invocation's (ServerToolsUnsupported, SkillPolicyRequired,
// OutOfMemory, ...).
//
// Provider overrides: overlapping runs on one provider each run with the
// provider's own settings plus their own overrides (the newest run's are in
// force while several are), and the provider is back to its own settings
// once the last of them ends.
AgentResult runAgent(const provider::ProviderInterface& provider,
                     const std::vector<tools::ToolDefinition>& tools, const RunSettings& settings,
                     AbortFlags* abort, std::string_view prompt, RunOptions options,
                     const RunEventSink& sink);

// The digest of a conversation: the last assistant message's text and the
// "command" of every Bash call (tool name exactly "Bash", input a JSON
// object with exactly one "command" member that is a string).
TranscriptDigest digestOf(const conversation::Conversation& conversation);

// The text blocks of every assistant message, in order.
std::string assistantText(const conversation::Conversation& conversation);

}  // namespace varnell::agent
