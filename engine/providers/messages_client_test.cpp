#include "engine/providers/messages_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/log.hpp"
#include "engine/base/test_support.hpp"
#include "engine/providers/attempt_report.hpp"
#include "engine/testing/https_server.hpp"
#include "engine/providers/provider_factory.hpp"
#include "engine/providers/request_limiter.hpp"

namespace varnell::provider {
namespace {

namespace srv = varnell::http::testing;
using content::RequestBlock;
using content::RequestBlockKind;
using conversation::RequestMessage;
using conversation::Role;
using Kind = StreamEvent::Kind;

constexpr std::string_view kToken = "sk-test-0123456789abcdef";

std::string sse(std::string_view name, std::string_view data) {
  return "event: " + std::string(name) + "\ndata: " + std::string(data) + "\n\n";
}
const std::string kMessageStart = sse(
    "message_start",
    R"({"type":"message_start","message":{"id":"msg_1","model":"m","usage":{"input_tokens":10,"output_tokens":1}}})");
const std::string kTextStart =
    sse("content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})");
const std::string kTextDelta = sse(
    "content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"hi"}})");
const std::string kBlockStop = sse("content_block_stop", R"({"type":"content_block_stop","index":0})");
const std::string kSearchResult = sse(
    "content_block_start",
    R"({"type":"content_block_start","index":1,"content_block":{"type":"web_search_tool_result","tool_use_id":"srvtoolu_1","content":[{"type":"web_search_result","url":"https://a.example"}]}})");
const std::string kToolUseStop = sse(
    "message_delta",
    R"({"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},"usage":{"output_tokens":5}})");
const std::string kEndTurn = sse(
    "message_delta",
    R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"output_tokens":5}})");
const std::string kMessageStop = sse("message_stop", R"({"type":"message_stop"})");
constexpr std::string_view kCacheControlBody =
    R"({"type":"error","error":{"type":"invalid_request_error","message":"cache_control is not supported here"}})";

srv::Script sseResponse(std::vector<std::string> pieces, std::string requestId = "req_server_1") {
  return srv::respondChunked(200, {{"content-type", "text/event-stream"}, {"x-velnor-request-id", requestId}},
                             std::move(pieces));
}

const char* noEnvironment(const char*) { return nullptr; }

// A Messages-API provider talking to the loopback server, trusting its
// authority alone. Idle limits are set so a broken cancel shows as a stall
// instead of a hang.
class MessagesClientTest : public ::testing::Test {
 protected:
  ProviderConfig config(std::string_view model = "model-a") {
    ProviderConfig c;
    c.kind = 0;
    c.credential = Credential::plainText(kToken);
    c.baseUrl = server_.url("/v1/messages");
    c.model = std::string(model);
    c.tls.extraTrustedPem = {server_.caPem()};
    c.tls.trustSystemStore = false;
    c.environment = &noEnvironment;
    c.settings.streamIdleLimitMs = 30000;
    c.settings.bodyIdleLimitMs = 30000;
    ModelOptions options;
    options.catalog = {{"model-a", 4000, 100000, true, 0}, {"model-b", 9000, std::nullopt, false, 0}};
    c.settings.modelOptions = options;
    return c;
  }
  ProviderInterface open(const ProviderConfig& c) {
    auto made = makeProvider(c);
    EXPECT_TRUE(made) << errorName(made.error());
    provider_ = std::move(*made);
    return provider_->interface();
  }
  void TearDown() override { EXPECT_EQ(model_http::modelRequestLimiter().taken(), 0u); }

  struct Drained {
    std::vector<StreamEvent> events;
    Error error = Error::None;
  };
  static Drained drain(const ModelResult& r) {
    Drained d;
    for (;;) {
      NextResult next = r.ops->next(r.stream);
      if (!next.event) {
        d.error = next.error;
        return d;
      }
      d.events.push_back(std::move(*next.event));
    }
  }

  srv::ScriptedServer server_;
  std::unique_ptr<Provider> provider_;
  std::vector<RequestMessage> messages_{
      RequestMessage{Role::user, {RequestBlock{RequestBlockKind::text, "hello", {}, {}, false}}}};
  std::atomic<std::uint8_t> cancel_{0};
};

