#include "engine/providers/task_batch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace varnell::task_batch {
namespace {

using namespace std::chrono_literals;

tools::ToolDefinition tool(std::string name) {
  tools::ToolDefinition definition;
  definition.name = std::move(name);
  return definition;
}

std::vector<std::string> names(const std::vector<tools::ToolDefinition>& list) {
  std::vector<std::string> out;
  for (const auto& definition : list) out.push_back(definition.name);
  return out;
}

TEST(TaskBatchChildTools, DropsOnlyTheExactTaskBatchName) {
  std::vector<tools::ToolDefinition> parent = {tool("Read"), tool("TaskBatch"), tool("taskbatch"),
                                               tool("TaskBatchX"), tool("Bash")};
  parent[0].description = "kept as it is";
  auto child = childTools(parent);
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(names(*child), (std::vector<std::string>{"Read", "taskbatch", "TaskBatchX", "Bash"}));
  EXPECT_EQ((*child)[0].description, "kept as it is");
}

TEST(TaskBatchRenderItemPrompt, PlaceholdersAndBraces) {
  using namespace std::string_view_literals;
  struct Case {
    const char* templateText;
    std::string_view item;
    const char* expected;
  };
  const Case cases[] = {
      {"Review {path} for {{x}}", R"({"path":"a.c"})", "Review a.c for {x}"},
      {"Review {path} for {{x}}", R"("a.c")", "Review {path} for {x}"},
      {"Review {path} for {{x}}", "not json", "Review {path} for {x}"},
      {"Review {path} for {{x}}", "[1,2]", "Review {path} for {x}"},
      {"[{gone}]", R"({"gone":null})", "[]"},
      {"[{missing}]", R"({"other":1})", "[{missing}]"},
      {"{n} {neg} {big} {huge}", R"({"n":42,"neg":-7,"big":9223372036854775807,"huge":9223372036854775808})",
       "42 -7 9223372036854775807 "},
      {"[{wider}]", R"({"wider":123456789012345678901234567890})", "[]"},
      {"[{over}] {n}", R"({"over":1e400,"n":1})", "[] 1"},
      // The item is all of its bytes: one with more after a NUL is no object.
      {"Review {path}", "{\"path\":\"a.c\"}\0{\"path\":\"forged\"}"sv, "Review {path}"},
      {"{f} {g} {h} {i}", R"({"f":0.1,"g":2.0,"h":1e21,"i":-2.5e-3})", "0.1 2 1000000000000000000000 -0.0025"},
      {"{t}/{u}", R"({"t":true,"u":false})", "true/false"},
      {"{a}{o}", R"({"a":[1],"o":{"path":"x"}})", ""},
      {"{s}", R"({"s":"line\nnext \"q\" \u00e9"})", "line\nnext \"q\" \xc3\xa9"},
      {"{nested}", R"({"o":{"nested":"inner"}})", "{nested}"},
      {"open { only", R"({" only":"x"})", "open { only"},
      {"a}b}}c{{d", R"({})", "a}b}c{d"},
      {"{}", R"({"":"empty key"})", "empty key"},
      {"{a{b}", R"({"a{b":"odd"})", "odd"},
  };
  for (const Case& c : cases) {
    auto rendered = renderItemPrompt(c.templateText, c.item);
    ASSERT_TRUE(rendered.has_value()) << c.templateText;
    EXPECT_EQ(*rendered, c.expected) << c.templateText << " with " << c.item;
  }
}

TEST(TaskBatchRenderItemPrompt, FloatsAreShortestPlainDecimals) {
  struct Case {
    double value;
    const char* expected;
  };
  const Case cases[] = {
      {0.1, "0.1"},
      {2.0, "2"},
      {-0.0, "-0"},
      {123.456, "123.456"},
      {1e21, "1000000000000000000000"},
      // Not exactly representable: the shortest digits, not the exact value.
      {1e23, "100000000000000000000000"},
      {1e-7, "0.0000001"},
      {0.3, "0.3"},
      {1.0 / 3.0, "0.3333333333333333"},
  };
  for (const Case& c : cases) EXPECT_EQ(plainShortestDecimal(c.value), c.expected) << c.value;

  for (double value : {5e-324, 1.7976931348623157e308, 2.2250738585072014e-308, 6.02214076e23,
                       -1.25e-10, 9007199254740993.0}) {
    std::string text = plainShortestDecimal(value);
    EXPECT_EQ(text.find_first_of("eE"), std::string::npos) << text;
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), value) << text;
  }
  EXPECT_EQ(plainShortestDecimal(5e-324), "0." + std::string(323, '0') + "5");
}

