// Terminal kinds and the measurement of a stream.
#include "engine/run/checkpoint/stream.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "engine/base/conversation.hpp"
#include "engine/run/checkpoint/checkpoint_testing.hpp"

namespace varnell::checkpoint {
namespace {

using conversation::Message;
using conversation::Role;

TEST(TerminalKindCheck, EachKindIsAnchoredToItsId) {
  struct Case {
    std::uint32_t kind;
    std::uint64_t id, run, compact;
    bool ok;
  };
  const Case cases[] = {
      {0, 0, 0, 0, true},  {0, 0, 1, 0, false}, {0, 0, 0, 1, false}, {0, 1, 0, 0, false},
      {1, 5, 5, 0, true},  {1, 5, 6, 5, false}, {1, 0, 0, 0, false}, {3, 5, 5, 9, true},
      {4, 5, 5, 0, true},  {4, 4, 5, 4, false}, {2, 9, 5, 9, true},  {2, 5, 5, 9, false},
      {2, 0, 0, 0, false}, {5, 5, 5, 5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.kind << " " << c.id << " " << c.run << " " << c.compact);
    auto checked = TerminalKind::check(c.kind, c.id, c.run, c.compact);
    EXPECT_EQ(checked.has_value(), c.ok);
    if (!c.ok && !checked) {
      EXPECT_EQ(checked.error(), Error::Corrupt);
    }
  }
}

TEST(TerminalSelection, FollowsTheLastOperationWhileItIsCurrent) {
  struct Case {
    const char* name;
    std::uint32_t k;
    std::uint64_t t, r, c;
    std::uint32_t kind;
    std::uint64_t id;
  };
  const Case cases[] = {
      {"nothing yet", 0, 0, 0, 0, 0, 0},
      {"run", 1, 5, 5, 0, 1, 5},
      {"marker after the run", 3, 5, 5, 2, 3, 5},
      {"payload marker", 4, 5, 5, 0, 4, 5},
      {"marker of an older run", 3, 4, 5, 0, 1, 5},
      {"compaction", 2, 9, 5, 9, 2, 9},
      {"compaction no longer the last", 2, 8, 5, 9, 1, 5},
      {"only a compaction id", 0, 0, 0, 9, 2, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Terminal t = selectTerminal(c.k, c.t, c.r, c.c);
    EXPECT_EQ(t.kind, c.kind);
    EXPECT_EQ(t.id, c.id);
    EXPECT_TRUE(TerminalKind::check(t.kind, t.id, c.r, c.c));
  }
}

Limits roomy() { return testing::roomyLimits(); }

struct Fixture {
  std::vector<Message> messages;
  StreamState state;
  Fixture() {
    state.checkpointGeneration = 1;
    state.modelName = "m";
    state.logicalSessionId = "0123456789abcdef01234567";
    state.permissionSectionBytes = 96;
  }
  StreamState& withMessages(std::size_t boundary = 0) {
    state.conversation.messages = messages;
    state.conversation.compactBoundary = boundary;
    return state;
  }
};

TEST(MeasurePayload, FreshSessionAndEveryBlockKind) {
  Fixture f;
  auto fresh = measurePayload(f.withMessages(), roomy());
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->streamBytes, 224u + 1u + 96u);
  EXPECT_EQ(fresh->messageCount, 0u);
  EXPECT_EQ(fresh->messageBytes, 0u);
  EXPECT_EQ(partCount(*fresh), 8u);

  Message user;
  user.role = Role::user;
  user.blocks.push_back(content::Block::text("hello"));                         // 1 + 8 + 5
  user.blocks.push_back(content::Block::image("image/png", "AAAA"));            // 1 + 8 + 9 + 8 + 4
  Message assistant;
  assistant.role = Role::assistant;
  assistant.blocks.push_back(content::Block::thinking("hm"));                   // 1 + 8 + 2
  assistant.blocks.push_back(content::Block::toolUse("id1", "Read", "{}"));     // 1 + 8*3 + 3 + 4 + 2
  assistant.blocks.push_back(content::Block::reasoningItem("k", "{\"a\":1}"));  // 1 + 16 + 1 + 7
  Message result;
  result.blocks.push_back(content::Block::toolResult("id1", "ok", false));      // 1 + 16 + 3 + 2 + 1
  f.messages.push_back(std::move(user));
  f.messages.push_back(std::move(assistant));
  f.messages.push_back(std::move(result));
  f.messages.push_back(Message{});  // no blocks: 5 bytes
  auto m = measurePayload(f.withMessages(), roomy());
  ASSERT_TRUE(m.has_value());
  const std::uint64_t expected = (5 + 14 + 30) + (5 + 11 + 34 + 25) + (5 + 23) + 5;
  EXPECT_EQ(m->messageBytes, expected);
  EXPECT_EQ(m->messageCount, 4u);
  EXPECT_EQ(m->streamBytes, 321u + expected);

  // The compact boundary hides what lies before it; at or past the end it
  // leaves no records although the conversation holds messages.
  auto tail = measurePayload(f.withMessages(3), roomy());
  EXPECT_EQ(tail->messageCount, 1u);
  EXPECT_EQ(tail->messageBytes, 5u);
  auto past = measurePayload(f.withMessages(10), roomy());
  EXPECT_EQ(past->messageCount, 0u);
  EXPECT_EQ(past->streamBytes, 321u);
}

TEST(MeasurePayload, SummaryAndSections) {
  Fixture f;
  StreamState& s = f.withMessages();
  s.conversation.summaryPresent = true;  // present and empty: the flag, no bytes
  auto empty = measurePayload(s, roomy());
  EXPECT_EQ(empty->summaryPresent, 1u);
  EXPECT_EQ(empty->summaryBytes, 0u);
  EXPECT_EQ(empty->streamBytes, 321u);
  Limits one = roomy();
  one.maxMessages = 1;
  EXPECT_TRUE(measurePayload(s, one));
  f.messages.push_back(Message{});
  EXPECT_EQ(measurePayload(f.withMessages(), one).error(), Error::ResourceLimit);  // the summary counts

  s.conversation.summary = "earlier";
  s.goalSectionBytes = 80;
  s.profileSectionBytes = 40;
  auto full = measurePayload(s, roomy());
  EXPECT_EQ(full->summaryBytes, 7u);
  EXPECT_EQ(partCount(*full), 10u);
  s.goalSectionBytes = 0;
  EXPECT_EQ(partCount(*measurePayload(s, roomy())), 9u);
  s.goalSectionBytes = std::uint64_t{1} << 32;
  Limits huge = roomy();
  huge.maxSectionBytes = std::uint64_t{1} << 33;
  EXPECT_EQ(measurePayload(s, huge).error(), Error::ResourceLimit);
}

TEST(MeasurePayload, RefusalsInTheirOrder) {
  struct Case {
    const char* name;
    std::function<void(Fixture&, Limits&)> change;
    Error error;
  };
  const Case cases[] = {
      {"generation 0", [](Fixture& f, Limits&) { f.state.checkpointGeneration = 0; }, Error::Corrupt},
      {"empty model", [](Fixture& f, Limits&) { f.state.modelName = ""; }, Error::Corrupt},
      {"model not UTF-8", [](Fixture& f, Limits&) { f.state.modelName = "\xff"; }, Error::Corrupt},
      {"session id in capitals", [](Fixture& f, Limits&) { f.state.logicalSessionId = "0123456789ABCDEF01234567"; },
       Error::Corrupt},
      {"terminal without its run", [](Fixture& f, Limits&) { f.state.terminal = {1, 4}; }, Error::Corrupt},
      {"model over the text limit",
       [](Fixture& f, Limits& l) {
         f.state.modelName = "mm";
         l.maxTextBytes = 1;
       },
       Error::ResourceLimit},
      {"summary not UTF-8",
       [](Fixture& f, Limits&) {
         f.state.conversation.summaryPresent = true;
         f.state.conversation.summary = "\xc3";
       },
       Error::Corrupt},
      {"section over the limit", [](Fixture&, Limits& l) { l.maxSectionBytes = 95; }, Error::ResourceLimit},
      {"stream over the limit", [](Fixture&, Limits& l) { l.maxStreamBytes = 320; }, Error::ResourceLimit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    Limits limits = roomy();
    c.change(f, limits);
    auto m = measurePayload(f.withMessages(), limits);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error(), c.error);
  }
}

TEST(MeasurePayload, TextsAreCheckedForUtf8BeforeTheirLength) {
  Limits limits = roomy();
  limits.maxTextBytes = 8;
  Fixture f;
  Message m;
  m.blocks.push_back(content::Block::text(std::string(20, 'a') + "\xff"));
  f.messages.push_back(std::move(m));
  EXPECT_EQ(measurePayload(f.withMessages(), limits).error(), Error::Corrupt);

  // Within one block every text is checked for UTF-8 before any length.
  Fixture g;
  Message use;
  use.blocks.push_back(content::Block::toolUse(std::string(20, 'i'), "Read", "\xff"));
  g.messages.push_back(std::move(use));
  EXPECT_EQ(measurePayload(g.withMessages(), limits).error(), Error::Corrupt);

  Fixture h;
  Message longText;
  longText.blocks.push_back(content::Block::text(std::string(9, 'a')));
  h.messages.push_back(std::move(longText));
  EXPECT_EQ(measurePayload(h.withMessages(), limits).error(), Error::ResourceLimit);

  Fixture blocks;
  Message many;
  for (int i = 0; i < 3; ++i) many.blocks.push_back(content::Block::text("x"));
  blocks.messages.push_back(std::move(many));
  Limits two = roomy();
  two.maxBlocksPerMessage = 2;
  EXPECT_EQ(measurePayload(blocks.withMessages(), two).error(), Error::ResourceLimit);
  Fixture wide;
  Message tenBlocks;
  for (int i = 0; i < 10; ++i) tenBlocks.blocks.push_back(content::Block::text("x"));
  wide.messages.push_back(std::move(tenBlocks));
  Limits area = roomy();
  area.maxSectionBytes = 96;  // the permission section fits, the 105-byte message area does not
  EXPECT_EQ(measurePayload(wide.withMessages(), area).error(), Error::ResourceLimit);
}

}  // namespace
}  // namespace varnell::checkpoint
