#include "engine/providers/executor.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/log.hpp"
#include "engine/base/test_support.hpp"
#include "engine/providers/attempt_report.hpp"
#include "engine/testing/https_server.hpp"
#include "engine/providers/request_limiter.hpp"

namespace varnell::model_http {
namespace {

namespace srv = varnell::http::testing;

constexpr std::string_view kToken = "sk-test-0123456789abcdef";
constexpr std::string_view kBody = R"({"model":"model-x","max_tokens":16})";
constexpr std::string_view kExpiredBody =
    R"({"type":"error","error":{"type":"authentication_error","code":"token_expired","message":"expired"}})";
constexpr std::string_view kCacheControlBody =
    R"({"type":"error","error":{"type":"invalid_request_error","message":"cache_control is not supported here"}})";

http::Client clientTrusting(std::vector<std::string> pems) {
  http::TlsSettings settings;
  settings.extraTrustedPem = std::move(pems);
  settings.trustSystemStore = false;
  auto client = http::Client::create(settings);
  if (!client) ADD_FAILURE() << "client: " << errorName(client.error());
  return std::move(*client);
}

// The DER bytes of the first certificate of a PEM text, in standard base64.
std::string base64DerOf(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  unsigned char* der = nullptr;
  const int length = certificate ? i2d_X509(certificate, &der) : 0;
  X509_free(certificate);
  std::string out(4 * ((static_cast<std::size_t>(length) + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), der, length);
  OPENSSL_free(der);
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::string peerToken(const std::string& caPem) {
  return "qmpeer-" + std::string(64, 'p') + "." + base64DerOf(caPem);
}

FullBody* fullBodyOf(std::expected<ExecuteResult, Error>& result) {
  return result ? std::get_if<FullBody>(&*result) : nullptr;
}

StreamingResponse* streamOf(std::expected<ExecuteResult, Error>& result) {
  return result ? std::get_if<StreamingResponse>(&*result) : nullptr;
}

std::expected<std::string, Error> readAll(http::Connection& connection) {
  std::string body;
  std::vector<char> buffer(4096);
  for (;;) {
    auto got = connection.readBody(buffer);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return body;
    body.append(buffer.data(), *got);
  }
}

// A script that lets `action` run once the request was read, then waits for
// the client to go away.
srv::Script thenWait(std::function<void(srv::Peer&)> action) {
  return [action = std::move(action)](srv::Peer& peer) {
    action(peer);
    peer.waitForClientClose();
  };
}

// One endpoint against a loopback HTTPS server, with an attempt report.
// Tearing down checks two things every test must leave behind: no limiter
// permit held, and no liveness registration (the monitor stops the process
// when it is destroyed with one still in place).
class ExecutorTest : public ::testing::Test {
 protected:
  ExecutorTest() {
    endpoint_.setUrl(server_.url("/v1/messages"));
    endpoint_.setPlainToken(kToken);
    endpoint_.setModel("model-x");
    report_->beginModelCall();
  }
  void TearDown() override { EXPECT_EQ(modelRequestLimiter().taken(), 0u); }

  std::expected<ExecuteResult, Error> run(bool streaming = false, const CancelFlag* cancel = nullptr,
                                          std::optional<std::uint64_t>* retryAfter = nullptr,
                                          std::string_view body = kBody) {
    return execute(endpoint_, body, streaming, cancel, retryAfter, 4096);
  }
  std::expected<ExecuteResult, Error> renewAndRun(bool streaming = false) {
    return sendWithTokenRenewal(endpoint_, kBody, streaming, nullptr, nullptr, 4096);
  }
  std::vector<std::string> sentAuthorizations() const {
    std::vector<std::string> values;
    for (const auto& request : server_.requests()) {
      values.push_back(request.header("authorization").value_or("<none>"));
    }
    return values;
  }

  srv::ScriptedServer server_;
  std::unique_ptr<stream_liveness::Monitor> monitor_ = std::make_unique<stream_liveness::Monitor>();
  Endpoint endpoint_{clientTrusting({server_.caPem()}), *monitor_};
  std::unique_ptr<AttemptReport> report_ = std::make_unique<AttemptReport>();
  AttemptReport::Install install_{*report_};
};

// ---------------------------------------------------------------------------
// The exchange itself.

TEST_F(ExecutorTest, PostCarriesExactlyTheListedHeaders) {
  server_.push(srv::respond(200, {{"x-velnor-request-id", " req_42 "}}, R"({"id":"msg_1"})"));
  auto result = run();
  ASSERT_TRUE(result) << errorName(result.error());
  FullBody* full = fullBodyOf(result);
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(full->body, R"({"id":"msg_1"})");
  EXPECT_EQ(full->serverRequestId, "req_42");
  EXPECT_EQ(full->localRequestId.size(), kLocalRequestIdLength);

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].head, "POST /v1/messages HTTP/1.1\r\n"
                              "Host: 127.0.0.1:" + std::to_string(server_.port()) + "\r\n"
                              "User-Agent: quillmarks/0.18.0-fork.1\r\n"
                              "Connection: keep-alive\r\n"
                              "Content-Length: " + std::to_string(kBody.size()) + "\r\n"
                              "anthropic-version: 2023-06-01\r\n"
                              "content-type: application/json\r\n"
                              "authorization: Bearer " + std::string(kToken) + "\r\n"
                              "\r\n");
  EXPECT_EQ(requests[0].body, kBody);

  const LastRequest last = endpoint_.lastRequest();
  EXPECT_EQ(last.localRequestId, full->localRequestId);
  EXPECT_EQ(last.httpStatus, 200);
  EXPECT_EQ(last.serverRequestId, "req_42");
  EXPECT_FALSE(report_->present);
  ASSERT_EQ(report_->noted().size(), 1u);
  EXPECT_EQ(report_->noted()[0].httpStatus, 200);
  EXPECT_EQ(report_->noted()[0].requestId.view(), "req_42");
  EXPECT_EQ(report_->credentialTag, CredentialTag::init(kToken));
}

TEST_F(ExecutorTest, StreamingResponseOwnsTheConnectionUntilReleased) {
  server_.push(srv::respondChunked(200, {{"content-type", "text/event-stream"}},
                                   {"event: ping\n\n", "data: {}\n\n"}));
  auto result = run(/*streaming=*/true);
  StreamingResponse* stream = streamOf(result);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(stream->status, 200);
  EXPECT_EQ(stream->tokenRenewed, 0u);
  EXPECT_EQ(stream->credentialTag, CredentialTag::init(kToken));
  EXPECT_EQ(stream->localRequestId, endpoint_.lastRequest().localRequestId);
  EXPECT_TRUE(stream->serverRequestId.empty());  // no request-id header
  EXPECT_TRUE(endpoint_.lastRequest().serverRequestId.empty());
  EXPECT_EQ(stream->monitor(), monitor_.get());
  EXPECT_NE(stream->key(), nullptr);

  StreamingResponse moved = std::move(*stream);
  EXPECT_FALSE(stream->open());
  ASSERT_TRUE(moved.open());
  EXPECT_EQ(readAll(moved.connection()), "event: ping\n\ndata: {}\n\n");
  moved.release();
  EXPECT_FALSE(moved.open());
  EXPECT_EQ(moved.key(), nullptr);
  moved.release();
}

TEST_F(ExecutorTest, WholeBodyIsCappedAtOneMebibyte) {
  for (std::size_t size : {kMaxFullBodyBytes, kMaxFullBodyBytes + 1}) {
    server_.push(srv::respond(200, {}, std::string(size, 'b')));
    auto result = run();
    if (size == kMaxFullBodyBytes) {
      ASSERT_NE(fullBodyOf(result), nullptr) << errorName(result.error());
      EXPECT_EQ(fullBodyOf(result)->body.size(), size);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), Error::RequestFailed);
    }
  }
}

