#include "engine/providers/request_limiter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/log.hpp"

namespace varnell::model_http {
namespace {

using namespace std::chrono_literals;

template <typename Pred>
bool waitFor(Pred pred, std::chrono::milliseconds bound = 10s) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Takes every permit of the limiter.
std::vector<Permit> takeAll(RequestLimiter& limiter) {
  std::vector<Permit> permits;
  for (std::uint64_t i = 0; i < limiter.maximum(); ++i) {
    auto permit = limiter.acquire();
    EXPECT_TRUE(permit.has_value());
    if (permit) permits.push_back(std::move(*permit));
  }
  return permits;
}

// One thread blocked in acquire.
struct Waiter {
  std::atomic<std::uint8_t> cancel{0};
  std::atomic<bool> done{false};
  std::expected<Permit, Error> result = std::unexpected(Error::None);
  std::chrono::steady_clock::time_point finishedAt;
  std::thread thread;

  void start(RequestLimiter& limiter) {
    thread = std::thread([this, &limiter] {
      result = limiter.acquire(&cancel);
      finishedAt = std::chrono::steady_clock::now();
      done.store(true);
    });
  }
  ~Waiter() {
    cancel.store(1);
    if (thread.joinable()) thread.join();
  }
};

TEST(RequestLimiter, ModelRequestsAllowEightAndAnyCancelFreesTheNinthPromptly) {
  RequestLimiter& limiter = modelRequestLimiter();
  EXPECT_EQ(limiter.maximum(), 8u);
  EXPECT_EQ(webSearchLimiter().maximum(), 2u);
  ASSERT_EQ(limiter.taken(), 0u);
  std::vector<Permit> permits = takeAll(limiter);
  EXPECT_EQ(limiter.taken(), 8u);

  Waiter ninth;
  ninth.start(limiter);
  ASSERT_TRUE(waitFor([&] { return limiter.waiting() == 1; }));
  std::this_thread::sleep_for(120ms);
  EXPECT_FALSE(ninth.done.load());  // still blocked, no permit was free

  const auto cancelledAt = std::chrono::steady_clock::now();
  ninth.cancel.store(1);
  ASSERT_TRUE(waitFor([&] { return ninth.done.load(); }, 5s));
  ninth.thread.join();
  EXPECT_LT(ninth.finishedAt - cancelledAt, 1s);
  ASSERT_FALSE(ninth.result.has_value());
  EXPECT_EQ(ninth.result.error(), Error::Aborted);
  EXPECT_EQ(limiter.waiting(), 0u);
  EXPECT_EQ(limiter.taken(), 8u);

  permits.clear();
  EXPECT_EQ(limiter.taken(), 0u);
}

TEST(RequestLimiter, ReleaseLetsExactlyOneWaiterThrough) {
  RequestLimiter limiter(2);
  std::vector<Permit> permits = takeAll(limiter);
  Waiter first;
  Waiter second;
  first.start(limiter);
  second.start(limiter);
  ASSERT_TRUE(waitFor([&] { return limiter.waiting() == 2; }));

  permits.back().release();
  ASSERT_TRUE(waitFor([&] { return first.done.load() || second.done.load(); }));
  std::this_thread::sleep_for(150ms);  // three cancel polls of the other waiter
  EXPECT_NE(first.done.load(), second.done.load());
  EXPECT_EQ(limiter.taken(), 2u);
  EXPECT_EQ(limiter.waiting(), 1u);

  Waiter& winner = first.done.load() ? first : second;
  Waiter& loser = first.done.load() ? second : first;
  winner.thread.join();
  ASSERT_TRUE(winner.result.has_value());
  EXPECT_TRUE(winner.result->held());
  winner.result->release();
  ASSERT_TRUE(waitFor([&] { return loser.done.load(); }));
  loser.thread.join();
  ASSERT_TRUE(loser.result.has_value());
  EXPECT_EQ(limiter.taken(), 2u);
  EXPECT_EQ(limiter.waiting(), 0u);
}

TEST(RequestLimiter, CancelledBeforeAcquireTakesNothing) {
  RequestLimiter limiter(2);
  std::atomic<std::uint8_t> cancel{0x03};  // only bit 0 matters
  auto result = limiter.acquire(&cancel);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), Error::Aborted);
  EXPECT_EQ(limiter.taken(), 0u);

  cancel.store(0x02);  // other bits are not a cancel
  auto permit = limiter.acquire(&cancel);
  ASSERT_TRUE(permit.has_value());
  EXPECT_EQ(limiter.taken(), 1u);
}

TEST(RequestLimiter, ReleasingNoneOrTwiceChangesNothing) {
  RequestLimiter limiter(2);
  Permit none;
  RequestLimiter::release(none);
  EXPECT_EQ(limiter.taken(), 0u);

  auto kept = limiter.acquire();
  auto permit = limiter.acquire();
  ASSERT_TRUE(kept && permit);
  EXPECT_EQ(limiter.taken(), 2u);
  RequestLimiter::release(*permit);
  RequestLimiter::release(*permit);
  EXPECT_FALSE(permit->held());
  EXPECT_EQ(limiter.taken(), 1u);

  // Moving a permit moves the duty to release it.
  Permit moved = std::move(*kept);
  EXPECT_FALSE(kept->held());
  EXPECT_TRUE(moved.held());
  {
    Permit scoped = std::move(moved);
  }
  EXPECT_EQ(limiter.taken(), 0u);
}

TEST(LocalRequestId, ProcessValueThenLowCounterDigits) {
  struct Case {
    std::uint32_t processValue;
    std::uint32_t counter;
    const char* id;
  };
  const Case cases[] = {
      {0, 0, "000000000000"},
      {0xdeadbeefu, 1, "deadbeef0001"},
      {0x00ab12cdu, 0xbeefu, "00ab12cdbeef"},
      {0xffffffffu, 0xffffu, "ffffffffffff"},
      {0x12345678u, 0x10000u, "123456780000"},    // only the low 16 bits
      {0x12345678u, 0xabcd0042u, "123456780042"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatLocalRequestId(c.processValue, c.counter), c.id);
  }
}

TEST(LocalRequestId, IdsCountUpAndRepeatAfter65536) {
  const std::string first = newLocalRequestId();
  ASSERT_EQ(first.size(), kLocalRequestIdLength);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(first.substr(0, 8), formatLocalRequestId(util::log::processTag(), 0).substr(0, 8));

  const std::uint32_t start = static_cast<std::uint32_t>(std::stoul(first.substr(8), nullptr, 16));
  const std::string second = newLocalRequestId();
  EXPECT_EQ(second, formatLocalRequestId(util::log::processTag(), start + 1));

  std::string last;
  for (std::uint32_t i = 2; i <= 65536; ++i) last = newLocalRequestId();
  EXPECT_EQ(last, first);  // the 65537th id repeats the first one's digits
}

TEST(LocalRequestId, ConcurrentCallersNeverShareAnId) {
  constexpr int kThreads = 4;
  constexpr int kEach = 1000;
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&ids, t] {
      for (int i = 0; i < kEach; ++i) ids[t].push_back(newLocalRequestId());
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<std::string> unique;
  for (const auto& list : ids) unique.insert(list.begin(), list.end());
  EXPECT_EQ(unique.size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace varnell::model_http