// ------------------------------------------------------------ the runner

// A provider whose cancel slot records its calls.
class FakeProvider final : public provider::Provider {
 public:
  explicit FakeProvider(provider::ProviderKind kind = provider::ProviderKind::anthropic)
      : kind_(kind) {}

  provider::ProviderInterface interface() override {
    provider::ProviderInterface p;
    p.client = this;
    p.cancel = [](void* client, std::atomic<std::uint8_t>* key) {
      auto& self = *static_cast<FakeProvider*>(client);
      std::lock_guard lock(self.mutex_);
      self.cancelKeys_.push_back(key);
    };
    return p;
  }
  provider::ProviderKind kind() const noexcept override { return kind_; }

  std::vector<std::atomic<std::uint8_t>*> cancelKeys() {
    std::lock_guard lock(mutex_);
    return cancelKeys_;
  }

 private:
  provider::ProviderKind kind_;
  std::mutex mutex_;
  std::vector<std::atomic<std::uint8_t>*> cancelKeys_;
};

std::unique_ptr<ChildSlot[]> makeSlots(std::size_t count, bool withProviders = true) {
  auto slots = std::make_unique<ChildSlot[]>(count);
  for (std::size_t i = 0; i < count; ++i) {
    slots[i].index = i;
    slots[i].prompt = std::to_string(i);
    if (withProviders) slots[i].provider = std::make_unique<FakeProvider>();
  }
  return slots;
}

FakeProvider& fake(ChildSlot& slot) { return static_cast<FakeProvider&>(*slot.provider); }

// Waits on a condition for at most 10 s; false when it never held.
template <typename Pred>
bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Pred pred) {
  return cv.wait_for(lock, 10s, pred);
}

// Waits until the item's cancel flag is set (at most 10 s).
bool waitForCancel(const RunControl& control) {
  for (int i = 0; i < 10000 && control.cancel.load() == 0; ++i) std::this_thread::sleep_for(1ms);
  return control.cancel.load() != 0;
}

TEST(TaskBatchRunSubagent, TenItemsRunAsEightThenTwo) {
  std::mutex mutex;
  std::condition_variable cv;
  int started = 0;
  int finished = 0;
  int running = 0;
  int maxRunning = 0;
  bool stuck = false;
  std::vector<int> finishedAtStart(10, -1);

  provider::SubagentRun run;
  run.agentRun = [&](const provider::ProviderInterface&, void*, std::span<const tools::ToolDefinition>,
                     const void*, RunControl&, std::string_view prompt, const agent::AgentRunConfig*,
                     const EventForwarding&) -> std::expected<AgentOutcome, Error> {
    int index = std::stoi(std::string(prompt));
    std::unique_lock lock(mutex);
    finishedAtStart[static_cast<std::size_t>(index)] = finished;
    ++started;
    ++running;
    maxRunning = std::max(maxRunning, running);
    cv.notify_all();
    // Each item of a group waits for the whole group to be running at once.
    int groupEnd = index < 8 ? 8 : 10;
    if (!waitUntil(lock, cv, [&] { return started >= groupEnd; })) stuck = true;
    --running;
    ++finished;
    cv.notify_all();
    return AgentOutcome{0, "done", 1, 0};
  };

  auto slots = makeSlots(10);
  provider::runSubagent(std::span(slots.get(), 10), ParentAbort{}, run);

  EXPECT_FALSE(stuck);
  EXPECT_EQ(maxRunning, 8);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(finishedAtStart[static_cast<std::size_t>(i)], 0) << i;
  EXPECT_EQ(finishedAtStart[8], 8);
  EXPECT_EQ(finishedAtStart[9], 8);
  for (std::size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(slots[i].control.done.load(), 1);
    EXPECT_NE(slots[i].startMillis.load(), 0u);
    EXPECT_EQ(slots[i].stopReason, "end_turn");
    EXPECT_TRUE(fake(slots[i]).cancelKeys().empty());
  }
}

