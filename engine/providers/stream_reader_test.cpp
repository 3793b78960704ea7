#include "engine/providers/stream_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/log.hpp"
#include "engine/base/test_support.hpp"
#include "engine/providers/attempt_report.hpp"
#include "engine/providers/exchange.hpp"
#include "engine/testing/https_server.hpp"

namespace varnell::anthropic {
namespace {

namespace srv = varnell::http::testing;
using conversation::RequestMessage;
using conversation::Role;
using model_http::AttemptReport;
using model_http::Endpoint;
using model_http::Exchange;
using provider::NextResult;
using provider::StreamEvent;
using Kind = provider::StreamEvent::Kind;

constexpr std::string_view kToken = "sk-test-0123456789abcdef";

// One SSE event as the server frames it.
std::string sse(std::string_view name, std::string_view data) {
  return "event: " + std::string(name) + "\ndata: " + std::string(data) + "\n\n";
}

const std::string kMessageStart = sse(
    "message_start",
    R"({"type":"message_start","message":{"id":"msg_1","model":"m","usage":{"input_tokens":10,"output_tokens":1}}})");
const std::string kTextStart =
    sse("content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})");
std::string textDelta(std::string_view text) {
  return sse("content_block_delta",
             R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" +
                 std::string(text) + "\"}}");
}
const std::string kBlockStop = sse("content_block_stop", R"({"type":"content_block_stop","index":0})");
std::string messageDelta(std::string_view stopReason) {
  return sse("message_delta", R"({"type":"message_delta","delta":{"stop_reason":)" + std::string(stopReason) +
                                  R"(,"stop_sequence":null},"usage":{"output_tokens":25}})");
}
const std::string kEndTurn = messageDelta(R"("end_turn")");
const std::string kMessageStop = sse("message_stop", R"({"type":"message_stop"})");
std::string toolStart(std::string_view id, std::string_view name) {
  return sse("content_block_start", R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":")" +
                                        std::string(id) + R"(","name":")" + std::string(name) +
                                        R"(","input":{"ignored":true}}})");
}
// `escaped` is the JSON string body of the fragment, as the server sends it.
std::string inputDelta(std::string_view escaped) {
  return sse("content_block_delta",
             R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":")" +
                 std::string(escaped) + "\"}}");
}
std::string errorEventData(std::string_view type, std::string_view message) {
  return R"({"type":"error","error":{"type":")" + std::string(type) + R"(","message":")" +
         std::string(message) + "\"}}";
}

http::Client clientTrusting(const std::string& pem) {
  http::TlsSettings settings;
  settings.extraTrustedPem = {pem};
  settings.trustSystemStore = false;
  auto client = http::Client::create(settings);
  if (!client) ADD_FAILURE() << "client: " << errorName(client.error());
  return std::move(*client);
}

std::string chunkedHead() {
  return "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
}
std::string chunk(std::string_view bytes) {
  char size[20];
  const int n = std::snprintf(size, sizeof size, "%zx", bytes.size());
  return std::string(size, static_cast<std::size_t>(n)) + "\r\n" + std::string(bytes) + "\r\n";
}

struct Drained {
  std::vector<StreamEvent> events;
  Error error = Error::None;  // None: the stream ended
};

Drained drain(Exchange& exchange) {
  Drained out;
  for (int i = 0; i < 1000; ++i) {
    NextResult next = readStream(exchange);
    EXPECT_FALSE(next.event && next.error != Error::None);
    if (next.error != Error::None) {
      out.error = next.error;
      return out;
    }
    if (!next.event) return out;
    out.events.push_back(std::move(*next.event));
  }
  ADD_FAILURE() << "stream did not end";
  return out;
}

std::vector<Kind> kinds(const Drained& drained) {
  std::vector<Kind> out;
  for (const auto& e : drained.events) out.push_back(e.kind);
  return out;
}

// A loopback endpoint whose streams the tests script, with an attempt
// report installed. The monitor outlives every exchange (each test releases
// its own before the fixture goes).
class StreamReaderTest : public ::testing::Test {
 protected:
  StreamReaderTest() {
    endpoint_.setUrl(server_.url("/v1/messages"));
    endpoint_.setPlainToken(kToken);
    endpoint_.setModel("model-x");
    report_->beginModelCall();
    catalog_.dialect = [](std::string_view) { return dialect::messagesDialect(); };
    catalog_.maxOutputTokens = [](std::string_view) { return 4096u; };
  }

