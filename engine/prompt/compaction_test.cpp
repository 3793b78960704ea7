#include "engine/prompt/compaction.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/providers/provider_factory.hpp"
#include "engine/testing/model_server_process.hpp"

namespace varnell::compaction {
namespace {

using content::Block;
using conversation::Conversation;
using conversation::Message;
using conversation::Role;
using Json = nlohmann::json;

Message text(Role role, std::string_view body) { return Message::text(role, body); }

Message toolUse(std::string id) {
  Message m;
  m.role = Role::assistant;
  m.blocks.push_back(Block::toolUse(id, "lookup", R"({"q":"word"})"));
  return m;
}

Message toolResult(std::string id, std::string content, bool flagged = false) {
  Message m;
  m.role = Role::user;
  m.blocks.push_back(Block::toolResult(std::move(id), std::move(content), false, flagged));
  m.contextManagement = flagged;
  return m;
}

void fill(Conversation& c, std::vector<Message> messages) {
  for (Message& m : messages) c.appendMessage(std::move(m));
}

TEST(KeepRecentCut, Cases) {
  const std::vector<Message> plain = {text(Role::user, "a"), text(Role::assistant, "b"),
                                      text(Role::user, "c"), text(Role::assistant, "d")};
  EXPECT_EQ(keepRecentCut(plain, 4), 0u);
  EXPECT_EQ(keepRecentCut(plain, 10), 0u);
  EXPECT_EQ(keepRecentCut(plain, 0), 3u);
  EXPECT_EQ(keepRecentCut(plain, 2), 2u);
  // The cut moves past user messages that begin with a tool result.
  const std::vector<Message> rounds = {text(Role::user, "a"), toolUse("t1"), toolResult("t1", "r"),
                                       toolUse("t2"), toolResult("t2", "r"), text(Role::assistant, "e")};
  EXPECT_EQ(keepRecentCut(rounds, 4), 3u);
  // Only tool results from the cut on: exactly one message stays live.
  const std::vector<Message> results = {text(Role::user, "a"), toolUse("t1"), toolResult("t1", "r"),
                                        toolResult("t1", "r")};
  EXPECT_EQ(keepRecentCut(results, 2), 3u);
}

TEST(Savings, ThresholdAndCheck) {
  EXPECT_EQ(savingsThreshold(1000, 5), 50u);
  EXPECT_EQ(savingsThreshold(1001, 5), 51u);
  EXPECT_EQ(savingsThreshold(~0ull, 100), ~0ull);
  EXPECT_FALSE(savingsReached(1000, 951, 5));
  EXPECT_TRUE(savingsReached(1000, 950, 5));
  EXPECT_TRUE(savingsReached(1000, 2000, 0));
  EXPECT_FALSE(savingsReached(1000, 10, 101));
  EXPECT_FALSE(savingsReached(0, 0, 5));
  EXPECT_FALSE(savingsReached(10, 10, 5));
}

TEST(ConversationEstimate, CountsSummaryAndLiveBlocksOnly) {
  EXPECT_EQ(estimateTokens("abcde"), 2u);
  EXPECT_EQ(estimateTokens("\xC3\xA9\xC3\xA9"), 2u);
  EXPECT_EQ(estimateTokens(std::string(9, '\xFF')), 2u);

  Conversation c;
  Message image;
  image.blocks.push_back(Block::image("image/png", "AAAA"));
  fill(c, {text(Role::user, std::string(400, 'x')), text(Role::user, "abcde"), std::move(image)});
  EXPECT_EQ(estimateConversationTokens(c), 100u + 2 + 1600);
  c.setLiveStart(1);
  c.setStandingAssistantText("abcd");
  EXPECT_EQ(estimateConversationTokens(c), 1u + 2 + 1600);
}

TEST(SnapshotCommit, RefusedWhenTheConversationChanged) {
  Conversation live;
  fill(live, {text(Role::user, "a"), text(Role::assistant, "b"), text(Role::user, "c")});
  auto snapshot = takeSnapshot(live, 1);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->cut, 2u);
  ASSERT_EQ(snapshot->tail.size(), 1u);
  live.appendText(Role::assistant, "d");
  snapshot->copy->setLiveStart(2);
  EXPECT_FALSE(commitCompaction(live, *snapshot, *snapshot->copy));
  EXPECT_EQ(live.size(), 4u);
  EXPECT_EQ(live.liveStart(), 0u);

  // A snapshot of no more than `keep` messages has cut 0 and every message
  // in its tail.
  auto whole = takeSnapshot(live, 10);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->cut, 0u);
  EXPECT_EQ(whole->tail.size(), 4u);
}