TEST_F(ExecutorTest, RedirectIsRefusedAndReported) {
  ErrorRecord earlier;
  earlier.cacheControlUnsupported = true;
  endpoint_.setLastError(earlier);
  server_.push(srv::respond(302, {{"Location", "https://elsewhere.example/v1/messages"}}, ""));
  auto result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), Error::HttpError);
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.connectionsAccepted(), 1u);
  EXPECT_EQ(endpoint_.lastRequest().httpStatus, 302);
  EXPECT_EQ(endpoint_.lastRequest().lastError, ErrorRecord{});
  EXPECT_EQ(report_->failure.message.view(),
            "The endpoint redirected (HTTP 302) to https://elsewhere.example/v1/messages; requests "
            "that carry a key do not follow redirects, so use that URL as the endpoint.");
  EXPECT_EQ(report_->failure.kind, FailureKind::invalid_request);
}

TEST_F(ExecutorTest, OnlyStatus200Succeeds) {
  struct Case {
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string_view body;
    Error error;
    std::optional<std::uint64_t> retryAfter;
  };
  const std::vector<Case> cases = {
      {201, {}, "{}", Error::HttpError, std::nullopt},
      {204, {}, "", Error::HttpError, std::nullopt},
      {429, {{"Retry-After", "2"}}, "{}", Error::RateLimited, 2000},
      {500, {}, "oops", Error::ServerError, std::nullopt},
      {529, {}, "{}", Error::ServiceUnavailable, std::nullopt},
      {401, {}, R"({"error":{"code":"invalid_api_key"}})", Error::CredentialRejected, std::nullopt},
      {401, {}, kExpiredBody, Error::TokenExpired, std::nullopt},
      {401, {}, "{}", Error::Unauthorized, std::nullopt},
      {302, {}, "{}", Error::HttpError, std::nullopt},  // without Location: an ordinary failure
  };
  for (const Case& c : cases) {
    server_.push(srv::respond(c.status, c.headers, std::string(c.body)));
    std::optional<std::uint64_t> retryAfter = 99;
    auto result = run(false, nullptr, &retryAfter);
    ASSERT_FALSE(result) << c.status;
    EXPECT_EQ(result.error(), c.error) << c.status;
    EXPECT_EQ(endpoint_.lastRequest().httpStatus, c.status);
    EXPECT_EQ(retryAfter, c.retryAfter) << c.status;
    EXPECT_TRUE(report_->present) << c.status;
    EXPECT_EQ(report_->failure.httpStatus, c.status);
  }
  EXPECT_TRUE(endpoint_.lastRequest().lastError.tokenExpired == false);
}

