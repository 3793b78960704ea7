#include "engine/loop/invocation.hpp"

#include <cmath>
#include <memory>
#include <new>

#include "engine/base/clock.hpp"
#include "engine/base/log.hpp"
#include "engine/base/panic.hpp"
#include "engine/loop/user_request.hpp"

namespace varnell::agent {

namespace {

constexpr double kScoreTolerance = 1e-12;
constexpr std::string_view kSkillOpen = "<procedural-skill>\n";
constexpr std::string_view kSkillClose = "\n</procedural-skill>";
constexpr std::string_view kAgentName = "quillmarks";
constexpr std::string_view kApiErrorMessage = "The model request failed without further detail.";
constexpr std::string_view kOutputLimitMessage =
    "The model kept reaching its output token limit without completing an answer.";

bool isWordByte(unsigned char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool equalsIgnoringCase(std::string_view word, std::string_view lowerWord) noexcept {
  if (word.size() != lowerWord.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != lowerWord[i]) return false;
  }
  return true;
}

bool oneOf(std::string_view word, std::initializer_list<std::string_view> words) noexcept {
  for (std::string_view w : words) {
    if (equalsIgnoringCase(word, w)) return true;
  }
  return false;
}

std::string_view providerName(const provider::ProviderInterface& provider) {
  if (provider.describe == nullptr) return {};
  switch (provider.describe(provider.client).kind) {
    case provider::ProviderKind::anthropic: return "anthropic";
    case provider::ProviderKind::openai: return "openai";
    case provider::ProviderKind::gemini: return "gemini";
    case provider::ProviderKind::bedrock: return "bedrock";
  }
  return {};
}

// Hands every event to the span first (usage and the run end are what it
// keeps), then to the caller's sink.
struct SpanRecorder {
  RunEventSink inner;
  telemetry::Span* span = nullptr;

  static void emit(void* context, const RunIds& ids, const RunEvent& event) {
    auto* self = static_cast<SpanRecorder*>(context);
    if (event.kind == RunEventKind::usage) {
      const auto& usage = event.as<events::Usage>();
      self->span->addUsage(usage.inputTokens, usage.outputTokens);
    } else if (event.kind == RunEventKind::stop) {
      self->span->setStringAttribute("quillmarks.stop_reason", event.as<events::Stop>().reason);
    }
    self->inner.send(ids, event);
  }
  static PollResult poll(void* context, const RunIds& ids) {
    auto* self = static_cast<SpanRecorder*>(context);
    return self->inner.poll != nullptr ? self->inner.poll(self->inner.context, ids) : PollResult{};
  }
  RunEventSink sink() { return RunEventSink{this, &SpanRecorder::emit, &SpanRecorder::poll}; }
};

// Holds the goal clock for the run; the last release reports the goal.
class GoalHold {
 public:
  GoalHold(goal::ActiveTimeClock* clock, const RunEventSink& sink, const RunIds& ids)
      : clock_(clock), sink_(sink), ids_(ids) {
    if (clock_ != nullptr) clock_->hold();
  }
  ~GoalHold() { release(); }
  GoalHold(const GoalHold&) = delete;
  GoalHold& operator=(const GoalHold&) = delete;

  void release() {
    if (clock_ == nullptr) return;
    goal::ActiveTimeClock* clock = std::exchange(clock_, nullptr);
    if (const goal::Goal* updated = clock->release()) {
      sink_.send(ids_, RunEvent{RunEventKind::goalUpdated, events::Record{updated}});
    }
  }