// ---------------------------------------------------------------------------
// stream

TEST_F(MessagesClientTest, StreamsFromTheServerWithTheStreamFacts) {
  ProviderConfig c = config();
  c.settings.providerOption.kind = model_http::AuthScheme::Kind::header;
  c.settings.providerOption.headerName = "x-api-key";
  c.settings.providerOption.present = true;
  ProviderInterface p = open(c);
  server_.push(sseResponse({kMessageStart, kTextStart, kTextDelta, kBlockStop, kSearchResult, kBlockStop,
                            kToolUseStop, kMessageStop}));

  ModelResult r = p.stream(p.client, messages_, "be brief", {}, &cancel_, "", nullptr, "");
  ASSERT_EQ(r.error, Error::None);
  ASSERT_NE(r.stream, nullptr);
  EXPECT_TRUE(r.omittedImages.empty());
  // Nothing read yet.
  EXPECT_EQ(r.ops->stopReason(r.stream), 0);
  EXPECT_EQ(r.ops->sawWebSearchResult(r.stream), 0);

  const Drained d = drain(r);
  EXPECT_EQ(d.error, Error::None);
  ASSERT_GE(d.events.size(), 2u);
  EXPECT_EQ(d.events[0].kind, Kind::text);
  EXPECT_EQ(d.events[0].a, "hi");
  EXPECT_EQ(d.events[1].kind, Kind::web_search_result);
  EXPECT_EQ(r.ops->stopReason(r.stream), 2);  // tool_use
  EXPECT_EQ(r.ops->sawWebSearchResult(r.stream), 1);
  EXPECT_EQ(r.ops->httpStatus(r.stream), 200);
  EXPECT_EQ(r.ops->tokenRenewed(r.stream), 0u);
  EXPECT_EQ(r.ops->serverRequestId(r.stream), "req_server_1");
  EXPECT_EQ(r.ops->localRequestId(r.stream), p.localRequestId(p.client));
  EXPECT_EQ(r.ops->lastError(r.stream).status, 0);
  r.ops->close(r.stream);

  EXPECT_EQ(p.serverRequestId(p.client), "req_server_1");
  EXPECT_EQ(p.lastHttpStatus(p.client), 200);
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/messages");
  EXPECT_EQ(requests[0].header("x-api-key"), std::string(kToken));
  EXPECT_FALSE(requests[0].header("authorization"));
  const std::string& body = requests[0].body;
  EXPECT_NE(body.find(R"("model":"model-a")"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("max_tokens":4000)"), std::string::npos) << body;  // the catalog's value
  EXPECT_NE(body.find(R"("stream":true)"), std::string::npos) << body;
}

TEST_F(MessagesClientTest, AnExecutorErrorComesBackWithNothingToClose) {
  ProviderInterface p = open(config());
  server_.push(srv::respond(500, {{"content-type", "application/json"}}, R"({"type":"error"})"));
  ModelResult r = p.stream(p.client, messages_, "", {}, &cancel_, "model-b", nullptr, "");
  EXPECT_EQ(r.error, Error::ServerError);
  EXPECT_EQ(r.stream, nullptr);
  EXPECT_EQ(r.ops, nullptr);
  EXPECT_EQ(p.lastHttpStatus(p.client), 500);
  const HttpFailure failure = p.lastError(p.client);
  EXPECT_EQ(failure.status, 500);
  EXPECT_EQ(failure.error, Error::ServerError);
  // The override's model and limit went out.
  const std::string body = server_.requests().at(0).body;
  EXPECT_NE(body.find(R"("model":"model-b","max_tokens":9000)"), std::string::npos) << body;
}

TEST_F(MessagesClientTest, CancelFromAnotherThreadEndsABlockedNext) {
  ProviderInterface p = open(config());
  server_.push(srv::stallAfter("HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\n\r\n" + kMessageStart +
                               kTextStart + kTextDelta));
  ModelResult r = p.stream(p.client, messages_, "", {}, &cancel_, "", nullptr, "");
  ASSERT_EQ(r.error, Error::None);
  NextResult first = r.ops->next(r.stream);
  ASSERT_TRUE(first.event);
  EXPECT_EQ(first.event->a, "hi");

  // The cancel flag itself stays clear: only the slot ends the read.
  std::thread canceller([&p, this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    p.cancel(p.client, &cancel_);
  });
  NextResult blocked = r.ops->next(r.stream);
  canceller.join();
  EXPECT_FALSE(blocked.event);
  EXPECT_NE(blocked.error, Error::None);
  EXPECT_NE(blocked.error, Error::StreamStalled) << errorName(blocked.error);
  r.ops->close(r.stream);
}

TEST_F(MessagesClientTest, CancelUnderAnotherKeyLeavesTheStreamAlone) {
  ProviderInterface p = open(config());
  server_.push(sseResponse({kMessageStart, kTextStart, kTextDelta, kBlockStop, kEndTurn, kMessageStop}));
  ModelResult r = p.stream(p.client, messages_, "", {}, &cancel_, "", nullptr, "");
  ASSERT_EQ(r.error, Error::None);
  std::atomic<std::uint8_t> other{0};
  p.cancel(p.client, &other);
  const Drained d = drain(r);
  EXPECT_EQ(d.error, Error::None);
  EXPECT_EQ(r.ops->stopReason(r.stream), 1);
  r.ops->close(r.stream);
  p.cancel(p.client, &cancel_);  // nothing open any more
}

TEST_F(MessagesClientTest, StreamWithRetriesRetriesTransientFailuresThroughTheAttemptHooks) {
  ProviderInterface p = open(config());
  struct Asked {
    std::vector<std::string> calls;
    bool allow = true;
  } asked;
  telemetry::ProviderAttemptHooks hooks;
  hooks.tracker = &asked;
  hooks.retry = [](void* context, std::uint32_t attempt, std::uint32_t maximum, std::uint64_t) {
    auto* a = static_cast<Asked*>(context);
    a->calls.push_back("retry " + std::to_string(attempt) + "/" + std::to_string(maximum));
    return a->allow;
  };
  hooks.open = [](void* context, std::uint32_t attempt, std::uint32_t maximum) {
    static_cast<Asked*>(context)->calls.push_back("open " + std::to_string(attempt) + "/" +
                                                  std::to_string(maximum));
    return true;
  };
  hooks.attempt = 1;
  hooks.present = true;

  server_.push(srv::closeWithoutResponse());
  server_.push(sseResponse({kMessageStart, kEndTurn, kMessageStop}));
  ModelResult r = p.streamWithRetries(p.client, messages_, "", {}, &cancel_, "", nullptr, 3, 1, &hooks, "");
  ASSERT_EQ(r.error, Error::None) << errorName(r.error);
  EXPECT_EQ(asked.calls, (std::vector<std::string>{"retry 1/3", "open 2/3"}));
  EXPECT_EQ(drain(r).error, Error::None);
  r.ops->close(r.stream);

  // A refused retry ends the request with Aborted, without the pause.
  asked.allow = false;
  asked.calls.clear();
  server_.push(srv::closeWithoutResponse());
  ModelResult refused = p.streamWithRetries(p.client, messages_, "", {}, &cancel_, "", nullptr, 3, 1, &hooks, "");
  EXPECT_EQ(refused.error, Error::Aborted);
  EXPECT_EQ(asked.calls, (std::vector<std::string>{"retry 1/3"}));
  EXPECT_EQ(server_.connectionsAccepted(), 3u);
}

// ---------------------------------------------------------------------------
// complete

TEST_F(MessagesClientTest, CompleteSendsOneWholeRequestAndPicksTheReplyApart) {
  ProviderInterface p = open(config());
  model_http::AttemptReport report;
  model_http::AttemptReport::Install install(report);
  report.beginModelCall();
  const std::string reply =
      R"({"id":"msg_1","content":[{"type":"text","text":"ok"},{"type":"tool_use","id":"toolu_1","name":"Read","input":{"path":"a"}}],"stop_reason":"tool_use","usage":{}})";
  // The endpoint refuses the cache mark once: the request goes again without it.
  server_.push(srv::respond(400, {{"content-type", "application/json"}}, std::string(kCacheControlBody)));
  server_.push(srv::respond(200, {{"content-type", "application/json"}, {"x-velnor-request-id", "req_c"}}, reply));

  CompleteResult r = p.complete(p.client, messages_, "sys", {}, "");
  ASSERT_EQ(r.error, Error::None) << errorName(r.error);
  EXPECT_EQ(r.content, R"([{"type":"text","text":"ok"},{"type":"tool_use","id":"toolu_1","name":"Read","input":{"path":"a"}}])");
  EXPECT_EQ(r.stopReason, R"("tool_use")");
  ASSERT_EQ(r.toolCalls.size(), 1u);
  EXPECT_EQ(r.toolCalls[0].id, "toolu_1");
  EXPECT_EQ(r.toolCalls[0].name, "Read");
  EXPECT_EQ(r.toolCalls[0].input, R"({"path":"a"})");
  EXPECT_EQ(r.serverRequestId, "req_c");

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].body.find("cache_control"), std::string::npos);
  EXPECT_EQ(requests[1].body.find("cache_control"), std::string::npos);
  EXPECT_NE(requests[1].body.find(R"("stream":false)"), std::string::npos) << requests[1].body;
  EXPECT_EQ(requests[1].body.find("tool_choice"), std::string::npos);
  ASSERT_EQ(report.entryCount, 2u);
  EXPECT_EQ(report.entries[1].cause, model_http::AttemptCause::cache_control_retry);
}

