#include "app/link/pending.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "app/link/channel.hpp"
#include "app/link/rpc.hpp"

namespace {

using namespace harrowby::link;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

payload::Buffer bufferOf(Bytes bytes) { return std::move(*payload::Buffer::copyOf(bytes)); }
Bytes bytesOf(const payload::Buffer& b) { return {b.data(), b.data() + b.size()}; }

TEST(LinkPending, ClaimGetsTheDepositedReply) {
  pending::Table table;
  ASSERT_TRUE(table.init(4));
  const auto id = table.openWaiting();
  ASSERT_EQ(*id, 1u);
  auto claimed = std::async(std::launch::async, [&] { return table.claim(*id); });
  table.deposit(99, bufferOf({9}));        // nobody waits for 99
  table.deposit(*id, bufferOf({1, 2}));
  table.deposit(*id, bufferOf({3}));       // a second reply: the first stays
  auto reply = claimed.get();
  ASSERT_TRUE(reply);
  EXPECT_EQ(bytesOf(*reply), (Bytes{1, 2}));
  // The slot is free again and ids go on.
  EXPECT_EQ(*table.openWaiting(), 2u);
  EXPECT_FALSE(table.claim(0));
  EXPECT_FALSE(table.claim(12345));
}

TEST(LinkPending, AFullTableWaitsForASlot) {
  pending::Table table;
  ASSERT_TRUE(table.init(2));
  ASSERT_EQ(*table.openWaiting(), 1u);
  ASSERT_EQ(*table.openWaiting(), 2u);
  auto third = std::async(std::launch::async, [&] { return table.openWaiting(); });
  EXPECT_EQ(third.wait_for(100ms), std::future_status::timeout);
  table.deposit(1, bufferOf({0, 0}));
  ASSERT_TRUE(table.claim(1));
  EXPECT_EQ(*third.get(), 3u);

  auto fourth = std::async(std::launch::async, [&] { return table.openWaiting(); });
  EXPECT_EQ(fourth.wait_for(100ms), std::future_status::timeout);
  table.close();
  const auto refused = fourth.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), pending::Error::Closed);
}

TEST(LinkPending, CloseLosesEveryWaiterAndUnclaimedReply) {
  pending::Table table;
  ASSERT_TRUE(table.init(8));
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(*table.openWaiting());
  table.deposit(ids[3], bufferOf({0, 0}));  // arrived, not yet claimed
  std::vector<std::future<std::expected<payload::Buffer, pending::Lost>>> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(std::async(std::launch::async, [&, i] { return table.claim(ids[i]); }));
  }
  for (auto& waiter : waiters) EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  table.close();
  for (auto& waiter : waiters) EXPECT_FALSE(waiter.get());
  EXPECT_FALSE(table.claim(ids[3]));
  // A reply after the close is dropped.
  table.deposit(ids[0], bufferOf({0, 0}));
  EXPECT_FALSE(table.openWaiting());
}

TEST(LinkPending, ClaimWatchingPollsUntilThePollActs) {
  pending::Table table;
  ASSERT_TRUE(table.init(1));
  const auto id = *table.openWaiting();
  std::atomic<int> polls = 0;
  auto claimed = std::async(std::launch::async, [&] {
    return table.claimWatching(id, 10ms, [&] { return ++polls >= 3; });
  });
  for (int i = 0; i < 1000 && polls.load() < 3; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(polls.load(), 3);  // polled until it acted, then only waited
  table.deposit(id, bufferOf({0, 0, 7}));
  auto reply = claimed.get();
  ASSERT_TRUE(reply);
  EXPECT_EQ(bytesOf(*reply), (Bytes{0, 0, 7}));
}

// ---- The calling side ----

struct PipeEnds {
  int read = -1;
  int write = -1;
  PipeEnds() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    read = fds[0];
    write = fds[1];
  }
  ~PipeEnds() {
    ::close(read);
    ::close(write);
  }
};

TEST(LinkCaller, IdsGoOnAfterAFailedSend) {
  pending::Table table;
  ASSERT_TRUE(table.init(4));
  channel::Outbound outbound;  // never started: every submit is closed
  int lost = 0;
  rpc::Caller caller(table, outbound, [&] { ++lost; });
  const Bytes request(10, 0);
  const auto failed = caller.call(request);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), rpc::CallError::LinkLost);
  EXPECT_EQ(lost, 1);
  EXPECT_EQ(caller.call(request).error(), rpc::CallError::LinkLost);  // fails at once
  EXPECT_EQ(lost, 1);
  EXPECT_EQ(*table.openWaiting(), 2u);  // id 1 went with the failed send
}

// A request the data queue can never hold is refused before it takes an id,
// and the link stays up.
TEST(LinkCaller, RequestLargerThanTheDataQueueKeepsTheLink) {
  PipeEnds pipe;
  pending::Table table;
  ASSERT_TRUE(table.init(4));
  channel::Outbound outbound;
  ASSERT_TRUE(outbound.start(pipe.write, channel::Config{}));
  rpc::Caller caller(table, outbound, [&] { table.close(); });
  const Bytes request(68'157'441, 0);
  const auto refused = caller.call(request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), rpc::CallError::RequestTooLarge);
  EXPECT_FALSE(caller.lost());
  EXPECT_EQ(*table.openWaiting(), 1u);
  outbound.stop();
}

// The answering side here is a thread that reads the call from the pipe and
// deposits the reply, as a reader thread would.
TEST(LinkCaller, AReplyThatDoesNotDecodeLosesTheLink) {
  PipeEnds pipe;
  pending::Table table;
  ASSERT_TRUE(table.init(4));
  channel::Outbound outbound;
  ASSERT_TRUE(outbound.start(pipe.write, channel::Config{}));
  int lost = 0;
  rpc::Caller caller(table, outbound, [&] {
    ++lost;
    table.close();
  });
  std::thread answerer([&] {
    for (const Bytes& reply : {Bytes{0x22, 0}, Bytes{0, 0, 1}}) {
      std::uint8_t head[16];
      std::size_t got = 0;
      while (got < 16) got += static_cast<std::size_t>(::read(pipe.read, head + got, 16 - got));
      const auto header = frame::decode(std::span<const std::uint8_t, 16>(head, 16));
      std::vector<std::uint8_t> body(header->length);
      got = 0;
      while (got < body.size()) {
        got += static_cast<std::size_t>(::read(pipe.read, body.data() + got, body.size() - got));
      }
      table.deposit(header->id, bufferOf(reply));
    }
  });
  const rpc::SessionTerminationRequest request{7, {}};
  // Status 34: the peer's error comes back as the call's result.
  auto first = caller.invoke<payload::Empty>(rpc::Method::request_termination, 3, request);
  ASSERT_TRUE(first);
  ASSERT_FALSE(*first);
  EXPECT_EQ(first->error(), error_code::PortError::UnknownSession);
  // Status 0 and a byte the empty result has no room for.
  auto second = caller.invoke<payload::Empty>(rpc::Method::request_termination, 3, request);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), rpc::CallError::LinkLost);
  EXPECT_EQ(lost, 1);
  EXPECT_TRUE(caller.lost());
  answerer.join();
  outbound.stop();
}

}  // namespace