TEST(SnapshotCommit, CarriesFlagsOfUnchangedMessagesAndReplacesTheSummary) {
  Conversation live;
  fill(live, {text(Role::user, "a"), toolUse("t1"), toolResult("t1", std::string(600, 'r'), true),
              toolUse("t2"), toolResult("t2", "short", true), text(Role::assistant, "done")});
  live.setStandingAssistantText("old summary");
  auto snapshot = takeSnapshot(live, 2);
  ASSERT_TRUE(snapshot);
  Conversation& copy = *snapshot->copy;
  // The copy holds the messages only, without the flags' meaning changing.
  EXPECT_EQ(copy.standingAssistantText(), "");
  // Clear the first result in the copy.
  copy.edit([](std::vector<Message>& messages) {
    messages[2].blocks[0] = Block::toolResult("t1", "cleared", false, false);
    return true;
  });
  copy.setLiveStart(snapshot->cut);
  ASSERT_TRUE(commitCompaction(live, *snapshot, copy));
  EXPECT_EQ(live.liveStart(), 5u);
  EXPECT_EQ(live.standingAssistantText(), "");
  EXPECT_EQ(copy.size(), 0u);
  live.read([](const std::vector<Message>& messages) {
    ASSERT_EQ(messages.size(), 6u);
    EXPECT_FALSE(messages[2].contextManagement);
    EXPECT_FALSE(messages[2].blocks[0].resultContextManagement());
    EXPECT_EQ(messages[2].blocks[0].resultContent(), "cleared");
    EXPECT_TRUE(messages[4].contextManagement);
    EXPECT_TRUE(messages[4].blocks[0].resultContextManagement());
  });
}

TEST(Summary, AppendAndPrefix) {
  Conversation c;
  appendToSummary(c, "first");
  EXPECT_EQ(c.standingAssistantText(), "first");
  appendToSummary(c, "");
  appendToSummary(c, "second");
  EXPECT_EQ(c.standingAssistantText(), "first\n\nsecond");
  EXPECT_EQ(prefixSummary("Prefix:\n \t\r\n", "S"), "Prefix:\nS");
  EXPECT_EQ(prefixSummary("", "S"), "\nS");
  EXPECT_EQ(kSummaryPrompt.size(), 862u);
  EXPECT_EQ(kSummaryPrefix.size(), 400u);
  EXPECT_TRUE(kSummaryPrompt.starts_with("You are performing a CONTEXT CHECKPOINT COMPACTION."));
  EXPECT_TRUE(kSummaryPrompt.find("**Original request & intent**") != std::string_view::npos);
  EXPECT_TRUE(kSummaryPrefix.starts_with(
      "Another language model started to solve this problem and produced a summary of its thinking "
      "process."));
  EXPECT_TRUE(kSummaryPrefix.ends_with(":\n"));
}

TEST(Transcript, RendersEachBlockKind) {
  Message assistant;
  assistant.role = Role::assistant;
  assistant.blocks.push_back(Block::thinking("hidden"));
  assistant.blocks.push_back(Block::text("Looking."));
  assistant.blocks.push_back(Block::toolUse("t1", "lookup", R"({"q":"secret input"})"));
  Message user;
  user.role = Role::user;
  // 499 ASCII bytes and a two-byte character across the 500-byte limit.
  user.blocks.push_back(Block::toolResult("t1", std::string(499, 'r') + "\xC3\xA9tail", false));
  user.blocks.push_back(Block::image("image/png", "AAAA"));
  const std::vector<Message> messages = {text(Role::user, "Hi"), assistant, user};
  EXPECT_EQ(renderTranscript(messages),
            "User: Hi\nAssistant: Looking.[tool lookup]\nUser: [result: " + std::string(499, 'r') +
                "][image image/png]\n");
}

