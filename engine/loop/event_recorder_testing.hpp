// Tests only: a run event sink that keeps every event as its kind and a
// one-line description of its payload, and answers polls from a queue.
#pragma once

#include <deque>
#include <sstream>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "engine/loop/run_event.hpp"
#include "engine/run/telemetry.hpp"

namespace varnell::agent::testing {

inline std::string describe(const RunEvent& event) {
  std::ostringstream out;
  std::visit(
      [&out](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, events::Text>) {
          out << p.text;
        } else if constexpr (std::is_same_v<T, events::Stop>) {
          out << p.reason << " turn=" << p.turn << " calls=" << p.toolCalls;
        } else if constexpr (std::is_same_v<T, events::RetryNotice>) {
          out << "delay=" << p.delayMs << " attempt=" << p.attempt << " max=" << p.maxAttempts;
        } else if constexpr (std::is_same_v<T, events::ThinkingDiscarded>) {
          out << "bytes=" << p.bytes << " index=" << p.index << " turn=" << p.turn;
        } else if constexpr (std::is_same_v<T, events::OutputSegmentBegin>) {
          out << "index=" << p.index << " turn=" << p.turn << " group=" << p.group;
        } else if constexpr (std::is_same_v<T, events::OutputSegmentEnd>) {
          out << "index=" << p.index << " turn=" << p.turn << " bytes=" << p.bytes
              << " disposition=" << static_cast<int>(p.disposition);
        } else if constexpr (std::is_same_v<T, events::InputAdopted>) {
          out << "id=" << p.inputId << " sequence=" << p.sequence << " turn=" << p.turn;
        } else if constexpr (std::is_same_v<T, events::CallDecision>) {
          out << p.toolUseId << ' ' << p.toolName << ' ' << p.decision << ' ' << p.reason;
        } else if constexpr (std::is_same_v<T, events::GateNotice>) {
          out << "turn=" << p.turn << " value=" << p.value;
        } else if constexpr (std::is_same_v<T, events::RequestFinished>) {
          out << p.outcome << " turn=" << p.turn << " retries=" << p.retries;
          if (p.attempts != nullptr && !p.attempts->attempts.empty()) {
            out << " attempts=";
            const char* separator = "";
            for (const auto& a : p.attempts->attempts) {
              out << separator << a.cause << ':' << a.httpStatus;
              separator = ",";
            }
          }
        }
      },
      event.payload);
  return out.str();
}

struct Recorded {
  RunEventKind kind;
  std::string detail;
};

class EventRecorder {
 public:
  RunEventSink sink() {
    return RunEventSink{this,
                        [](void* self, const RunIds&, const RunEvent& event) {
                          static_cast<EventRecorder*>(self)->events.push_back(
                              {event.kind, describe(event)});
                        },
                        [](void* self, const RunIds&) {
                          auto* r = static_cast<EventRecorder*>(self);
                          if (r->polls.empty()) return PollResult{};
                          PollResult next = r->polls.front();
                          r->polls.pop_front();
                          return next;
                        }};
  }

  std::vector<Recorded> of(RunEventKind kind) const {
    std::vector<Recorded> out;
    for (const auto& e : events) {
      if (e.kind == kind) out.push_back(e);
    }
    return out;
  }

  std::vector<Recorded> events;
  std::deque<PollResult> polls;
};

}  // namespace varnell::agent::testing