  std::unique_ptr<Exchange> openWith(srv::Script script) {
    server_.push(std::move(script));
    StreamRequest request;
    request.messages = messages_;
    request.cancel = &cancel_;
    auto opened = openStream(endpoint_, catalog_, request);
    if (!opened) {
      ADD_FAILURE() << "openStream: " << errorName(opened.error());
      return nullptr;
    }
    return std::move(*opened);
  }
  // A chunked event stream, one chunk per event text.
  std::unique_ptr<Exchange> open(std::vector<std::string> events) {
    return openWith(srv::respondChunked(200, {{"content-type", "text/event-stream"}}, std::move(events)));
  }
  Drained run(std::vector<std::string> events) {
    auto exchange = open(std::move(events));
    if (!exchange) return {};
    return drain(*exchange);
  }

  srv::ScriptedServer server_;
  std::unique_ptr<stream_liveness::Monitor> monitor_ = std::make_unique<stream_liveness::Monitor>();
  Endpoint endpoint_{clientTrusting(server_.caPem()), *monitor_};
  ModelCatalog catalog_;
  std::vector<RequestMessage> messages_{
      RequestMessage{Role::user, {content::RequestBlock{content::RequestBlockKind::text, "hi", {}, {}, false}}}};
  model_http::CancelFlag cancel_{0};
  std::unique_ptr<AttemptReport> report_ = std::make_unique<AttemptReport>();
  AttemptReport::Install install_{*report_};
};

// ---------------------------------------------------------------------------
// Whole streams.

TEST_F(StreamReaderTest, CompleteStreamGivesTextUsageDoneThenEnd) {
  auto exchange = open({kMessageStart, kTextStart, textDelta("Hel"), textDelta(R"(lo \u00e9\n)"),
                        kBlockStop, kEndTurn, kMessageStop});
  ASSERT_TRUE(exchange);
  EXPECT_EQ(stopReason(*exchange), StopReason::unknown);  // before the first call
  const Drained drained = drain(*exchange);
  EXPECT_EQ(drained.error, Error::None);
  ASSERT_EQ(kinds(drained), (std::vector<Kind>{Kind::text, Kind::text, Kind::usage, Kind::done}));
  EXPECT_EQ(drained.events[0].a, "Hel");
  EXPECT_EQ(drained.events[1].a, "lo \xc3\xa9\n");
  const provider::TokenUsage& usage = drained.events[2].usage;
  EXPECT_EQ(usage.inputTokens, 10u);
  EXPECT_EQ(usage.outputTokens, 25u);  // the last report wins
  EXPECT_EQ(usage.cacheReadInputTokens, 0u);
  EXPECT_EQ(usage.cacheCreationInputTokens, 0u);
  EXPECT_EQ(stopReason(*exchange), StopReason::end_turn);
  EXPECT_FALSE(toolUseStarted(*exchange));
  EXPECT_TRUE(readStream(*exchange).isEnd());
  EXPECT_TRUE(readStream(*exchange).isEnd());
  EXPECT_FALSE(report_->present);
}

TEST_F(StreamReaderTest, EndOfInputAfterAStopReasonIsAComplete) {
  const Drained drained = run({kMessageStart, kTextStart, textDelta("a"), textDelta("b"), kBlockStop, kEndTurn});
  EXPECT_EQ(drained.error, Error::None);
  EXPECT_EQ(kinds(drained), (std::vector<Kind>{Kind::text, Kind::text, Kind::usage}));
  EXPECT_FALSE(report_->present);
}