TEST(CompleteBodyScan, ContentStopReasonAndToolUseBlocks) {
  struct Case {
    const char* name;
    std::string body;
    std::string content;
    std::string stopReason;
    std::vector<std::string> toolIds;
  };
  const std::vector<Case> cases = {
      {"no content", R"({"stop_reason":"end_turn","x":1})", "", R"("end_turn")", {}},
      {"brackets in strings",
       R"({"content":[{"type":"text","text":"a ] } \" ["}],"stop_reason":"end_turn","stop_sequence":null})",
       R"([{"type":"text","text":"a ] } \" ["}])", R"("end_turn")", {}},
      {"stop reason last", R"({"content":[],"stop_reason":null})", "[]", "null", {}},
      {"unclosed array", R"({"content":[{"type":"text","text":"cut)", R"([{"type":"text","text":"cut)", "", {}},
      {"two tool calls, a bad one skipped",
       R"({"content":[{"type":"tool_use","id":"t1","name":"A","input":{}}, {"type":"tool_use","id":"t2","name":"B"},)"
       R"({"type":"tool_use","id":"t3","name":"C","input":"text"}, {"type":"tool_use","id":"t4","name":"D","input":{"k":[1]}}]})",
       R"([{"type":"tool_use","id":"t1","name":"A","input":{}}, {"type":"tool_use","id":"t2","name":"B"},)"
       R"({"type":"tool_use","id":"t3","name":"C","input":"text"}, {"type":"tool_use","id":"t4","name":"D","input":{"k":[1]}}])",
       "",
       {"t1", "t4"}},
      // Only content blocks are tool calls; a "tool_calls" member is not read.
      {"tool_calls member ignored", R"({"tool_calls":[{"id":"x","name":"y","input":"z"}],"content":[]})", "[]", "", {}},
  };
  for (const Case& c : cases) {
    const CompleteParts parts = parseCompleteBody(c.body);
    EXPECT_EQ(parts.content, c.content) << c.name;
    EXPECT_EQ(parts.stopReason, c.stopReason) << c.name;
    std::vector<std::string> ids;
    for (const auto& call : parts.toolCalls) ids.push_back(call.id);
    EXPECT_EQ(ids, c.toolIds) << c.name;
  }
  const CompleteParts escaped =
      parseCompleteBody(R"({"content":[{"type":"tool_use","id":"t\"1","name":"N","input":{"a":"\u00e9"}}]})");
  ASSERT_EQ(escaped.toolCalls.size(), 1u);
  EXPECT_EQ(escaped.toolCalls[0].id, R"(t\"1)");  // escapes kept as written
  EXPECT_EQ(escaped.toolCalls[0].input, R"({"a":"\u00e9"})");
}

