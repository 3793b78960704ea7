// Writing a checkpoint stream to a host sink.
#include "engine/run/checkpoint/writer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/base/tool_digest.hpp"
#include "engine/run/checkpoint/checkpoint_testing.hpp"

namespace varnell::checkpoint {
namespace {

using testing::FakeSession;

// A sink that keeps every byte and the size of every call; it refuses the
// call numbered `refuseAt` (from 0).
struct RecordingSink {
  std::string bytes;
  std::vector<std::uint64_t> calls;
  long refuseAt = -1;
  bool sawNullForEmpty = true;

  static std::int32_t write(void* context, const std::uint8_t* data, std::uint64_t length) {
    auto* self = static_cast<RecordingSink*>(context);
    if (static_cast<long>(self->calls.size()) == self->refuseAt) return 5;
    if (length == 0 || data == nullptr) self->sawNullForEmpty = false;  // never asked for nothing
    self->bytes.append(reinterpret_cast<const char*>(data), length);
    self->calls.push_back(length);
    return 0;
  }
  CheckpointSinkV1 record() {
    CheckpointSinkV1 sink{};
    sink.struct_size = sizeof sink;
    sink.context = this;
    sink.write = &RecordingSink::write;
    return sink;
  }
};

Limits limitsWithChunk(std::uint32_t chunk) { return testing::roomyLimits(chunk); }

std::uint64_t le(const std::string& s, std::size_t at, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value |= std::uint64_t{static_cast<std::uint8_t>(s[at + i])} << (8 * i);
  return value;
}

Digest sha256(std::string_view bytes) {
  auto hasher = tools::Sha256::create();
  hasher->update(bytes);
  return hasher->finish();
}

TEST(WriteStream, LayoutOfEveryPartInStreamOrder) {
  FakeSession session;
  testing::fillEveryKind(session);
  RecordingSink sink;
  auto result = writeStream(session, limitsWithChunk(65536), sink.record());
  ASSERT_TRUE(result.has_value()) << errorName(result.error());
  const std::string& s = sink.bytes;
  ASSERT_EQ(s.size(), result->streamBytes);
  EXPECT_EQ(result->writeCount, sink.calls.size());
  EXPECT_TRUE(sink.sawNullForEmpty);

  EXPECT_EQ(s.substr(0, 16), std::string("VELNOR-R6-CKPT\0\0", 16));
  EXPECT_EQ(le(s, 16, 4), 1u);
  EXPECT_EQ(le(s, 20, 4), 10u);  // a goal
  EXPECT_EQ(le(s, 24, 4), 1u);   // a summary
  EXPECT_EQ(le(s, 28, 4), 8u);
  EXPECT_EQ(le(s, 32, 8), 42u);
  EXPECT_EQ(le(s, 40, 8), 7u);
  EXPECT_EQ(le(s, 48, 8), 0u);
  EXPECT_EQ(le(s, 56, 8), 7u);
  EXPECT_EQ(le(s, 64, 8), s.size());
  EXPECT_EQ(le(s, 80, 8), 3u);
  EXPECT_EQ(le(s, 88, 8), 0u);
  EXPECT_EQ(le(s, 96, 8), session.model.size());
  EXPECT_EQ(le(s, 104, 8), 7u);
  EXPECT_EQ(le(s, 112, 8), 0u);
  EXPECT_EQ(le(s, 120, 8), 96u);
  EXPECT_EQ(le(s, 128, 8), 0u);
  EXPECT_EQ(s.substr(136, 24), session.logicalId);
  EXPECT_EQ(le(s, 160, 4), 3u);
  EXPECT_EQ(le(s, 164, 4), 86u);
  EXPECT_EQ(le(s, 168, 8), 5u);
  EXPECT_EQ(le(s, 176, 8), 0u);
  EXPECT_EQ(le(s, 184, 8), 16u);

  std::size_t at = 192;
  EXPECT_EQ(s.substr(at, session.model.size()), session.model);
  at += session.model.size();
  EXPECT_EQ(s.substr(at, 7), "summary");
  at += 7;
  EXPECT_EQ(s.substr(at, 8), std::string("R6PERM\0\0", 8));
  at += 96;
  EXPECT_EQ(s.substr(at, 16), session.profile);
  at += 16;
  EXPECT_EQ(s.substr(at, 8), std::string("R23GOAL\0", 8));
  at += 86;
  const std::size_t messages = at;
  EXPECT_EQ(le(s, 72, 8), s.size() - 32 - messages);
  // The first live message: user, two blocks, "hello" and the image.
  EXPECT_EQ(s[at], 1);
  EXPECT_EQ(le(s, at + 1, 4), 2u);
  EXPECT_EQ(s[at + 5], 1);
  EXPECT_EQ(le(s, at + 6, 8), 5u);
  EXPECT_EQ(s.substr(at + 14, 5), "hello");
  EXPECT_EQ(s[at + 19], 5);
  // The assistant message starts after the image's two texts.
  at += 19 + 1 + 8 + 9 + 8 + 4;
  EXPECT_EQ(s[at], 2);
  EXPECT_EQ(le(s, at + 1, 4), 3u);
  EXPECT_EQ(s[at + 5], 4);             // thinking, empty
  EXPECT_EQ(le(s, at + 6, 8), 0u);
  EXPECT_EQ(s[at + 14], 2);            // tool_use
  // The results: is_error written as 0 and 1, never left out.
  const std::size_t end = s.size() - 32;
  EXPECT_EQ(s.substr(end - 1 - 3, 3), "bad");
  EXPECT_EQ(s[end - 1], 1);
  EXPECT_EQ(s.substr(end - 1 - 3 - 8 - 3 - 8 - 1 - 1 - 4, 4), "fine");
  EXPECT_EQ(s[end - 1 - 3 - 8 - 3 - 8 - 1 - 1], 0);

  // The digest closes the stream.
  const Digest digest = sha256(std::string_view(s).substr(0, end));
  EXPECT_EQ(std::memcmp(s.data() + end, digest.data(), 32), 0);
  EXPECT_EQ(result->digest, digest);
  EXPECT_EQ(result->checkpointGeneration, 42u);
  EXPECT_EQ(session.generation, 42u);
  EXPECT_EQ(session.durableUsage, s.size());
  EXPECT_FALSE(session.inspecting);
  EXPECT_FALSE(session.inReadCall);
  EXPECT_TRUE(session.lastInspectionForExport);
}

TEST(WriteStream, ChunksNeverMergeItemsAndNeverChangeTheBytes) {
  FakeSession one;
  testing::fillEveryKind(one);
  RecordingSink small;
  auto bytewise = writeStream(one, limitsWithChunk(1), small.record());
  ASSERT_TRUE(bytewise.has_value());
  EXPECT_EQ(bytewise->writeCount, bytewise->streamBytes);

  FakeSession big;
  testing::fillEveryKind(big);
  RecordingSink large;
  auto whole = writeStream(big, limitsWithChunk(1048576), large.record());
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->digest, bytewise->digest);
  EXPECT_EQ(large.bytes, small.bytes);
  // Header, then the parts one call each, then role byte, block count, kind
  // byte, and length and bytes per text.
  ASSERT_GE(large.calls.size(), 6u);
  EXPECT_EQ(large.calls[0], 192u);
  EXPECT_EQ(large.calls[1], big.model.size());
  EXPECT_EQ(large.calls[2], 7u);
  EXPECT_EQ(large.calls.back(), 32u);
  const std::size_t firstRecord = 1 + 1 + 1 + 1 + 1 + 1;  // model, summary, perm, profile, goal
  EXPECT_EQ(large.calls[firstRecord], 1u);
  EXPECT_EQ(large.calls[firstRecord + 1], 4u);
  EXPECT_EQ(large.calls[firstRecord + 2], 1u);
  EXPECT_EQ(large.calls[firstRecord + 3], 8u);
  EXPECT_EQ(large.calls[firstRecord + 4], 5u);

