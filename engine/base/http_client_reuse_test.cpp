// The client's opt-in parts for pooling callers: kept connections, the
// lookup step and connects to one address, trust reloads, buffered counts,
// and decoded bodies.
#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <string>
#include <vector>

#include "engine/base/http_client.hpp"
#include "engine/testing/https_server.hpp"

namespace varnell::http {
namespace {

namespace srv = varnell::http::testing;

Client trusting(std::vector<std::string> pems) {
  TlsSettings settings;
  settings.extraTrustedPem = std::move(pems);
  settings.trustSystemStore = false;
  auto client = Client::create(settings);
  if (!client) ADD_FAILURE() << errorName(client.error());
  return std::move(*client);
}

Request get(std::string_view url) {
  Request request;
  request.uri = Uri::parse(url).value_or(Uri{});
  request.headers.connection = HeaderSetting::replace("keep-alive");
  return request;
}

std::expected<std::string, Error> decodedBody(Connection& connection, std::size_t piece = 7) {
  std::string body;
  std::vector<char> buffer(piece);
  for (;;) {
    auto got = connection.readDecoded(buffer);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return body;
    body.append(buffer.data(), *got);
  }
}

TEST(HttpKeptConnection, CarriesASecondRequestOnlyAfterAWholeResponse) {
  srv::ScriptedServer server;
  server.push(srv::keepingOpen(srv::respond(200, {}, "one")));
  server.push(srv::keepingOpen(srv::respondChunked(200, {}, {"tw", "o"})));
  server.push(srv::respond(200, {{"Connection", "close"}}, "three"));
  Client client = trusting({server.caPem()});
  auto connection = client.open(get(server.url("/a")));
  ASSERT_TRUE(connection) << errorName(connection.error());
  Connection& c = **connection;
  const char* expected[] = {"one", "two", "three"};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    if (i > 0) c.next(get(server.url("/b")));
    ASSERT_TRUE(c.send(""));
    ASSERT_TRUE(c.receiveHead());
    EXPECT_FALSE(c.reusable());  // the body is still unread
    std::vector<char> buffer(64);
    std::string body;
    for (;;) {
      auto got = c.readBody(buffer);
      ASSERT_TRUE(got) << errorName(got.error());
      if (*got == 0) break;
      body.append(buffer.data(), *got);
    }
    EXPECT_EQ(body, expected[i]);
    EXPECT_EQ(c.bufferedReadBytes(), 0U);
    EXPECT_EQ(c.bufferedWriteBytes(), 0U);
    EXPECT_EQ(c.reusable(), i < 2);  // "Connection: close" ends it
  }
  EXPECT_EQ(server.connectionsAccepted(), 1U);
  ASSERT_EQ(server.requests().size(), 3U);
  EXPECT_EQ(server.requests()[1].header("connection"), "keep-alive");
}

TEST(HttpKeptConnection, OpenAtKeepsTheHostForHeaderAndVerification) {
  srv::ScriptedServer server;  // certificate for "localhost" and 127.0.0.1
  Client client = trusting({server.caPem()});
  auto address = Address::fromLiteral("127.0.0.1", server.port());
  ASSERT_TRUE(address);
  EXPECT_EQ(address->text(), "127.0.0.1");
  EXPECT_EQ(address->port(), server.port());

  server.push(srv::respond(200, {}, "ok"));
  auto connection = client.openAt(get(server.url("/", "localhost")), *address);
  ASSERT_TRUE(connection) << errorName(connection.error());
  ASSERT_TRUE((*connection)->send(""));
  ASSERT_TRUE((*connection)->receiveHead());
  EXPECT_EQ(server.requests().at(0).header("host"),
            "localhost:" + std::to_string(server.port()));

  // The same address under a name the certificate does not hold.
  auto wrongName = client.openAt(get(server.url("/", "wrong.test")), *address);
  ASSERT_FALSE(wrongName);
  EXPECT_EQ(wrongName.error(), Error::TlsCertificateInvalid);
}

TEST(HttpKeptConnection, ResolveDropsDuplicatesAndKeepsTheCap) {
  auto found = resolve("localhost", 8080);
  ASSERT_TRUE(found) << errorName(found.error());
  ASSERT_FALSE(found->empty());
  for (std::size_t i = 0; i < found->size(); ++i) {
    EXPECT_EQ((*found)[i].port(), 8080);
    for (std::size_t j = i + 1; j < found->size(); ++j) EXPECT_FALSE((*found)[i] == (*found)[j]);
  }
  auto one = resolve("localhost", 80, 1);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1U);
  EXPECT_EQ(resolve("no-such-host.invalid", 80).error(), Error::UnknownHostName);
  EXPECT_FALSE(Address::fromLiteral("127.0.0.01", 80));
  EXPECT_TRUE(Address::fromLiteral("::ffff:127.0.0.2", 80)->ipv6);
}

