#include "engine/loop/request_records.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "engine/base/log.hpp"
#include "engine/base/test_support.hpp"
#include "engine/loop/event_recorder_testing.hpp"
#include "engine/base/wyhash.hpp"

namespace varnell::agent {
namespace {

using conversation::RequestMessage;
using conversation::Role;
using content::RequestBlock;
using content::RequestBlockKind;

// ---------------------------------------------------------------------------
// Prompt-cache break

constexpr PromptCacheIdentities kIds{1, 2, 3};

struct BreakCheck {
  testing::EventRecorder recorder;
  PromptCacheTracker tracker;

  std::optional<std::string_view> completed(std::uint64_t cacheRead,
                                            PromptCacheIdentities current = kIds) {
    tracker.current = current;
    return detectCacheBreak(tracker, cacheRead, 77,
                            CacheBreakReport{"req-1", recorder.sink(), RunIds{}, RunIdentity{}});
  }
};

TEST(PromptCacheBreak, DropMustBeAtLeast2000TokensAndFivePercent) {
  struct Case {
    std::uint64_t last;
    std::uint64_t now;
    bool isBreak;
  };
  const Case cases[] = {
      {10000, 8000, true},     // 2000 tokens, 20 %
      {100000, 98500, false},  // only 1500 tokens
      {100000, 96000, false},  // 4000 tokens but 4 %
      {40000, 38000, true},    // exactly 2000 tokens and exactly 5 %
      {40001, 38001, false},   // 2000 tokens, just under 5 %
      {10000, 8001, false},    // 1999 tokens
      {8000, 10000, false},    // a rise
      {0xFFFFFFFFFFFFFFFFull, 0, true},
  };
  for (const Case& c : cases) {
    BreakCheck check;
    EXPECT_FALSE(check.completed(c.last));  // the first request only sets the baseline
    EXPECT_EQ(check.completed(c.now).has_value(), c.isBreak) << c.last << " -> " << c.now;
    EXPECT_EQ(check.recorder.of(RunEventKind::promptCacheBreak).size(), c.isBreak ? 1u : 0u);
    EXPECT_EQ(check.tracker.requestCount, 2u);
    EXPECT_EQ(check.tracker.lastCacheRead, c.now);
  }
}

TEST(PromptCacheBreak, BaselineMovesWithEveryCompletedRequest) {
  BreakCheck check;
  EXPECT_FALSE(check.completed(10000));
  EXPECT_FALSE(check.completed(9000));  // 1000 below 10000
  EXPECT_FALSE(check.completed(8000));  // 1000 below 9000, not 2000 below 10000
  EXPECT_TRUE(check.completed(0));
  EXPECT_FALSE(check.completed(0));     // from 0 nothing can drop
}

TEST(PromptCacheBreak, ReasonNamesTheFirstChangedIdentity) {
  struct Case {
    PromptCacheIdentities current;
    std::string_view reason;
  };
  const Case cases[] = {
      {{9, 9, 9}, "model changed"},
      {{9, 9, 3}, "system prompt changed"},
      {{1, 9, 3}, "tool schemas changed"},
      {{1, 2, 3}, "prompt unchanged (likely TTL expiry or server-side)"},
  };
  for (const Case& c : cases) {
    BreakCheck check;
    check.completed(50000);
    EXPECT_EQ(check.completed(10000, c.current), c.reason);
    EXPECT_EQ(check.tracker.last, c.current);
    // Against the new baseline nothing changed any more.
    EXPECT_EQ(check.completed(0, c.current), "prompt unchanged (likely TTL expiry or server-side)");
  }
}

TEST(PromptCacheBreak, LogsTheBreakWithTheRequestId) {
  auto child = varnell::testing::captureChildStderr(
      {{"QUILLMARKS_LOG", "warn"}, {"QUILLMARKS_LOG_FILE", nullptr}}, [] {
        util::log::resetForTest();
        BreakCheck check;
        check.completed(10000);
        check.completed(8000);
        const auto events = check.recorder.of(RunEventKind::promptCacheBreak);
        if (events.size() != 1) std::_Exit(2);
      });
  ASSERT_TRUE(child.exitedCleanly()) << child.text;
  EXPECT_NE(child.text.find("cache req=req-1]"), std::string::npos) << child.text;
  EXPECT_NE(child.text.find("PROMPT CACHE BREAK: prompt unchanged (likely TTL expiry or "
                            "server-side) [cache_read 8000 creation 77]\n"),
            std::string::npos)
      << child.text;
}

TEST(PromptCacheIdentities, ToolsJsonAndItsFallback) {
  EXPECT_EQ(toolsJson({}), "[]");
  std::vector<tools::ToolDefinition> defs(2);
  defs[0].name = "a";
  defs[0].rawInputSchema = R"({"type":"object"})";
  defs[1].name = "b";
  defs[1].description = "d";
  defs[1].rawInputSchema = "{}";
  EXPECT_EQ(toolsJson(defs),
            R"([{"name":"a","description":"","input_schema":{"type":"object","properties":{}}},)"
            R"({"name":"b","description":"d","input_schema":{"type":"object","properties":{}}}])");

  PromptCacheTracker tracker;
  noteRequestIdentities(tracker, "system", {}, 42, "model");
  EXPECT_EQ(tracker.current.systemPrompt, wyhash::hash("system", 0));
  EXPECT_EQ(tracker.current.toolSchema, wyhash::hash("[]", 0));
  EXPECT_EQ(tracker.current.model, wyhash::hash("model", 0));
  // Without a tools JSON the tool-set hash stands in, as 8 little-endian bytes.
  EXPECT_EQ(requestIdentities("system", std::nullopt, 0x0807060504030201ull, "model").toolSchema,
            wyhash::hash("\x01\x02\x03\x04\x05\x06\x07\x08", 0));
}

// ---------------------------------------------------------------------------
// Request digest

std::string sha256Hex(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), md, &length, EVP_sha256(), nullptr), 1);
  std::string hex;
  char pair[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", md[i]);
    hex += pair;
  }
  return hex;
}

