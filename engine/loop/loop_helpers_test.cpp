#include "engine/loop/loop_helpers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "engine/prompt/context_caps.hpp"

namespace varnell::agent {
namespace {

using content::Block;
using conversation::Message;
using conversation::Role;

// ---- projection limits -------------------------------------------------------

// A provider answering window and output sizes from a small record; slots
// the record leaves out stay null.
struct FakeModel {
  std::uint32_t window = 0;
  std::uint32_t windowForModel = 0;
  std::uint32_t maxOutput = 0;
  std::uint32_t maxOutputForModel = 0;
  std::string baseUrl = "https://caps.test/v1";
  std::string current = "current-model";
  bool perModelSlots = true;
};

FakeModel& fake(void* client) { return *static_cast<FakeModel*>(client); }

provider::ProviderInterface providerOf(FakeModel& model) {
  provider::ProviderInterface p;
  p.client = &model;
  p.contextWindow = [](void* c) { return fake(c).window; };
  p.maxOutputTokens = [](void* c) { return fake(c).maxOutput; };
  if (model.perModelSlots) {
    p.contextWindowFor = [](void* c, std::string_view) { return fake(c).windowForModel; };
    p.maxOutputTokensFor = [](void* c, std::string_view) { return fake(c).maxOutputForModel; };
  }
  p.baseUrl = [](void* c) { return fake(c).baseUrl; };
  p.modelName = [](void* c) { return fake(c).current; };
  return p;
}

// Learned caps put in the process-wide table for one test and taken out after.
class LearnedCaps : public ::testing::Test {
 protected:
  void learn(std::string_view endpoint, std::string_view model, std::uint64_t limit,
             context_caps::LimitKind kind) {
    std::lock_guard lock(context_caps::capsMutex());
    context_caps::CapEntry* entry = context_caps::insertEntry(endpoint, model);
    ASSERT_NE(entry, nullptr);
    entry->serverLimit = limit;
    entry->serverLimitKind = kind;
    entry->serverLimitPresent = true;
  }
  void TearDown() override {
    std::lock_guard lock(context_caps::capsMutex());
    while (!context_caps::entries().empty()) context_caps::removeEntry(context_caps::entries().front());
  }
};

TEST(ProjectionLimits, FollowTheWindowWithinTheirBounds) {
  struct Case {
    std::uint32_t window;
    ProjectionLimits expected;
  };
  const Case cases[] = {
      {200000, {25000, 204800}},  // the second limit is capped
      {32000, {8192, 38400}},     // the first limit is floored
      {0, {8192, 16384}},
      {1000000, {65536, 204800}},
      {100000, {12500, 120000}},
  };
  for (const Case& c : cases) {
    FakeModel model;
    model.window = c.window;
    model.perModelSlots = false;
    EXPECT_EQ(projectionLimits(providerOf(model), std::nullopt), c.expected) << c.window;
  }
}

TEST(ProjectionLimits, AGivenModelUsesThePerModelWindow) {
  FakeModel model;
  model.window = 32000;
  model.windowForModel = 200000;
  EXPECT_EQ(projectionLimits(providerOf(model), "other-model"), (ProjectionLimits{25000, 204800}));
  EXPECT_EQ(projectionLimits(providerOf(model), std::nullopt), (ProjectionLimits{8192, 38400}));
  // Without the per-model slot the provider's window serves.
  model.perModelSlots = false;
  EXPECT_EQ(projectionLimits(providerOf(model), "other-model"), (ProjectionLimits{8192, 38400}));
}

TEST_F(LearnedCaps, ALearnedLimitLowersTheWindow) {
  FakeModel model;
  model.window = 200000;
  model.windowForModel = 200000;
  model.maxOutput = 32000;
  model.maxOutputForModel = 32000;

  // A total limit of 100000 with 32000 output tokens leaves a 68000-token window.
  learn(model.baseUrl, "current-model", 100000, context_caps::LimitKind::total);
  EXPECT_EQ(projectionLimits(providerOf(model), std::nullopt), (ProjectionLimits{8500, 81600}));

  // An input limit applies as it is; the given model names the entry (caseless).
  learn(model.baseUrl, "Given", 50000, context_caps::LimitKind::input);
  EXPECT_EQ(projectionLimits(providerOf(model), "given"), (ProjectionLimits{8192, 60000}));

  // A total limit below the output reserve leaves nothing but the floors.
  learn(model.baseUrl, "tiny", 20000, context_caps::LimitKind::total);
  EXPECT_EQ(projectionLimits(providerOf(model), "tiny"), (ProjectionLimits{8192, 16384}));

  // A learned limit above the window changes nothing; another endpoint's does
  // not apply.
  learn(model.baseUrl, "roomy", 900000, context_caps::LimitKind::input);
  EXPECT_EQ(projectionLimits(providerOf(model), "roomy"), (ProjectionLimits{25000, 204800}));
  model.baseUrl = "https://elsewhere.test/v1";
  EXPECT_EQ(projectionLimits(providerOf(model), std::nullopt), (ProjectionLimits{25000, 204800}));
}

TEST_F(LearnedCaps, TheOutputReserveFollowsTheGivenModel) {
  FakeModel model;
  model.window = 200000;
  model.windowForModel = 200000;
  model.maxOutput = 8000;
  model.maxOutputForModel = 64000;
  learn(model.baseUrl, "current-model", 100000, context_caps::LimitKind::total);
  learn(model.baseUrl, "given", 100000, context_caps::LimitKind::total);
  EXPECT_EQ(projectionLimits(providerOf(model), std::nullopt).turn, 92000u * 6 / 5);
  EXPECT_EQ(projectionLimits(providerOf(model), "given").turn, 36000u * 6 / 5);
}

// ---- live image bytes --------------------------------------------------------

const std::string kPng = R"({"type":"image","media_type":"image/png","data":"iVBORw=="})";

Message message(Role role, std::vector<Block> blocks) {
  Message m;
  m.role = role;
  m.blocks = std::move(blocks);
  return m;
}

TEST(LiveImageBytes, CountsImagesOfTheLivePartOnly) {
  conversation::Conversation c;
  std::vector<Message> messages;
  messages.push_back(message(Role::user, {Block::image("image/png", std::string(4000, 'A'))}));
  messages.push_back(message(Role::user, {Block::toolResult("t0", kPng, false)}));
  messages.push_back(message(Role::user, {Block::text("after")}));
  c.replaceMessages(std::move(messages), 0);
  EXPECT_EQ(liveImageBytes(c), 4000 + kPng.size());

  // Compaction kept only the text: nothing of the images is live.
  std::vector<Message> kept;
  kept.push_back(message(Role::user, {Block::image("image/png", std::string(4000, 'A'))}));
  kept.push_back(message(Role::user, {Block::text("summary")}));
  c.replaceMessages(std::move(kept), 1);
  EXPECT_EQ(liveImageBytes(c), 0u);
  // A live start past the end counts nothing.
  std::vector<Message> one;
  one.push_back(message(Role::user, {Block::image("image/png", "AAAA")}));
  c.replaceMessages(std::move(one), 5);
  EXPECT_EQ(liveImageBytes(c), 0u);
}

TEST(LiveImageBytes, ToolResultsCountOnlyWhenTheirContentIsAnImage) {
  conversation::Conversation c;
  c.appendMessage(message(Role::user, {
                                          Block::toolResult("t1", kPng, false),
                                          Block::toolResult("t2", kPng, true),  // an error result counts too
                                          Block::toolResult("t3", kPng, false, true),  // context management
                                          Block::toolResult("t4", "plain text", false),
                                          Block::toolResult("t5", kPng + "x", false),
                                          Block::text(kPng),
                                      }));
  c.appendMessage(message(Role::assistant, {Block::image("image/gif", "R0lG")}));
  EXPECT_EQ(liveImageBytes(c), 2 * kPng.size() + 4);
}

TEST(LiveImageBytes, BudgetIsWhatIsLeftFloorZero) {
  EXPECT_EQ(imageBudget(kDefaultImageBudgetBytes, 0), 16777216u);
  EXPECT_EQ(imageBudget(kDefaultImageBudgetBytes, 16777215), 1u);
  EXPECT_EQ(imageBudget(kDefaultImageBudgetBytes, 16777216), 0u);
  EXPECT_EQ(imageBudget(kDefaultImageBudgetBytes, UINT64_MAX), 0u);
}

// ---- compaction cut and keep count --------------------------------------------

// A conversation written as letters: u user text, r user tool results, a
// assistant, e empty user message.
std::vector<Message> conversationOf(std::string_view shape) {
  std::vector<Message> out;
  for (char c : shape) {
    switch (c) {
      case 'u': out.push_back(message(Role::user, {Block::text("hi")})); break;
      case 'r':
        out.push_back(message(Role::user, {Block::toolResult("t", "ok", false), Block::text("note")}));
        break;
      case 'a': out.push_back(message(Role::assistant, {Block::toolUse("t", "Read", "{}")})); break;
      case 'e': out.push_back(message(Role::user, {})); break;
      default: ADD_FAILURE() << "bad shape";
    }
  }
  return out;
}

TEST(CompactionCutIndex, MovesPastToolResultsToAFreshStart) {
  struct Case {
    std::string_view shape;
    std::uint64_t keep;
    std::size_t expected;
  };
  const Case cases[] = {
      {"uararararara", 10, 3},   // the 10th from last answers a tool call: cut at the next assistant
      {"urrra", 4, 4},           // past every tool-result message in a row
      {"uaaaaaaaaaa", 10, 1},    // an assistant message starts the kept part at once
      {"uauauauauau", 9, 2},     // so does a plain user message
      {"urrrrre", 5, 6},         // an empty message stops the walk
      {"uarrr", 3, 4},           // the end reached: keep the last message
      {"uarrr", 2, 4},
      {"ua", 2, 0},              // keep covers everything
      {"ua", 5, 0},
      {"", 0, 0},
      {"", 3, 0},
      {"uauau", 0, 4},           // keep 0: only the last message
      {"uarrr", 0, 4},
  };
  for (const Case& c : cases) {
    const std::vector<Message> messages = conversationOf(c.shape);
    EXPECT_EQ(compactionCutIndex(messages, c.keep), c.expected) << c.shape << " keep " << c.keep;
  }
}

const char* gEnvValue = nullptr;
const char* fakeEnvironment(const char* name) {
  return std::string_view(name) == kForceCompactKeepEnv ? gEnvValue : nullptr;
}

TEST(CompactionKeepCount, ForcedCountReplacesTheConfiguredOne) {
  struct Case {
    const char* value;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {nullptr, 10},
      {"4", 4},
      {"+4", 4},
      {"1_000", 1000},
      {"1__0", 10},
      {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", 10},  // does not fit
      {"0", 10},                     // 0 counts as unset
      {"", 10},
      {"+", 10},
      {"_4", 10},
      {"4_", 10},
      {"-4", 10},
      {" 4", 10},
      {"4x", 10},
      {"0x10", 10},
  };
  for (const Case& c : cases) {
    gEnvValue = c.value;
    EXPECT_EQ(compactionKeepCount(kDefaultCompactionKeepMessages, &fakeEnvironment), c.expected)
        << (c.value ? c.value : "(unset)");
  }
  gEnvValue = nullptr;
}

// ---- stop after compaction ----------------------------------------------------

TEST(StopAfterCompaction, OutcomeAndCancelReasonChooseTheStop) {
  std::atomic<std::uint8_t> flag{1};
  std::atomic<std::uint8_t> reason{0};
  const CancelView view{&flag, &reason};
  for (std::uint8_t outcome : {0, 1, 2}) EXPECT_EQ(stopAfterCompaction(outcome, view), std::nullopt);
  EXPECT_EQ(stopAfterCompaction(4, view), StopReason::api_error);
  EXPECT_EQ(stopAfterCompaction(5, view), StopReason::api_error);
  EXPECT_EQ(stopAfterCompaction(3, view), StopReason::aborted);
  EXPECT_EQ(stopAfterCompaction(3, CancelView{}), StopReason::aborted);
  reason = kAbortCauseBudget;
  EXPECT_EQ(stopAfterCompaction(3, view), StopReason::budget);
  EXPECT_EQ(stopAfterCompaction(4, view), StopReason::api_error);
  EXPECT_DEATH(stopAfterCompaction(6, view), "");
}

// ---- tool lines and context id ------------------------------------------------

TEST(WriteToolLine, OneLinePerTool) {
  text::Buffer out;
  writeToolLine(out, "WebFetch", "Fetches a page");
  writeToolLine(out, "", "");
  EXPECT_EQ(out.view(), "- WebFetch \xe2\x80\x94 Fetches a page\n-  \xe2\x80\x94 \n");
}

TEST(ContextIdText, IdTextFirstThenANonZeroId) {
  std::array<char, 24> zeros;
  zeros.fill('0');
  std::array<char, 24> id;
  const std::string_view hex = "0000018f2a3b4c5d00abcdef";
  std::copy(hex.begin(), hex.end(), id.begin());

  EXPECT_EQ(contextIdText("", zeros), "");
  EXPECT_EQ(contextIdText("", id), hex);
  EXPECT_EQ(contextIdText("named", zeros), "named");
  EXPECT_EQ(contextIdText("named", id), "named");
}

}  // namespace
}  // namespace varnell::agent
