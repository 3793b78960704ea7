// The agent invocation: the one entry through which every agent run reaches
// the run preparation and the turns. Around them it gives the thread a fresh
// attempt report, refuses provider-side server tools, may route a
// procedural skill into the conversation, holds the session goal's clock,
// records an "invoke_agent" span when telemetry is on, and fills the
// caller's attempt report for runs that ended with api_error or
// max_tokens_exhausted.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/error.hpp"
#include "engine/loop/gate_observation.hpp"
#include "engine/loop/run_preparation.hpp"
#include "engine/providers/attempt_report.hpp"
#include "engine/run/goal_clock.hpp"
#include "engine/run/span.hpp"

namespace varnell::agent {

// ---------------------------------------------------------------------------
// Procedural-skill routing: a small linear router over five features of the
// user's latest request (length, words, quote, relation, quantity).

inline constexpr std::size_t kSkillFeatures = 5;
using SkillFeatureValues = std::array<double, kSkillFeatures>;

struct SkillRouter {
  std::string skillText;
  double bias = 0;
  SkillFeatureValues weights{};
  double threshold = 0;
  SkillFeatureValues minima{};
  SkillFeatureValues maxima{};
  bool present = false;  // false: the router was not fitted
};

struct SkillRouterConfig {
  std::string model;  // the model the routers were fitted for
  SkillRouter primary;
  SkillRouter alternate;
  std::uint8_t selector = 0;  // not 0: the alternate router
};

// Length (bytes / 4096), words (runs of ASCII letters, digits and "_",
// / 512), quote (an ASCII double quote, an apostrophe, U+201C or U+201D),
// relation ("left", "right", "below", "above", "after", "before", "within",
// "between") and quantity ("sum", "much", "many", "total", "count",
// "number", "calculate", or "多少", "几个", "总数"); words compared without
// regard to ASCII case.
SkillFeatureValues skillFeatures(std::string_view request) noexcept;

// Inject, or abstain with one of "model_mismatch", "empty",
// "missing_router", "out_of_support", "below_threshold".
struct SkillRouting {
  bool inject = false;
  std::string_view reason;
};

// The routing decision for a request under `modelName`: the configuration's
// model must match byte for byte; the selected router must have a skill text
// and be fitted; every feature must lie within its support; and the score
// (bias + weights x features) must be finite and reach the threshold, or
// fall short of it by at most 1e-12.
SkillRouting routeSkill(const SkillRouterConfig& config, std::string_view modelName,
                        std::string_view request) noexcept;

// The injected message: "<procedural-skill>\n" + skill text +
// "\n</procedural-skill>".
std::string proceduralSkillMessage(std::string_view skillText);

// ---------------------------------------------------------------------------
// The invocation.

struct Invocation {
  // The preparation's inputs (conversation, provider, tools, settings, sink,
  // identities...). Its learning summary pointer is replaced by the
  // invocation's own.
  RunPreparation run;
  // Cleared at the start; filled for api_error and max_tokens_exhausted.
  model_http::AttemptReport* attemptReportOut = nullptr;
  // Route a procedural skill into the run (needs `skillRouter`).
  bool skillRouting = false;
  const SkillRouterConfig* skillRouter = nullptr;
  // The session goal's clock; held for the run.
  goal::ActiveTimeClock* goalClock = nullptr;
  // Telemetry: off in every child run. The spans go to `spanStore` (shared
  // with the parent run), opened on `spansDirectory` when given, and to the
  // host's span sink.
  bool telemetry = false;
  telemetry::SpanStore* spanStore = nullptr;
  std::optional<std::string> spansDirectory;
  telemetry::SpanStore::HostSink hostSpanSink;
};

struct InvocationResult {
  RunOutcome outcome;
  gates::LearningTurnSummary learning;
};

// Runs the agent. ServerToolsUnsupported and SkillPolicyRequired come before
// anything is touched; an error of the preparation or of a turn is returned
// once the span and the goal clock are settled.
std::expected<InvocationResult, Error> invokeAgent(Invocation& invocation);

}  // namespace varnell::agent
