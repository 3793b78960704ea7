#include "app/link/channel.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app/link/handshake.hpp"
#include "app/link/peer_testing.hpp"

namespace {

using namespace harrowby::link;
using channel::End;
using channel::EndReason;
using channel::Submitted;
using channel::Violation;

struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  void closeRead() {
    if (read >= 0) ::close(read);
    read = -1;
  }
  void closeWrite() {
    if (write >= 0) ::close(write);
    write = -1;
  }
};

// One frame as read raw from the pipe, the header fields taken from their
// offsets by hand.
struct RawFrame {
  std::uint32_t length = 0;
  std::uint8_t kind = 0;
  std::uint8_t final = 0;
  std::uint16_t reserved = 0;
  std::uint64_t id = 0;
  std::vector<std::uint8_t> payload;
};

bool readAll(int fd, std::uint8_t* out, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    const ssize_t got = ::read(fd, out + done, count - done);
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

std::optional<RawFrame> readRawFrame(int fd) {
  std::uint8_t head[16];
  if (!readAll(fd, head, sizeof head)) return std::nullopt;
  RawFrame frame;
  frame.length = head[0] | head[1] << 8 | head[2] << 16 | static_cast<std::uint32_t>(head[3]) << 24;
  frame.kind = head[4];
  frame.final = head[5];
  frame.reserved = static_cast<std::uint16_t>(head[6] | head[7] << 8);
  for (int i = 7; i >= 0; --i) frame.id = frame.id << 8 | head[8 + i];
  frame.payload.resize(frame.length);
  if (!readAll(fd, frame.payload.data(), frame.length)) return std::nullopt;
  return frame;
}

std::vector<std::uint8_t> patterned(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + i / 251);
  return bytes;
}

TEST(LinkOutbound, StartChecksTheConfiguration) {
  const channel::Config bad[] = {
      {0, 1, 1, 65536}, {1, 0, 1, 65536}, {1, 1, 0, 65536}, {1, 1, 1, 65535}};
  Pipe pipe;
  for (const auto& config : bad) {
    channel::Outbound outbound;
    auto started = outbound.start(pipe.write, config);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), channel::Error::InvalidLimits);
    // Never started: everything is closed.
    EXPECT_EQ(outbound.submit(frame::Kind::call, 1, payload::Buffer{}, false), Submitted::closed);
  }
}

TEST(LinkOutbound, CutsMessagesInto64KiBFragments) {
  Pipe pipe;
  channel::Outbound outbound;
  ASSERT_TRUE(outbound.start(pipe.write, channel::Config{}));
  const auto reply = patterned(200000);
  ASSERT_EQ(*outbound.submit(frame::Kind::reply, 9, reply, true), Submitted::queued);
  ASSERT_EQ(outbound.submit(frame::Kind::call, 5, payload::Buffer{}, true), Submitted::queued);

  const std::uint32_t lengths[] = {65536, 65536, 65536, 3392};
  std::vector<std::uint8_t> joined;
  for (int i = 0; i < 4; ++i) {
    auto frame = readRawFrame(pipe.read);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->length, lengths[i]);
    EXPECT_EQ(frame->kind, 5);
    EXPECT_EQ(frame->final, i == 3 ? 1 : 0);
    EXPECT_EQ(frame->reserved, 0);
    EXPECT_EQ(frame->id, 9u);
    joined.insert(joined.end(), frame->payload.begin(), frame->payload.end());
  }
  EXPECT_EQ(joined, reply);
  auto empty = readRawFrame(pipe.read);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->length, 0u);
  EXPECT_EQ(empty->kind, 4);
  EXPECT_EQ(empty->final, 1);
  EXPECT_EQ(empty->id, 5u);
  outbound.stop();
}

TEST(LinkOutbound, ControlMessagesGoBetweenTheFragmentsOfALongMessage) {
  Pipe pipe;
  channel::Outbound outbound;
  ASSERT_TRUE(outbound.start(pipe.write, channel::Config{}));
  const std::size_t size = 68'157'440;  // the largest message the data queue takes
  std::vector<std::uint8_t> reply(size, 0x5a);
  ASSERT_EQ(*outbound.submit(frame::Kind::reply, 3, reply, true), Submitted::queued);
  reply = {};

  // Once the first fragment is read the writer is inside the reply.
  auto first = readRawFrame(pipe.read);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->kind, 5);
  const std::uint8_t ping[9] = {1, 7, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(*outbound.submit(frame::Kind::control, 0, ping, false), Submitted::queued);

  std::size_t fragments = 1;
  std::optional<std::size_t> controlAfter;
  std::size_t replyBytes = first->length;
  for (;;) {
    auto frame = readRawFrame(pipe.read);
    ASSERT_TRUE(frame);
    if (frame->kind == 8) {
      controlAfter = fragments;
      EXPECT_EQ(frame->final, 1);
      EXPECT_EQ(frame->payload, std::vector<std::uint8_t>(ping, ping + 9));
      continue;
    }
    ASSERT_EQ(frame->kind, 5);
    ++fragments;
    replyBytes += frame->length;
    if (frame->final == 1) break;
  }
  EXPECT_EQ(replyBytes, size);
  EXPECT_EQ(fragments, 1040u);
  ASSERT_TRUE(controlAfter);
  // Right after the fragment that was being written, long before the end.
  EXPECT_GE(*controlAfter, 1u);
  EXPECT_LE(*controlAfter, 4u);
  outbound.stop();
}

