#include "engine/tools/batch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace varnell::tools::exec {
namespace {

// A run tool dispatcher that runs every call itself and records where and
// how the calls ran.
struct FakeHost {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> order;
  std::set<std::string> concurrentTools{"Read"};
  std::map<std::string, std::thread::id> threads;
  std::string fatalCall;
  int active = 0;
  int maxActive = 0;
  int started = 0;
  int total = 0;      // calls expected; 0 disables the wave rendezvous
  bool blocked = false;  // the rendezvous timed out

  static run::ToolClass classify(void* self, std::string_view name) {
    auto* host = static_cast<FakeHost*>(self);
    return {true, static_cast<std::uint8_t>(host->concurrentTools.count(std::string(name)) ? 1 : 0),
            0, false};
  }
  static std::expected<void, Error> execute(ToolOutcome& out, void* self, ToolContext& context,
                                            std::string_view, std::string_view) {
    auto* host = static_cast<FakeHost*>(self);
    std::unique_lock lock(host->mutex);
    host->order.push_back(context.callId);
    host->threads[context.callId] = std::this_thread::get_id();
    ++host->started;
    host->maxActive = std::max(host->maxActive, ++host->active);
    host->changed.notify_all();
    if (host->total > 0) {
      // Everyone of this wave waits until the wave is complete: a wave is
      // the next 8 calls (or the rest).
      const int waveEnd = std::min(host->total, ((host->started - 1) / 8 + 1) * 8);
      if (!host->changed.wait_for(lock, std::chrono::seconds(20),
                                  [&] { return host->started >= waveEnd; })) {
        host->blocked = true;
      }
    }
    --host->active;
    if (context.callId == host->fatalCall) return std::unexpected(Error::HostToolFatal);
    out.resultText = "result of " + context.callId;
    return {};
  }

  ToolContext context() {
    ToolContext ctx;
    ctx.dispatcher = {this, &execute, &classify, nullptr, true};
    ctx.perResultBudget = 1 << 20;
    ctx.turnResultBudget = 1 << 20;
    return ctx;
  }
};

std::vector<PendingCall> calls(std::initializer_list<std::string_view> names) {
  std::vector<PendingCall> out;
  int n = 0;
  for (std::string_view name : names) {
    PendingCall call;
    call.toolName = std::string(name);
    call.callId = "call-" + std::to_string(n++);
    call.arguments = "{}";
    out.push_back(std::move(call));
  }
  return out;
}

TEST(RunBatch, EmptyAndSingleConcurrentCallRunInline) {
  FakeHost host;
  const ToolContext ctx = host.context();
  std::vector<PendingCall> none;
  EXPECT_TRUE(runBatch(none, ctx, "req-00000000"));

  auto one = calls({"Read"});
  ASSERT_TRUE(runBatch(one, ctx, "req-00000000"));
  EXPECT_EQ(host.threads.at("call-0"), std::this_thread::get_id());
  EXPECT_EQ(one[0].resultText, "result of call-0");
}

TEST(RunBatch, NeighboursOfOneClassFormGroups) {
  FakeHost host;
  const ToolContext ctx = host.context();
  auto round = calls({"Read", "Read", "Bash", "Read"});
  ASSERT_TRUE(runBatch(round, ctx, "req-00000000"));
  const auto self = std::this_thread::get_id();
  EXPECT_NE(host.threads.at("call-0"), self);
  EXPECT_NE(host.threads.at("call-1"), self);
  EXPECT_EQ(host.threads.at("call-2"), self);
  EXPECT_EQ(host.threads.at("call-3"), self);
  // The Bash group starts only after the first group ended.
  EXPECT_EQ(host.order[2], "call-2");
  EXPECT_EQ(host.order[3], "call-3");
  for (std::size_t i = 0; i < round.size(); ++i) {
    EXPECT_EQ(round[i].resultText, "result of call-" + std::to_string(i));
    EXPECT_FALSE(round[i].isError);
  }
}

TEST(RunBatch, TwentyConcurrentCallsRunInWavesOfEight) {
  FakeHost host;
  host.total = 20;
  const ToolContext ctx = host.context();
  std::vector<PendingCall> round;
  for (int i = 0; i < 20; ++i) round.push_back(std::move(calls({"Read"})[0]));
  for (int i = 0; i < 20; ++i) round[i].callId = "call-" + std::to_string(i);
  ASSERT_TRUE(runBatch(round, ctx, "req-00000000"));
  EXPECT_FALSE(host.blocked);
  EXPECT_EQ(host.maxActive, 8);
  EXPECT_EQ(host.started, 20);
  // Calls 0-7, 8-15 and 16-19 each started before any call of a later wave.
  for (int i = 0; i < 20; ++i) {
    const auto at = std::find(host.order.begin(), host.order.end(), "call-" + std::to_string(i));
    EXPECT_EQ((at - host.order.begin()) / 8, i / 8) << i;
  }
  for (int i = 0; i < 20; ++i) EXPECT_EQ(round[i].resultText, "result of call-" + std::to_string(i));
}

TEST(RunBatch, FatalCallStopsLaterWavesAndGroups) {
  FakeHost host;
  host.fatalCall = "call-3";
  const ToolContext ctx = host.context();
  std::vector<PendingCall> round;
  for (int i = 0; i < 12; ++i) round.push_back(std::move(calls({"Read"})[0]));
  round.push_back(std::move(calls({"Bash"})[0]));
  for (int i = 0; i < 13; ++i) round[i].callId = "call-" + std::to_string(i);

  auto ran = runBatch(round, ctx, "req-00000000");
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error(), Error::HostToolFatal);
  EXPECT_EQ(host.started, 8);  // the rest of the fatal call's wave ran, nothing after
  EXPECT_TRUE(round[3].resultText.empty());
  EXPECT_EQ(round[2].resultText, "result of call-2");
  for (int i = 8; i < 13; ++i) EXPECT_TRUE(round[i].resultText.empty()) << i;
}