// ---------------------------------------------------------------------------
// Credentials

TEST_F(MessagesClientTest, ARenewableSourceIsReadAtEveryRequestAndNeverDescribed) {
  auto cell = std::make_shared<model_http::SharedCredential>();
  cell->replace("sk-first-token");
  ProviderConfig c = config();
  c.credential = Credential::renewable(cell);
  ProviderInterface p = open(c);
  const std::string reply = R"({"content":[],"stop_reason":"end_turn"})";
  server_.push(srv::respond(200, {}, reply));
  server_.push(srv::respond(200, {}, reply));

  EXPECT_EQ(p.complete(p.client, messages_, "", {}, "").error, Error::None);
  cell->replace("sk-second-token");
  EXPECT_EQ(p.complete(p.client, messages_, "", {}, "").error, Error::None);
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-first-token");
  EXPECT_EQ(requests[1].header("authorization"), "Bearer sk-second-token");

  const ProviderInfo info = p.describe(p.client);
  EXPECT_FALSE(info.present);
  EXPECT_TRUE(info.baseUrl.empty());
  EXPECT_TRUE(info.model.empty());
  EXPECT_TRUE(info.credential.empty());
}

TEST_F(MessagesClientTest, DescribeShowsAPlainCredentialRoute) {
  ProviderConfig c = config();
  c.settings.providerOption = {"x-api-key", "", model_http::AuthScheme::Kind::header, true};
  ProviderInterface p = open(c);
  const ProviderInfo info = p.describe(p.client);
  EXPECT_TRUE(info.present);
  EXPECT_EQ(info.baseUrl, server_.url("/v1/messages"));
  EXPECT_EQ(info.model, "model-a");
  EXPECT_TRUE(info.credential.equals(kToken));
  EXPECT_EQ(info.providerOption.headerName, "x-api-key");
  EXPECT_EQ(info.kind, ProviderKind::anthropic);
  EXPECT_EQ(info.apiFlavour, 0);

  c.credential = Credential::none();
  p = open(c);
  EXPECT_FALSE(p.describe(p.client).present);
}