 private:
  goal::ActiveTimeClock* clock_;
  RunEventSink sink_;
  RunIds ids_;
};

std::unique_ptr<telemetry::Span> makeSpan(const Invocation& invocation, std::string_view model,
                                        std::string_view provider, std::string_view request) {
  try {
    std::string name = "invoke_agent ";
    name += kAgentName;
    auto made =
        std::make_unique<telemetry::Span>(telemetry::randomIds(), std::move(name), clock::wallNanos());
    telemetry::Span& span = *made;
    const std::string_view runId(invocation.run.ids.data(), invocation.run.ids.size());
    span.setStringAttribute("gen_ai.operation.name", "invoke_agent");
    span.setStringAttribute("gen_ai.agent.name", kAgentName);
    span.setStringAttribute("gen_ai.conversation.id", runId);
    span.setStringAttribute("session.id", runId);
    if (!model.empty()) span.setStringAttribute("gen_ai.request.model", model);
    if (!provider.empty()) span.setStringAttribute("gen_ai.provider.name", provider);
    if (!request.empty()) {
      std::string messages = R"([{"role":")";
      messages += "user";
      messages += R"(","parts":[)";
      telemetry::writeMessagePart(messages, request);
      messages += "]}]";
      span.setStringAttribute("gen_ai.input.messages", messages);
    }
    return made;
  } catch (const std::bad_alloc&) {
    telemetry::logSpanDegraded(Error::OutOfMemory);
    return nullptr;
  }
}

void fillAttemptReport(model_http::AttemptReport& destination,
                       const model_http::AttemptReport& thread, StopReason stop) {
  using model_http::FailureKind;
  using model_http::RetryHint;
  if (stop == StopReason::api_error) {
    destination.failure = model_http::FailurePart{};
    if (thread.present) {
      destination.failure = thread.failure;
    } else {
      destination.failure.kind = FailureKind::unknown;
      destination.failure.retry = RetryHint::unknown;
      destination.setDetail(kApiErrorMessage);
    }
    destination.failure.attempts = std::max<std::uint32_t>(1, thread.requestAttempts);
    destination.present = true;
  } else if (stop == StopReason::max_tokens_exhausted) {
    destination.failure = model_http::FailurePart{};
    destination.failure.kind = FailureKind::output_limit;
    destination.failure.retry = RetryHint::not_retryable;
    destination.failure.attempts = 1;
    destination.setDetail(kOutputLimitMessage);
    destination.present = true;
  }
}

}  // namespace

SkillFeatureValues skillFeatures(std::string_view request) noexcept {
  SkillFeatureValues features{};
  features[0] = static_cast<double>(request.size()) * (1.0 / 4096.0);
  std::size_t words = 0;
  bool relation = false;
  bool quantity = false;
  for (std::size_t i = 0; i < request.size();) {
    if (!isWordByte(static_cast<unsigned char>(request[i]))) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < request.size() && isWordByte(static_cast<unsigned char>(request[end]))) ++end;
    const std::string_view word = request.substr(i, end - i);
    ++words;
    relation = relation || oneOf(word, {"left", "right", "below", "above", "after", "before",
                                        "within", "between"});
    quantity = quantity ||
               oneOf(word, {"sum", "much", "many", "total", "count", "number", "calculate"});
    i = end;
  }
  features[1] = static_cast<double>(words) * (1.0 / 512.0);
  const bool quote = request.find('"') != std::string_view::npos ||
                     request.find('\'') != std::string_view::npos ||
                     request.find("\u201C") != std::string_view::npos ||
                     request.find("\u201D") != std::string_view::npos;
  features[2] = quote ? 1.0 : 0.0;
  features[3] = relation ? 1.0 : 0.0;
  quantity = quantity || request.find("多少") != std::string_view::npos ||
             request.find("几个") != std::string_view::npos ||
             request.find("总数") != std::string_view::npos;
  features[4] = quantity ? 1.0 : 0.0;
  return features;
}

SkillRouting routeSkill(const SkillRouterConfig& config, std::string_view modelName,
                        std::string_view request) noexcept {
  if (config.model != modelName) return {false, "model_mismatch"};
  const SkillRouter& router = config.selector != 0 ? config.alternate : config.primary;
  if (router.skillText.empty()) return {false, "empty"};
  if (!router.present) return {false, "missing_router"};
  const SkillFeatureValues features = skillFeatures(request);
  for (std::size_t i = 0; i < kSkillFeatures; ++i) {
    if (features[i] < router.minima[i] || features[i] > router.maxima[i]) {
      return {false, "out_of_support"};
    }
  }
  double score = router.bias;
  for (std::size_t i = 0; i < kSkillFeatures; ++i) score += router.weights[i] * features[i];
  if (!std::isfinite(score)) return {false, "below_threshold"};
  if (score >= router.threshold || router.threshold - score <= kScoreTolerance) return {true, {}};
  return {false, "below_threshold"};
}