std::string lengthPrefixed(std::initializer_list<std::string_view> pieces) {
  std::string out;
  for (std::string_view piece : pieces) {
    std::uint64_t n = piece.size();
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    out.append(piece);
  }
  return out;
}

std::string digestOf(std::string_view body, const std::vector<RequestMessage>& messages) {
  auto digest = requestDigest(body, messages);
  EXPECT_TRUE(digest.has_value());
  return digest ? std::string(digest->data(), digest->size()) : std::string();
}

constexpr std::string_view kImage = R"({"type":"image","media_type":"image/png","data":"QUJD"})";

TEST(RequestDigest, CoversTheBodyThenImagesAndReasoningItemsInOrder) {
  std::vector<RequestMessage> messages(2);
  messages[0].role = Role::user;
  messages[0].blocks = {
      RequestBlock{RequestBlockKind::text, "hello", {}, {}, false},
      RequestBlock{RequestBlockKind::tool_result, "t1", kImage, {}, false},
      RequestBlock{RequestBlockKind::tool_result, "t2", "plain result", {}, false},
      RequestBlock{RequestBlockKind::image, "image/jpeg", "REVG", {}, false},
  };
  messages[1].role = Role::assistant;
  messages[1].blocks = {
      RequestBlock{RequestBlockKind::thinking, "hmm", {}, {}, false},
      RequestBlock{RequestBlockKind::reasoning_item, "producer", R"({"id":"r"})", {}, false},
      RequestBlock{RequestBlockKind::tool_use, "t3", "Read", "{}", false},
  };
  const std::string digest = digestOf("BODY", messages);
  EXPECT_EQ(digest, sha256Hex(lengthPrefixed(
                        {"BODY", kImage, "image/jpeg", "REVG", "producer", R"({"id":"r"})"})));
  EXPECT_EQ(digestOf("BODY", messages), digest);  // stable

  // Blocks outside the digest's pieces change nothing.
  std::vector<RequestMessage> more = messages;
  more[0].blocks.push_back(RequestBlock{RequestBlockKind::text, "more", {}, {}, false});
  more[1].blocks.push_back(RequestBlock{RequestBlockKind::tool_use, "t4", "Bash", "{}", false});
  EXPECT_EQ(digestOf("BODY", more), digest);

  // Order and piece boundaries matter.
  std::vector<RequestMessage> swapped = messages;
  std::swap(swapped[0].blocks[1], swapped[0].blocks[3]);
  EXPECT_NE(digestOf("BODY", swapped), digest);
  std::vector<RequestMessage> shifted = messages;
  shifted[0].blocks[3] = RequestBlock{RequestBlockKind::image, "image/jpegR", "EVG", {}, false};
  EXPECT_NE(digestOf("BODY", shifted), digest);
  EXPECT_NE(digestOf("BODY2", messages), digest);

  // No messages: the body alone.
  EXPECT_EQ(digestOf("", {}), sha256Hex(lengthPrefixed({""})));
}

