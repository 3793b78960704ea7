#include "engine/providers/adapter_helpers.hpp"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <future>
#include <limits>
#include <optional>
#include <string>
#include <thread>

#include "engine/base/log.hpp"
#include "engine/base/test_support.hpp"
#include "engine/base/http_client.hpp"
#include "engine/testing/https_server.hpp"

namespace {

using namespace std::chrono_literals;
using varnell::Error;
using varnell::errorName;

// ---------------------------------------------------------------------------
// Float writer.

std::string floatText(float value) {
  varnell::text::Buffer buffer;
  varnell::json::writeFloat(buffer, value);
  return std::string(buffer.view());
}

TEST(WriteFloat, ShortestPlainDecimal) {
  struct Case {
    float value;
    std::string_view text;
  };
  const Case cases[] = {
      {0.5f, "0.5"},
      {0.0f, "0"},
      {-0.0f, "-0"},
      {1.0f, "1"},
      {2.0f, "2"},
      {100.0f, "100"},
      {-1.5f, "-1.5"},
      {12.5f, "12.5"},
      {0.1f, "0.1"},
      {0.7f, "0.7"},
      {0.95f, "0.95"},
      {0.00125f, "0.00125"},
      {2.0f / 3.0f, "0.6666667"},
      {1e-7f, "0.0000001"},
      {123456789.0f, "123456790"},
      {16777217.0f, "16777216"},
      {std::numeric_limits<float>::max(), "340282350000000000000000000000000000000"},
      {std::numeric_limits<float>::lowest(), "-340282350000000000000000000000000000000"},
      {std::numeric_limits<float>::denorm_min(), "0.000000000000000000000000000000000000000000001"},
      {std::numeric_limits<float>::min(), "0.000000000000000000000000000000000000011754944"},
      // JSON has no NaN or infinity.
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(floatText(c.value), c.text) << "bits " << std::bit_cast<std::uint32_t>(c.value);
  }
}

TEST(WriteFloat, AppendsAfterWhatTheBufferHolds) {
  varnell::text::Buffer buffer;
  buffer.appendSlice(R"({"temperature":)");
  varnell::json::writeFloat(buffer, 0.25f);
  buffer.appendSlice(R"(,"top_p":)");
  varnell::json::writeFloat(buffer, 1.0f);
  buffer.append('}');
  EXPECT_EQ(buffer.view(), R"({"temperature":0.25,"top_p":1})");
}

// Over a spread of bit patterns (every exponent, many mantissas): the text is
// plain decimal and reads back as the very same float.
TEST(WriteFloat, EveryTextReadsBackAsTheSameFloat) {
  for (std::uint64_t bits = 0; bits <= 0xffffffffu; bits += 65521) {
    const float value = std::bit_cast<float>(static_cast<std::uint32_t>(bits));
    if (!std::isfinite(value)) continue;
    const std::string text = floatText(value);
    ASSERT_EQ(text.find_first_not_of("-0123456789."), std::string::npos) << text;
    const float back = std::strtof(text.c_str(), nullptr);
    ASSERT_EQ(std::bit_cast<std::uint32_t>(back), static_cast<std::uint32_t>(bits)) << text;
  }
}

// ---------------------------------------------------------------------------
// Status classification.

TEST(ClassifyHttpStatus, ByStatusAndBodyFlags) {
  using varnell::model_http::ErrorRecord;
  const ErrorRecord none;
  ErrorRecord expired;
  expired.tokenExpired = true;
  ErrorRecord rejected;
  rejected.credentialRejected = true;
  ErrorRecord both = expired;
  both.credentialRejected = true;
  ErrorRecord window;
  window.tokenLimit = true;

  struct Case {
    std::uint16_t status;
    const ErrorRecord& record;
    Error expected;
  };
  const Case cases[] = {
      {200, none, Error::HttpError},
      {200, window, Error::HttpError},
      {401, none, Error::Unauthorized},
      {401, expired, Error::TokenExpired},
      {401, rejected, Error::CredentialRejected},
      {401, both, Error::TokenExpired},
      {401, window, Error::Unauthorized},
      {429, none, Error::RateLimited},
      {429, window, Error::RateLimited},
      {500, none, Error::ServerError},
      {502, none, Error::BadGateway},
      {503, none, Error::ServiceUnavailable},
      {529, none, Error::ServiceUnavailable},
      {529, window, Error::ServiceUnavailable},
      {504, none, Error::HttpError},
      {504, window, Error::ContextWindowExceeded},
      {400, window, Error::ContextWindowExceeded},
      {400, expired, Error::HttpError},
      {403, rejected, Error::HttpError},
      {404, none, Error::HttpError},
      {0, none, Error::HttpError},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(errorName(varnell::provider::classifyHttpStatus(c.status, c.record)),
              errorName(c.expected))
        << "status " << c.status;
  }
}

// ---------------------------------------------------------------------------
// Server request id.

TEST(ParseHeaderLine, FindsTheRequestIdHeader) {
  const std::string longValue(300, 'v');
  struct Case {
    std::string head;
    std::string expected;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nX-Velnor-Request-ID:  abc \r\n\r\n", "abc"},
      {"HTTP/1.1 200 OK\r\nx-velnor-request-id: " + longValue + "\r\n\r\n", std::string(256, 'v')},
      {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n", ""},
      {"", ""},
      // Blanks and tabs around the name and the value.
      {"HTTP/1.1 500 x\r\n \tx-velnor-request-id\t :\t req_1\t\r\n\r\n", "req_1"},
      // The first such line wins, even with an empty value.
      {"HTTP/1.1 200 OK\r\nx-velnor-request-id: one\r\nx-velnor-request-id: two\r\n\r\n", "one"},
      {"HTTP/1.1 200 OK\r\nx-velnor-request-id:   \r\nx-velnor-request-id: two\r\n\r\n", ""},
      // Only the first colon splits; the value may hold more.
      {"HTTP/1.1 200 OK\r\nx-velnor-request-id: a:b\r\n\r\n", "a:b"},
      // The last line may end without CRLF.
      {"HTTP/1.1 200 OK\r\nx-velnor-request-id: tail", "tail"},
      // Lines without a colon are skipped; similar names do not match.
      {"HTTP/1.1 200 OK\r\nx-velnor-request-id\r\nx-velnor-request-id2: no\r\n"
       "request-id: no\r\nx-velnor-request-id: yes\r\n\r\n",
       "yes"},
      // Lines end at CRLF only, so a bare LF does not start a new header.
      {"HTTP/1.1 200 OK\r\nA: b\nx-velnor-request-id: no\r\n\r\n", ""},
      // Nothing after the blank line that ends the head.
      {"HTTP/1.1 200 OK\r\n\r\nx-velnor-request-id: body\r\n", ""},
  };
  for (const Case& c : cases) {
    std::array<char, varnell::model_http::kServerRequestIdCapacity> out{};
    const std::size_t length = varnell::model_http::parseHeaderLine(out, c.head);
    EXPECT_EQ(std::string_view(out.data(), length), c.expected) << c.head;
  }
}

// ---------------------------------------------------------------------------
// Request log line.

TEST(LogPost, InfoLineWithRequestIdAndRedactedUrl) {
  auto child = varnell::testing::captureChildStderr(
      {{"QUILLMARKS_LOG", "info"}, {"QUILLMARKS_LOG_FILE", nullptr}}, [] {
        util::log::resetForTest();
        varnell::provider::logPost("gemini", "0123456789ab",
                                   {"https://example.test/v1/models/m:generate", 1234, "none"});
        varnell::provider::logPost("bedrock", "0123456789ac",
                                   {"https://example.test/x?key=sk-supersecretvalue123", 0, "auto"});
      });
  ASSERT_TRUE(child.exitedCleanly());
  EXPECT_NE(child.text.find("[INFO gemini req=0123456789ab]\x1b[0m POST "
                            "https://example.test/v1/models/m:generate body_bytes=1234 "
                            "cache_mode=none\n"),
            std::string::npos)
      << child.text;
  EXPECT_NE(child.text.find("[INFO bedrock req=0123456789ac]\x1b[0m POST https://example.test/x?key="),
            std::string::npos)
      << child.text;
  EXPECT_NE(child.text.find(" body_bytes=0 cache_mode=auto\n"), std::string::npos) << child.text;
  EXPECT_EQ(child.text.find("supersecret"), std::string::npos) << child.text;
}

TEST(LogPost, NothingBelowInfo) {
  auto child = varnell::testing::captureChildStderr(
      {{"QUILLMARKS_LOG", "warn"}, {"QUILLMARKS_LOG_FILE", nullptr}}, [] {
        util::log::resetForTest();
        varnell::provider::logPost("gemini", "0123456789ab", {"https://example.test/", 1, "none"});
      });
  ASSERT_TRUE(child.exitedCleanly());
  EXPECT_EQ(child.text.find("POST"), std::string::npos) << child.text;
}

// ---------------------------------------------------------------------------
// Cancel callback.

namespace srv = varnell::http::testing;
using varnell::http::Client;
using varnell::http::Connection;
using varnell::model_http::CancelContext;

class CancelConnection : public ::testing::Test {
 protected:
  CancelConnection() {
    varnell::http::TlsSettings settings;
    settings.extraTrustedPem = {server_.caPem()};
    settings.trustSystemStore = false;
    auto created = Client::create(settings);
    if (!created) ADD_FAILURE() << "client: " << errorName(created.error());
    if (created) client_.emplace(std::move(*created));
  }

  // A connection whose response promised 100 body bytes and sent 3: the next
  // body read blocks until the socket is shut down.
  std::unique_ptr<Connection> openStalled() {
    if (!client_) return nullptr;
    server_.push(srv::stallAfter("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc"));
    varnell::http::Request request;
    request.method = "POST";
    auto uri = varnell::http::Uri::parse(server_.url("/v1/messages"));
    if (!uri) return nullptr;
    request.uri = *uri;
    auto connection = client_->open(std::move(request));
    if (!connection) return nullptr;
    if (!(*connection)->send("{}") || !(*connection)->receiveHead()) return nullptr;
    char first[3];
    auto got = (*connection)->readBody(first);
    if (!got || *got != 3) return nullptr;
    return std::move(*connection);
  }

  static std::future<std::expected<std::size_t, Error>> readInBackground(Connection& connection) {
    return std::async(std::launch::async, [&connection] {
      char buffer[64];
      return connection.readBody(buffer);
    });
  }

  srv::ScriptedServer server_;
  std::optional<Client> client_;
};

// The way every model request uses it: registered with the client's liveness
// monitor, whose watchdog calls it when the cancel flag is set.
TEST_F(CancelConnection, MonitorCancelEndsABlockedRead) {
  auto connection = openStalled();
  ASSERT_NE(connection, nullptr);
  CancelContext context;
  context.attach(*connection);

  varnell::stream_liveness::Monitor monitor;
  std::atomic<std::uint8_t> cancel{0};
  ASSERT_TRUE(monitor.registerRequest(&cancel, &context, varnell::provider::shutdownOnCancel, 0));
  auto reading = readInBackground(*connection);
  std::this_thread::sleep_for(50ms);
  EXPECT_NE(reading.wait_for(0s), std::future_status::ready) << "the read did not block";
  cancel.store(1);
  ASSERT_EQ(reading.wait_for(30s), std::future_status::ready);
  auto got = reading.get();
  ASSERT_FALSE(got) << *got;
  EXPECT_EQ(errorName(got.error()), errorName(Error::HttpConnectionClosing));
  EXPECT_TRUE(connection->closing());
  EXPECT_TRUE(context.cancelled());
  monitor.unregister(&context);
  context.detach();
}

// A cancel that arrives before the request is connected is not lost: the
// connection is shut down as soon as it is attached.
TEST_F(CancelConnection, CancelBeforeConnectingShutsTheConnectionDownOnAttach) {
  CancelContext context;
  varnell::model_http::cancelConnection(context);  // no connection yet: nothing to shut
  EXPECT_TRUE(context.cancelled());

  auto connection = openStalled();
  ASSERT_NE(connection, nullptr);
  EXPECT_FALSE(connection->closing());
  context.attach(*connection);
  EXPECT_TRUE(connection->closing());
  auto reading = readInBackground(*connection);
  ASSERT_EQ(reading.wait_for(30s), std::future_status::ready);
  auto got = reading.get();
  ASSERT_FALSE(got) << *got;
  EXPECT_EQ(errorName(got.error()), errorName(Error::HttpConnectionClosing));
  context.detach();
}

// After detach a cancel no longer reaches the connection (which the owner
// may be about to destroy); the body still reads to its end.
TEST_F(CancelConnection, DetachedConnectionIsLeftAlone) {
  server_.push(srv::respond(200, {}, "hello"));
  varnell::http::Request request;
  auto uri = varnell::http::Uri::parse(server_.url("/"));
  ASSERT_TRUE(uri);
  request.uri = *uri;
  ASSERT_TRUE(client_);
  auto connection = client_->open(std::move(request));
  ASSERT_TRUE(connection) << errorName(connection.error());
  ASSERT_TRUE((*connection)->send(""));
  ASSERT_TRUE((*connection)->receiveHead());

  CancelContext context;
  context.attach(**connection);
  context.detach();
  varnell::provider::shutdownOnCancel(&context);
  EXPECT_TRUE(context.cancelled());
  char buffer[16];
  auto got = (*connection)->readBody(buffer);
  ASSERT_TRUE(got) << errorName(got.error());
  EXPECT_EQ(std::string_view(buffer, *got), "hello");
}

}  // namespace
