#include "engine/testing/model_server_process.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cctype>
#include <charconv>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/providers/provider_factory.hpp"
#include "engine/providers/request_limiter.hpp"

namespace varnell::testing {
namespace {

using content::RequestBlock;
using content::RequestBlockKind;
using conversation::RequestMessage;
using conversation::Role;
using provider::ModelResult;
using provider::NextResult;
using provider::ProviderInterface;
using provider::StreamEvent;
using Kind = StreamEvent::Kind;
using Json = nlohmann::json;

constexpr std::string_view kToken = "sk-test-0123456789abcdef";

const char* noEnvironment(const char*) { return nullptr; }

struct Drained {
  std::vector<StreamEvent> events;
  Error error = Error::None;

  // The texts of the events of one kind, joined.
  std::string joined(Kind kind) const {
    std::string text;
    for (const StreamEvent& event : events) {
      if (event.kind == kind) text += event.a;
    }
    return text;
  }
  std::size_t count(Kind kind) const {
    std::size_t n = 0;
    for (const StreamEvent& event : events) n += event.kind == kind ? 1 : 0;
    return n;
  }
  const StreamEvent* first(Kind kind) const {
    for (const StreamEvent& event : events) {
      if (event.kind == kind) return &event;
    }
    return nullptr;
  }
};

Drained drain(const ModelResult& r) {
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

// The server as a child process and the engine's Messages-API provider
// talking to it over TLS, trusting its authority alone.
class ModelServerProcessTest : public ::testing::Test {
 protected:
  void start(std::string script, bool repeatLast = false) {
    ModelServerOptions options;
    options.script = std::move(script);
    options.repeatLast = repeatLast;
    auto started = ModelServerProcess::start(options);
    ASSERT_TRUE(started) << errorName(started.error());
    server_.emplace(std::move(*started));

    provider::ProviderConfig c;
    c.kind = 0;
    c.credential = provider::Credential::plainText(kToken);
    c.baseUrl = server_->messagesUrl();
    c.model = "duvide-haiku-4";
    c.tls.extraTrustedPem = {server_->caPem()};
    c.tls.trustSystemStore = false;
    c.environment = &noEnvironment;
    // A head that does not come within a minute fails the request; a quiet
    // body is never given up on, so only the server ends a stall.
    c.settings.streamIdleLimitMs = 60000;
    c.settings.bodyIdleLimitMs = 3600000;
    provider::ModelOptions modelOptions;
    modelOptions.catalog = {{"duvide-haiku-4", 4000, 100000, true, 0}};
    c.settings.modelOptions = modelOptions;
    auto made = provider::makeProvider(c);
    ASSERT_TRUE(made) << errorName(made.error());
    provider_ = std::move(*made);
    p_ = provider_->interface();
  }

  void TearDown() override { EXPECT_EQ(model_http::modelRequestLimiter().taken(), 0u); }

  ModelResult stream() {
    return p_.stream(p_.client, messages_, "be brief", {}, &cancel_, "", nullptr, "");
  }

  std::vector<ServedRequest> requests() {
    auto recorded = server_->requests();
    EXPECT_TRUE(recorded) << errorName(recorded.error());
    return recorded ? *recorded : std::vector<ServedRequest>{};
  }

  // Declared first, so the provider goes before the server.
  std::optional<ModelServerProcess> server_;
  std::unique_ptr<provider::Provider> provider_;
  ProviderInterface p_;
  std::vector<RequestMessage> messages_{
      RequestMessage{Role::user, {RequestBlock{RequestBlockKind::text, "hello", {}, {}, false}}}};
  std::atomic<std::uint8_t> cancel_{0};
};

TEST_F(ModelServerProcessTest, ToolUseThenTextOverTwoStreams) {
  ASSERT_NO_FATAL_FAILURE(start(R"([
    {"content": [
       {"type": "thinking", "thinking": "Let me look at the file first."},
       {"type": "text", "text": "Reading it."},
       {"type": "tool_use", "id": "toolu_01", "name": "read_file",
        "input": {"path": "src/main.c", "lines": [1, 40], "note": "na\u00efve \u2713"}}],
     "usage": {"input_tokens": 120, "output_tokens": 33,
               "cache_read_input_tokens": 100, "cache_creation_input_tokens": 7},
     "ping": true},
    {"content": [{"type": "text", "text": "Done: 40 lines \u2014 all fine \u2713."}],
     "usage": {"input_tokens": 200, "output_tokens": 12}}
  ])"));

  ModelResult first = stream();
  ASSERT_EQ(first.error, Error::None);
  const Drained tool = drain(first);
  EXPECT_EQ(tool.error, Error::None);
  EXPECT_EQ(tool.joined(Kind::thinking), "Let me look at the file first.");
  EXPECT_GT(tool.count(Kind::thinking), 1u);  // sent in pieces
  EXPECT_EQ(tool.joined(Kind::text), "Reading it.");
  const StreamEvent* call = tool.first(Kind::tool_use_start);
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->a, "toolu_01");
  EXPECT_EQ(call->b, "read_file");
  EXPECT_EQ(Json::parse(call->c),
            Json::parse(R"({"path":"src/main.c","lines":[1,40],"note":"na\u00efve \u2713"})"));
  const StreamEvent* usage = tool.first(Kind::usage);
  ASSERT_NE(usage, nullptr);
  EXPECT_EQ(usage->usage.inputTokens, 120u);
  EXPECT_EQ(usage->usage.outputTokens, 33u);
  EXPECT_EQ(usage->usage.cacheReadInputTokens, 100u);
  EXPECT_EQ(usage->usage.cacheCreationInputTokens, 7u);
  ASSERT_FALSE(tool.events.empty());
  EXPECT_EQ(tool.events.back().kind, Kind::done);
  EXPECT_EQ(first.ops->stopReason(first.stream), 2);  // tool_use
  EXPECT_EQ(first.ops->serverRequestId(first.stream), "req_scripted_1");
  first.ops->close(first.stream);

  ModelResult second = stream();
  ASSERT_EQ(second.error, Error::None);
  const Drained text = drain(second);
  EXPECT_EQ(text.error, Error::None);
  EXPECT_EQ(text.joined(Kind::text), "Done: 40 lines \u2014 all fine \u2713.");
  EXPECT_EQ(text.count(Kind::tool_use_start), 0u);
  ASSERT_NE(text.first(Kind::usage), nullptr);
  EXPECT_EQ(text.first(Kind::usage)->usage.inputTokens, 200u);
  EXPECT_EQ(text.first(Kind::usage)->usage.outputTokens, 12u);
  EXPECT_EQ(second.ops->stopReason(second.stream), 1);  // end_turn
  second.ops->close(second.stream);

  const std::vector<ServedRequest> served = requests();
  ASSERT_EQ(served.size(), 2u);
  for (std::size_t i = 0; i < served.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(served[i].sequence, i + 1);
    EXPECT_EQ(served[i].reply, i);
    EXPECT_EQ(served[i].method, "POST");
    EXPECT_EQ(served[i].target, "/v1/messages");
    EXPECT_EQ(served[i].header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(served[i].header("Authorization"), "Bearer " + std::string(kToken));
    const Json body = Json::parse(served[i].body);
    EXPECT_EQ(body.at("stream"), true);
    EXPECT_EQ(body.at("model"), "duvide-haiku-4");
    EXPECT_EQ(body.at("max_tokens"), 4000);
  }
}

TEST_F(ModelServerProcessTest, OverloadedAnswerIsRetriedThenStreams) {
  ASSERT_NO_FATAL_FAILURE(start(R"([
    {"status": 529, "retry_after": "0", "error_type": "overloaded_error", "message": "Overloaded"},
    {"content": [{"type": "text", "text": "after the retry"}]}
  ])"));
  ModelResult r = p_.streamWithRetries(p_.client, messages_, "", {}, &cancel_, "", nullptr,
                                       /*maxAttempts=*/3, /*baseDelayMs=*/1, nullptr, "");
  ASSERT_EQ(r.error, Error::None) << errorName(r.error);
  const Drained d = drain(r);
  EXPECT_EQ(d.error, Error::None);
  EXPECT_EQ(d.joined(Kind::text), "after the retry");
  r.ops->close(r.stream);

  const std::vector<ServedRequest> served = requests();
  ASSERT_EQ(served.size(), 2u);
  EXPECT_EQ(served[0].reply, 0u);
  EXPECT_EQ(served[1].reply, 1u);
  EXPECT_EQ(served[0].body, served[1].body);
}

TEST_F(ModelServerProcessTest, MidStreamFailuresReachTheReader) {
  ASSERT_NO_FATAL_FAILURE(start(R"([
    {"content": [{"type": "text", "text": "partly"}],
     "error_event": {"type": "overloaded_error", "message": "Overloaded"}},
    {"content": [{"type": "text", "text": "cut off somewhere in the middle of this"}],
     "cut_after_bytes": 420}
  ])"));
  const Error expected[] = {Error::ServiceUnavailable, Error::RequestFailed};
  for (Error error : expected) {
    SCOPED_TRACE(errorName(error));
    ModelResult r = stream();
    ASSERT_EQ(r.error, Error::None);
    const Drained d = drain(r);
    EXPECT_EQ(d.error, error) << errorName(d.error);
    EXPECT_EQ(d.count(Kind::done), 0u);
    r.ops->close(r.stream);
  }
}

TEST_F(ModelServerProcessTest, PlainRequestsGetTheLastReplyAgainWhenAsked) {
  ASSERT_NO_FATAL_FAILURE(start(R"([
    {"content": [{"type": "text", "text": "same again"}, {"type": "tool_use", "name": "ls"}],
     "stop_reason": "max_tokens"}
  ])",
                                /*repeatLast=*/true));
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const provider::CompleteResult result = p_.complete(p_.client, messages_, "", {}, "");
    ASSERT_EQ(result.error, Error::None) << errorName(result.error);
    EXPECT_EQ(result.stopReason, "\"max_tokens\"");
    EXPECT_NE(result.content.find("\"same again\""), std::string::npos) << result.content;
    ASSERT_EQ(result.toolCalls.size(), 1u);
    EXPECT_EQ(result.toolCalls[0].name, "ls");
    EXPECT_EQ(result.toolCalls[0].input, "{}");
  }
  const std::vector<ServedRequest> served = requests();
  ASSERT_EQ(served.size(), 2u);
  EXPECT_EQ(served[1].reply, 0u);
  EXPECT_EQ(Json::parse(served[1].body).value("stream", false), false);
}

