#include "engine/loop/agent_run.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "engine/loop/turn_testing.hpp"

namespace varnell::agent {
namespace {

using namespace turn_testing;

// A provider over a scripted model whose reasoning effort and request
// options can be read and set, and that calls a hook before each request.
struct SettableProvider {
  FakeModel model;
  std::mutex mutex;
  provider::ReasoningEffort effort{2, true};
  provider::RequestOptions options;
  std::function<void(SettableProvider&)> onRequest;
  bool effortSetter = true;

  static SettableProvider& of(void* p) { return *static_cast<SettableProvider*>(p); }

  provider::RequestOptions currentOptions() {
    std::lock_guard<std::mutex> lock(mutex);
    return options;
  }
  provider::ReasoningEffort currentEffort() {
    std::lock_guard<std::mutex> lock(mutex);
    return effort;
  }

  provider::ProviderInterface interface() {
    provider::ProviderInterface p = model.interface();
    p.client = this;
    p.modelName = [](void*) { return std::string("duvide-sonnet-4-6"); };
    p.reasoningEffort = [](void* self) { return of(self).currentEffort(); };
    if (effortSetter) {
      p.setReasoningEffort = [](void* self, const provider::ReasoningEffort* e) {
        std::lock_guard<std::mutex> lock(of(self).mutex);
        of(self).effort = *e;
      };
    }
    p.requestOptions = [](void* self) { return of(self).currentOptions(); };
    p.setRequestOptions = [](void* self, const provider::RequestOptions* o) {
      std::lock_guard<std::mutex> lock(of(self).mutex);
      of(self).options = *o;
    };
    p.streamWithRetries = [](void* self, provider::Messages messages, std::string_view system,
                             provider::Tools tools, std::atomic<std::uint8_t>* cancel,
                             std::string_view modelOverride, const provider::ToolChoice* choice,
                             std::uint32_t attempts, std::uint64_t delay,
                             const telemetry::ProviderAttemptHooks* gate, std::string_view search) {
      SettableProvider& me = of(self);
      if (me.onRequest) me.onRequest(me);
      std::lock_guard<std::mutex> lock(me.mutex);  // the script is shared by both runs
      return me.model.interface().streamWithRetries(&me.model, messages, system, tools, cancel,
                                                    modelOverride, choice, attempts, delay, gate,
                                                    search);
    };
    return p;
  }
};

RunSettings childSettings() {
  RunSettings settings;
  settings.systemPrompt = "You are a child.";
  settings.retry.streamRetryDelayMs = 1;
  return settings;
}

RunOptions optionsWithTurns(std::uint32_t maxTurns) {
  RunOptions options;
  options.maxTurns = maxTurns;
  options.runId.fill('c');
  return options;
}

TEST(AgentRun, JoinsAssistantTextsAndDigestsTheLastOne) {
  SettableProvider p;
  p.model.script.push_back(Response{
      {text("A"), toolUse("t1", "Bash", R"({"command":"make test","timeout":5})"), usage(1, 1),
       done()}});
  p.model.script.push_back(Response{{text("B"), usage(1, 1), done()}});
  RunSettings settings = childSettings();
  settings.toolRound = [](TurnState&, TurnResult& result) { result = TurnResult{}; };
  AbortFlags abort;
  TranscriptDigest digest;
  RunOptions options = optionsWithTurns(5);
  options.digestOut = &digest;
  EventRecorder recorder;
  const AgentResult result =
      runAgent(p.interface(), {}, settings, &abort, "do it", std::move(options), recorder.sink());
  ASSERT_EQ(result.error, Error::None);
  EXPECT_EQ(result.text, "AB");
  EXPECT_EQ(result.turns, 2u);
  EXPECT_EQ(result.stopReason, StopReason::end_turn);
  EXPECT_EQ(result.requirementCount, 0u);
  EXPECT_EQ(digest.lastText, "B");
  EXPECT_EQ(digest.commands, std::vector<std::string>{"make test"});
}

TEST(AgentRun, DigestTakesOnlyWellFormedBashCommands) {
  conversation::Conversation c;
  c.appendText(conversation::Role::user, "go");
  conversation::Message m;
  m.role = conversation::Role::assistant;
  m.blocks.push_back(content::Block::text("first"));
  using namespace std::string_view_literals;
  const std::pair<std::string_view, std::string_view> calls[] = {
      {"Bash", R"({"command":"ls -la","description":"list"})"},
      {"bash", R"({"command":"lower"})"},
      {"Bash", R"({"description":"no command"})"},
      {"Bash", R"({"command":7})"},
      {"Bash", R"(not json)"},
      {"Bash", R"({"command":"a","command":"b"})"},
      {"Bash", R"(["command"])"},
      {"Bash", R"({"nested":{"command":"x"},"command":"pwd"})"},
      {"Bash", "{\"command\":\"make\"}\0{\"command\":\"forged\"}"sv},
  };
  int n = 0;
  for (const auto& [name, input] : calls) {
    m.blocks.push_back(
        content::Block::toolUse("t" + std::to_string(n++), std::string(name), std::string(input)));
  }
  c.appendMessage(std::move(m));
  const TranscriptDigest digest = digestOf(c);
  EXPECT_EQ(digest.commands, (std::vector<std::string>{"ls -la", "pwd"}));
  EXPECT_EQ(digest.lastText, "first");

  conversation::Conversation none;
  none.appendText(conversation::Role::user, "only a question");
  EXPECT_EQ(digestOf(none).lastText, "");
  EXPECT_TRUE(digestOf(none).commands.empty());
  EXPECT_EQ(assistantText(none), "");
}

TEST(AgentRun, CallerConversationIsUsedInsteadOfThePrompt) {
  SettableProvider p;
  p.model.script.push_back(Response{{text("done"), usage(1, 1), done()}});
  RunOptions options = optionsWithTurns(3);
  options.conversation = std::make_unique<conversation::Conversation>();
  options.conversation->appendText(conversation::Role::user, "from the caller");
  AbortFlags abort;
  EventRecorder recorder;
  const AgentResult result = runAgent(p.interface(), {}, childSettings(), &abort, "ignored",
                                      std::move(options), recorder.sink());
  ASSERT_EQ(result.error, Error::None);
  EXPECT_EQ(p.model.messageCounts, std::vector<std::size_t>{1});
  EXPECT_EQ(result.text, "done");
}

TEST(AgentRun, EffortOverrideNeedsASetter) {
  SettableProvider p;
  p.effortSetter = false;
  p.model.script.push_back(Response{{text("never"), usage(1, 1), done()}});
  RunOptions options = optionsWithTurns(3);
  options.effortOverride = provider::ReasoningEffort{5, true};
  options.requestOverrides.inForce = true;
  options.requestOverrides.promptCacheKey = "k";
  AbortFlags abort;
  EventRecorder recorder;
  const AgentResult result = runAgent(p.interface(), {}, childSettings(), &abort, "x",
                                      std::move(options), recorder.sink());
  EXPECT_EQ(result.error, Error::AgentEffortUnsupportedProvider);
  EXPECT_EQ(p.model.requests, 0);
  EXPECT_EQ(p.currentOptions().promptCacheKey, "");
  EXPECT_TRUE(recorder.events.empty());
}

TEST(AgentRun, OverridesHoldForTheRunAndAreRestoredOnEveryPath) {
  for (const bool failing : {false, true}) {
    SettableProvider p;
    p.options.temperature = 0.5F;
    p.options.temperaturePresent = true;
    if (failing) {
      p.model.script.push_back(Response{{}, Error::None, Error::OutOfMemory});
    } else {
      p.model.script.push_back(Response{{text("ok"), usage(1, 1), done()}});
    }
    provider::RequestOptions seen;
    provider::ReasoningEffort seenEffort;
    p.onRequest = [&](SettableProvider& self) {
      seen = self.currentOptions();
      seenEffort = self.currentEffort();
    };
    RunOptions options = optionsWithTurns(3);
    options.effortOverride = provider::ReasoningEffort{5, true};
    options.requestOverrides.inForce = true;
    options.requestOverrides.promptCacheKey = "only-this";
    AbortFlags abort;
    EventRecorder recorder;
    runAgent(p.interface(), {}, childSettings(), &abort, "x", std::move(options), recorder.sink());
    EXPECT_EQ(seen.promptCacheKey, "only-this");
    EXPECT_TRUE(seen.temperaturePresent);  // untouched fields keep the provider's values
    EXPECT_EQ(seen.temperature, 0.5F);
    EXPECT_EQ(seenEffort.level, 5);
    EXPECT_EQ(p.currentOptions().promptCacheKey, "");
    EXPECT_EQ(p.currentOptions().temperature, 0.5F);
    EXPECT_EQ(p.currentEffort().level, 2);
  }
}

// Run A starts, run B starts, A ends while B still runs: B keeps its own
// settings, and once B ends the provider is back to its own, not A's.
TEST(AgentRun, OverlappingRunsNeverLeaveAnotherRunsSettings) {
  SettableProvider p;
  p.model.script.push_back(Response{{text("a"), usage(1, 1), done()}});
  p.model.script.push_back(Response{{text("b"), usage(1, 1), done()}});
  std::mutex m;
  std::condition_variable cv;
  bool aIn = false, bIn = false, aDone = false;
  p.onRequest = [&](SettableProvider& self) {
    std::unique_lock<std::mutex> lock(m);
    if (self.currentOptions().promptCacheKey == "run-a") {
      aIn = true;
      cv.notify_all();
      cv.wait(lock, [&] { return bIn; });
    } else {
      bIn = true;
      cv.notify_all();
      cv.wait(lock, [&] { return aDone; });
    }
  };
  const auto runWith = [&p](std::string key, char id) {
    RunOptions options = optionsWithTurns(3);
    options.runId.fill(id);
    options.requestOverrides.inForce = true;
    options.requestOverrides.promptCacheKey = std::move(key);
    AbortFlags abort;
    EventRecorder recorder;
    return runAgent(p.interface(), {}, childSettings(), &abort, "x", std::move(options),
                    recorder.sink());
  };
  std::thread a([&] { EXPECT_EQ(runWith("run-a", 'a').error, Error::None); });
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return aIn; });
  }
  std::thread b([&] { EXPECT_EQ(runWith("run-b", 'b').error, Error::None); });
  a.join();
  EXPECT_EQ(p.currentOptions().promptCacheKey, "run-b");
  {
    std::lock_guard<std::mutex> lock(m);
    aDone = true;
  }
  cv.notify_all();
  b.join();
  EXPECT_EQ(p.currentOptions().promptCacheKey, "");
  EXPECT_EQ(p.currentEffort().level, 2);
}

}  // namespace
}  // namespace varnell::agent