TEST_F(StreamReaderTest, ToolInputIsAssembledFromDecodedFragments) {
  auto exchange = open({kMessageStart,
                        toolStart("toolu_1", "Read"), inputDelta(R"({\"pa)"), inputDelta(R"(th\":\"a\"})"), kBlockStop,
                        toolStart("toolu_2", "Glob"), kBlockStop,
                        // A start while a block is open drops the open one.
                        toolStart("toolu_3", "Lost"), inputDelta(R"({\"x\":1})"),
                        toolStart("toolu_4", "Kept"), inputDelta(R"({\"y\":)"), kBlockStop,
                        messageDelta(R"("tool_use")"), kMessageStop});
  ASSERT_TRUE(exchange);
  const Drained drained = drain(*exchange);
  EXPECT_EQ(drained.error, Error::None);
  ASSERT_EQ(kinds(drained), (std::vector<Kind>{Kind::tool_use_start, Kind::tool_use_start,
                                               Kind::tool_use_start, Kind::usage, Kind::done}));
  EXPECT_EQ(drained.events[0].a, "toolu_1");
  EXPECT_EQ(drained.events[0].b, "Read");
  EXPECT_EQ(drained.events[0].c, R"({"path":"a"})");
  EXPECT_EQ(drained.events[1].b, "Glob");
  EXPECT_EQ(drained.events[1].c, "{}");
  EXPECT_EQ(drained.events[2].a, "toolu_4");
  EXPECT_EQ(drained.events[2].c, R"({"y":)");  // invalid JSON goes out as it is
  EXPECT_EQ(stopReason(*exchange), StopReason::tool_use);
  EXPECT_TRUE(toolUseStarted(*exchange));
}

TEST_F(StreamReaderTest, DeltaKinds) {
  const Drained drained = run({
      kMessageStart,
      sse("content_block_delta", R"({"type":"content_block_delta","delta":{"type":"thinking_delta","thinking":"hmm \"x\""}})"),
      sse("content_block_delta", R"({"type":"content_block_delta","delta":{"type":"signature_delta","signature":"c2ln"}})"),
      sse("content_block_delta", R"({"type":"content_block_delta","delta":{"text":"untyped"}})"),
      textDelta(""),
      // Input fragments outside any tool block are dropped.
      inputDelta(R"({\"z\":1})"),
      // Without the blank after "data:" the line carries nothing.
      "data:" + std::string(R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"no"}})") + "\n\n",
      "data: {\"type\":\"ping\"}\n\n: comment\n\n",
      kEndTurn, kMessageStop});
  EXPECT_EQ(drained.error, Error::None);
  ASSERT_EQ(kinds(drained), (std::vector<Kind>{Kind::thinking, Kind::text, Kind::text, Kind::usage, Kind::done}));
  EXPECT_EQ(drained.events[0].a, "hmm \"x\"");
  EXPECT_EQ(drained.events[1].a, "untyped");
  EXPECT_EQ(drained.events[2].a, "");
}

TEST_F(StreamReaderTest, LineLongerThanTheReaderBufferIsTakenWhole) {
  const std::string big(20000, 'q');
  const Drained drained = run({kMessageStart, textDelta(big), kEndTurn, kMessageStop});
  EXPECT_EQ(drained.error, Error::None);
  ASSERT_FALSE(drained.events.empty());
  EXPECT_EQ(drained.events[0].a, big);
}

TEST_F(StreamReaderTest, StopReasonCodes) {
  struct Case {
    std::string stopReason;  // JSON value
    StopReason code;
    Error error;  // at message_stop
  };
  const Case cases[] = {
      {R"("max_tokens")", StopReason::max_tokens, Error::None},
      {R"("stop_sequence")", StopReason::stop_sequence, Error::None},
      {R"("pause_turn")", StopReason::pause_turn, Error::None},
      {R"("refusal")", StopReason::refusal, Error::None},
      {R"("something_new")", StopReason::unknown, Error::None},
      {"null", StopReason::unknown, Error::None},               // reported, code 0
      {R"("")", StopReason::unknown, Error::StreamIncomplete},  // not reported
  };
  for (const Case& c : cases) {
    auto exchange = open({kMessageStart, messageDelta(c.stopReason), kMessageStop});
    ASSERT_TRUE(exchange);
    const Drained drained = drain(*exchange);
    EXPECT_EQ(drained.error, c.error) << c.stopReason;
    EXPECT_EQ(stopReason(*exchange), c.code) << c.stopReason;
    if (c.error == Error::None) {
      EXPECT_EQ(kinds(drained), (std::vector<Kind>{Kind::usage, Kind::done})) << c.stopReason;
    }
  }
}

TEST_F(StreamReaderTest, NoEventsButDoneWhenNoUsageWasSeen) {
  const Drained drained =
      run({sse("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})"), kMessageStop});
  EXPECT_EQ(drained.error, Error::None);
  EXPECT_EQ(kinds(drained), (std::vector<Kind>{Kind::done}));
}