TEST_F(ExecutorTest, CacheControlRejectionClearsTheFlag) {
  endpoint_.setPromptCache(true);
  server_.push(srv::respond(400, {}, std::string(kCacheControlBody)));
  auto result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), Error::HttpError);
  EXPECT_FALSE(endpoint_.promptCache());
  EXPECT_TRUE(endpoint_.lastRequest().lastError.cacheControlUnsupported);

  // A 200 clears the last error record.
  server_.push(srv::respond(200, {}, "{}"));
  ASSERT_TRUE(run());
  EXPECT_EQ(endpoint_.lastRequest().lastError, ErrorRecord{});
}

// ---------------------------------------------------------------------------
// Failures before anything is sent: nothing reaches the server and no permit
// stays taken.

TEST_F(ExecutorTest, FailuresBeforeConnecting) {
  CancelFlag set{1};
  const std::string url = server_.url("/v1/messages");
  struct Case {
    std::string name;
    std::function<void(Endpoint&)> setUp;
    const CancelFlag* cancel;
    Error error;
  };
  auto token = [](std::string value) { return [value](Endpoint& e) { e.setPlainToken(value); }; };
  auto shared = [](std::string value) {
    return [value](Endpoint& e) {
      auto cell = std::make_shared<SharedCredential>();
      cell->replace(value);
      e.setSharedCredential(cell);
    };
  };
  auto scheme = [](AuthScheme s) { return [s](Endpoint& e) { e.authScheme = s; }; };
  const std::vector<Case> cases = {
      // The URL is checked before a permit is taken: the set flag is never seen.
      {"bad url", [](Endpoint& e) { e.setUrl("not a url"); }, &set, Error::InvalidUrl},
      {"user info", [](Endpoint& e) { e.setUrl("https://u:p@127.0.0.1/"); }, nullptr, Error::InvalidUrl},
      {"cancelled", [](Endpoint&) {}, &set, Error::Aborted},
      {"blank in token", token("sk-test 0123456789"), nullptr, Error::InvalidCredential},
      {"line break in token", token("sk-test\r\nx-evil: 1"), nullptr, Error::InvalidCredential},
      {"token too long", token(std::string(kMaxTokenBytes + 1, 't')), nullptr, Error::InvalidCredential},
      {"no credential", [](Endpoint& e) { e.clearCredential(); }, nullptr, Error::InvalidCredential},
      {"empty shared token", shared(""), nullptr, Error::RequestFailed},
      {"line break in shared token", shared("sk-host\r\nx-evil: 1"), nullptr, Error::InvalidCredential},
      {"signed scheme", scheme({"", "", AuthScheme::Kind::signedRequest, true}), nullptr,
       Error::RequestFailed},
      {"bad header name", scheme({"x-key\r\nx-evil", "", AuthScheme::Kind::header, true}), nullptr,
       Error::RequestFailed},
      {"bad prefix", scheme({"x-key", "Key\n", AuthScheme::Kind::prefixed, true}), nullptr,
       Error::RequestFailed},
      {"peer credential over http",
       [this](Endpoint& e) {
         e.setUrl("http://127.0.0.1:" + std::to_string(server_.port()) + "/v1/messages");
         e.setPlainToken(peerToken(server_.caPem()));
       },
       nullptr, Error::InvalidManagerEndpoint},
      {"peer credential to a host name",
       [this](Endpoint& e) {
         e.setUrl(server_.url("/v1/messages", "localhost"));
         e.setPlainToken(peerToken(server_.caPem()));
       },
       nullptr, Error::InvalidManagerEndpoint},
      {"injected connect fault",
       [](Endpoint& e) { e.setFaultInjection(FaultInjection{1, Error::Unexpected, kConnectFaultSite}); },
       nullptr, Error::ConnectFailed},
      {"injected other fault",
       [](Endpoint& e) { e.setFaultInjection(FaultInjection{1, Error::InvalidArgument, 3}); }, nullptr,
       Error::RequestFailed},
  };
  for (const Case& c : cases) {
    endpoint_.setUrl(url);
    endpoint_.setPlainToken(kToken);
    endpoint_.authScheme = AuthScheme{};
    endpoint_.setFaultInjection(std::nullopt);
    c.setUp(endpoint_);
    auto result = run(false, c.cancel);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
    EXPECT_EQ(modelRequestLimiter().taken(), 0u) << c.name;
  }
  EXPECT_EQ(server_.connectionsAccepted(), 0u);
  // The injected connect fault left the unreachable text.
  EXPECT_EQ(report_->failure.kind, FailureKind::connection);
}