// ---------------------------------------------------------------------------
// Accepted prompt: usage anchor and learned caps

class AcceptedPrompt : public ::testing::Test {
 protected:
  void TearDown() override {
    std::lock_guard lock(context_caps::capsMutex());
    while (!context_caps::entries().empty()) {
      context_caps::removeEntry(context_caps::entries().front());
    }
  }

  static void addEntry(std::string_view model, std::optional<std::uint64_t> observed,
                       std::optional<std::uint64_t> serverLimit, context_caps::LimitKind kind) {
    std::lock_guard lock(context_caps::capsMutex());
    context_caps::load();
    context_caps::CapEntry* entry = context_caps::insertEntry("https://api.test", model);
    ASSERT_NE(entry, nullptr);
    if (observed) {
      entry->observedInputCap = *observed;
      entry->observedInputCapPresent = true;
    }
    if (serverLimit) {
      entry->serverLimit = *serverLimit;
      entry->serverLimitKind = kind;
      entry->serverInputCap = *serverLimit;
      entry->serverLimitPresent = true;
    }
  }

  static std::optional<context_caps::CapEntry> entry(std::string_view model) {
    std::lock_guard lock(context_caps::capsMutex());
    const context_caps::CapEntry* found = context_caps::findEntry("https://api.test", model);
    if (found == nullptr) return std::nullopt;
    return *found;
  }

  conversation::Conversation conversation;
};

TEST_F(AcceptedPrompt, TotalLimitBelowThePromptIsDroppedAndTheObservedCapRises) {
  // 128000 total less 16384 output leaves 111616; 120000 were accepted.
  addEntry("m", 100000, 128000, context_caps::LimitKind::total);
  conversation.appendText(Role::user, "hi");
  auto change = learnFromAcceptedPrompt(conversation, "https://api.test", "M", 16384, 120000, "r");
  EXPECT_EQ(change, (context_caps::AcceptedPromptChange{true, true}));
  auto after = entry("m");
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->serverLimitPresent);
  EXPECT_EQ(after->observedInputCap, 120000u);
  EXPECT_NE(after->learnedAtMs, 0);
  EXPECT_EQ(conversation.usageAnchor().tokens, 120000u);
  EXPECT_EQ(conversation.usageAnchor().messageCount, 1u);
  EXPECT_TRUE(conversation.usageAnchor().present);
}

