// Test support for turn tests: a model whose streams play scripted
// responses, and a run of turns over it with everything a turn needs.
#pragma once

#include <atomic>
#include <deque>
#include <string>
#include <vector>

#include "engine/loop/event_recorder_testing.hpp"
#include "engine/loop/turn.hpp"
#include "engine/providers/provider.hpp"

namespace varnell::agent::turn_testing {

// The texts of the engine-injected messages, in order.
inline std::vector<std::string> injectedTexts(const conversation::Conversation& conversation) {
  std::vector<std::string> texts;
  conversation.read([&](const std::vector<conversation::Message>& messages) {
    for (const auto& m : messages) {
      if (m.engineInjected) texts.emplace_back(m.blocks.front().text());
    }
  });
  return texts;
}

// The kinds of the closed finish attempts, in order.
inline std::vector<FinishKind> closedKinds(const AnswerText& answer) {
  std::vector<FinishKind> kinds;
  for (const ClosedAttempt& a : answer.attempts) kinds.push_back(a.kind);
  return kinds;
}

using provider::NextResult;
using provider::StreamEvent;
using agent::testing::EventRecorder;

inline StreamEvent text(std::string t) { return StreamEvent{StreamEvent::Kind::text, std::move(t), {}, {}, {}}; }
inline StreamEvent thinking(std::string t) {
  return StreamEvent{StreamEvent::Kind::thinking, std::move(t), {}, {}, {}};
}
inline StreamEvent toolUse(std::string id, std::string name, std::string input) {
  return StreamEvent{StreamEvent::Kind::tool_use_start, std::move(id), std::move(name), std::move(input), {}};
}
inline StreamEvent usage(std::uint64_t in, std::uint64_t out, std::uint64_t cacheRead = 0,
                  std::uint64_t cacheWrite = 0) {
  StreamEvent e{StreamEvent::Kind::usage, {}, {}, {}, {}};
  e.usage = provider::TokenUsage{in, out, cacheRead, cacheWrite};
  return e;
}
inline StreamEvent done() { return StreamEvent{StreamEvent::Kind::done, {}, {}, {}, {}}; }

// One scripted response: its events, then the end or an error.
struct Response {
  std::vector<StreamEvent> events;
  Error error = Error::None;  // after the events
  Error openError = Error::None;
  bool toolInputStarted = false;
};

// A provider whose streams play scripted responses, one per request.
struct FakeModel {
  std::deque<Response> script;
  std::vector<std::string> systems;
  std::vector<std::size_t> messageCounts;
  int requests = 0;
  int closes = 0;

  struct Stream {
    FakeModel* model = nullptr;
    std::deque<NextResult> results;
    bool toolInputStarted = false;
  };

  static FakeModel& of(void* p) { return *static_cast<FakeModel*>(p); }
  static Stream& stream(void* s) { return *static_cast<Stream*>(s); }

  static constexpr provider::StreamOps kOps{
      [](void* s) {
        auto& st = stream(s);
        if (st.results.empty()) return NextResult::end();
        NextResult r = std::move(st.results.front());
        st.results.pop_front();
        return r;
      },
      [](void* s) {
        ++stream(s).model->closes;
        delete &stream(s);
      },
      [](void*) -> std::uint8_t { return 1; },
      [](void*) { return std::array<char, 12>{'a', 'b', 'c', 'd', 'e', 'f', '0', '1', '2', '3', '4', '5'}; },
      [](void*) { return std::string("srv-1"); },
      [](void*) -> std::uint16_t { return 200; },
      [](void*) -> std::uint32_t { return 0; },
      [](void*) { return provider::HttpFailure{}; },
      [](void*) -> std::uint8_t { return 0; },
      [](void* s) { return stream(s).toolInputStarted; },
  };

  provider::ProviderInterface interface() {
    provider::ProviderInterface p;
    p.client = this;
    p.modelName = [](void*) { return std::string("duvide-sonnet-4-6"); };
    p.contextWindow = [](void*) -> std::uint32_t { return 200000; };
    p.maxOutputTokens = [](void*) -> std::uint32_t { return 8192; };
    p.supportsCapability = [](void*, std::uint8_t) { return true; };
    p.streamWithRetries = [](void* self, provider::Messages messages, std::string_view system,
                             provider::Tools, std::atomic<std::uint8_t>*, std::string_view,
                             const provider::ToolChoice*, std::uint32_t, std::uint64_t,
                             const telemetry::ProviderAttemptHooks*, std::string_view) {
      FakeModel& m = of(self);
      ++m.requests;
      m.systems.emplace_back(system);
      m.messageCounts.push_back(messages.size());
      provider::ModelResult result;
      if (m.script.empty()) {
        result.error = Error::RequestFailed;
        return result;
      }
      Response r = std::move(m.script.front());
      m.script.pop_front();
      if (r.openError != Error::None) {
        result.error = r.openError;
        return result;
      }
      auto* s = new Stream;
      s->model = &m;
      s->toolInputStarted = r.toolInputStarted;
      for (auto& e : r.events) s->results.push_back(NextResult::of(std::move(e)));
      if (r.error != Error::None) s->results.push_back(NextResult::failure(r.error));
      result.stream = s;
      result.ops = &kOps;
      return result;
    };
    return p;
  }
};

// A run of turns over a fake model, with everything the turns need.
class TurnHarness {
 public:
  TurnHarness() {
    settings.maxTurns = 5;
    settings.cancel = CancelView{&cancel, &cause};
    settings.cancelKey = &cancel;
    settings.systemPrompt = "You are a test.";
    settings.environment = [this](const char* name) -> const char* {
      return std::string_view(name) == "DUVIDE_CODE_MAX_RETRIES" ? maxRetries : nullptr;
    };
    settings.retry.streamRetryDelayMs = 1;
    context.conversation = &conversation;
    context.provider = model.interface();
    context.sink = recorder.sink();
    context.settings = &settings;
    context.state = &state;
    context.tracker = &tracker;
    conversation.appendText(conversation::Role::user, "hello");
  }

  std::vector<content::BlockKind> lastMessageKinds() const {
    std::vector<content::BlockKind> kinds;
    conversation.read([&kinds](const auto& messages) {
      for (const auto& b : messages.back().blocks) kinds.push_back(b.kind());
    });
    return kinds;
  }
  std::size_t injectedCount(std::string_view prefix) const {
    std::size_t n = 0;
    conversation.read([&](const auto& messages) {
      for (const auto& m : messages) {
        if (m.engineInjected && m.blocks.front().text().starts_with(prefix)) ++n;
      }
    });
    return n;
  }

  FakeModel model;
  conversation::Conversation conversation;
  EventRecorder recorder;
  RunSettings settings;
  LoopState state;
  AnswerText answer;
  FinishTracker tracker{recorder.sink(), RunIds{}, RunIdentity{}, &answer};
  TurnContext context;
  std::atomic<std::uint8_t> cancel{0};
  std::atomic<std::uint8_t> cause{0};
  const char* maxRetries = nullptr;
};

}  // namespace varnell::agent::turn_testing