TEST_F(ExecutorTest, FaultInjectionCountsDown) {
  endpoint_.setFaultInjection(FaultInjection{2, Error::Unexpected, kConnectFaultSite});
  for (int i = 0; i < 2; ++i) {
    auto result = run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), Error::ConnectFailed);
    EXPECT_EQ(report_->failure.message.view(), "Could not reach the model endpoint: ConnectFailed.");
  }
  server_.push(srv::respond(200, {}, "{}"));
  EXPECT_TRUE(run());
  EXPECT_EQ(endpoint_.faultInjection()->remaining, 0u);
}

TEST_F(ExecutorTest, RefusedConnectIsUnreachable) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  // Bound but not listening: a connect is refused.
  endpoint_.setUrl("https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/v1/messages");
  auto result = run();
  ::close(fd);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), Error::ConnectionRefused);
  EXPECT_EQ(report_->failure.kind, FailureKind::connection);
  EXPECT_EQ(report_->failure.message.view(), "Could not reach the model endpoint: ConnectionRefused.");
}

// A peer that takes the whole request and then goes away without a complete
// head, over TLS and plain TCP: the call is a transient network failure
// whose report names the transport error and invites a retry.
TEST(ExecutorPeerGone, BeforeTheHeadIsATransientNetworkFailure) {
  struct Case {
    std::string_view name;
    bool tls;
    srv::Script script;
    Error transport;
  };
  const auto halfHead = [](srv::Peer& peer) {
    peer.write("HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\n");
    peer.closeWithoutNotify();
  };
  const std::vector<Case> cases = {
      {"tls close_notify", true, [](srv::Peer&) {}, Error::EndOfStream},
      {"tls bare close", true, [](srv::Peer& peer) { peer.closeWithoutNotify(); }, Error::EndOfStream},
      {"tls reset", true, [](srv::Peer& peer) { peer.reset(); }, Error::ConnectionResetByPeer},
      {"tls half head", true, halfHead, Error::EndOfStream},
      {"plain close", false, [](srv::Peer& peer) { peer.closeWithoutNotify(); }, Error::EndOfStream},
      {"plain reset", false, [](srv::Peer& peer) { peer.reset(); }, Error::ConnectionResetByPeer},
      {"plain half head", false, halfHead, Error::EndOfStream},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    srv::ScriptedServer server(srv::ScriptedServerOptions{.tls = c.tls});
    stream_liveness::Monitor monitor;
    Endpoint endpoint(clientTrusting(c.tls ? std::vector<std::string>{server.caPem()}
                                           : std::vector<std::string>{}),
                      monitor);
    endpoint.setUrl(server.url("/v1/messages"));
    endpoint.setPlainToken(kToken);
    AttemptReport report;
    AttemptReport::Install install(report);
    report.beginModelCall();
    server.push(c.script);
    for (const bool streaming : {false, true}) {
      if (streaming) server.push(c.script);
      auto result = execute(endpoint, kBody, streaming, nullptr, nullptr, 4096);
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), Error::TransientNetwork);
      EXPECT_EQ(report.failure.kind, FailureKind::connection);
      EXPECT_EQ(report.failure.retry, RetryHint::retryable);
      EXPECT_EQ(report.failure.message.view(),
                "Could not reach the model endpoint: " + std::string(errorName(c.transport)) + ".");
      EXPECT_FALSE(report.failure.httpStatusPresent);
    }
    EXPECT_EQ(server.requests().size(), 2u);  // each request arrived whole
    EXPECT_EQ(modelRequestLimiter().taken(), 0u);
  }
}

// ---------------------------------------------------------------------------
// Credentials on the wire.

TEST_F(ExecutorTest, SchemesOnTheWire) {
  const std::string longest(kMaxTokenBytes, 'L');
  struct Case {
    AuthScheme scheme;
    std::string token;
    std::string_view header;
    std::string value;
  };
  const std::vector<Case> cases = {
      {AuthScheme{}, longest, "authorization", "Bearer " + longest},
      {AuthScheme{"x-api-key", "", AuthScheme::Kind::header, true}, "tok-1", "x-api-key", "tok-1"},
      {AuthScheme{"api-key", "Key ", AuthScheme::Kind::prefixed, true}, "tok-2", "api-key", "Key tok-2"},
  };
  for (const Case& c : cases) {
    endpoint_.authScheme = c.scheme;
    endpoint_.setPlainToken(c.token);
    server_.push(srv::respond(200, {}, "{}"));
    auto result = run();
    ASSERT_TRUE(result) << errorName(result.error());
    const auto request = server_.requests().back();
    EXPECT_EQ(request.header(c.header), c.value);
    if (c.header != "authorization") {
      EXPECT_FALSE(request.header("authorization"));
    }
  }
}

TEST_F(ExecutorTest, SharedCredentialIsReadAtEachRequest) {
  auto cell = std::make_shared<SharedCredential>();
  cell->replace("sk-host-first-0001");
  endpoint_.setSharedCredential(cell);
  server_.push(srv::respond(200, {}, "{}"));
  ASSERT_TRUE(run());
  cell->replace("sk-host-second-0002");
  server_.push(srv::respond(200, {}, "{}"));
  ASSERT_TRUE(run());
  EXPECT_EQ(sentAuthorizations(),
            (std::vector<std::string>{"Bearer sk-host-first-0001", "Bearer sk-host-second-0002"}));
}