  FakeSession three;
  testing::fillEveryKind(three);
  RecordingSink odd;
  auto split = writeStream(three, limitsWithChunk(3), odd.record());
  ASSERT_TRUE(split.has_value());
  EXPECT_EQ(odd.bytes, large.bytes);
  EXPECT_EQ(odd.calls[0], 3u);
  EXPECT_EQ(*std::max_element(odd.calls.begin(), odd.calls.end()), 3u);
}

TEST(WriteStream, FailuresLeaveTheSessionAsItWas) {
  // A sink refusing its first call: nothing committed, a second export gets
  // the generation the first would have had.
  FakeSession session;
  RecordingSink refusing;
  refusing.refuseAt = 0;
  auto refused = writeStream(session, limitsWithChunk(65536), refusing.record());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), Error::SinkFailed);
  EXPECT_EQ(session.commits, 0);
  EXPECT_FALSE(session.inspecting);
  EXPECT_FALSE(session.inReadCall);
  RecordingSink good;
  EXPECT_EQ(writeStream(session, limitsWithChunk(65536), good.record())->checkpointGeneration, 1u);

  // A refusal in the middle, at the digest.
  FakeSession late;
  RecordingSink lastCall;
  lastCall.refuseAt = 3;  // header, model, permission section, digest
  EXPECT_EQ(writeStream(late, limitsWithChunk(65536), lastCall.record()).error(), Error::SinkFailed);
  EXPECT_EQ(late.commits, 0);

  // Measured before the first byte: nothing reaches the sink.
  FakeSession tooBig;
  tooBig.budget.hardBytes = 320;
  RecordingSink untouched;
  EXPECT_EQ(writeStream(tooBig, limitsWithChunk(65536), untouched.record()).error(), Error::ResourceLimit);
  EXPECT_TRUE(untouched.calls.empty());
  FakeSession hostLimit;
  Limits limits = limitsWithChunk(65536);
  limits.maxStreamBytes = 320;
  EXPECT_EQ(writeStream(hostLimit, limits, untouched.record()).error(), Error::ResourceLimit);
  EXPECT_TRUE(untouched.calls.empty());

  FakeSession atMaximum;
  atMaximum.generation = ~std::uint64_t{0};
  EXPECT_EQ(writeStream(atMaximum, limitsWithChunk(65536), untouched.record()).error(), Error::ResourceLimit);
  FakeSession internalMode;
  internalMode.mode = 6;
  EXPECT_EQ(writeStream(internalMode, limitsWithChunk(65536), untouched.record()).error(), Error::Corrupt);
  EXPECT_FALSE(internalMode.inspecting);
  EXPECT_TRUE(untouched.calls.empty());

  FakeSession busy;
  busy.inspectionRefusal = Error::SessionBusy;
  EXPECT_EQ(writeStream(busy, limitsWithChunk(65536), untouched.record()).error(), Error::SessionBusy);
  EXPECT_FALSE(busy.inReadCall);
  FakeSession poisoned;
  poisoned.readCallRefusal = Error::InvalidSessionState;
  EXPECT_EQ(writeStream(poisoned, limitsWithChunk(65536), untouched.record()).error(),
            Error::InvalidSessionState);
}