std::string proceduralSkillMessage(std::string_view skillText) {
  std::string message(kSkillOpen);
  message += skillText;
  message += kSkillClose;
  return message;
}

std::expected<InvocationResult, Error> invokeAgent(Invocation& invocation) {
  RunPreparation& run = invocation.run;
  if (run.conversation == nullptr) panic("agent invocation without a conversation");

  // 1. The thread's attempt report for this run's model requests.
  model_http::AttemptReport threadReport;
  model_http::AttemptReport::Install installed(threadReport);
  if (invocation.attemptReportOut != nullptr) *invocation.attemptReportOut = {};

  // 2. Provider-side server tools cannot run here.
  for (const tools::ToolDefinition& tool : run.tools) {
    if (tool.serverToolType) return std::unexpected(Error::ServerToolsUnsupported);
  }
  if (invocation.skillRouting && invocation.skillRouter == nullptr) {
    return std::unexpected(Error::SkillPolicyRequired);
  }

  try {
    // 3. The model the run prices, routes and names.
    std::string model;
    if (run.priceModel) {
      model = *run.priceModel;
    } else if (run.provider.modelName != nullptr) {
      model = run.provider.modelName(run.provider.client);
    }
    const std::string request = latestUserRequest(*run.conversation);

    // 4. Procedural-skill routing.
    if (invocation.skillRouting &&
        !injectedSinceLatestRequest(*run.conversation, kSkillOpen)) {
      const SkillRouterConfig& config = *invocation.skillRouter;
      const SkillRouting routing = routeSkill(config, model, request);
      if (routing.inject) {
        const SkillRouter& router = config.selector != 0 ? config.alternate : config.primary;
        run.conversation->appendInjected(proceduralSkillMessage(router.skillText));
      } else {
        util::log::debug("skill.rsi", "instruction abstained: ", routing.reason);
      }
    }

    // 5. The goal clock runs while the run does.
    GoalHold goalHold(invocation.goalClock, run.sink, run.ids);

    // 6. The invocation span.
    std::unique_ptr<telemetry::Span> span;
    std::optional<telemetry::SpanStore> ownStore;
    telemetry::SpanStore* store = invocation.spanStore;
    SpanRecorder recorder;
    const RunEventSink callerSink = run.sink;
    if (invocation.telemetry) {
      if (store == nullptr) store = &ownStore.emplace();
      if (invocation.spansDirectory) {
        if (std::expected<void, Error> opened = store->openFile(*invocation.spansDirectory);
            !opened) {
          telemetry::logSpanDegraded(opened.error());
        }
      }
      if (invocation.hostSpanSink) store->setHostSink(invocation.hostSpanSink);
      span = makeSpan(invocation, model, providerName(run.provider), request);
      if (span) {
        recorder.inner = callerSink;
        recorder.span = span.get();
        run.sink = recorder.sink();
      }
    }

    // 7. The preparation and the turns.
    InvocationResult result;
    RunPreparation prepared = run;
    prepared.learningSummary = &result.learning;
    std::expected<RunOutcome, Error> outcome = prepareRun(prepared);
    run.sink = callerSink;

    if (span) {
      if (!outcome) telemetry::setOutcomeAttributes(*span, outcome.error());
      telemetry::addUsageAttributes(*span);
      store->exportLine(span->finish(clock::wallNanos()));
    }
    goalHold.release();
    if (!outcome) return std::unexpected(outcome.error());

    if (invocation.attemptReportOut != nullptr) {
      fillAttemptReport(*invocation.attemptReportOut, threadReport, outcome->stopReason);
    }
    result.outcome = std::move(*outcome);
    return result;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace varnell::agent