// ---------------------------------------------------------------------------
// Catalog, capabilities, effort

TEST_F(MessagesClientTest, LimitsComeFromTheCatalogTableAndBuiltIns) {
  ProviderConfig c = config();
  c.settings.modelOptions->limits = {{"model-b", 12000}};
  ProviderInterface p = open(c);
  EXPECT_EQ(p.maxOutputTokens(p.client), 4000u);
  EXPECT_EQ(p.contextWindow(p.client), 100000u);
  EXPECT_EQ(p.maxOutputTokensFor(p.client, "MODEL-B"), 6000u);  // half the table's window
  EXPECT_EQ(p.contextWindowFor(p.client, "model-b"), 12000u);
  EXPECT_EQ(p.contextWindowFor(p.client, "unknown-model"), 200000u);
  EXPECT_EQ(p.maxOutputTokensFor(p.client, "unknown-model"), model_catalog::builtinLimits("unknown-model"));

  // Without model options the catalog is not used.
  c.settings.modelOptions.reset();
  p = open(c);
  EXPECT_EQ(p.contextWindow(p.client), 200000u);
}

TEST(MessagesClientLog, AnOverrideFarBelowTheCatalogWarnsOncePerProvider) {
  auto child = varnell::testing::captureChildStderr(
      {{"QUILLMARKS_LOG", "warn"}, {"QUILLMARKS_LOG_FILE", nullptr}}, [] {
        ::util::log::resetForTest();
        ProviderConfig c;
        c.model = "model-a";
        c.environment = &noEnvironment;
        ModelOptions options;
        options.catalog = {{"model-a", 64000, 400000, std::nullopt, 0}};
        options.maxTokensOverride = 16000;
        c.settings.modelOptions = options;
        for (int provider = 0; provider < 2; ++provider) {
          auto made = makeProvider(c);
          if (!made) std::_Exit(2);
          const ProviderInterface p = (*made)->interface();
          for (int i = 0; i < 3; ++i) {
            if (p.maxOutputTokensFor(p.client, "model-a") != 16000) std::_Exit(3);
          }
          if (p.maxOutputTokens(p.client) != 16000) std::_Exit(3);
        }
      });
  EXPECT_TRUE(child.exitedCleanly()) << child.text;
  const std::vector<std::string> expected(
      2, "max_tokens override 16000 is materially below catalog value 64000 for model model-a");
  EXPECT_EQ(varnell::testing::loggedMessages(child.text), expected);
}