TEST(LinkOutbound, BoundedDataQueue) {
  Pipe pipe;
  channel::Outbound outbound;
  ASSERT_TRUE(outbound.start(pipe.write, channel::Config{}));
  // The writer stalls on a message larger than the pipe holds.
  const auto big = patterned(200000);
  ASSERT_EQ(*outbound.submit(frame::Kind::event, 0, big, true), Submitted::queued);
  const std::uint8_t small[8] = {};
  for (int i = 0; i < 256; ++i) {
    ASSERT_EQ(*outbound.submit(frame::Kind::call, 10 + i, small, true), Submitted::queued) << i;
  }
  EXPECT_EQ(*outbound.submit(frame::Kind::call, 1, small, false), Submitted::does_not_fit);
  // The control queue is separate.
  const std::uint8_t ping[9] = {1};
  EXPECT_EQ(*outbound.submit(frame::Kind::control, 0, ping, false), Submitted::queued);
  // More than the data queue can ever hold: no wait helps.
  const std::vector<std::uint8_t> huge(70'000'000);
  EXPECT_EQ(*outbound.submit(frame::Kind::reply, 2, huge, true), Submitted::does_not_fit);
  EXPECT_EQ(*outbound.submit(frame::Kind::reply, 2, huge, false), Submitted::does_not_fit);

  auto waiting = std::async(std::launch::async, [&] {
    return *outbound.submit(frame::Kind::call, 999, small, true);
  });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  // Reading makes room; the waiting submit goes through and every message
  // arrives, the last one last.
  std::uint64_t lastId = 0;
  std::size_t frames = 0;
  while (lastId != 999) {
    auto frame = readRawFrame(pipe.read);
    ASSERT_TRUE(frame);
    ++frames;
    lastId = frame->id;
  }
  EXPECT_EQ(waiting.get(), Submitted::queued);
  EXPECT_EQ(frames, 4u + 1u + 256u + 1u);  // the event's fragments, the ping, the calls
  outbound.stop();
}