TEST(WriteStream, EffectiveLimitsFollowTheSessionBudget) {
  Limits host = limitsWithChunk(4096);
  host.maxSectionBytes = 512 * kMiB;
  host.maxTextBytes = 100 * kMiB;
  const Limits capped = exportLimits(host, 64 * kMiB);
  EXPECT_EQ(capped.maxStreamBytes, 64 * kMiB);
  EXPECT_EQ(capped.maxSectionBytes, 64 * kMiB);
  EXPECT_EQ(capped.maxTextBytes, 16 * kMiB);
  EXPECT_EQ(capped.chunkBytes, 4096u);
  const Limits roomy = exportLimits(host, kGiB);
  EXPECT_EQ(roomy.maxSectionBytes, 256 * kMiB);
  Limits tight = limitsWithChunk(1);
  tight.maxSectionBytes = 1000;
  tight.maxTextBytes = 10;
  const Limits kept = exportLimits(tight, kGiB);
  EXPECT_EQ(kept.maxSectionBytes, 1000u);
  EXPECT_EQ(kept.maxTextBytes, 10u);
}

TEST(WriteStream, EveryByteIsCoveredByTheDigest) {
  FakeSession session;
  testing::fillEveryKind(session);
  RecordingSink sink;
  ASSERT_TRUE(writeStream(session, limitsWithChunk(65536), sink.record()).has_value());
  const std::string& s = sink.bytes;
  const std::size_t end = s.size() - 32;
  for (std::size_t i = 0; i < s.size(); i += 7) {
    std::string changed = s;
    changed[i] = static_cast<char>(changed[i] ^ 0x01);
    const Digest digest = sha256(std::string_view(changed).substr(0, end));
    EXPECT_NE(std::memcmp(changed.data() + end, digest.data(), 32), 0) << i;
  }
}

}  // namespace
}  // namespace varnell::checkpoint
