// Streams for checkpoint tests: an export captured whole, a source that
// hands a stream back in pieces and can fail on cue, and a comparison of
// restored messages. Header only, for tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "engine/run/checkpoint/checkpoint_testing.hpp"
#include "engine/run/checkpoint/stream.hpp"
#include "engine/run/checkpoint/writer.hpp"

namespace varnell::checkpoint::testing {

using conversation::Message;

inline std::int32_t appendTo(void* context, const std::uint8_t* data, std::uint64_t length) {
  static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(data), length);
  return 0;
}

inline std::string exportOf(FakeSession& session) {
  std::string bytes;
  CheckpointSinkV1 sink{};
  sink.struct_size = sizeof sink;
  sink.context = &bytes;
  sink.write = &appendTo;
  auto result = writeStream(session, testing::roomyLimits(), sink);
  EXPECT_TRUE(result.has_value()) << errorName(result.error());
  return bytes;
}

// Gives the stream at most `perCall` bytes a call; fails the call numbered
// `failAt` (from 0), or the call made once every byte is out.
struct ByteSource {
  std::string bytes;
  std::uint64_t perCall = ~std::uint64_t{0};
  long failAt = -1;
  bool failAtEnd = false;
  std::size_t at = 0;
  long calls = 0;

  static std::int32_t read(void* context, std::uint8_t* buffer, std::uint64_t capacity, std::uint64_t* count) {
    auto* self = static_cast<ByteSource*>(context);
    if (self->calls++ == self->failAt) return 3;
    if (self->at == self->bytes.size() && self->failAtEnd) return 3;
    const std::uint64_t n = std::min<std::uint64_t>({capacity, self->perCall, self->bytes.size() - self->at});
    if (n != 0) std::memcpy(buffer, self->bytes.data() + self->at, n);
    self->at += n;
    *count = n;
    return 0;
  }
  CheckpointSourceV1 record() {
    CheckpointSourceV1 source{};
    source.struct_size = sizeof source;
    source.context = this;
    source.read = &ByteSource::read;
    return source;
  }
};

inline void expectSameBlocks(const Message& got, const Message& want) {
  ASSERT_EQ(got.role, want.role);
  ASSERT_EQ(got.blocks.size(), want.blocks.size());
  for (std::size_t b = 0; b < got.blocks.size(); ++b) {
    const content::Block& g = got.blocks[b];
    const content::Block& w = want.blocks[b];
    ASSERT_EQ(g.kind(), w.kind());
    const BlockTexts gt = blockTexts(g), wt = blockTexts(w);
    for (std::size_t t = 0; t < wt.count; ++t) EXPECT_EQ(gt.texts[t], wt.texts[t]);
    if (w.kind() == content::BlockKind::tool_result) {
      EXPECT_EQ(g.resultIsError(), w.resultIsError());
    }
  }
}

}  // namespace varnell::checkpoint::testing
