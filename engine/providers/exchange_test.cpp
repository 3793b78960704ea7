#include "engine/providers/exchange.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "engine/providers/attempt_report.hpp"
#include "engine/testing/https_server.hpp"
#include "engine/providers/request_limiter.hpp"
#include "engine/providers/stream_reader.hpp"

namespace varnell::model_http {
namespace {

namespace srv = varnell::http::testing;
using anthropic::ModelCatalog;
using anthropic::StreamRequest;
using content::RequestBlock;
using content::RequestBlockKind;
using conversation::RequestMessage;
using conversation::Role;

constexpr std::string_view kToken = "sk-test-0123456789abcdef";
constexpr std::string_view kCacheControlBody =
    R"({"type":"error","error":{"type":"invalid_request_error","message":"cache_control is not supported here"}})";
constexpr std::string_view kPngResult = R"({"type":"image","media_type":"image/png","data":"AAAA"})";
const std::string kStream = "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":"
                            "\"end_turn\"}}\n\nevent: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";

http::Client clientTrusting(const std::string& pem) {
  http::TlsSettings settings;
  settings.extraTrustedPem = {pem};
  settings.trustSystemStore = false;
  auto client = http::Client::create(settings);
  if (!client) ADD_FAILURE() << "client: " << errorName(client.error());
  return std::move(*client);
}

srv::Script streamOk() { return srv::respondChunked(200, {{"content-type", "text/event-stream"}}, {kStream}); }

// Traits of a model that takes no images: tool-result images are replaced
// by the omission text, image blocks refuse the body.
dialect::Dialect textOnlyDialect() {
  dialect::Dialect d = dialect::messagesDialect();
  d.modelTraits = [](void*, dialect::Protocol, std::string_view) {
    dialect::ModelTraits traits = dialect::messagesTraits(nullptr, "");
    traits.imageInput = 0;
    return traits;
  };
  return d;
}

class ExchangeTest : public ::testing::Test {
 protected:
  ExchangeTest() {
    endpoint_.setUrl(server_.url("/v1/messages"));
    endpoint_.setPlainToken(kToken);
    endpoint_.setModel("model-x");
    report_->beginModelCall();
    catalog_.dialect = [this](std::string_view model) {
      ++dialectLookups_;
      lookedUp_ = std::string(model);
      return textOnlyDialect();
    };
    catalog_.maxOutputTokens = [](std::string_view) { return 4096u; };
    request_.messages = messages_;
    request_.cancel = &cancel_;
  }
  void TearDown() override { EXPECT_EQ(modelRequestLimiter().taken(), 0u); }

  std::vector<std::string> bodies() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) out.push_back(r.body);
    return out;
  }
  std::uint32_t faultsTaken(std::uint32_t armed) const {
    return armed - endpoint_.faultInjection().value_or(FaultInjection{}).remaining;
  }
  // A gate that records the delay it is asked about and refuses.
  RetryGate refusingGate(std::uint64_t& delay) {
    RetryGate gate;
    gate.beforeRetry = [&delay](std::uint32_t, std::uint32_t, std::uint64_t ms) {
      delay = ms;
      return false;
    };
    return gate;
  }

  srv::ScriptedServer server_;
  std::unique_ptr<stream_liveness::Monitor> monitor_ = std::make_unique<stream_liveness::Monitor>();
  Endpoint endpoint_{clientTrusting(server_.caPem()), *monitor_};
  int dialectLookups_ = 0;
  std::string lookedUp_;
  ModelCatalog catalog_;
  std::vector<RequestMessage> messages_{
      RequestMessage{Role::assistant, {RequestBlock{RequestBlockKind::tool_use, "toolu_a", "Read", "{}", false}}},
      RequestMessage{Role::user, {RequestBlock{RequestBlockKind::tool_result, "toolu_a", kPngResult, {}, false},
                                  RequestBlock{RequestBlockKind::text, "look", {}, {}, false}}},
  };
  CancelFlag cancel_{0};
  StreamRequest request_;
  std::unique_ptr<AttemptReport> report_ = std::make_unique<AttemptReport>();
  AttemptReport::Install install_{*report_};
};

// ---------------------------------------------------------------------------
// openStream