// A stalled stream ends when the server is stopped either way, the program
// exits cleanly, and the reader blocked on the stream gets a failure.
TEST_F(ModelServerProcessTest, StalledStreamIsTornDownWhenTheServerStops) {
  for (StopHow how : {StopHow::closeInput, StopHow::terminate}) {
    SCOPED_TRACE(static_cast<int>(how));
    ASSERT_NO_FATAL_FAILURE(start(R"([
      {"content": [{"type": "text", "text": "first part, then a very long pause"}],
       "stall_ms": 600000}
    ])"));
    ModelResult r = stream();
    ASSERT_EQ(r.error, Error::None);
    NextResult before = r.ops->next(r.stream);
    ASSERT_TRUE(before.event);
    EXPECT_EQ(before.event->kind, Kind::text);
    EXPECT_EQ(before.event->a, "first part, ");

    EXPECT_EQ(server_->stop(how), 0);
    NextResult after = r.ops->next(r.stream);
    EXPECT_FALSE(after.event);
    EXPECT_NE(after.error, Error::None);
    r.ops->close(r.stream);
    provider_.reset();
    server_.reset();
  }
}

TEST_F(ModelServerProcessTest, AStalledStreamDoesNotHoldUpAnother) {
  ASSERT_NO_FATAL_FAILURE(start(R"([
    {"content": [{"type": "text", "text": "waiting..."}], "stall_ms": 600000},
    {"content": [{"type": "text", "text": "meanwhile"}]}
  ])"));
  ModelResult stalled = stream();
  ASSERT_EQ(stalled.error, Error::None);
  ASSERT_TRUE(stalled.ops->next(stalled.stream).event);

  ModelResult other = stream();
  ASSERT_EQ(other.error, Error::None) << errorName(other.error);
  const Drained d = drain(other);
  EXPECT_EQ(d.error, Error::None);
  EXPECT_EQ(d.joined(Kind::text), "meanwhile");
  other.ops->close(other.stream);
  stalled.ops->close(stalled.stream);
}