// ---------------------------------------------------------------------------
// Streams that end without saying how they stopped.

TEST_F(StreamReaderTest, IncompleteStreamsAreReportedAsInterrupted) {
  const std::vector<std::vector<std::string>> streams = {
      // A tool block still open at message_stop: no tool event.
      {kMessageStart, toolStart("toolu_1", "Read"), inputDelta(R"({})"), kEndTurn, kMessageStop},
      // The input ends before any message_delta.
      {kMessageStart, kTextStart, textDelta("partial")},
      // The input ends with a tool block open.
      {kMessageStart, toolStart("toolu_1", "Read"), kEndTurn},
  };
  for (const auto& events : streams) {
    report_->beginModelCall();
    report_->reset();
    const Drained drained = run(events);
    EXPECT_EQ(drained.error, Error::StreamIncomplete);
    for (const StreamEvent& e : drained.events) EXPECT_NE(e.kind, Kind::tool_use_start);
    EXPECT_TRUE(report_->present);
    EXPECT_EQ(report_->failure.kind, model_http::FailureKind::stream_interrupted);
    EXPECT_EQ(report_->failure.retry, model_http::RetryHint::retryable);
    EXPECT_EQ(report_->failure.message.view(), "The response stream ended before it reported how it stopped.");
    EXPECT_FALSE(report_->failure.message.cut);
    EXPECT_EQ(report_->failure.httpStatus, 200);  // carried over from the response
  }
}

// ---------------------------------------------------------------------------
// Error events.

TEST_F(StreamReaderTest, ErrorEventsBySeverityClass) {
  struct Case {
    std::string data;
    Error error;
    bool overflow;
  };
  const Case cases[] = {
      {errorEventData("overloaded_error", "Overloaded"), Error::ServiceUnavailable, false},
      {errorEventData("invalid_request_error", "prompt is too long: 210000 tokens > 200000 maximum"),
       Error::ContextWindowExceeded, true},
      {errorEventData("api_error", "Internal server error"), Error::ApiError, false},
      // No "error" member: the whole data is the error.
      {R"({"type":"error","message":"bare"})", Error::ApiError, false},
  };
  for (const Case& c : cases) {
    report_->reset();
    auto exchange = open({kMessageStart, kTextStart, textDelta("x"), sse("error", c.data), textDelta("never")});
    ASSERT_TRUE(exchange);
    const Drained drained = drain(*exchange);
    EXPECT_EQ(drained.error, c.error) << c.data;
    EXPECT_EQ(kinds(drained), (std::vector<Kind>{Kind::text})) << c.data;
    EXPECT_TRUE(report_->present) << c.data;
    const provider_errors::OverflowRecord overflow = overflowRecord(*exchange);
    if (c.overflow) {
      EXPECT_EQ(overflow.statedLimit, 200000u);
      EXPECT_EQ(overflow.inputTokens, 210000u);
      EXPECT_EQ(report_->failure.kind, model_http::FailureKind::context_window);
    } else {
      EXPECT_EQ(overflow, provider_errors::OverflowRecord{});
    }
    // The stream is finished: a further call gives the end.
    EXPECT_TRUE(readStream(*exchange).isEnd());
  }
}

TEST_F(StreamReaderTest, CancelBeforeALineGivesAbortedEachTime) {
  auto exchange = open({kMessageStart, kTextStart, textDelta("x"),
                        sse("error", errorEventData("api_error", "boom"))});
  ASSERT_TRUE(exchange);
  NextResult first = readStream(*exchange);
  ASSERT_TRUE(first.event);
  cancel_.store(1);
  // Cancelled before a line is taken: Aborted, and again while the flag stays.
  EXPECT_EQ(readStream(*exchange).error, Error::Aborted);
  EXPECT_EQ(readStream(*exchange).error, Error::Aborted);
}

// ---------------------------------------------------------------------------
// Cancellation, stalls and broken bodies.

TEST_F(StreamReaderTest, CancelAfterTheStopReasonTurnsTheEndIntoAborted) {
  auto exchange = open({kMessageStart, kEndTurn});
  ASSERT_TRUE(exchange);
  NextResult usage = readStream(*exchange);  // end of input after end_turn: the usage event
  ASSERT_TRUE(usage.event);
  EXPECT_EQ(usage.event->kind, Kind::usage);
  cancel_.store(1);
  EXPECT_EQ(readStream(*exchange).error, Error::Aborted);
  EXPECT_TRUE(readStream(*exchange).isEnd());
}