// A peer credential's client trusts its certificate alone: the provider's
// own client here trusts nothing, so only the dedicated one can connect.
TEST(ExecutorPeer, PeerCredentialUsesItsOwnCertificate) {
  srv::ScriptedServer server;
  srv::ScriptedServer stranger;
  stream_liveness::Monitor monitor;
  Endpoint endpoint(clientTrusting({}), monitor);
  endpoint.setUrl(server.url("/v1/messages"));

  endpoint.setPlainToken(peerToken(server.caPem()));
  server.push(srv::respond(200, {}, R"({"peer":true})"));
  auto result = execute(endpoint, kBody, false, nullptr, nullptr, 1024);
  ASSERT_TRUE(result) << errorName(result.error());
  EXPECT_EQ(fullBodyOf(result)->body, R"({"peer":true})");
  EXPECT_EQ(server.requests().back().header("authorization"),
            "Bearer " + peerToken(server.caPem()));

  // Another certificate: the handshake fails, which is no connection failure.
  endpoint.setPlainToken(peerToken(stranger.caPem()));
  server.push(srv::respond(200, {}, "{}"));
  auto refused = execute(endpoint, kBody, false, nullptr, nullptr, 1024);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Error::RequestFailed);
  EXPECT_EQ(server.requests().size(), 1u);
}

// ---------------------------------------------------------------------------
// Cancels, time limits and stalls.

TEST_F(ExecutorTest, CancelWhileWaitingForTheHead) {
  CancelFlag cancel{0};
  server_.push(thenWait([&cancel](srv::Peer&) { cancel.store(1); }));
  auto result = run(false, &cancel);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), Error::Aborted);
  EXPECT_FALSE(report_->present);
}

TEST_F(ExecutorTest, CancelWhileReadingTheBody) {
  CancelFlag cancel{0};
  server_.push(thenWait([&cancel](srv::Peer& peer) {
    peer.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
    cancel.store(1);
  }));
  auto result = run(false, &cancel);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), Error::Aborted);
}

TEST_F(ExecutorTest, SilentHeadIsATransientTimeout) {
  endpoint_.headIdleLimitMs = 300;
  server_.push(thenWait([](srv::Peer&) {}));
  auto result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), Error::TransientNetwork);
  EXPECT_EQ(report_->failure.kind, FailureKind::timeout);
  EXPECT_TRUE(report_->failure.message.view().starts_with("No response head within "))
      << report_->failure.message.view();
}

TEST_F(ExecutorTest, StalledWholeBodyIsReported) {
  endpoint_.bodyIdleLimitMs = 300;
  server_.push(thenWait([](srv::Peer& peer) {
    peer.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
  }));
  auto result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), Error::StreamStalled);
  EXPECT_EQ(report_->failure.kind, FailureKind::timeout);
  EXPECT_TRUE(report_->failure.message.view().starts_with("No model output for "))
      << report_->failure.message.view();
}

TEST(ExecutorLimits, BodyIdleLimitAndEffortWord) {
  EXPECT_EQ(bodyIdleLimit(std::nullopt, 120000, 4096), 600000u);
  EXPECT_EQ(bodyIdleLimit(std::nullopt, 120000, 10000), 1000000u);
  EXPECT_EQ(bodyIdleLimit(std::nullopt, 120000, 32000), 1800000u);
  EXPECT_EQ(bodyIdleLimit(std::nullopt, 0, 32000), 0u);
  EXPECT_EQ(bodyIdleLimit(std::uint64_t{7000}, 0, 32000), 7000u);
  EXPECT_EQ(bodyIdleLimit(std::uint64_t{0}, 120000, 4096), 0u);
  EXPECT_EQ(bodyIdleLimit(std::nullopt, 1, UINT32_MAX), 1800000u);

  EXPECT_EQ(effortWord({}), "default");
  EXPECT_EQ(effortWord({0, true}), "none");
  EXPECT_EQ(effortWord({3, true}), "medium");
  EXPECT_EQ(effortWord({5, true}), "xhigh");
  EXPECT_EQ(effortWord({6, true}), "max");
  EXPECT_EQ(effortWord({6, false}), "default");
}

// ---------------------------------------------------------------------------
// Token renewal.

