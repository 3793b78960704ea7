#include "engine/providers/http_pieces.hpp"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "engine/providers/attempt_report.hpp"
#include "engine/testing/https_server.hpp"

namespace varnell::model_http {
namespace {

namespace srv = varnell::http::testing;

http::Client clientFor(const srv::ScriptedServer& server) {
  http::TlsSettings settings;
  settings.extraTrustedPem = {server.caPem()};
  settings.trustSystemStore = false;
  auto client = http::Client::create(settings);
  if (!client) ADD_FAILURE() << "client: " << errorName(client.error());
  return std::move(*client);
}

http::Request postTo(const srv::ScriptedServer& server) {
  http::Request request;
  request.method = "POST";
  request.uri = http::Uri::parse(server.url("/v1/x")).value();
  return request;
}

TEST(HttpPieces, KeepAliveRespectsCallerHeaders) {
  http::Request plain;
  setKeepAlive(plain);
  EXPECT_EQ(plain.headers.connection.state(), http::HeaderState::replaced);
  EXPECT_EQ(plain.headers.connection.value(), "keep-alive");

  http::Request extra;
  extra.addHeader("CoNnEcTiOn", "Upgrade");
  setKeepAlive(extra);
  EXPECT_EQ(extra.headers.connection.state(), http::HeaderState::omitted);

  http::Request replaced;
  replaced.headers.connection = http::HeaderSetting::replace("close");
  setKeepAlive(replaced);
  EXPECT_EQ(replaced.headers.connection.value(), "close");
}

// The head as it reaches the server: defaults filled in only where the
// caller left them, Content-Length always, an empty body included.
TEST(HttpPieces, SendHeadFillsDefaultsOnly) {
  srv::ScriptedServer server;
  const http::Client client = clientFor(server);
  struct Case {
    bool replaceAgent;
    bool omitEncoding;
    std::string body;
    std::string expectedHeaders;
  };
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  const std::vector<Case> cases = {
      {false, false, "{}",
       host + "User-Agent: quillmarks/0.18.0-fork.1\r\nConnection: close\r\n"
              "Accept-Encoding: identity\r\nContent-Length: 2\r\n\r\n"},
      {true, true, "",
       host + "User-Agent: mine/1\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    server.push(srv::respond(200, {}, "ok"));
    http::Request request = postTo(server);
    if (c.replaceAgent) request.headers.userAgent = http::HeaderSetting::replace("mine/1");
    if (c.omitEncoding) request.headers.acceptEncoding = http::HeaderSetting::omit();
    auto connection = client.open(std::move(request));
    ASSERT_TRUE(connection) << errorName(connection.error());
    ASSERT_TRUE(sendHead(**connection, c.body));
    auto head = receiveHead(**connection);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
  }
  const auto recorded = server.requests();
  ASSERT_EQ(recorded.size(), 2u);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(recorded[i].head, "POST /v1/x HTTP/1.1\r\n" + cases[i].expectedHeaders);
    EXPECT_EQ(recorded[i].body, cases[i].body);
  }
}

TEST(HttpPieces, NoBodyStatusesCloseTheConnection) {
  srv::ScriptedServer server;
  const http::Client client = clientFor(server);
  server.push(srv::respondRaw("HTTP/1.1 204 No Content\r\n\r\n"));
  auto connection = client.open(postTo(server));
  ASSERT_TRUE(connection);
  ASSERT_TRUE(sendHead(**connection, "{}"));
  auto head = receiveHead(**connection);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 204);
  EXPECT_TRUE((*connection)->closing());
  BodyReader reader = bodyReader(**connection);
  std::array<char, 16> buffer{};
  auto got = reader.read(buffer);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 0u);
}

http::ResponseHead headWith(std::vector<std::pair<std::string, std::string>> fields) {
  http::ResponseHead head;
  head.status = 429;
  head.bytes = "HTTP/1.1 429 Too Many\r\n";
  for (auto& [name, value] : fields) {
    head.bytes += name + ": " + value + "\r\n";
    head.fields.push_back({name, value});
  }
  head.bytes += "\r\n";
  return head;
}