TEST_F(StreamReaderTest, CancelDuringABlockedReadGivesAborted) {
  auto exchange = openWith(srv::stallAfter(chunkedHead() + chunk(kMessageStart + kTextStart + textDelta("x"))));
  ASSERT_TRUE(exchange);
  NextResult first = readStream(*exchange);
  ASSERT_TRUE(first.event);
  std::thread canceller([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel_.store(1);
  });
  const NextResult blocked = readStream(*exchange);  // the watchdog shuts the socket down
  canceller.join();
  EXPECT_EQ(blocked.error, Error::Aborted);
  exchange->release();
  EXPECT_FALSE(exchange->response.open());
}

TEST_F(StreamReaderTest, SilentStreamPastItsIdleLimitIsStalled) {
  endpoint_.bodyIdleLimitMs = 300;
  auto exchange = openWith(srv::stallAfter(chunkedHead() + chunk(kMessageStart + kTextStart + textDelta("x"))));
  ASSERT_TRUE(exchange);
  const Drained drained = drain(*exchange);
  EXPECT_EQ(drained.error, Error::StreamStalled);
  EXPECT_EQ(kinds(drained), (std::vector<Kind>{Kind::text}));
  ASSERT_TRUE(report_->present);
  EXPECT_EQ(report_->failure.kind, model_http::FailureKind::timeout);
  const std::string message(report_->failure.message.view());
  EXPECT_TRUE(message.starts_with("No model output for ")) << message;
  EXPECT_TRUE(message.ends_with(" ms (limit 300 ms); the client closed the connection.")) << message;
}

TEST_F(StreamReaderTest, BrokenBodyIsARequestFailure) {
  auto exchange = openWith([](srv::Peer& peer) {
    peer.write(chunkedHead() + chunk(kMessageStart + kTextStart + textDelta("x")));
    peer.closeWithoutNotify();
  });
  ASSERT_TRUE(exchange);
  const Drained drained = drain(*exchange);
  EXPECT_EQ(drained.error, Error::RequestFailed);
  EXPECT_EQ(kinds(drained), (std::vector<Kind>{Kind::text}));
  EXPECT_TRUE(readStream(*exchange).isEnd());
}

TEST_F(StreamReaderTest, ReleaseBeforeAnyReadTouchesNoReaderState) {
  auto exchange = open({kMessageStart});
  ASSERT_TRUE(exchange);
  EXPECT_FALSE(exchange->reader);
  EXPECT_FALSE(toolUseStarted(*exchange));
  exchange->release();
  EXPECT_FALSE(exchange->response.open());
  EXPECT_EQ(exchange->response.key(), nullptr);
  exchange->release();
  EXPECT_TRUE(readStream(*exchange).isEnd());
}

// ---------------------------------------------------------------------------
// Server web search.

const std::string kSearchStart = sse(
    "content_block_start",
    R"({"type":"content_block_start","index":1,"content_block":{"type":"server_tool_use","id":"srvtoolu_1","name":"web_search","input":{}}})");
const std::string kSearchResults = R"([{"type":"web_search_result","title":"A \"quoted\" [title]","url":"https://a.example"}])";
const std::string kSearchResult = sse(
    "content_block_start",
    R"({"type":"content_block_start","index":2,"content_block":{"type":"web_search_tool_result","tool_use_id":"srvtoolu_1","content":)" +
        kSearchResults + "}}");

TEST_F(StreamReaderTest, WebSearchGivesQueryAndRenderedResult) {
  const Drained drained = run({kMessageStart, kSearchStart, inputDelta(R"({\"query\":\"weather )"),
                               inputDelta(R"(paris\"})"), kBlockStop, kSearchResult, kBlockStop,
                               kEndTurn, kMessageStop});
  EXPECT_EQ(drained.error, Error::None);
  ASSERT_EQ(kinds(drained), (std::vector<Kind>{Kind::web_search_query, Kind::web_search_result, Kind::usage,
                                               Kind::done}));
  EXPECT_EQ(drained.events[0].a, "weather paris");
  const std::string& shown = drained.events[1].a;
  EXPECT_TRUE(shown.starts_with("\n\u23fa Web Search(\"weather paris\")\n  \u23bf  Did 1 search in ")) << shown;
  EXPECT_TRUE(shown.ends_with("\n")) << shown;
  EXPECT_EQ(drained.events[1].b, kSearchResults);
}