TEST_F(AcceptedPrompt, OnlyLimitsThePromptExceedsChange) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> observed;
    std::optional<std::uint64_t> limit;
    context_caps::LimitKind kind;
    std::uint64_t prompt;
    context_caps::AcceptedPromptChange change;
    bool entryKept;
  };
  using K = context_caps::LimitKind;
  const Case cases[] = {
      {"input limit exceeded: entry goes", std::nullopt, 50000, K::input, 50001, {false, true}, false},
      {"input limit reached, not exceeded", std::nullopt, 50000, K::input, 50000, {false, false}, true},
      {"total limit within the output reserve", std::nullopt, 60000, K::total, 50000, {false, false}, true},
      {"total limit smaller than the output limit", std::nullopt, 8000, K::total, 1, {false, true}, false},
      {"observed cap at the prompt stays", 70000, std::nullopt, K::input, 70000, {false, false}, true},
      {"observed cap below the prompt rises", 70000, std::nullopt, K::input, 70001, {true, false}, true},
  };
  for (const Case& c : cases) {
    addEntry("m", c.observed, c.limit, c.kind);
    EXPECT_EQ(context_caps::noteAcceptedPrompt("https://api.test", "m", 10000, c.prompt), c.change)
        << c.name;
    EXPECT_EQ(entry("m").has_value(), c.entryKept) << c.name;
    TearDown();
  }
}

TEST_F(AcceptedPrompt, TotalLimitKeepsRoomForTheOutputReserve) {
  // 200000 total with a 32000 output reserve leaves 168000 usable.
  addEntry("m", std::nullopt, 200000, context_caps::LimitKind::total);
  EXPECT_EQ(learnFromAcceptedPrompt(conversation, "https://api.test", "m", 32000, 168000, "r"),
            context_caps::AcceptedPromptChange{});
  ASSERT_TRUE(entry("m").has_value());
  EXPECT_EQ(entry("m")->serverLimit, 200000u);
  EXPECT_EQ(learnFromAcceptedPrompt(conversation, "https://api.test", "m", 32000, 168001, "r"),
            (context_caps::AcceptedPromptChange{false, true}));
  EXPECT_FALSE(entry("m").has_value());  // it had nothing else
}

TEST_F(AcceptedPrompt, ZeroTokensOrNoEntryLeaveEverythingAlone) {
  addEntry("m", std::nullopt, 1000, context_caps::LimitKind::input);
  EXPECT_EQ(learnFromAcceptedPrompt(conversation, "https://api.test", "m", 0, 0, "r"),
            context_caps::AcceptedPromptChange{});
  EXPECT_FALSE(conversation.usageAnchor().present);
  EXPECT_TRUE(entry("m")->serverLimitPresent);
  // Another endpoint: no entry, but the anchor is still set.
  EXPECT_EQ(learnFromAcceptedPrompt(conversation, "https://other.test", "m", 0, 5000, "r"),
            context_caps::AcceptedPromptChange{});
  EXPECT_TRUE(entry("m")->serverLimitPresent);
  EXPECT_EQ(conversation.usageAnchor().tokens, 5000u);

  EXPECT_EQ(acceptedPromptTokens(events::Usage{1, 1000, 2, 3}), 6u);
  EXPECT_EQ(acceptedPromptTokens(events::Usage{~0ull, 0, 1, 1}), ~0ull);
}

TEST_F(AcceptedPrompt, InvalidationWinsTheLog) {
  auto child = varnell::testing::captureChildStderr(
      {{"QUILLMARKS_LOG", "debug"}, {"QUILLMARKS_LOG_FILE", nullptr}}, [this] {
        util::log::resetForTest();
        addEntry("both", 100000, 128000, context_caps::LimitKind::total);
        addEntry("raise", 100000, std::nullopt, context_caps::LimitKind::input);
        learnFromAcceptedPrompt(conversation, "https://api.test", "both", 16384, 120000, "q1");
        learnFromAcceptedPrompt(conversation, "https://api.test", "raise", 16384, 110000, "q2");
      });
  ASSERT_TRUE(child.exitedCleanly()) << child.text;
  EXPECT_NE(child.text.find("agent req=q1]\x1b[0m learned context cap invalidated: server accepted "
                            "120000 prompt tokens above its stated limit\n"),
            std::string::npos)
      << child.text;
  EXPECT_EQ(child.text.find("raised to 120000"), std::string::npos) << child.text;
  EXPECT_NE(child.text.find("agent req=q2]\x1b[0m learned context cap raised to 110000 accepted "
                            "prompt tokens\n"),
            std::string::npos)
      << child.text;
}