TEST(TaskBatchRunSubagent, StopKindsMapToResultFields) {
  struct Row {
    const char* error;
    const char* stopReason;
    bool kept;
    std::uint8_t incomplete;
  };
  const Row rows[] = {
      {"", "end_turn", true, 0},        {"", "max_turns", true, 0},
      {"aborted", "error", false, 0},   {"tool_error", "error", false, 0},
      {"api_error", "error", false, 0}, {"", "tool_loop", true, 0},
      {"suspended", "error", false, 0}, {"", "backgrounded", true, 0},
      {"", "budget", true, 0},          {"", "max_tokens_exhausted", true, 1},
      {"", "stalled", true, 0},
  };
  constexpr std::size_t kKinds = std::size(rows);
  // Item 11 ends aborted after a timeout; item 12 has no provider; item 13
  // fails; item 14 is of kind 1.
  constexpr std::size_t kCount = kKinds + 4;

  std::mutex mutex;
  std::vector<void*> messagesClients(kCount, nullptr);
  std::vector<const void*> clients(kCount, nullptr);
  provider::SubagentRun run;
  run.agentRun = [&](const provider::ProviderInterface& iface, void* messagesClient,
                     std::span<const tools::ToolDefinition>, const void*, RunControl&,
                     std::string_view prompt, const agent::AgentRunConfig*,
                     const EventForwarding&) -> std::expected<AgentOutcome, Error> {
    std::size_t index = std::stoul(std::string(prompt));
    {
      std::lock_guard lock(mutex);
      messagesClients[index] = messagesClient;
      clients[index] = iface.client;
    }
    if (index == kKinds + 2) return std::unexpected(Error::InvalidModel);
    std::uint8_t kind = index < kKinds ? static_cast<std::uint8_t>(index) : index == kKinds ? 2 : 0;
    auto n = static_cast<std::uint32_t>(index);
    return AgentOutcome{kind, "text " + std::to_string(index), n + 1, n + 2};
  };

  auto slots = makeSlots(kCount);
  slots[kKinds].control.abortReason.store(2);
  slots[kKinds + 1].provider.reset();
  slots[kKinds + 3].provider = std::make_unique<FakeProvider>(provider::ProviderKind::openai);
  provider::runSubagent(std::span(slots.get(), kCount), ParentAbort{}, run);

  for (std::size_t k = 0; k < kKinds; ++k) {
    const ChildSlot& slot = slots[k];
    SCOPED_TRACE(k);
    EXPECT_EQ(slot.error, rows[k].error);
    EXPECT_EQ(slot.stopReason, rows[k].stopReason);
    EXPECT_EQ(slot.control.incomplete.load(), rows[k].incomplete);
    EXPECT_EQ(slot.control.done.load(), 1);
    if (rows[k].kept) {
      EXPECT_EQ(slot.finalText, "text " + std::to_string(k));
      EXPECT_EQ(slot.turns, k + 1);
      EXPECT_EQ(slot.toolCalls, k + 2);
    } else {
      EXPECT_EQ(slot.finalText, "");
      EXPECT_EQ(slot.turns, 0u);
      EXPECT_EQ(slot.toolCalls, 0u);
    }
    EXPECT_EQ(messagesClients[k], slot.provider.get());
  }
  EXPECT_EQ(slots[kKinds].error, "timeout");
  EXPECT_EQ(slots[kKinds].stopReason, "error");

  EXPECT_EQ(slots[kKinds + 1].error, "ProviderUnavailable");
  EXPECT_EQ(slots[kKinds + 1].stopReason, "error");
  EXPECT_EQ(slots[kKinds + 1].control.done.load(), 1);
  EXPECT_EQ(clients[kKinds + 1], nullptr);  // never run

  EXPECT_EQ(slots[kKinds + 2].error, "InvalidModel");
  EXPECT_EQ(slots[kKinds + 2].stopReason, "error");

  // Only a Messages-API provider is handed over as the Messages client.
  EXPECT_EQ(messagesClients[kKinds + 3], nullptr);
  EXPECT_EQ(clients[kKinds + 3], slots[kKinds + 3].provider.get());
}