// ---------------------------------------------------------------------------
// Plain HTTP, one keep-alive connection, spoken by hand.

struct RawResponse {
  int status = 0;
  std::string head;
  std::string body;
};

class PlainConnection {
 public:
  explicit PlainConnection(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    connected_ = fd_ >= 0 &&
                 ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }
  ~PlainConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  PlainConnection(const PlainConnection&) = delete;
  PlainConnection& operator=(const PlainConnection&) = delete;

  bool connected() const { return connected_; }
  // How the server ended the connection: 0 in order, else the errno of the
  // failed read (ECONNRESET for a reset); -1 while it is open.
  int ending() const { return ending_; }
  const std::string& unread() const { return buffer_; }

  std::optional<RawResponse> exchange(std::string_view method, std::string_view target,
                                      std::string_view body) {
    std::string request = std::string(method) + " " + std::string(target) +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\ncontent-type: application/json\r\n"
                          "Content-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
    for (std::string_view rest = request; !rest.empty();) {
      const ssize_t sent = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (sent <= 0) return std::nullopt;
      rest.remove_prefix(static_cast<std::size_t>(sent));
    }
    std::size_t headEnd;
    while ((headEnd = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    RawResponse response;
    response.head = buffer_.substr(0, headEnd + 4);
    std::from_chars(response.head.data() + 9, response.head.data() + 12, response.status);
    std::string lower = response.head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::size_t at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) return std::nullopt;
    std::size_t length = 0;
    const char* digits = lower.data() + at + 17;
    while (*digits == ' ') ++digits;
    std::from_chars(digits, lower.data() + lower.size(), length);
    while (buffer_.size() < headEnd + 4 + length) {
      if (!fill()) return std::nullopt;
    }
    response.body = buffer_.substr(headEnd + 4, length);
    buffer_.erase(0, headEnd + 4 + length);
    return response;
  }

 private:
  bool fill() {
    char chunk[4096];
    const ssize_t got = ::recv(fd_, chunk, sizeof(chunk), 0);
    if (got <= 0) {
      ending_ = got == 0 ? 0 : errno;
      return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(got));
    return true;
  }

  int fd_;
  bool connected_ = false;
  int ending_ = -1;
  std::string buffer_;
};

TEST(ModelServerPlainHttp, HangUpsEndTheConnectionBeforeAnyResponseByte) {
  ModelServerOptions options;
  options.plainHttp = true;
  options.script = R"([{"hang_up": "close"}, {"hang_up": "reset"}])";
  auto server = ModelServerProcess::start(options);
  ASSERT_TRUE(server) << errorName(server.error());
  const std::string body = R"({"model":"duvide-haiku-4","max_tokens":10,"messages":[]})";
  for (int expected : {0, ECONNRESET}) {
    SCOPED_TRACE(expected);
    PlainConnection connection(server->port());
    ASSERT_TRUE(connection.connected());
    EXPECT_FALSE(connection.exchange("POST", "/v1/messages", body));
    EXPECT_EQ(connection.ending(), expected);
    EXPECT_EQ(connection.unread(), "");
  }
  auto served = server->requests();
  ASSERT_TRUE(served);
  ASSERT_EQ(served->size(), 2u);
  EXPECT_EQ((*served)[0].reply, 0u);
  EXPECT_EQ((*served)[1].reply, 1u);
  EXPECT_EQ((*served)[1].body, body);
}

TEST(ModelServerPlainHttp, OneKeepAliveConnectionServesEveryAnswer) {
  ModelServerOptions options;
  options.plainHttp = true;
  options.script = R"([
    {"status": 529, "retry_after": "0", "message": "Overloaded"},
    {"content": [{"type": "text", "text": "plain"}], "usage": {"input_tokens": 3, "output_tokens": 1}}
  ])";
  auto server = ModelServerProcess::start(options);
  ASSERT_TRUE(server) << errorName(server.error());
  EXPECT_TRUE(server->caPemPath().empty());

  PlainConnection connection(server->port());
  ASSERT_TRUE(connection.connected());
  const std::string body = R"({"model":"duvide-3-haiku","max_tokens":10,"messages":[]})";

  const auto overloaded = connection.exchange("POST", "/v1/messages", body);
  ASSERT_TRUE(overloaded);
  EXPECT_EQ(overloaded->status, 529);
  EXPECT_NE(overloaded->head.find("\r\nRetry-After: 0\r\n"), std::string::npos) << overloaded->head;
  EXPECT_EQ(Json::parse(overloaded->body),
            Json::parse(R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"));

  const auto message = connection.exchange("POST", "/v1/messages", body);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->status, 200);
  const Json parsed = Json::parse(message->body);
  EXPECT_EQ(parsed.at("type"), "message");
  EXPECT_EQ(parsed.at("model"), "duvide-3-haiku");
  EXPECT_EQ(parsed.at("content"), Json::parse(R"([{"type":"text","text":"plain"}])"));
  EXPECT_EQ(parsed.at("stop_reason"), "end_turn");
  EXPECT_EQ(parsed.at("usage").at("input_tokens"), 3);

  const auto missing = connection.exchange("GET", "/v1/models", "");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);

  const auto exhausted = connection.exchange("POST", "/v1/messages", body);
  ASSERT_TRUE(exhausted);
  EXPECT_EQ(exhausted->status, 500);
  EXPECT_EQ(Json::parse(exhausted->body).at("error").at("type"), "api_error");

  auto served = server->requests();
  ASSERT_TRUE(served);
  ASSERT_EQ(served->size(), 4u);
  const std::optional<std::size_t> replies[] = {0, 1, std::nullopt, std::nullopt};
  for (std::size_t i = 0; i < served->size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*served)[i].connection, 1u);
    EXPECT_EQ((*served)[i].reply, replies[i]);
  }
  EXPECT_EQ((*served)[2].method, "GET");
  EXPECT_EQ((*served)[3].body, body);
  EXPECT_EQ(server->stop(StopHow::terminate), 0);
}

}  // namespace
}  // namespace varnell::testing