TEST_F(ExecutorTest, ExpiredTokenIsRenewedAndReplayedOnce) {
  int renewals = 0;
  endpoint_.forcedRenewal = [&renewals](std::string_view current) -> std::expected<std::optional<Secret>, Error> {
    EXPECT_EQ(current, kToken);
    ++renewals;
    return Secret("sk-renewed-0000000001");
  };
  server_.push(srv::respond(401, {}, std::string(kExpiredBody)));
  server_.push(srv::respondChunked(200, {}, {"data: {}\n\n"}));
  auto result = renewAndRun(/*streaming=*/true);
  StreamingResponse* stream = streamOf(result);
  ASSERT_NE(stream, nullptr) << errorName(result.error());
  EXPECT_EQ(stream->tokenRenewed, 1u);
  EXPECT_EQ(endpoint_.tokenRenewed(), 1u);
  EXPECT_EQ(renewals, 1);
  EXPECT_EQ(sentAuthorizations(), (std::vector<std::string>{"Bearer " + std::string(kToken),
                                                            "Bearer sk-renewed-0000000001"}));
  ASSERT_EQ(report_->noted().size(), 2u);
  EXPECT_EQ(report_->noted()[0].cause, AttemptCause::first);
  EXPECT_EQ(report_->noted()[1].cause, AttemptCause::token_replay);
  EXPECT_TRUE(endpoint_.ownsToken());
  stream->release();

  // The flag starts at 0 again with the next call.
  server_.push(srv::respond(200, {}, "{}"));
  ASSERT_TRUE(renewAndRun());
  EXPECT_EQ(endpoint_.tokenRenewed(), 0u);
  EXPECT_EQ(sentAuthorizations().back(), "Bearer sk-renewed-0000000001");
}

TEST_F(ExecutorTest, ReplayRejectedAgainIsUnauthorized) {
  int renewals = 0;
  endpoint_.forcedRenewal = [&renewals](std::string_view) -> std::expected<std::optional<Secret>, Error> {
    return Secret("sk-renewed-" + std::to_string(++renewals) + "-000000");
  };
  server_.push(srv::respond(401, {}, std::string(kExpiredBody)));
  server_.push(srv::respond(401, {}, R"({"error":{"code":"invalid_token"}})"));
  auto result = renewAndRun();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), Error::Unauthorized);
  EXPECT_EQ(renewals, 1);
  EXPECT_EQ(server_.requests().size(), 2u);
}

TEST_F(ExecutorTest, WithoutAForcedRenewalARejectionIsUnauthorized) {
  using Renewal = RenewalOperation;
  struct Case {
    std::string name;
    Renewal renewal;
    bool sharedCell;
  };
  const std::vector<Case> cases = {
      {"no operation", Renewal{}, false},
      {"operation fails",
       [](std::string_view) -> std::expected<std::optional<Secret>, Error> {
         return std::unexpected(Error::ReadFailed);
       },
       false},
      {"operation gives nothing",
       [](std::string_view) -> std::expected<std::optional<Secret>, Error> { return std::nullopt; }, false},
      {"renewed token with a line break",
       [](std::string_view) -> std::expected<std::optional<Secret>, Error> {
         return Secret("sk-new\r\nx-evil: 1");
       },
       false},
      {"shared cell",
       [](std::string_view) -> std::expected<std::optional<Secret>, Error> { return Secret("sk-new-0001"); },
       true},
      // The token was made for another endpoint.
      {"endpoint changed meanwhile",
       [this](std::string_view) -> std::expected<std::optional<Secret>, Error> {
         endpoint_.setUrl(server_.url("/v2/messages"));
         return Secret("sk-new-0002");
       },
       false},
  };
  for (const Case& c : cases) {
    if (c.sharedCell) {
      auto cell = std::make_shared<SharedCredential>();
      cell->replace(kToken);
      endpoint_.setSharedCredential(cell);
    } else {
      endpoint_.setPlainToken(kToken);
    }
    endpoint_.forcedRenewal = c.renewal;
    const std::size_t before = server_.requests().size();
    server_.push(srv::respond(401, {}, std::string(kExpiredBody)));
    auto result = renewAndRun();
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), Error::Unauthorized) << c.name;
    EXPECT_EQ(server_.requests().size(), before + 1) << c.name;
    EXPECT_EQ(endpoint_.tokenRenewed(), 0u) << c.name;
    EXPECT_FALSE(endpoint_.ownsToken()) << c.name;
  }
  for (const std::string& sent : sentAuthorizations()) EXPECT_EQ(sent, "Bearer " + std::string(kToken));
}

TEST_F(ExecutorTest, DueRenewalInstallsAndRetires) {
  int renewals = 0;
  endpoint_.dueRenewal = [&renewals](std::string_view) -> std::expected<std::optional<Secret>, Error> {
    return Secret("sk-due-" + std::to_string(++renewals) + "-0000000");
  };
  for (int i = 0; i < 3; ++i) {
    server_.push(srv::respond(200, {}, "{}"));
    ASSERT_TRUE(renewAndRun());
  }
  EXPECT_EQ(sentAuthorizations(), (std::vector<std::string>{"Bearer sk-due-1-0000000", "Bearer sk-due-2-0000000",
                                                            "Bearer sk-due-3-0000000"}));
  EXPECT_EQ(endpoint_.retiredTokenCount(), 2u);
  EXPECT_EQ(endpoint_.tokenRenewed(), 0u);  // only a forced renewal sets it
}

