// The session's routing of a run's events: the run_state bookkeeping
// (phase, in-flight tools, turn and tool-call counts) and the host-facing
// events.
#include <algorithm>
#include <type_traits>
#include <variant>

#include "engine/base/panic.hpp"
#include "engine/interface/session.hpp"

namespace varnell::session {
namespace {

using agent::RunEventKind;
namespace ev = agent::events;

constexpr std::size_t kMaxInFlight = 64;

// The host-facing form of an event, when it has one.
std::optional<event::CoreEvent> hostEvent(const agent::RunEvent& e) {
  switch (e.kind) {
    case RunEventKind::textChunk:
      return event::CoreEvent{event::TextChunk{std::string(e.as<ev::Text>().text)}};
    case RunEventKind::thinkingChunk:
      return event::CoreEvent{event::ThinkingChunk{std::string(e.as<ev::Text>().text)}};
    case RunEventKind::toolStart: {
      const auto& p = e.as<ev::ToolStart>();
      return event::CoreEvent{event::ToolStart{std::string(p.toolUseId), std::string(p.toolName),
                                               std::string(p.argumentsJson)}};
    }
    case RunEventKind::toolProgress: {
      const auto& p = e.as<ev::ToolProgress>();
      return event::CoreEvent{event::ToolProgress{std::string(p.toolUseId), std::string(p.text)}};
    }
    case RunEventKind::progress: {
      const auto& p = e.as<ev::Progress>();
      return event::CoreEvent{event::Progress{p.turn, std::string(p.toolName),
                                              std::string(p.argumentsJson), p.toolCalls}};
    }
    case RunEventKind::toolResult: {
      const auto& p = e.as<ev::ToolResult>();
      event::ToolResult r;
      r.id = p.toolUseId;
      r.name = p.toolName;
      r.input = p.argumentsJson;
      r.content = p.content;
      r.isError = p.isError;
      r.elapsedMs = p.elapsedMs;
      return event::CoreEvent{std::move(r)};
    }
    case RunEventKind::fileChanges:
      if (const auto* changes = static_cast<const event::FileChanges*>(e.as<ev::Record>().record)) {
        return event::CoreEvent{*changes};
      }
      return std::nullopt;
    case RunEventKind::usage: {
      const auto& p = e.as<ev::Usage>();
      return event::CoreEvent{
          event::Usage{p.inputTokens, p.outputTokens, p.cacheReadTokens, p.cacheCreationTokens}};
    }
    case RunEventKind::contextWarning: {
      const auto& p = e.as<ev::ContextWarning>();
      return event::CoreEvent{event::ContextWarning{p.currentTokens, p.warningThreshold,
                                                    p.autoCompactThreshold, p.blockingLimit,
                                                    std::string(p.level)}};
    }
    case RunEventKind::autoCompact: {
      const auto& p = e.as<ev::AutoCompact>();
      return event::CoreEvent{event::AutoCompact{p.dropped, p.kept, p.tokensBefore, p.tokensAfter,
                                                 std::string(p.cause)}};
    }
    case RunEventKind::inputAdopted: {
      const auto& p = e.as<ev::InputAdopted>();
      return event::CoreEvent{event::InputAdopted{p.inputId, p.sequence, p.turn}};
    }
    case RunEventKind::retryNotice: {
      const auto& p = e.as<ev::RetryNotice>();
      return event::CoreEvent{event::RetryNotice{p.attempt, p.maxAttempts, p.delayMs}};
    }
    case RunEventKind::streamDone:
      return event::CoreEvent{event::StreamDone{}};
    case RunEventKind::outputSegmentBegin: {
      const auto& p = e.as<ev::OutputSegmentBegin>();
      return event::CoreEvent{event::OutputSegmentBegin{p.index, p.turn, p.group}};
    }
    case RunEventKind::outputSegmentEnd: {
      const auto& p = e.as<ev::OutputSegmentEnd>();
      return event::CoreEvent{event::OutputSegmentEnd{
          p.index, p.turn, p.group, static_cast<event::SegmentDisposition>(p.disposition), p.bytes}};
    }
    case RunEventKind::thinkingDiscarded: {
      const auto& p = e.as<ev::ThinkingDiscarded>();
      return event::CoreEvent{event::ThinkingDiscarded{p.index, p.turn, p.group, p.bytes}};
    }
    case RunEventKind::promptManifest:
      if (const auto* manifest =
              static_cast<const event::PromptManifest*>(e.as<ev::Record>().record)) {
        return event::CoreEvent{*manifest};
      }
      return std::nullopt;
    case RunEventKind::goalUpdated:
      if (const auto* goal = static_cast<const event::GoalUpdated*>(e.as<ev::Record>().record)) {
        return event::CoreEvent{*goal};
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

}  // namespace

bool Session::routeRunEvent(std::uint64_t runId, const agent::RunEvent& e) {
  if (static_cast<std::uint8_t>(e.kind) > 40) panic("run event kind out of range");
  bool delivered = true;
  {
    std::lock_guard lock(eventMutex_);
    if (runId != eventRunId_) {
      inFlightTools_.clear();
      eventRunId_ = runId;
      transitionSeq_ = 0;
      phase_ = event::RunPhase::starting;
      turn_ = 0;
      toolCalls_ = 0;
      bookkeepingGivenUp_ = false;
      if (callbacks_.onEvent != nullptr) delivered = emitRunStateLocked(runId);
    }
    if (!bookkeepingGivenUp_) {
      const event::RunPhase before = phase_;
      const std::size_t inFlightBefore = inFlightTools_.size();
      const std::uint32_t turnBefore = turn_;
      const std::uint32_t callsBefore = toolCalls_;
      bool listChanged = false;
      const auto idle = [this] { return inFlightTools_.empty(); };
      switch (e.kind) {
        case RunEventKind::streamOpened:
          if (idle()) phase_ = event::RunPhase::generating;
          break;
        case RunEventKind::toolStart: {
          const auto& p = e.as<ev::ToolStart>();
          const bool listed = std::any_of(inFlightTools_.begin(), inFlightTools_.end(),
                                          [&p](const auto& t) { return t.toolCallId == p.toolUseId; });
          if (!listed) {
            if (inFlightTools_.size() >= kMaxInFlight) {
              bookkeepingGivenUp_ = true;
              break;
            }
            inFlightTools_.push_back({std::string(p.toolUseId), std::string(p.toolName)});
            listChanged = true;
          }
          phase_ = event::RunPhase::executing_tools;
          break;
        }
        case RunEventKind::progress: {
          const auto& p = e.as<ev::Progress>();
          turn_ = p.turn;
          toolCalls_ = p.toolCalls;
          if (idle()) phase_ = event::RunPhase::generating;
          break;
        }
        case RunEventKind::toolResult: {
          const auto& p = e.as<ev::ToolResult>();
          auto it = std::find_if(inFlightTools_.begin(), inFlightTools_.end(),
                                 [&p](const auto& t) { return t.toolCallId == p.toolUseId; });
          if (it != inFlightTools_.end()) {
            inFlightTools_.erase(it);
            listChanged = true;
          }
          if (idle()) phase_ = event::RunPhase::generating;
          break;
        }
        case RunEventKind::runSuspended: phase_ = event::RunPhase::waiting_ui; break;
        case RunEventKind::retryNotice: phase_ = event::RunPhase::retrying; break;
        case RunEventKind::toolPhase:
          phase_ = idle() ? event::RunPhase::generating : event::RunPhase::executing_tools;
          break;
        case RunEventKind::compactionStarted: phase_ = event::RunPhase::compacting; break;
        case RunEventKind::compactionFinished:
          if (phase_ == event::RunPhase::compacting) phase_ = event::RunPhase::generating;
          break;
        case RunEventKind::stop: phase_ = event::RunPhase::finalizing; break;
        default: break;
      }
      const bool changed = phase_ != before || listChanged || inFlightTools_.size() != inFlightBefore ||
                           turn_ != turnBefore || toolCalls_ != callsBefore;
      if (!bookkeepingGivenUp_ && changed && callbacks_.onEvent != nullptr) {
        delivered = emitRunStateLocked(runId) && delivered;
      }
    }
  }
  if (callbacks_.onEvent == nullptr) return delivered;
  if (auto host = hostEvent(e)) delivered = deliver(runId, *host) && delivered;
  return delivered;
}

agent::RunEventSink RunEventRoute::sink() noexcept {
  return agent::RunEventSink{
      this,
      [](void* context, const agent::RunIds&, const agent::RunEvent& e) {
        auto* route = static_cast<RunEventRoute*>(context);
        route->session->routeRunEvent(route->runId, e);
      },
      nullptr};
}

}  // namespace varnell::session