// After the peer died the first write fails; from then on every submit is
// closed, and stop still returns and frees what was left queued.
TEST(LinkOutbound, PeerDeathClosesTheChannel) {
  peers::PeerProcess peer({peers::peerProgram(), "serve"});
  frame::Reader reader(peer.output());
  auto exchanged = exchangeIdentityDetailed(peer.input(), reader, handshake::Role::ui,
                                            handshake::local());
  ASSERT_TRUE(exchanged && *exchanged);
  channel::Outbound outbound;
  ASSERT_TRUE(outbound.start(peer.input(), channel::Config{}));
  peer.kill(SIGKILL);
  peer.wait();

  const auto message = patterned(100000);
  bool closed = false;
  for (int i = 0; i < 2000 && !closed; ++i) {
    auto answer = outbound.submit(frame::Kind::call, 1 + i, message, false);
    ASSERT_TRUE(answer);
    closed = *answer == Submitted::closed;
    if (*answer == Submitted::does_not_fit) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(closed);
  EXPECT_EQ(*outbound.submit(frame::Kind::call, 7, message, true), Submitted::closed);
  EXPECT_EQ(*outbound.submit(frame::Kind::control, 0, std::span(message).first(9), false),
            Submitted::closed);
  outbound.stop();
  EXPECT_EQ(outbound.submit(frame::Kind::call, 8, payload::Buffer{}, false), Submitted::closed);
}

// ---- Inbound ----

std::vector<std::uint8_t> rawFrame(std::uint8_t kind, bool final, std::uint64_t id,
                                   std::span<const std::uint8_t> payload) {
  const auto head = frame::encode(
      frame::Header{id, static_cast<std::uint32_t>(payload.size()), static_cast<frame::Kind>(kind),
                    final});
  std::vector<std::uint8_t> out(head.begin(), head.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// A message cut into 64 KiB frames.
std::vector<std::uint8_t> rawMessage(std::uint8_t kind, std::uint64_t id,
                                     std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out;
  std::size_t at = 0;
  do {
    const std::size_t length = std::min<std::size_t>(payload.size() - at, 65536);
    const bool last = at + length == payload.size();
    const auto part = rawFrame(kind, last, id, payload.subspan(at, length));
    out.insert(out.end(), part.begin(), part.end());
    at += length;
  } while (at < payload.size());
  return out;
}

struct Delivered {
  std::uint8_t kind;
  std::uint64_t id;
  std::vector<std::uint8_t> bytes;
  bool operator==(const Delivered&) const = default;
};

struct InboundRun {
  EndReason end;
  std::vector<Delivered> delivered;
};

// Feeds `input` through a pipe into an inbound loop; the delivery function
// asks to stop after `stopAfter` messages.
InboundRun runInbound(const std::vector<std::uint8_t>& input, std::size_t stopAfter = SIZE_MAX) {
  Pipe pipe;
  std::thread writer([&] {
    (void)frame::writeAll(pipe.write, input);
    pipe.closeWrite();
  });
  InboundRun run;
  frame::Reader reader(pipe.read);
  channel::Inbound inbound;
  EXPECT_TRUE(inbound.init(reader, channel::Limits{},
                           [&](frame::Kind kind, std::uint64_t id, std::span<const std::uint8_t> m) {
                             run.delivered.push_back(
                                 {static_cast<std::uint8_t>(kind), id, {m.begin(), m.end()}});
                             return run.delivered.size() >= stopAfter;
                           }));
  run.end = inbound.run();
  pipe.closeRead();
  writer.join();
  return run;
}

std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

TEST(LinkInbound, EventsUpToTheLimit) {
  const auto largest = patterned(5'065'536);
  auto run = runInbound(rawMessage(2, 0, largest));
  EXPECT_EQ(run.end, (EndReason{End::ended, Violation::frame_header}));
  ASSERT_EQ(run.delivered.size(), 1u);
  EXPECT_EQ(run.delivered[0], (Delivered{2, 0, largest}));

  const auto tooLarge = patterned(5'065'537);
  run = runInbound(rawMessage(2, 0, tooLarge));
  EXPECT_EQ(run.end, (EndReason{End::violation, Violation::message_too_large}));
  EXPECT_TRUE(run.delivered.empty());
}

TEST(LinkInbound, Ends) {
  const std::vector<std::uint8_t> part = {1, 2, 3};
  const std::vector<std::uint8_t> rest = {4, 5};
  const std::vector<std::uint8_t> ping = {1, 9, 0, 0, 0, 0, 0, 0, 0};
  const auto call = rawFrame(4, true, 5, part);
  auto badHeader = rawFrame(4, true, 5, part);
  badHeader[6] = 1;  // reserved
  struct Case {
    const char* name;
    std::vector<std::uint8_t> input;
    std::size_t stopAfter;
    EndReason end;
    std::vector<Delivered> delivered;
  };
  const Case cases[] = {
      {"a call fragment, then a reply", concat({rawFrame(4, false, 5, part), rawFrame(5, true, 9, rest)}),
       SIZE_MAX, {End::violation, Violation::interleaved_fragment}, {}},
      {"a control frame between two fragments",
       concat({rawFrame(4, false, 5, part), rawFrame(8, true, 0, ping), rawFrame(4, true, 5, rest)}),
       SIZE_MAX, {End::ended, Violation::frame_header},
       {{8, 0, ping}, {4, 5, {1, 2, 3, 4, 5}}}},
      {"input ends after 10 header bytes", concat({call, {call.begin(), call.begin() + 10}}),
       SIZE_MAX, {End::ended, Violation::frame_header}, {{4, 5, part}}},
      {"input ends inside a payload", {call.begin(), call.end() - 1}, SIZE_MAX,
       {End::ended, Violation::frame_header}, {}},
      {"an identity frame after the exchange", rawFrame(1, true, 0, std::vector<std::uint8_t>(76)),
       SIZE_MAX, {End::violation, Violation::message_too_large}, {}},
      {"an empty notice", rawFrame(3, true, 0, {}), SIZE_MAX, {End::ended, Violation::frame_header},
       {{3, 0, {}}}},
      {"a broken header", concat({call, badHeader}), SIZE_MAX,
       {End::violation, Violation::frame_header}, {{4, 5, part}}},
      {"a stop frame drops the message in assembly",
       concat({rawFrame(5, false, 9, part), rawFrame(9, true, 0, {}), call}), SIZE_MAX,
       {End::ended, Violation::frame_header}, {}},
      {"the owner stops", concat({call, call}), 1, {End::stopped, Violation::frame_header},
       {{4, 5, part}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = runInbound(c.input, c.stopAfter);
    EXPECT_EQ(run.end, c.end) << channel::endName(run.end.end) << "/"
                              << channel::violationName(run.end.violation);
    EXPECT_EQ(run.delivered, c.delivered);
  }
}

TEST(LinkInbound, InitRefusesALimitOf0) {
  Pipe pipe;
  frame::Reader reader(pipe.read);
  for (int i = 0; i < 5; ++i) {
    channel::Limits limits;
    std::size_t* fields[] = {&limits.event, &limits.call, &limits.reply, &limits.kind6,
                             &limits.kind7};
    *fields[i] = 0;
    channel::Inbound inbound;
    auto result = inbound.init(reader, limits, [](auto, auto, auto) { return false; });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), channel::Error::InvalidLimits);
  }
}

}  // namespace