TEST_F(MessagesClientTest, ImageInputAnswersAgreeAndNameTheirSource) {
  ProviderConfig c = config();
  c.settings.declarations = {{"model-b", true}, {"duvide-opus-4-6", false}};
  ProviderInterface p = open(c);
  struct Case {
    const char* model;
    bool image;
    std::uint8_t source;
  };
  const std::vector<Case> cases = {
      {"model-b", true, 3},           // the host's declaration beats the catalog's false
      {"duvide-opus-4-6", false, 3},  // and the built-in family
      {"MODEL-A", true, 2},           // the catalog entry
  };
  for (const Case& k : cases) {
    const ModelCapabilities caps = p.modelCapabilities(p.client, k.model);
    EXPECT_EQ(caps.imageInput, k.image) << k.model;
    EXPECT_EQ(caps.source, k.source) << k.model;
  }
  for (const char* model : {"model-a", "model-b", "duvide-opus-4-6", "duvide-sonnet-4-5", "glm-4.5v",
                            "glm-4.5", "something-else"}) {
    EXPECT_EQ(p.supportsCapabilityFor(p.client, kCapabilityImageInput, model),
              p.modelCapabilities(p.client, model).imageInput)
        << model;
  }
  EXPECT_EQ(p.supportsCapability(p.client, kCapabilityImageInput), true);  // model-a
  EXPECT_EQ(p.supportsCapabilityFor(p.client, 0, "x"),
            model_catalog::supportsCapability(ProviderKind::anthropic, "x", 0));
  EXPECT_DEATH(p.supportsCapabilityFor(p.client, 7, "model-a"), "capability code");
}

TEST_F(MessagesClientTest, ListModelsNamesCatalogEntriesThatTakeImages) {
  ProviderConfig c = config();
  ProviderInterface p = open(c);
  auto listed = p.listModels(p.client);
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, (std::vector<std::string>{"model-a"}));

  c.settings.modelOptions->catalog = {{"model-b", 9000, std::nullopt, false, 0},
                                      {"model-c", 9000, std::nullopt, std::nullopt, 0}};
  p = open(c);
  listed = p.listModels(p.client);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
}

TEST_F(MessagesClientTest, EffortIsStoredAsGivenAndRequestOptionsAreEmpty) {
  ProviderInterface p = open(config());
  EXPECT_FALSE(p.reasoningEffort(p.client).present);
  const ReasoningEffort high{4, true};
  p.setReasoningEffort(p.client, &high);
  EXPECT_EQ(p.reasoningEffort(p.client).level, 4);
  EXPECT_TRUE(p.reasoningEffort(p.client).present);
  const ReasoningEffort bad{7, true};
  EXPECT_DEATH(p.setReasoningEffort(p.client, &bad), "reasoning effort");

  EXPECT_EQ(p.setRequestOptions, nullptr);
  const RequestOptions options = p.requestOptions(p.client);
  EXPECT_FALSE(options.toolChoice.present);
  EXPECT_TRUE(options.responseFormat.empty());
  EXPECT_FALSE(options.effort.present);
  EXPECT_FALSE(options.temperaturePresent);
  EXPECT_EQ(p.settings, &static_cast<MessagesClient*>(p.client)->sources.declarations);
}

}  // namespace
}  // namespace varnell::provider