TEST(PreserveUserRequests, SelectsTheUsersOwnRequestsWithinTheBudget) {
  const std::string big(2000, 'w');  // 500 tokens
  Message afterImage;
  afterImage.role = Role::user;
  afterImage.blocks.push_back(Block::image("image/png", "AAAA"));
  afterImage.blocks.push_back(Block::text("look at this picture"));
  std::vector<Message> prefix = {text(Role::user, "first request"),
                                 text(Role::assistant, big),
                                 text(Role::user, "  <system-reminder>not the user</system-reminder>"),
                                 std::move(afterImage),
                                 text(Role::user, "<task-notification>job done</task-notification>"),
                                 text(Role::user, "latest request")};
  const auto kept = preserveUserRequests(prefix, 20000);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept,
            "\n\n## User requests preserved verbatim through compaction\n"
            "\n[1] first request\n"
            "\n[4] look at this picture\n"
            "\n[6] latest request\n");
  // Below 256 estimated tokens in the prefix nothing is kept.
  const std::vector<Message> small = {text(Role::user, "short request"), text(Role::assistant, "ok")};
  EXPECT_FALSE(preserveUserRequests(small, 20000));
  EXPECT_FALSE(preserveUserRequests(prefix, 63));

  // The oldest request is cut to its cap; a later one that does not fit is
  // cut to what is left when more than 199 tokens are left.
  std::vector<Message> long_requests = {text(Role::user, std::string(20000, 'a')),  // 5000 tokens
                                        text(Role::assistant, std::string(40000, 'b')),
                                        text(Role::user, std::string(12000, 'c'))};  // 3000 tokens
  const auto cut = preserveUserRequests(long_requests, 4300);
  ASSERT_TRUE(cut);
  // The budget is 4300: the oldest is cut to 4000 * 3 bytes (3000 tokens),
  // which leaves 1300 tokens, 3900 bytes, for the newest.
  const std::string expected = "\n\n## User requests preserved verbatim through compaction\n\n[1] " +
                               std::string(12000, 'a') + " \xE2\x80\xA6[truncated]\n\n[3] " +
                               std::string(3900, 'c') + " \xE2\x80\xA6[truncated]\n";
  EXPECT_EQ(*cut, expected);
}

class PromptOverride : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/compaction_test_XXXXXX";
    dir_ = ::mkdtemp(dir);
  }
  void TearDown() override {
    ::unsetenv(kPromptFileVariable.data());
    std::filesystem::remove_all(dir_);
  }
  std::string write(const std::string& name, const std::string& bytes) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  std::string dir_;
};

TEST_F(PromptOverride, FileOrEmbeddedText) {
  EXPECT_EQ(loadPromptOverride(kPromptFileVariable, "embedded"), "embedded");
  ::setenv(kPromptFileVariable.data(), "", 1);
  EXPECT_EQ(loadPromptOverride(kPromptFileVariable, "embedded"), "embedded");
  ::setenv(kPromptFileVariable.data(), write("p.txt", "from file \n").c_str(), 1);
  EXPECT_EQ(loadPromptOverride(kPromptFileVariable, "embedded"), "from file \n");
  ::setenv(kPromptFileVariable.data(), write("empty.txt", "").c_str(), 1);
  EXPECT_EQ(loadPromptOverride(kPromptFileVariable, "embedded"), "");
  // Unreadable, too long a path, too large: the embedded text.
  ::setenv(kPromptFileVariable.data(), (dir_ + "/missing").c_str(), 1);
  EXPECT_EQ(loadPromptOverride(kPromptFileVariable, "embedded"), "embedded");
  ::setenv(kPromptFileVariable.data(), ("/" + std::string(1024, 'p')).c_str(), 1);
  EXPECT_EQ(loadPromptOverride(kPromptFileVariable, "embedded"), "embedded");
  ::setenv(kPromptFileVariable.data(), write("big.txt", std::string(131073, 'b')).c_str(), 1);
  EXPECT_EQ(loadPromptOverride(kPromptFileVariable, "embedded"), "embedded");
  ::setenv(kPromptFileVariable.data(), write("limit.txt", std::string(131072, 'b')).c_str(), 1);
  EXPECT_EQ(loadPromptOverride(kPromptFileVariable, "embedded").size(), 131072u);
}

const char* noEnvironment(const char*) { return nullptr; }

// requestSummary against the scripted model server on loopback.
class RequestSummary : public ::testing::Test {
 protected:
  void start(std::string script) {
    testing::ModelServerOptions options;
    options.script = std::move(script);
    auto started = testing::ModelServerProcess::start(options);
    ASSERT_TRUE(started) << errorName(started.error());
    server_.emplace(std::move(*started));
    provider::ProviderConfig c;
    c.kind = 0;
    c.credential = provider::Credential::plainText("sk-test-0123456789abcdef");
    c.baseUrl = server_->messagesUrl();
    c.model = "model-a";
    c.tls.extraTrustedPem = {server_->caPem()};
    c.tls.trustSystemStore = false;
    c.environment = &noEnvironment;
    c.settings.streamIdleLimitMs = 60000;
    c.settings.bodyIdleLimitMs = 3600000;
    auto made = provider::makeProvider(c);
    ASSERT_TRUE(made) << errorName(made.error());
    provider_ = std::move(*made);
    p_ = provider_->interface();
  }

  std::vector<Json> bodies() {
    std::vector<Json> out;
    auto recorded = server_->requests();
    EXPECT_TRUE(recorded);
    if (recorded) {
      for (const auto& r : *recorded) out.push_back(Json::parse(r.body));
    }
    return out;
  }