// A due renewal that fails, gives an unusable token, or loses a race leaves
// the request to go out with the credential in place.
TEST_F(ExecutorTest, DueRenewalNeverBlocksTheRequest) {
  using Result = std::expected<std::optional<Secret>, Error>;
  const std::vector<std::function<Result(Endpoint&)>> renewals = {
      [](Endpoint&) -> Result { return std::unexpected(Error::ConnectFailed); },
      [](Endpoint&) -> Result { return std::nullopt; },
      [](Endpoint&) -> Result { return Secret("sk-due\r\nx-evil: 1"); },
      [](Endpoint&) -> Result { return Secret(std::string(kMaxTokenBytes + 1, 'd')); },
      // Another thread replaced the credential meanwhile.
      [](Endpoint& e) -> Result {
        e.setPlainToken("sk-other-thread-0001");
        return Secret("sk-due-loser-0001");
      },
  };
  std::vector<std::string> expected;
  for (const auto& renewal : renewals) {
    endpoint_.setPlainToken(kToken);
    endpoint_.dueRenewal = [this, &renewal](std::string_view) { return renewal(endpoint_); };
    server_.push(srv::respond(200, {}, "{}"));
    ASSERT_TRUE(renewAndRun());
    expected.push_back(expected.size() == 4 ? "Bearer sk-other-thread-0001" : "Bearer " + std::string(kToken));
  }
  EXPECT_EQ(sentAuthorizations(), expected);
  EXPECT_FALSE(endpoint_.ownsToken());
  for (const auto& request : server_.requests()) {
    EXPECT_FALSE(request.header("x-evil"));
  }
}