TEST(TaskBatchRunSubagent, ItemOverItsLimitIsCancelledOnceAndReportsTimeout) {
  provider::SubagentRun run;
  run.itemLimitMillis = 20;
  run.watchdogPollMillis = 5;
  bool sawCancel = false;
  run.agentRun = [&](const provider::ProviderInterface& iface, void*, std::span<const tools::ToolDefinition>,
                     const void*, RunControl& control, std::string_view, const agent::AgentRunConfig*,
                     const EventForwarding&) -> std::expected<AgentOutcome, Error> {
    sawCancel = waitForCancel(control);
    // Keep running through several more sweeps: the provider is still
    // cancelled only once.
    auto& provider = *static_cast<FakeProvider*>(iface.client);
    for (int i = 0; i < 10000 && provider.cancelKeys().empty(); ++i) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);
    return AgentOutcome{2, "partial", 3, 4};
  };

  auto slots = makeSlots(1);
  provider::runSubagent(std::span(slots.get(), 1), ParentAbort{}, run);

  EXPECT_TRUE(sawCancel);
  EXPECT_EQ(slots[0].error, "timeout");
  EXPECT_EQ(slots[0].stopReason, "error");
  EXPECT_EQ(slots[0].finalText, "");
  EXPECT_EQ(slots[0].control.abortReason.load(), 2);
  EXPECT_EQ(slots[0].control.cancelSent.load(), 1);
  auto keys = fake(slots[0]).cancelKeys();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0], &slots[0].control.cancel);
}

TEST(TaskBatchRunSubagent, ParentAbortReachesRunningItemsOnly) {
  for (std::uint8_t reason : {std::uint8_t{5}, std::uint8_t{2}}) {
    SCOPED_TRACE(int(reason));
    std::atomic<std::uint8_t> parentAborted{0};
    std::atomic<std::uint8_t> parentReason{0};
    std::mutex mutex;
    int blocked = 0;

    provider::SubagentRun run;
    run.watchdogPollMillis = 5;
    run.agentRun = [&](const provider::ProviderInterface&, void*, std::span<const tools::ToolDefinition>,
                       const void*, RunControl& control, std::string_view prompt,
                       const agent::AgentRunConfig*, const EventForwarding&) -> std::expected<AgentOutcome, Error> {
      if (prompt == "0") return AgentOutcome{0, "finished early", 1, 1};
      {
        std::lock_guard lock(mutex);
        ++blocked;
      }
      if (!waitForCancel(control)) return AgentOutcome{0, "never cancelled", 0, 0};
      return AgentOutcome{2, "", 0, 0};
    };

    auto slots = makeSlots(3);
    std::thread runner([&] {
      provider::runSubagent(std::span(slots.get(), 3), ParentAbort{&parentAborted, &parentReason}, run);
    });
    bool ready = false;
    for (int i = 0; i < 10000 && !ready; ++i) {
      {
        std::lock_guard lock(mutex);
        ready = blocked == 2 && slots[0].control.done.load() == 1;
      }
      if (!ready) std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(ready);
    parentReason.store(reason);
    parentAborted.store(1);
    runner.join();

    EXPECT_EQ(slots[0].error, "");
    EXPECT_EQ(slots[0].finalText, "finished early");
    EXPECT_EQ(slots[0].control.abortReason.load(), 0);
    EXPECT_TRUE(fake(slots[0]).cancelKeys().empty());
    for (std::size_t i = 1; i < 3; ++i) {
      EXPECT_EQ(slots[i].control.abortReason.load(), reason);
      EXPECT_EQ(slots[i].error, reason == 2 ? "timeout" : "aborted");
      auto keys = fake(slots[i]).cancelKeys();
      ASSERT_EQ(keys.size(), 1u);
      EXPECT_EQ(keys[0], &slots[i].control.cancel);
    }
  }
}

TEST(TaskBatchRunSubagent, EmptyBatchReturns) {
  provider::SubagentRun run;
  run.agentRun = [](const provider::ProviderInterface&, void*, std::span<const tools::ToolDefinition>,
                    const void*, RunControl&, std::string_view, const agent::AgentRunConfig*,
                    const EventForwarding&) -> std::expected<AgentOutcome, Error> { return AgentOutcome{}; };
  provider::runSubagent({}, ParentAbort{}, run);
}

}  // namespace
}  // namespace varnell::task_batch