  // A request, five tool rounds and an answer: twelve messages.
  void fillSession(const std::string& opening) {
    std::vector<Message> messages = {text(Role::user, opening)};
    for (int i = 1; i <= 5; ++i) {
      const std::string id = "toolu_" + std::to_string(i);
      messages.push_back(toolUse(id));
      messages.push_back(toolResult(id, "found word " + std::to_string(i)));
    }
    messages.push_back(text(Role::assistant, "All five found."));
    fill(live_, std::move(messages));
  }

  SummaryOptions hostOptions() {
    SummaryOptions options;
    options.keepRecent = 10;
    options.minSavingsPercent = 5;
    return options;
  }

  std::optional<testing::ModelServerProcess> server_;
  std::unique_ptr<provider::Provider> provider_;
  provider::ProviderInterface p_;
  std::atomic<std::uint8_t> cancel_{0};
  Conversation live_;
};

const std::string kLongOpening = "OPENING-REQUEST " + std::string(4000, 'o');

TEST_F(RequestSummary, CompactsWithTheModelSummary) {
  start(R"([{"content":[{"type":"text","text":"SUMMARY-1: words looked up."}],
             "usage":{"input_tokens":700,"output_tokens":12,"cache_read_input_tokens":3}}])");
  fillSession(kLongOpening);
  const std::uint64_t before = estimateConversationTokens(live_);
  const SummaryResult result = requestSummary(live_, p_, cancel_, hostOptions());
  EXPECT_EQ(result.error, Error::None);
  EXPECT_EQ(result.kind, SummaryKind::compacted);
  EXPECT_EQ(result.summaryStatus, 0);
  EXPECT_TRUE(result.summaryAttempted);
  EXPECT_EQ(result.beforeTokens, before);
  EXPECT_LT(result.afterTokens, before);
  EXPECT_EQ(result.droppedMessages, 3u);  // the cut moves past the tool result at 2
  EXPECT_EQ(result.liveMessages, 9u);
  EXPECT_EQ(result.inputTokens, 700u);
  EXPECT_EQ(result.cacheReadTokens, 3u);
  EXPECT_GT(result.outputTokens, 0u);
  EXPECT_EQ(live_.size(), 12u);  // nothing is deleted
  EXPECT_EQ(live_.liveStart(), 3u);
  EXPECT_EQ(live_.standingAssistantText(), prefixSummary(kSummaryPrefix, "SUMMARY-1: words looked up."));

  const auto sent = bodies();
  ASSERT_EQ(sent.size(), 1u);
  const Json& request = sent[0];
  ASSERT_EQ(request["messages"].size(), 1u);
  EXPECT_EQ(request["messages"][0]["role"], "user");
  const std::string userText = request["messages"][0]["content"][0]["text"];
  EXPECT_EQ(userText, std::string(kSummaryRequestStart) + "User: " + kLongOpening +
                          "\nAssistant: [tool lookup]\nUser: [result: found word 1]\n");
  EXPECT_FALSE(request.contains("tools") && !request["tools"].empty());
  EXPECT_NE(request.dump().find("CONTEXT CHECKPOINT COMPACTION"), std::string::npos);
}

TEST_F(RequestSummary, NothingToHideSendsNothing) {
  start("[]");
  fill(live_, {text(Role::user, "a"), text(Role::assistant, "b")});
  const SummaryResult result = requestSummary(live_, p_, cancel_, hostOptions());
  EXPECT_EQ(result.kind, SummaryKind::skipped);
  EXPECT_FALSE(result.summaryAttempted);
  EXPECT_EQ(result.liveMessages, 2u);
  EXPECT_TRUE(bodies().empty());
}

TEST_F(RequestSummary, SmallSavingsAreSkippedBeforeAnyRequest) {
  start("[]");
  fillSession("short opening");
  SummaryOptions options = hostOptions();
  options.summaryReserveTokens = 1000;
  const SummaryResult result = requestSummary(live_, p_, cancel_, options);
  EXPECT_EQ(result.kind, SummaryKind::skipped);
  EXPECT_FALSE(result.summaryAttempted);
  EXPECT_EQ(result.afterTokens, result.beforeTokens);
  EXPECT_EQ(live_.liveStart(), 0u);
  EXPECT_TRUE(bodies().empty());
}

