// Reading a checkpoint stream back: round trips through the writer, and
// every way a stream or its source can be wrong.
#include "engine/run/checkpoint/reader.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "engine/run/checkpoint/checkpoint_testing.hpp"
#include "engine/run/checkpoint/stream_testing.hpp"
#include "engine/run/checkpoint/writer.hpp"

namespace varnell::checkpoint {
namespace {

using conversation::Message;
using conversation::Role;
using testing::ByteSource;
using testing::FakeSession;
using testing::exportOf;
using testing::expectSameBlocks;

std::expected<DecodedCheckpoint, Error> readAll(std::string bytes, std::uint64_t perCall = ~std::uint64_t{0},
                                                 Limits limits = testing::roomyLimits()) {
  ByteSource source{std::move(bytes), perCall};
  return readCheckpoint(source.record(), limits);
}

void putLe(std::string& s, std::size_t at, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) s[at + i] = static_cast<char>(value >> (8 * i));
}
std::uint64_t getLe(const std::string& s, std::size_t at, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value |= std::uint64_t{static_cast<std::uint8_t>(s[at + i])} << (8 * i);
  return value;
}

// Writes a fresh digest over everything before it.
void redigest(std::string& s) {
  auto hasher = tools::Sha256::create();
  hasher->update(std::string_view(s).substr(0, s.size() - kDigestBytes));
  const Digest d = hasher->finish();
  std::memcpy(s.data() + s.size() - kDigestBytes, d.data(), d.size());
}

// A stream of `base` whose message area is replaced by `area` of `count`
// records, with lengths and digest made to match.
std::string withMessageArea(std::string base, std::uint64_t count, const std::string& area) {
  const std::uint64_t oldArea = getLe(base, 72, 8);
  const std::size_t areaAt = base.size() - kDigestBytes - oldArea;
  base.replace(areaAt, oldArea, area);
  putLe(base, 72, area.size(), 8);
  putLe(base, 80, count, 8);
  putLe(base, 64, base.size(), 8);
  redigest(base);
  return base;
}

std::string text(std::string_view t) {
  std::string s(8, '\0');
  putLe(s, 0, t.size(), 8);
  return s.append(t);
}

// A session of one user message, nothing else.
std::string plainStream() {
  FakeSession session;
  session.conversation.appendText(Role::user, "hi");
  return exportOf(session);
}

TEST(ReadCheckpoint, RestoresWhatTheWriterWroteWhateverTheSourceDelivers) {
  FakeSession session;
  testing::fillEveryKind(session);
  session.conversation.appendMessage(Message{});  // no blocks at all
  const std::string stream = exportOf(session);

  for (std::uint64_t perCall : {std::uint64_t{1}, std::uint64_t{7}, ~std::uint64_t{0}}) {
    SCOPED_TRACE(perCall);
    auto d = readAll(stream, perCall);
    ASSERT_TRUE(d.has_value()) << errorName(d.error());
    EXPECT_EQ(d->checkpointGeneration, 42u);
    EXPECT_EQ(d->lastRunId, 7u);
    EXPECT_EQ(d->terminal.kind, TerminalKind::budgetExhausted);
    EXPECT_EQ(d->terminal.id, 7u);
    EXPECT_EQ(d->policyGeneration, 5u);
    EXPECT_EQ(d->logicalSessionId, session.logicalId);
    EXPECT_EQ(d->modelName, session.model);
    EXPECT_EQ(d->streamBytes, stream.size());
    EXPECT_EQ(d->profileSection, session.profile);
    // Each section sits in the stream where the header says.
    std::size_t at = kHeaderBytes + session.model.size() + 7;  // and the summary
    for (const std::string* section : {&d->skillSection, &d->permissionSection, &d->mcpSection,
                                       &d->profileSection, &d->goalSection}) {
      EXPECT_EQ(*section, stream.substr(at, section->size()));
      at += section->size();
    }
    EXPECT_NE(d->goalSection.find("finish"), std::string::npos);
    EXPECT_FALSE(d->permissionSection.empty());

    d->conversation->read([&](const std::vector<Message>& got) {
      session.conversation.read([&](const std::vector<Message>& sent) {
        ASSERT_EQ(got.size(), sent.size());  // the summary stands where the compacted message was
        expectSameBlocks(got[0], Message::text(Role::assistant, "summary"));
        for (std::size_t i = 1; i < sent.size(); ++i) expectSameBlocks(got[i], sent[i]);
      });
    });
  }
}

TEST(ReadCheckpoint, EmptySummaryAndNoMessages) {
  FakeSession session;
  session.conversation.setStandingAssistantText("");
  auto d = readAll(exportOf(session));
  ASSERT_TRUE(d.has_value()) << errorName(d.error());
  d->conversation->read([](const std::vector<Message>& got) {
    ASSERT_EQ(got.size(), 1u);
    expectSameBlocks(got[0], Message::text(Role::assistant, ""));
  });
  FakeSession bare;
  auto empty = readAll(exportOf(bare));
  ASSERT_TRUE(empty.has_value()) << errorName(empty.error());
  empty->conversation->read([](const std::vector<Message>& got) { EXPECT_TRUE(got.empty()); });
}

TEST(ReadCheckpoint, RefusesABrokenStream) {
  const std::string base = plainStream();
  const std::size_t end = base.size() - kDigestBytes;
  std::string oneText = std::string("\x01", 1) + std::string("\x01\0\0\0", 4) + "\x01" + text("abc");
  std::string code7 = std::string("\x01", 1) + std::string("\x01\0\0\0", 4) + "\x07" + text("a") + text("b") +
                      text("c") + std::string(4, '\0');
  struct Case {
    const char* name;
    std::function<std::string()> stream;
    Error error;
  };
  const Case cases[] = {
      {"a flipped body byte", [&] { auto s = base; s[end - 1] ^= 1; return s; }, Error::Corrupt},
      {"a flipped digest byte", [&] { auto s = base; s[end] ^= 1; return s; }, Error::Corrupt},
      {"a flipped magic byte", [&] { auto s = base; s[3] ^= 1; redigest(s); return s; }, Error::Corrupt},
      {"format version 2", [&] { auto s = base; putLe(s, 16, 2, 4); return s; }, Error::UnsupportedSchema},
      {"part count 11", [&] { auto s = base; putLe(s, 20, 11, 4); return s; }, Error::IncompatibleAbi},
      {"section count off", [&] { auto s = base; putLe(s, 28, 7, 4); redigest(s); return s; }, Error::Corrupt},
      {"9 parts, no profile", [&] { auto s = base; putLe(s, 20, 9, 4); putLe(s, 28, 7, 4); return s; },
       Error::Corrupt},
      {"summary flag 2", [&] { auto s = base; putLe(s, 24, 2, 4); return s; }, Error::Corrupt},
      {"reserved word set", [&] { auto s = base; putLe(s, 88, 1, 8); return s; }, Error::Corrupt},
      {"total of 224", [&] { auto s = base; putLe(s, 64, 224, 8); return s; }, Error::Corrupt},
      {"lengths not adding up", [&] { auto s = base; putLe(s, 64, base.size() + 1, 8); return s; },
       Error::Corrupt},
      {"upper-case session id", [&] { auto s = base; s[150] = 'A'; return s; }, Error::Corrupt},
      {"generation 0", [&] { auto s = base; putLe(s, 32, 0, 8); return s; }, Error::Corrupt},
      {"terminal kind 5", [&] { auto s = base; putLe(s, 160, 5, 4); return s; }, Error::Corrupt},
      {"a run terminal without a run", [&] { auto s = base; putLe(s, 160, 1, 4); return s; }, Error::Corrupt},
      {"one byte past the total", [&] { return base + "x"; }, Error::Corrupt},
      {"cut short", [&] { return base.substr(0, base.size() - 1); }, Error::Corrupt},
      {"cut inside the header", [&] { return base.substr(0, 100); }, Error::Corrupt},
      {"a lone code-7 block", [&] { return withMessageArea(base, 1, code7); }, Error::UnsupportedSchema},
      {"a code-7 block, bad digest", [&] { auto s = withMessageArea(base, 1, code7); s.back() ^= 1; return s; },
       Error::Corrupt},
      {"block code 0", [&] { auto a = oneText; a[5] = 0; return withMessageArea(base, 1, a); }, Error::Corrupt},
      {"block code 8", [&] { auto a = oneText; a[5] = 8; return withMessageArea(base, 1, a); }, Error::Corrupt},
      {"role 0", [&] { auto a = oneText; a[0] = 0; return withMessageArea(base, 1, a); }, Error::Corrupt},
      {"role 3", [&] { auto a = oneText; a[0] = 3; return withMessageArea(base, 1, a); }, Error::Corrupt},
      {"is_error 2",
       [&] {
         std::string a = std::string("\x01\x01\0\0\0\x03", 6) + text("i") + text("c") + "\x02";
         return withMessageArea(base, 1, a);
       },
       Error::Corrupt},
      {"text not UTF-8", [&] { return withMessageArea(base, 1, oneText.substr(0, 14) + "\xff"); },
       Error::Corrupt},
      {"a text running past the area",
       [&] { auto a = oneText; putLe(a, 6, 40, 8); return withMessageArea(base, 1, a); }, Error::Corrupt},
      {"one record more than the area holds", [&] { return withMessageArea(base, 2, oneText); }, Error::Corrupt},
      {"an area longer than its records", [&] { return withMessageArea(base, 1, oneText + "\x01"); },
       Error::Corrupt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = readAll(c.stream(), 5);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error(), c.error) << errorName(d.error());
  }
}

TEST(ReadCheckpoint, HoldsTheStreamToTheLimits) {
  FakeSession session;
  Message message;
  for (int i = 0; i < 3; ++i) message.blocks.push_back(content::Block::text("0123456789"));
  session.conversation.appendMessage(std::move(message));
  const std::string stream = exportOf(session);
  auto limited = [](auto change) {
    Limits limits = testing::roomyLimits();
    change(limits);
    return limits;
  };
  struct Case {
    const char* name;
    Limits limits;
    std::optional<Error> error;
  };
  const Case cases[] = {
      {"blocks at the limit", limited([](Limits& l) { l.maxBlocksPerMessage = 3; }), std::nullopt},
      {"one block over", limited([](Limits& l) { l.maxBlocksPerMessage = 2; }), Error::ResourceLimit},
      {"texts at the limit", limited([](Limits& l) { l.maxTextBytes = 17; }), std::nullopt},  // the model name
      {"model name over", limited([](Limits& l) { l.maxTextBytes = 16; }), Error::ResourceLimit},
      {"stream at the limit", limited([&](Limits& l) { l.maxStreamBytes = stream.size(); }), std::nullopt},
      {"stream one over", limited([&](Limits& l) { l.maxStreamBytes = stream.size() - 1; }), Error::ResourceLimit},
      {"records over", limited([](Limits& l) { l.maxMessages = 0; }), Error::InvalidBudget},
      {"chunk 0", limited([](Limits& l) { l.chunkBytes = 0; }), Error::InvalidBudget},
      {"texts above sections", limited([](Limits& l) { l.maxSectionBytes = 8, l.maxTextBytes = 9; }),
       Error::InvalidBudget},
      {"message area over", limited([](Limits& l) { l.maxSectionBytes = 40, l.maxTextBytes = 17; }),
       Error::ResourceLimit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = readAll(stream, 3, c.limits);
    if (!c.error) {
      EXPECT_TRUE(d.has_value()) << errorName(d.error());
    } else {
      ASSERT_FALSE(d.has_value());
      EXPECT_EQ(d.error(), *c.error) << errorName(d.error());
    }
  }
  // A block text at the text limit and one byte over it, the model name fitting.
  FakeSession wide;
  wide.model = "m";
  wide.conversation.appendText(Role::user, "0123456789");
  const std::string wideStream = exportOf(wide);
  EXPECT_TRUE(readAll(wideStream, 3, limited([](Limits& l) { l.maxTextBytes = 10; })).has_value());
  auto over = readAll(wideStream, 3, limited([](Limits& l) { l.maxTextBytes = 9; }));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), Error::ResourceLimit);
}

TEST(ReadCheckpoint, SourceFailures) {
  const std::string base = plainStream();
  struct Case {
    const char* name;
    long failAt;
    bool failAtEnd;
  };
  for (const Case& c : {Case{"the first read", 0, false}, Case{"a middle read", 40, false},
                        Case{"the final probe", -1, true}}) {
    SCOPED_TRACE(c.name);
    ByteSource source{base, 4, c.failAt, c.failAtEnd};
    auto d = readCheckpoint(source.record(), testing::roomyLimits());
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error(), Error::SourceFailed);
  }
  // A count above what the reader had room for is the source's fault.
  struct Liar {
    static std::int32_t read(void*, std::uint8_t*, std::uint64_t capacity, std::uint64_t* count) {
      *count = capacity + 1;
      return 0;
    }
  };
  CheckpointSourceV1 liar{};
  liar.struct_size = sizeof liar;
  liar.read = &Liar::read;
  auto d = readCheckpoint(liar, testing::roomyLimits());
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error(), Error::SourceFailed);
}

}  // namespace
}  // namespace varnell::checkpoint