TEST_F(ExchangeTest, OpensAStreamingRequestAndHandsOverTheExchange) {
  request_.modelOverride = "model-override";
  server_.push(streamOk());
  auto opened = anthropic::openStream(endpoint_, catalog_, request_);
  ASSERT_TRUE(opened) << errorName(opened.error());
  Exchange& exchange = **opened;
  EXPECT_EQ(dialectLookups_, 1);
  EXPECT_EQ(lookedUp_, "model-override");
  EXPECT_TRUE(exchange.response.open());
  EXPECT_EQ(exchange.response.status, 200);
  EXPECT_EQ(exchange.response.tokenRenewed, 0u);
  EXPECT_EQ(exchange.cancel, &cancel_);
  EXPECT_EQ(exchange.omittedImageToolUseIds, (std::vector<std::string>{"toolu_a"}));
  EXPECT_TRUE(exchange.searchQuery.empty());
  EXPECT_FALSE(exchange.reader);

  const auto sent = bodies();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].find(R"("model":"model-override")"), std::string::npos) << sent[0];
  EXPECT_NE(sent[0].find(R"("max_tokens":4096)"), std::string::npos) << sent[0];
  EXPECT_NE(sent[0].find(R"("stream":true)"), std::string::npos) << sent[0];
  EXPECT_EQ(sent[0].find("cache_control"), std::string::npos) << sent[0];

  // The events come through the reader.
  provider::NextResult done = anthropic::readStream(exchange);
  ASSERT_TRUE(done.event);
  EXPECT_EQ(done.event->kind, provider::StreamEvent::Kind::done);
  exchange.release();
  EXPECT_FALSE(exchange.response.open());
  EXPECT_FALSE(exchange.reader);
  EXPECT_TRUE(exchange.omittedImageToolUseIds.empty());
}

TEST_F(ExchangeTest, BodyErrorsEndTheCallBeforeAnythingIsSent) {
  messages_.push_back(RequestMessage{Role::user, {RequestBlock{RequestBlockKind::image, "image/png", "AAAA", {}, false}}});
  request_.messages = messages_;
  auto opened = anthropic::openStream(endpoint_, catalog_, request_);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), Error::ImageInputUnsupported);
  EXPECT_EQ(server_.connectionsAccepted(), 0u);
}

TEST_F(ExchangeTest, CacheControlRejectionIsResentOnceWithoutTheMark) {
  endpoint_.setPromptCache(true);
  server_.push(srv::respond(400, {}, std::string(kCacheControlBody)));
  server_.push(streamOk());
  auto opened = anthropic::openStream(endpoint_, catalog_, request_);
  ASSERT_TRUE(opened) << errorName(opened.error());
  EXPECT_FALSE(endpoint_.promptCache());
  EXPECT_EQ(dialectLookups_, 1);  // looked up once per call, not per attempt
  // The body report starts afresh for the resend: the id is listed once.
  EXPECT_EQ((*opened)->omittedImageToolUseIds, (std::vector<std::string>{"toolu_a"}));

  const auto sent = bodies();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0].find(R"("cache_control":{"type":"ephemeral"})"), std::string::npos) << sent[0];
  EXPECT_EQ(sent[1].find("cache_control"), std::string::npos) << sent[1];
  ASSERT_EQ(report_->noted().size(), 2u);
  EXPECT_EQ(report_->noted()[0].cause, AttemptCause::first);
  EXPECT_EQ(report_->noted()[1].cause, AttemptCause::cache_control_retry);
  EXPECT_EQ(attemptCauseName(report_->noted()[1].cause), "cache_control_retry");
}

TEST_F(ExchangeTest, CacheControlResendHappensAtMostOnce) {
  endpoint_.setPromptCache(true);
  server_.push(srv::respond(400, {}, std::string(kCacheControlBody)));
  server_.push(srv::respond(400, {}, std::string(kCacheControlBody)));
  auto opened = anthropic::openStream(endpoint_, catalog_, request_);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), Error::HttpError);
  EXPECT_EQ(server_.requests().size(), 2u);
}

TEST_F(ExchangeTest, HttpErrorWithoutACacheMarkIsReturnedAtOnce) {
  server_.push(srv::respond(400, {}, std::string(kCacheControlBody)));
  auto opened = anthropic::openStream(endpoint_, catalog_, request_);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), Error::HttpError);
  EXPECT_EQ(server_.requests().size(), 1u);
}

// ---------------------------------------------------------------------------
// sendWithRetries