TEST(RunBatch, RefusedAndEarlyCallsDoNotRunAndSplitGroups) {
  FakeHost host;
  const ToolContext ctx = host.context();
  auto round = calls({"Read", "Read", "Read"});
  round[1].state = PendingState::refused;
  round[1].resultText = "refused";
  round[2].earlyExecuted = true;
  round[2].resultText = "early";
  ASSERT_TRUE(runBatch(round, ctx, "req-00000000"));
  EXPECT_EQ(host.order, std::vector<std::string>{"call-0"});
  EXPECT_EQ(host.threads.at("call-0"), std::this_thread::get_id());
  EXPECT_EQ(round[1].resultText, "refused");
  EXPECT_EQ(round[2].resultText, "early");
}

TEST(ConcurrencyClass, TaskAndWebSearchNeedTheirServices) {
  ToolContext ctx;
  PendingCall task;
  task.toolName = "Task";
  task.arguments = "{}";
  EXPECT_EQ(concurrencyClass(task, ctx), Concurrency::sequential);
  ctx.childProviders = reinterpret_cast<provider::ChildProviderSource*>(&ctx);
  EXPECT_EQ(concurrencyClass(task, ctx), Concurrency::concurrent);

  PendingCall search;
  search.toolName = "WebSearch";
  search.arguments = "{}";
  EXPECT_EQ(concurrencyClass(search, ctx), Concurrency::sequential);
  ctx.offer.webSearchAvailable = [] { return true; };
  EXPECT_EQ(concurrencyClass(search, ctx), Concurrency::concurrent);

  PendingCall read;
  read.toolName = "Read";
  read.arguments = "{}";
  EXPECT_EQ(concurrencyClass(read, ctx), Concurrency::concurrent);
  read.state = PendingState::deferred;
  EXPECT_EQ(concurrencyClass(read, ctx), Concurrency::notEligible);
}

TEST(EarlyStart, AtMostEightOutstandingAndResultsCollectedByCallId) {
  FakeHost host;
  host.total = 8;  // the first eight wait for each other
  const ToolContext ctx = host.context();
  auto round = calls({"Read", "Read", "Read", "Read", "Read", "Read", "Read", "Read", "Read"});
  EarlyStart early;
  for (const PendingCall& call : round) {
    early.runOnThread(ctx, call.callId, call.toolName, call.arguments, "req-00000000");
  }
  EXPECT_EQ(early.outstanding(), 8U);
  early.collect(round);
  EXPECT_FALSE(host.blocked);
  for (int i = 0; i < 8; ++i) {
    EXPECT_TRUE(round[i].earlyExecuted);
    EXPECT_EQ(round[i].resultText, "result of call-" + std::to_string(i));
  }
  EXPECT_FALSE(round[8].earlyExecuted);  // never started; the batch runs it
  ASSERT_TRUE(runBatch(round, ctx, "req-00000000"));
  EXPECT_EQ(round[8].resultText, "result of call-8");
  EXPECT_EQ(host.started, 9);
}

}  // namespace
}  // namespace varnell::tools::exec