TEST(HttpPieces, ResponseHeadFactsReachTheReport) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    std::string_view expectedId;
  };
  const std::vector<Case> cases = {
      {{{"X-Request-Id", "xr-1"}, {"Request-Id", "r-1"}}, "r-1"},
      {{{"request-id", ""}, {"x-request-id", "xr-2"}}, "xr-2"},
      {{{"x-amzn-requestid", "a-1"}, {"X-VELNOR-REQUEST-ID", "v-1"}}, "v-1"},
      {{{"content-type", "text/plain"}}, ""},
  };
  for (const Case& c : cases) {
    auto report = std::make_unique<AttemptReport>();
    AttemptReport::Install install(*report);
    report->latestRequestId.assignDetail("stale", {});
    report->noteRequest("{}");
    auto fields = c.fields;
    fields.emplace_back("Retry-After", "3");
    parseResponseHead(429, headWith(fields), "Bearer sk-test-secret-token");
    EXPECT_EQ(report->latestRequestId.view(), c.expectedId);
    EXPECT_EQ(report->latestStatus, 429);
    EXPECT_TRUE(report->latestStatusPresent);
    EXPECT_TRUE(report->latestRetryAfterPresent);
    EXPECT_EQ(report->latestRetryAfterMs, 3000u);
    EXPECT_EQ(report->credentialTag, CredentialTag::init("sk-test-secret-token"));
    ASSERT_NE(report->newestEntry(), nullptr);
    EXPECT_EQ(report->newestEntry()->httpStatus, 429);
    EXPECT_EQ(report->newestEntry()->requestId.view(), c.expectedId);
  }
}

// A request id that carries the request's own credential or line breaks is
// stored redacted and on one line; an entry that already has its status is
// left alone.
TEST(HttpPieces, ResponseHeadRequestIdIsRedacted) {
  auto report = std::make_unique<AttemptReport>();
  AttemptReport::Install install(*report);
  report->noteRequest("{}");
  report->newestEntry()->httpStatus = 500;
  report->newestEntry()->httpStatusPresent = true;
  parseResponseHead(200, headWith({{"request-id", "id-sk-test-secret-token\tx"}}),
                    "Bearer sk-test-secret-token");
  EXPECT_EQ(report->latestRequestId.view().find("sk-test-secret-token"), std::string_view::npos);
  EXPECT_NE(report->latestRequestId.view().find("[REDACTED]"), std::string_view::npos);
  EXPECT_EQ(report->latestRequestId.view().find('\t'), std::string_view::npos);
  EXPECT_EQ(report->newestEntry()->httpStatus, 500);
}

TEST(HttpPieces, UnreachableTextAndConnectionClass) {
  EXPECT_EQ(unreachableMessage(Error::ConnectionRefused),
            "Could not reach the model endpoint: ConnectionRefused.");
  auto report = std::make_unique<AttemptReport>();
  AttemptReport::Install install(*report);
  unreachableText(Error::ConnectFailed);
  EXPECT_TRUE(report->present);
  EXPECT_EQ(report->failure.kind, FailureKind::connection);
  EXPECT_EQ(report->failure.retry, RetryHint::retryable);
  EXPECT_EQ(report->failure.message.view(), "Could not reach the model endpoint: ConnectFailed.");

  for (Error e : {Error::ConnectFailed, Error::TlsInitializationFailed, Error::EndOfStream,
                  Error::HttpConnectionClosing, Error::UnexpectedWriteFailure}) {
    EXPECT_TRUE(isConnectionError(e)) << errorName(e);
  }
  for (Error e : {Error::Aborted, Error::HttpError, Error::TlsCertificateInvalid,
                  Error::UnknownHostName, Error::TransientNetwork}) {
    EXPECT_FALSE(isConnectionError(e)) << errorName(e);
  }
}

}  // namespace
}  // namespace varnell::model_http