// Requests on several threads while the credential and model change: every
// request goes out whole with one of the tokens.
TEST_F(ExecutorTest, ConcurrentRequestsAndCredentialChanges) {
  constexpr int kThreads = 3;
  constexpr int kEach = 3;
  for (int i = 0; i < kThreads * kEach; ++i) {
    server_.push(srv::respond(200, {{"x-velnor-request-id", "id-" + std::to_string(i)}}, "{}"));
  }
  std::atomic<int> failures{0};
  std::atomic<bool> done{false};
  std::thread changer([this, &done] {
    for (int n = 0; !done.load(); ++n) {
      endpoint_.setPlainToken(n % 2 == 0 ? std::string_view("sk-alt-token-000001") : kToken);
      endpoint_.setModel("model-" + std::to_string(n));
      (void)endpoint_.lastRequest();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([this, &failures] {
      for (int i = 0; i < kEach; ++i) {
        if (!run()) ++failures;
      }
    });
  }
  for (auto& worker : workers) worker.join();
  done = true;
  changer.join();
  EXPECT_EQ(failures.load(), 0);
  const auto sent = sentAuthorizations();
  EXPECT_EQ(sent.size(), static_cast<std::size_t>(kThreads * kEach));
  for (const std::string& value : sent) {
    EXPECT_TRUE(value == "Bearer " + std::string(kToken) || value == "Bearer sk-alt-token-000001") << value;
  }
  EXPECT_TRUE(endpoint_.lastRequest().serverRequestId.starts_with("id-"));
}

// ---------------------------------------------------------------------------
// Log lines, in a child process with the "client" scope at DEBUG.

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

void noteResult(std::string_view name, const std::expected<ExecuteResult, Error>& outcome) {
  std::fprintf(stderr, "RESULT %.*s %s\n", static_cast<int>(name.size()), name.data(),
               outcome ? "ok" : std::string(errorName(outcome.error())).c_str());
}

TEST(ExecutorLog, SecretsStayOutOfTheLog) {
  constexpr std::string_view kSecretBody =
      "{\"note\":\"line one\nline two\",\"api_key\":\"sk-ant-api03-SECRETSECRETSECRET\"}";
  const auto lines = loggedRun([&] {
    srv::ScriptedServer server;
    stream_liveness::Monitor monitor;
    Endpoint endpoint(clientTrusting({server.caPem()}), monitor);
    endpoint.setPlainToken(kToken);
    endpoint.setModel("model-x");

    endpoint.setUrl("https://admin:hunter2hunter2@127.0.0.1:1/v1/messages");
    noteResult("userinfo", execute(endpoint, kBody, false, nullptr, nullptr, 4096));

    endpoint.setUrl(server.url("/v1/messages?api_key=querysecretvalue123"));
    server.push(srv::respond(200, {}, "{}"));
    noteResult("query", execute(endpoint, kSecretBody, true, nullptr, nullptr, 4096));
  });
  EXPECT_TRUE(hasLine(lines, "RESULT userinfo InvalidUrl"));
  EXPECT_TRUE(hasLine(lines, "RESULT query ok"));
  EXPECT_TRUE(hasLine(lines, "invalid url"));
  EXPECT_EQ(countContaining(lines, "POST https://[REDACTED]@127.0.0.1:1/v1/messages model=model-x "
                                   "streaming=false body_bytes=" +
                                       std::to_string(kBody.size()) + " reasoning_effort=default"),
            1u);
  EXPECT_EQ(countContaining(lines, "POST https://127.0.0.1:"), 1u);
  EXPECT_EQ(countContaining(lines, "streaming=true body_bytes="), 1u);
  EXPECT_EQ(countContaining(lines, "request body:"), 2u);
  // The body's own line break is escaped, so it cannot start a line of its own.
  EXPECT_EQ(countContaining(lines, "line one\\nline two"), 1u);
  EXPECT_EQ(countContaining(lines, "body idle limit 600000ms (head limit 120000ms, max_tokens 4096)"), 1u);
  for (std::string_view secret : {std::string_view("hunter2"), std::string_view("querysecretvalue123"),
                                   std::string_view("SECRETSECRETSECRET"), kToken}) {
    EXPECT_EQ(countContaining(lines, secret), 0u) << secret;
  }
}

// A server that echoes the request's credential in its status line: the head
// line and the error line show the reason redacted. The key has no known
// prefix and stands after no key name, so only the credential's own tag can
// find it.
TEST(ExecutorLog, CredentialEchoedInTheReasonPhraseIsRedacted) {
  constexpr std::string_view kHexKey = "3f2a9c0d8e7b6a5f4e3d2c1b0a99887766554433";
  const auto lines = loggedRun([&] {
    srv::ScriptedServer server;
    stream_liveness::Monitor monitor;
    Endpoint endpoint(clientTrusting({server.caPem()}), monitor);
    endpoint.setUrl(server.url("/v1/messages"));
    endpoint.setPlainToken(kHexKey);
    server.push(srv::respondRaw("HTTP/1.1 401 Key " + std::string(kHexKey) +
                                " is not valid\r\nContent-Length: 2\r\n\r\n{}"));
    noteResult("echo", execute(endpoint, kBody, false, nullptr, nullptr, 4096));
    server.push(srv::respondRaw("HTTP/1.1 403 x" + std::string(kHexKey) +
                                "!\r\nContent-Length: 0\r\n\r\n"));
    noteResult("glued", execute(endpoint, kBody, true, nullptr, nullptr, 4096));
  });
  EXPECT_TRUE(hasLine(lines, "RESULT echo Unauthorized"));
  EXPECT_TRUE(hasLine(lines, "RESULT glued HttpError"));
  EXPECT_EQ(countContaining(lines, "HTTP 401 Key [REDACTED] is not valid header_latency_ms="), 1u);
  EXPECT_TRUE(hasLine(lines, "HTTP 401 Key [REDACTED] is not valid: body={}"));
  EXPECT_EQ(countContaining(lines, "HTTP 403 x[REDACTED]! header_latency_ms="), 1u);
  EXPECT_TRUE(hasLine(lines, "HTTP 403 x[REDACTED]!: body="));
  EXPECT_EQ(countContaining(lines, kHexKey.substr(0, 12)), 0u);
}

TEST(ExecutorLog, FailureLines) {
  const auto lines = loggedRun([] {
    srv::ScriptedServer server;
    stream_liveness::Monitor monitor;
    Endpoint endpoint(clientTrusting({server.caPem()}), monitor);
    endpoint.setUrl(server.url("/v1/messages"));
    endpoint.setPlainToken(kToken);
    endpoint.setPromptCache(true);

    server.push(srv::respond(200, {}, std::string(kMaxFullBodyBytes + 1, 'b')));
    noteResult("toolong", execute(endpoint, kBody, false, nullptr, nullptr, 4096));

    for (int i = 0; i < 2; ++i) {
      server.push(srv::respond(400, {}, std::string(kCacheControlBody)));
      noteResult("cache", execute(endpoint, kBody, false, nullptr, nullptr, 4096));
    }

    endpoint.authScheme = AuthScheme{"", "", AuthScheme::Kind::signedRequest, true};
    noteResult("signed", execute(endpoint, kBody, false, nullptr, nullptr, 4096));
    endpoint.authScheme = AuthScheme{};

    endpoint.setFaultInjection(FaultInjection{1, Error::Unexpected, kConnectFaultSite});
    noteResult("fault", execute(endpoint, kBody, false, nullptr, nullptr, 4096));

    endpoint.dueRenewal = [](std::string_view) -> std::expected<std::optional<Secret>, Error> {
      return Secret("sk-due\r\nx-evil: 1");
    };
    server.push(srv::respond(200, {}, "{}"));
    noteResult("due", sendWithTokenRenewal(endpoint, kBody, false, nullptr, nullptr, 4096));
  });
  EXPECT_TRUE(hasLine(lines, "RESULT toolong RequestFailed"));
  EXPECT_TRUE(hasLine(lines, "read body failed: StreamTooLong"));
  EXPECT_EQ(countContaining(lines, "RESULT cache HttpError"), 2u);
  EXPECT_EQ(countContaining(lines, "provider rejected cache_control; resending without it for the rest of the "
                                   "session"),
            1u);
  EXPECT_TRUE(hasLine(lines, "RESULT signed RequestFailed"));
  EXPECT_TRUE(hasLine(lines, "auth header materialization failed: SignedAdapterRequired"));
  EXPECT_TRUE(hasLine(lines, "RESULT fault ConnectFailed"));
  EXPECT_TRUE(hasLine(lines, "request setup injected failure: ConnectFailed"));
  EXPECT_TRUE(hasLine(lines, "RESULT due ok"));
  EXPECT_TRUE(hasLine(lines,
                      "access token not renewed before sending (InvalidCredentialByte); sending the current one"));
  EXPECT_EQ(countContaining(lines, "response complete bytes=2 total_ms="), 1u);
}

}  // namespace
}  // namespace varnell::model_http