TEST_F(StreamReaderTest, WebSearchUsesTheCallerQueryAndIgnoresErrorResults) {
  auto exchange = open({kMessageStart, kSearchStart, inputDelta(R"({\"query\":\"model text\"})"), kBlockStop,
                        sse("content_block_start",
                            R"({"type":"content_block_start","content_block":{"type":"web_search_tool_result","content":{"type":"web_search_tool_result_error","error_code":"max_uses_exceeded"}}})"),
                        kSearchResult, kEndTurn, kMessageStop});
  ASSERT_TRUE(exchange);
  exchange->searchQuery = "caller query";
  const Drained drained = drain(*exchange);
  EXPECT_EQ(drained.error, Error::None);
  ASSERT_EQ(kinds(drained), (std::vector<Kind>{Kind::web_search_query, Kind::web_search_result, Kind::usage,
                                               Kind::done}));
  EXPECT_EQ(drained.events[0].a, "caller query");
  EXPECT_TRUE(drained.events[1].a.starts_with("\n\u23fa Web Search(\"caller query\")")) << drained.events[1].a;
}

TEST(WebSearchText, DurationAndQueryCut) {
  const std::string prefix = "\n\u23fa Web Search(\"";
  const auto shown = [&](std::string_view query, std::string_view duration) {
    return prefix + std::string(query) + "\")\n  \u23bf  Did 1 search in " + std::string(duration) + "\n";
  };
  EXPECT_EQ(renderWebSearchUse("q", 10'000, 11'200), shown("q", "1s"));
  EXPECT_EQ(renderWebSearchUse("q", 10'000, 10'999), shown("q", "999ms"));
  EXPECT_EQ(renderWebSearchUse("q", 10'000, 11'500), shown("q", "2s"));
  EXPECT_EQ(renderWebSearchUse("q", 10'000, 11'499), shown("q", "1s"));
  EXPECT_EQ(renderWebSearchUse("q", std::nullopt, 11'200), shown("q", "0ms"));
  EXPECT_EQ(renderWebSearchUse("q", 10'000, 9'000), shown("q", "0ms"));
  EXPECT_EQ(renderWebSearchUse("", 0, 0), shown("", "0ms"));
  EXPECT_EQ(renderWebSearchUse("q", std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()),
            shown("q", std::to_string(std::numeric_limits<std::int64_t>::max() / 1000 + 1) + "s"));

  const std::string ascii(70, 'a');
  EXPECT_EQ(renderWebSearchUse(ascii, 0, 5), shown(ascii.substr(0, 60), "5ms"));
  // Byte 61 continues the "é" that starts at byte 60: the cut comes before it.
  const std::string split = std::string(59, 'b') + "\xc3\xa9" + "tail";
  EXPECT_EQ(renderWebSearchUse(split, 0, 5), shown(std::string(59, 'b'), "5ms"));
  const std::string fits = std::string(58, 'b') + "\xc3\xa9" + "tail";
  EXPECT_EQ(renderWebSearchUse(fits, 0, 5), shown(fits.substr(0, 60), "5ms"));
}

// ---------------------------------------------------------------------------
// Pieces.

TEST(StreamPieces, ParseUsage) {
  EXPECT_EQ(parseUsage(R"({"input_tokens":10,"output_tokens":null,"cache_read_input_tokens":-1,)"
                       R"("cache_creation_input_tokens":"5"})"),
            (UsageCounters{10u, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(parseUsage(R"({"output_tokens":18446744073709551615,"input_tokens":18446744073709551616,)"
                       R"("cache_read_input_tokens":7,"cache_creation_input_tokens":1.5})"),
            (UsageCounters{std::nullopt, 18446744073709551615u, 7u, std::nullopt}));
  // Only top-level members count.
  EXPECT_EQ(parseUsage(R"({"nested":{"input_tokens":3}})"), UsageCounters{});
  EXPECT_EQ(parseUsage("not json"), UsageCounters{});
}

TEST(StreamPieces, StopReasonTexts) {
  const std::pair<std::string_view, StopReason> cases[] = {
      {"end_turn", StopReason::end_turn},     {"tool_use", StopReason::tool_use},
      {"max_tokens", StopReason::max_tokens}, {"stop_sequence", StopReason::stop_sequence},
      {"pause_turn", StopReason::pause_turn}, {"refusal", StopReason::refusal},
      {"null", StopReason::unknown},          {"End_Turn", StopReason::unknown},
  };
  for (const auto& [text, code] : cases) {
    EXPECT_EQ(stopReasonFromText(text), code) << text;
    if (code != StopReason::unknown) {
      EXPECT_EQ(stopReasonName(code), text);
    }
  }
  EXPECT_EQ(stopReasonName(StopReason::unknown), "unknown");
}

TEST(StreamPieces, ValidateToolInput) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view input;
    bool valid;
  };
  const Case cases[] = {
      {R"({"path":"a"})", true},
      {"{}", true},
      {" {\"n\":1e400} \n", true},
      {R"({"path":)", false},
      {R"({} {})", false},
      {"", false},
      // The model's bytes after a NUL are part of the input.
      {"{\"command\":\"ls\"}\0garbage"sv, false},
      {"{\"command\":\"ls\"}\0"sv, false},
      {"\xEF\xBB\xBF{}", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validateToolInput(c.input), c.valid)
        << ::testing::PrintToString(std::string(c.input));
  }
}

// ---------------------------------------------------------------------------
// Log lines, in a child process with the "stream" scope at DEBUG.

std::vector<std::string> loggedRun(const std::function<void()>& body) {
  auto child = varnell::testing::captureChildStderr(
      {{"QUILLMARKS_LOG", "debug"}, {"QUILLMARKS_LOG_FILE", nullptr}}, [&body] {
        ::util::log::resetForTest();
        body();
      });
  EXPECT_TRUE(child.exitedCleanly()) << child.text;
  return varnell::testing::loggedMessages(child.text);
}

bool hasLine(const std::vector<std::string>& lines, std::string_view line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::size_t countContaining(const std::vector<std::string>& lines, std::string_view piece) {
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [piece](const std::string& l) {
    return l.find(piece) != std::string::npos;
  }));
}

// Runs one scripted stream to its end in the child and prints its outcome.
void streamOnce(std::string_view name, srv::Script script, std::uint64_t bodyIdleLimitMs = 0) {
  srv::ScriptedServer server;
  stream_liveness::Monitor monitor;
  Endpoint endpoint(clientTrusting(server.caPem()), monitor);
  endpoint.setUrl(server.url("/v1/messages"));
  endpoint.setPlainToken(kToken);
  endpoint.setModel("model-x");
  if (bodyIdleLimitMs != 0) endpoint.bodyIdleLimitMs = bodyIdleLimitMs;
  ModelCatalog catalog;
  catalog.dialect = [](std::string_view) { return dialect::messagesDialect(); };
  catalog.maxOutputTokens = [](std::string_view) { return 4096u; };
  std::vector<RequestMessage> messages{
      RequestMessage{Role::user, {content::RequestBlock{content::RequestBlockKind::text, "hi", {}, {}, false}}}};
  StreamRequest request;
  request.messages = messages;
  server.push(std::move(script));
  auto opened = openStream(endpoint, catalog, request);
  if (!opened) {
    std::fprintf(stderr, "RESULT %.*s open %s\n", static_cast<int>(name.size()), name.data(),
                 std::string(errorName(opened.error())).c_str());
    return;
  }
  const Drained drained = drain(**opened);
  std::fprintf(stderr, "RESULT %.*s %s\n", static_cast<int>(name.size()), name.data(),
               drained.error == Error::None ? "end" : std::string(errorName(drained.error)).c_str());
}

srv::Script events(std::vector<std::string> pieces) {
  return srv::respondChunked(200, {{"content-type", "text/event-stream"}}, std::move(pieces));
}

TEST(StreamReaderLog, LinesOfEndingsAndFailures) {
  constexpr std::string_view kSecret = "sk-ant-api03-SECRETSECRETSECRETSECRET";
  const auto lines = loggedRun([&] {
    streamOnce("eof", events({kMessageStart, kTextStart, textDelta("a"), kEndTurn}));
    streamOnce("openTool", events({kMessageStart, toolStart("toolu_1", "Read"), kEndTurn, kMessageStop}));
    streamOnce("noStop", events({kMessageStart}));
    streamOnce("overloaded", events({kMessageStart, sse("error", errorEventData("overloaded_error", "Overloaded"))}));
    streamOnce("secrets",
               events({kMessageStart, textDelta("key " + std::string(kSecret)),
                       toolStart("toolu_2", "Bash"),
                       inputDelta(R"({\"command\":\"curl -H 'x-api-key: )" + std::string(kSecret) + R"('\nrm)"),
                       kBlockStop, kEndTurn, kMessageStop}));
    streamOnce("broken", [](srv::Peer& peer) {
      peer.write(chunkedHead() + chunk(kMessageStart));
      peer.closeWithoutNotify();
    });
    streamOnce("reset", [](srv::Peer& peer) {
      peer.write(chunkedHead() + chunk(kMessageStart));
      peer.pause(100);
      peer.reset();
    });
    streamOnce("stall", srv::stallAfter(chunkedHead() + chunk(kMessageStart)), 300);
  });
  EXPECT_TRUE(hasLine(lines, "RESULT eof end"));
  EXPECT_TRUE(hasLine(lines, "EOF after stop_reason=end_turn without message_stop; answer is complete"));
  EXPECT_TRUE(hasLine(lines, "RESULT openTool StreamIncomplete"));
  EXPECT_TRUE(hasLine(lines, "message_stop before the stream finished (stop_reason reported=true, tool_use block open=true)"));
  EXPECT_TRUE(hasLine(lines, "RESULT noStop StreamIncomplete"));
  EXPECT_TRUE(hasLine(lines, "EOF before the stream finished (stop_reason reported=false, tool_use block open=false)"));
  EXPECT_EQ(countContaining(lines, "stream ended before reporting how it stopped (no terminal event): treated as a "
                                   "mid-stream failure"),
            2u);
  EXPECT_TRUE(hasLine(lines, "RESULT overloaded ServiceUnavailable"));
  EXPECT_TRUE(hasLine(lines, R"(API error event: {"type":"overloaded_error","message":"Overloaded"})"));
  EXPECT_TRUE(hasLine(lines, "overloaded error event surfaced"));
  EXPECT_TRUE(hasLine(lines, "message_start"));
  EXPECT_TRUE(hasLine(lines, "stop_reason: end_turn"));
  EXPECT_TRUE(hasLine(lines, "tool_use_start id=toolu_1 name=Read"));

  // Event data and tool input reach the log only redacted and escaped.
  EXPECT_TRUE(hasLine(lines, "RESULT secrets end"));
  EXPECT_EQ(countContaining(lines, "SECRETSECRET"), 0u);
  EXPECT_GE(countContaining(lines, "event: content_block_delta line_len="), 1u);
  EXPECT_EQ(countContaining(lines, "tool input invalid JSON (emitted anyway, repaired downstream): "), 1u);
  EXPECT_EQ(countContaining(lines, "tool_use complete id=toolu_2 name=Bash input_bytes="), 1u);
  EXPECT_GE(countContaining(lines, "[REDACTED]"), 3u);
  EXPECT_GE(countContaining(lines, "\\nrm"), 1u);  // the fragment's line feed, escaped

  // The transport description tells a cut TLS stream (its layer saw the end
  // without close_notify) from a reset socket.
  EXPECT_TRUE(hasLine(lines, "RESULT broken RequestFailed"));
  EXPECT_TRUE(hasLine(lines, "RESULT reset RequestFailed"));
  EXPECT_TRUE(hasLine(lines, "takeLine failed: ReadFailed"));
  EXPECT_TRUE(hasLine(lines, "event_iter.next failed: ReadFailed (body EndOfStream, tls EndOfStream, tls ended yes, "
                             "socket none; chunked, keep-alive yes)"));
  EXPECT_TRUE(hasLine(lines,
                      "event_iter.next failed: ReadFailed (body ConnectionResetByPeer, tls ConnectionResetByPeer, "
                      "tls ended no, socket ConnectionResetByPeer; chunked, keep-alive yes)"));

  EXPECT_TRUE(hasLine(lines, "RESULT stall StreamStalled"));
  EXPECT_EQ(countContaining(lines, "ms (body idle limit 300ms, last transport byte "), 1u);
}

}  // namespace
}  // namespace varnell::anthropic