TEST_F(ExchangeTest, AttemptLimits) {
  struct Case {
    Error fault;
    std::uint32_t maxAttempts;
    std::uint32_t attemptsMade;  // by the gate
    std::uint32_t expected;
    Error error;
  };
  const Case cases[] = {
      {Error::TlsInitializationFailed, 5, 0, 3, Error::TlsInitializationFailed},
      {Error::TlsInitializationFailed, 2, 0, 2, Error::TlsInitializationFailed},
      {Error::Unexpected, 1, 0, 1, Error::ConnectFailed},  // a connect failure
      {Error::Unexpected, 0, 0, 1, Error::ConnectFailed},
      {Error::Unexpected, 3, 2, 1, Error::ConnectFailed},
      {Error::Unexpected, 4, 2, 2, Error::ConnectFailed},
      {Error::InvalidHeader, 5, 0, 1, Error::RequestFailed},  // not transient
  };
  for (const Case& c : cases) {
    constexpr std::uint32_t kArmed = 10;
    endpoint_.setFaultInjection(FaultInjection{kArmed, c.fault, kConnectFaultSite});
    RetryGate gate;
    gate.attemptsMade = c.attemptsMade;
    auto opened = sendWithRetries(endpoint_, catalog_, request_, c.maxAttempts, /*baseDelayMs=*/1, &gate);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), c.error);
    EXPECT_EQ(faultsTaken(kArmed), c.expected)
        << errorName(c.fault) << " max " << c.maxAttempts << " made " << c.attemptsMade;
  }
  endpoint_.setFaultInjection(std::nullopt);
}

TEST_F(ExchangeTest, RetryAfterIsWaitedExactly) {
  std::uint64_t delay = 0;
  const RetryGate gate = refusingGate(delay);
  server_.push(srv::respond(429, {{"Retry-After", "2"}}, R"({"type":"error","error":{"type":"rate_limit_error"}})"));
  auto opened = sendWithRetries(endpoint_, catalog_, request_, 3, 500, &gate);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), Error::Aborted);  // the gate said stop
  EXPECT_EQ(delay, 2000u);
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(ExchangeTest, ConnectFailureWaitsTheJitteredBackoff) {
  std::uint64_t delay = 0;
  const RetryGate gate = refusingGate(delay);
  endpoint_.setFaultInjection(FaultInjection{1, Error::Unexpected, kConnectFaultSite});
  auto opened = sendWithRetries(endpoint_, catalog_, request_, 3, 1000, &gate);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), Error::Aborted);
  EXPECT_GE(delay, 1000u);
  EXPECT_LE(delay, 1250u);
}

TEST_F(ExchangeTest, TransientFailureIsRetriedAndNotedAsSuch) {
  server_.push(srv::respond(503, {{"Retry-After", "0"}}, R"({"type":"error","error":{"type":"overloaded_error"}})"));
  server_.push(streamOk());
  auto opened = sendWithRetries(endpoint_, catalog_, request_, 3, 1, nullptr);
  ASSERT_TRUE(opened) << errorName(opened.error());
  EXPECT_TRUE((*opened)->response.open());
  ASSERT_EQ(report_->noted().size(), 2u);
  EXPECT_EQ(report_->noted()[1].cause, AttemptCause::transient_retry);
}

TEST_F(ExchangeTest, CancelDuringTheBackoffEndsWithAborted) {
  RetryGate gate;
  gate.beforeRetry = [this](std::uint32_t, std::uint32_t, std::uint64_t) {
    cancel_.store(1);
    return true;
  };
  endpoint_.setFaultInjection(FaultInjection{5, Error::Unexpected, kConnectFaultSite});
  auto opened = sendWithRetries(endpoint_, catalog_, request_, 5, 1000, &gate);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), Error::Aborted);
  EXPECT_EQ(faultsTaken(5), 1u);
}

TEST_F(ExchangeTest, NonTransientStatusIsNotRetried) {
  server_.push(srv::respond(400, {}, R"({"type":"error","error":{"type":"invalid_request_error","message":"bad"}})"));
  auto opened = sendWithRetries(endpoint_, catalog_, request_, 5, 1, nullptr);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), Error::HttpError);
  EXPECT_EQ(server_.requests().size(), 1u);
}

}  // namespace
}  // namespace varnell::model_http