TEST_F(RequestSummary, FailedRequestFallsBackToKeepRecent) {
  start(R"([{"status":400,"message":"bad"},
            {"content":[],"usage":{"input_tokens":50,"output_tokens":0}}])");
  fillSession(kLongOpening);
  live_.setStandingAssistantText("an earlier summary");
  // Without preserved requests: the prefix is hidden and no text stands for it.
  const SummaryResult failed = requestSummary(live_, p_, cancel_, hostOptions());
  EXPECT_EQ(failed.kind, SummaryKind::fallback);
  EXPECT_EQ(failed.summaryStatus, 1);
  EXPECT_EQ(failed.inputTokens, 0u);
  EXPECT_EQ(live_.liveStart(), 3u);
  EXPECT_EQ(live_.standingAssistantText(), "");

  // A model that sends no text: the fallback keeps the usage and, with a
  // budget, the user's own requests.
  Conversation second;
  fill(second, {text(Role::user, kLongOpening), text(Role::assistant, std::string(4000, 'a')),
                text(Role::user, "later"), text(Role::assistant, "b")});
  SummaryOptions options;
  options.keepRecent = 1;
  options.verbatimBudgetTokens = 20000;
  options.anchorSuffix = "\n[anchor]";
  const SummaryResult empty = requestSummary(second, p_, cancel_, options);
  EXPECT_EQ(empty.kind, SummaryKind::fallback);
  EXPECT_EQ(empty.inputTokens, 50u);
  EXPECT_EQ(second.liveStart(), 3u);
  const std::string summary = second.standingAssistantText();
  EXPECT_TRUE(summary.starts_with(std::string(kFallbackSummaryStart) +
                                  "\n\n## User requests preserved verbatim through compaction\n\n[1] OPENING-REQUEST"))
      << summary;
  EXPECT_NE(summary.find("\n[3] later\n"), std::string::npos);
  EXPECT_TRUE(summary.ends_with("\n[anchor]"));
}

TEST_F(RequestSummary, AChangeDuringTheRequestIsNotOverwritten) {
  start(R"([{"content":[{"type":"text","text":"SUMMARY"}]}])");
  fillSession(kLongOpening);
  SummaryOptions options = hostOptions();
  // The pre-check runs after the snapshot: a message arrives meanwhile.
  options.preCheck = [this] {
    live_.appendText(Role::user, "arrived meanwhile");
    return true;
  };
  const SummaryResult result = requestSummary(live_, p_, cancel_, options);
  EXPECT_EQ(result.error, Error::ConcurrentMutation);
  EXPECT_EQ(result.beforeTokens, 0u);
  EXPECT_EQ(live_.size(), 13u);
  EXPECT_EQ(live_.liveStart(), 0u);
  EXPECT_EQ(live_.standingAssistantText(), "");
}

TEST_F(RequestSummary, DeclinedOrCancelledLeavesTheConversation) {
  start(R"([{"content":[{"type":"text","text":"SUMMARY"}],"stall_ms":20000}])");
  fillSession(kLongOpening);
  SummaryOptions declined = hostOptions();
  declined.preCheck = [] { return false; };
  EXPECT_EQ(requestSummary(live_, p_, cancel_, declined).kind, SummaryKind::aborted);

  std::thread canceller([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel_.store(1);
    p_.cancel(p_.client, &cancel_);
  });
  const auto started = std::chrono::steady_clock::now();
  const SummaryResult result = requestSummary(live_, p_, cancel_, hostOptions());
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(result.kind, SummaryKind::aborted);
  EXPECT_EQ(result.summaryStatus, 2);
  EXPECT_TRUE(result.summaryAttempted);
  EXPECT_EQ(result.inputTokens, 0u);
  EXPECT_EQ(live_.liveStart(), 0u);
  EXPECT_EQ(live_.standingAssistantText(), "");

  // A flag already set at the start: nothing is asked.
  const SummaryResult early = requestSummary(live_, p_, cancel_, hostOptions());
  EXPECT_EQ(early.kind, SummaryKind::aborted);
  EXPECT_FALSE(early.summaryAttempted);
}

TEST_F(RequestSummary, ApplyCallbackDecidesTheCommit) {
  start(R"([{"content":[{"type":"text","text":"SUMMARY"}]}])");
  fillSession(kLongOpening);
  SummaryOptions options = hostOptions();
  options.apply = [](Conversation&, const Snapshot&, Conversation&, std::atomic<std::uint8_t>&) {
    return ApplyCode::refused;
  };
  const SummaryResult result = requestSummary(live_, p_, cancel_, options);
  EXPECT_EQ(result.kind, SummaryKind::refused);
  EXPECT_EQ(result.droppedMessages, 0u);
  EXPECT_EQ(result.afterTokens, result.beforeTokens);
  EXPECT_EQ(live_.liveStart(), 0u);
}

}  // namespace
}  // namespace varnell::compaction