// ---------------------------------------------------------------------------
// Ledger line

LedgerLineInputs sampleInputs() {
  LedgerLineInputs in;
  in.ts = 1700000000000;
  in.sessionId = "s";
  in.protocol = "messages";
  in.model = "m";
  in.localRequestId = {'a', 'b', 'c', 'd', 'e', 'f', '0', '1', '2', '3', '4', '5'};
  in.serverRequestId = "srv";
  in.httpStatus = 200;
  in.outcome = "completed";
  in.retryAttempt = 1;
  in.usage = events::Usage{1, 2, 3, 4};
  in.usageSeen = true;
  in.wallElapsedMs = 9;
  return in;
}

TEST(RequestLedger, TokensCountOnlyForSeenUsageOfARequestThatNeitherFailedNorAborted) {
  struct Case {
    bool seen, failed, aborted, counted;
  };
  const Case cases[] = {
      {true, false, false, true},
      {false, false, false, false},
      {true, true, false, false},
      {true, false, true, false},
  };
  for (const Case& c : cases) {
    LedgerLineInputs in = sampleInputs();
    in.usageSeen = c.seen;
    in.failed = c.failed;
    in.aborted = c.aborted;
    const ledger::RequestRecord r = requestLedgerLine(in);
    const std::uint64_t sum = r.inputTokens + r.outputTokens + r.cacheReadTokens + r.cacheCreationTokens;
    EXPECT_EQ(sum, c.counted ? 10u : 0u) << c.seen << c.failed << c.aborted;
  }
  const ledger::RequestRecord r = requestLedgerLine(sampleInputs());
  EXPECT_EQ(ledger::formatRequestLine(r),
            R"({"schema_version":1,"ts":1700000000000,"session_id":"s","provider_id":"velnor",)"
            R"("protocol":"messages","model":"m","local_request_id":"abcdef012345",)"
            R"("server_request_id":"srv","http_status":200,"outcome":"completed",)"
            R"("retry_attempt":1,"input_tokens":1,"output_tokens":2,"cache_read_tokens":3,)"
            R"("cache_creation_tokens":4,"wall_elapsed_ms":9})"
            "\n");
  // A handle without a local id gives an empty one.
  LedgerLineInputs none = sampleInputs();
  none.localRequestId = {};
  EXPECT_EQ(requestLedgerLine(none).localRequestId, "");
}

TEST(RequestLedger, FailedAppendIsLoggedAtDebugByKind) {
  varnell::testing::TempDir dir;
  varnell::testing::writeText(dir / "file", "x");
  const std::string blocked = dir / "file/below";
  auto child = varnell::testing::captureChildStderr(
      {{"QUILLMARKS_LOG", "ledger:debug"}, {"QUILLMARKS_LOG_FILE", nullptr}}, [&blocked] {
        util::log::resetForTest();
        auto env = [&blocked](const char*) -> const char* { return blocked.c_str(); };
        const ledger::RequestRecord r = requestLedgerLine(sampleInputs());
        if (appendLedgerLine("", r, LedgerLineKind::request, env)) std::_Exit(2);
        if (appendLedgerLine("", r, LedgerLineKind::failedRequest, env)) std::_Exit(3);
      });
  ASSERT_TRUE(child.exitedCleanly()) << child.text;
  EXPECT_NE(child.text.find("ledger]\x1b[0m Velnor ledger append failed: MkdirFailed\n"),
            std::string::npos)
      << child.text;
  EXPECT_NE(child.text.find("ledger]\x1b[0m Velnor failed-request ledger append failed: MkdirFailed\n"),
            std::string::npos)
      << child.text;
}

TEST(RequestLedger, ElapsedMillisecondsNeverRunBackwards) {
  EXPECT_EQ(elapsedMillis(1000000, 5999999), 4u);
  EXPECT_EQ(elapsedMillis(7000000, 5000000), 0u);  // start ahead
  EXPECT_EQ(elapsedMillis(7000000, 0), 0u);        // clock unreadable
}

}  // namespace
}  // namespace varnell::agent