TEST(HttpKeptConnection, TrustReloadAndVerificationTime) {
  srv::ScriptedServer server;
  srv::ScriptedServer stranger;
  Client client = trusting({stranger.caPem()});
  auto open = [&] { return client.open(get(server.url("/"))); };
  EXPECT_EQ(open().error(), Error::TlsCertificateInvalid);

  ASSERT_TRUE(client.reloadTrust(TlsSettings{{server.caPem()}, false}));
  server.push(srv::respond(200, {}, ""));
  EXPECT_TRUE(open());

  // A bad reload keeps the store in use.
  EXPECT_EQ(client.reloadTrust(TlsSettings{{"not a certificate"}, false}).error(),
            Error::InvalidArgument);
  server.push(srv::respond(200, {}, ""));
  EXPECT_TRUE(open());

  // Checked against a time long after the test certificates expire.
  client.setVerificationTime(std::int64_t{4102444800} * 4);
  EXPECT_EQ(open().error(), Error::TlsCertificateInvalid);
  client.setVerificationTime(std::nullopt);
  server.push(srv::respond(200, {}, ""));
  EXPECT_TRUE(open());
}

std::string zlibEncode(std::string_view text, int windowBits) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, 6, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(compressBound(static_cast<uLong>(text.size())) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

std::string zstdEncode(std::string_view text, int windowLog = 0) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  if (windowLog != 0) {
    ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, windowLog);
    ZSTD_CCtx_setParameter(context, ZSTD_c_enableLongDistanceMatching, 1);
  }
  std::string out(ZSTD_compressBound(text.size()), '\0');
  std::size_t size = ZSTD_compress2(context, out.data(), out.size(), text.data(), text.size());
  EXPECT_FALSE(ZSTD_isError(size));
  out.resize(size);
  ZSTD_freeCCtx(context);
  return out;
}

TEST(HttpDecodedBody, EveryCodingGivesTheSameBytes) {
  std::string text;
  for (int i = 0; i < 4000; ++i) text += "line " + std::to_string(i % 97) + " of the body\n";
  std::string gzip = zlibEncode(text, 15 + 16);
  struct Case {
    const char* coding;
    std::string encoded;
    bool chunked;
    std::string expected;
  };
  const Case cases[] = {
      {"gzip", gzip, false, text},
      {"x-gzip", gzip, true, text},
      {"deflate", zlibEncode(text, 15), false, text},
      {"deflate", zlibEncode(text, -15), true, text},
      {"zstd", zstdEncode(text), false, text},
      {"zstd", zstdEncode(text) + zstdEncode("tail"), true, text + "tail"},
      {"identity", text, true, text},
  };
  srv::ScriptedServer server;
  Client client = trusting({server.caPem()});
  for (const Case& test : cases) {
    SCOPED_TRACE(std::string(test.coding) + (test.chunked ? " chunked" : ""));
    std::vector<std::pair<std::string, std::string>> headers = {
        {"Content-Encoding", test.coding}};
    if (test.chunked) {
      std::vector<std::string> pieces;
      for (std::size_t at = 0; at < test.encoded.size(); at += 1000) {
        pieces.push_back(test.encoded.substr(at, 1000));
      }
      server.push(srv::respondChunked(200, headers, pieces));
    } else {
      server.push(srv::respond(200, headers, test.encoded));
    }
    OpenOptions options;
    options.decodeContent = true;
    auto connection = client.open(get(server.url("/")), std::move(options));
    ASSERT_TRUE(connection);
    ASSERT_TRUE((*connection)->send(""));
    ASSERT_TRUE((*connection)->receiveHead());
    auto body = decodedBody(**connection, 1000);
    ASSERT_TRUE(body) << errorName(body.error());
    EXPECT_EQ(*body, test.expected);
    EXPECT_TRUE((*connection)->reusable() || (*connection)->closing());
  }
}

TEST(HttpDecodedBody, RefusalsAndBrokenStreams) {
  std::string text(100000, 'a');
  std::string gzip = zlibEncode(text, 15 + 16);
  struct Case {
    const char* what;
    std::string coding;
    std::string body;
    Error headError;  // None: the head passes
    Error bodyError;
  };
  const Case cases[] = {
      {"compress", "compress", "x", Error::HttpHeadersInvalid, Error::None},
      {"unknown coding", "br", "x", Error::HttpHeadersInvalid, Error::None},
      {"two codings", "gzip, zstd", "x", Error::HttpHeadersInvalid, Error::None},
      {"gzip cut short", "gzip", gzip.substr(0, gzip.size() / 2), Error::None,
       Error::DecompressFailed},
      {"not gzip", "gzip", "plain text", Error::None, Error::DecompressFailed},
      {"zstd window over 8 MiB", "zstd", zstdEncode(std::string(20 << 20, 'b') + "c", 25),
       Error::None, Error::DecompressFailed},
  };
  srv::ScriptedServer server;
  Client client = trusting({server.caPem()});
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    server.push(srv::respond(200, {{"Content-Encoding", test.coding}}, test.body));
    OpenOptions options;
    options.decodeContent = true;
    auto connection = client.open(get(server.url("/")), std::move(options));
    ASSERT_TRUE(connection);
    ASSERT_TRUE((*connection)->send(""));
    auto head = (*connection)->receiveHead();
    if (test.headError != Error::None) {
      ASSERT_FALSE(head);
      EXPECT_EQ(head.error(), test.headError);
      continue;
    }
    ASSERT_TRUE(head);
    auto body = decodedBody(**connection, 4096);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error(), test.bodyError);
    EXPECT_TRUE((*connection)->closing());
  }
}

}  // namespace
}  // namespace varnell::http
