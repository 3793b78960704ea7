#include "engine/base/http_client.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "engine/testing/https_server.hpp"

namespace varnell::http {
namespace {

namespace srv = varnell::http::testing;
using namespace std::chrono_literals;

// Loading the system's bundle is slow under the sanitizers; most tests trust
// their server's authority alone.
Client clientTrusting(std::vector<std::string> pems, bool systemStore = false) {
  TlsSettings settings;
  settings.extraTrustedPem = std::move(pems);
  settings.trustSystemStore = systemStore;
  auto client = Client::create(settings);
  if (!client) ADD_FAILURE() << "client: " << errorName(client.error());
  return std::move(*client);
}

Client clientFor(const srv::ScriptedServer& server, bool systemStore = false) {
  if (server.caPem().empty()) return clientTrusting({}, systemStore);
  return clientTrusting({server.caPem()}, systemStore);
}

Request requestFor(std::string_view url, std::string method = "GET") {
  Request request;
  request.method = std::move(method);
  auto uri = Uri::parse(url);
  if (!uri) ADD_FAILURE() << "bad test url " << url;
  request.uri = uri.value_or(Uri{});
  return request;
}

// The whole body, read in pieces of `piece` bytes.
std::expected<std::string, Error> readAll(Connection& connection, std::size_t piece = 4096) {
  std::string body;
  std::vector<char> buffer(piece);
  for (;;) {
    auto got = connection.readBody(buffer);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return body;
    body.append(buffer.data(), *got);
  }
}

std::string portText(const srv::ScriptedServer& server) { return std::to_string(server.port()); }

// ---------------------------------------------------------------------------

TEST(HttpUri, ParsesAbsoluteUrls) {
  struct Case {
    std::string_view text;
    Scheme scheme;
    std::string_view host;
    std::uint16_t port;
    std::string_view target;
    std::string_view authority;
    bool ipLiteral;
  };
  const Case cases[] = {
      {"https://api.example.com/v1/messages", Scheme::https, "api.example.com", 443, "/v1/messages",
       "api.example.com", false},
      {"HTTP://Example.com", Scheme::http, "Example.com", 80, "/", "Example.com", false},
      {"http://localhost:8080?q=1#frag", Scheme::http, "localhost", 8080, "/?q=1", "localhost:8080",
       false},
      {"https://127.0.0.1:443/a?b=c#d", Scheme::https, "127.0.0.1", 443, "/a?b=c", "127.0.0.1",
       true},
      {"https://[::1]:8443/x", Scheme::https, "::1", 8443, "/x", "[::1]:8443", true},
      {"http://[2001:db8::7]", Scheme::http, "2001:db8::7", 80, "/", "[2001:db8::7]", true},
      {"https://host:80/", Scheme::https, "host", 80, "/", "host:80", false},
      {"http://h:65535/p/", Scheme::http, "h", 65535, "/p/", "h:65535", false},
  };
  for (const Case& expected : cases) {
    SCOPED_TRACE(expected.text);
    auto uri = Uri::parse(expected.text);
    ASSERT_TRUE(uri.has_value());
    EXPECT_EQ(uri->scheme, expected.scheme);
    EXPECT_EQ(uri->host, expected.host);
    EXPECT_EQ(uri->port, expected.port);
    EXPECT_EQ(uri->target, expected.target);
    EXPECT_EQ(uri->authority(), expected.authority);
    EXPECT_EQ(uri->ipLiteral, expected.ipLiteral);
  }
}

TEST(HttpUri, RefusesBadUrls) {
  const std::string_view bad[] = {
      "",
      "example.com/path",
      "ftp://example.com/",
      "http://",
      "http:///path",
      "https://user:secret@example.com/",
      "https://@example.com/",
      "http://host:0/",
      "http://host:65536/",
      "http://host:/",
      "http://host:8x/",
      "https://host:80:80/",
      "http://[::1/",
      "http://[zz::1]/",
      "http://[]/",
      "http://[::1]x/",
      "http://ho st/",
      "http://host/a b",
      "http://host/\r\nX-Injected: 1",
      "http://h\xc3\xb6st/",
      "http://host/\x7f",
      "http://ho%st/",
  };
  for (std::string_view text : bad) {
    SCOPED_TRACE(text);
    auto uri = Uri::parse(text);
    ASSERT_FALSE(uri.has_value());
    EXPECT_EQ(uri.error(), Error::InvalidUrl);
  }
}

// ---------------------------------------------------------------------------
// Request heads

TEST(HttpClient, GetOverTlsSendsDefaultHeadAndReadsBody) {
  srv::ScriptedServer server;
  server.push(srv::respond(200, {{"X-Velnor-Request-Id", "req_1"}}, "hello"));
  Client client = clientFor(server, /*systemStore=*/true);
  std::size_t observed = 0;
  OpenOptions options;
  options.onTransportBytes = [&observed](std::size_t bytes) { observed += bytes; };
  auto connection = client.open(requestFor(server.url("/v1/items?x=1")), std::move(options));
  ASSERT_TRUE(connection) << errorName(connection.error());
  ASSERT_TRUE((*connection)->send(""));
  auto head = (*connection)->receiveHead();
  ASSERT_TRUE(head) << errorName(head.error());
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->reason, "OK");
  EXPECT_EQ(head->find("x-velnor-request-id"), "req_1");
  EXPECT_EQ(head->contentLength, 5U);
  EXPECT_EQ(head->bytes,
            "HTTP/1.1 200 OK\r\nX-Velnor-Request-Id: req_1\r\nContent-Length: 5\r\n\r\n");
  EXPECT_EQ((*connection)->bodyFraming(), BodyFraming::contentLength);
  EXPECT_EQ(readAll(**connection), "hello");

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].head,
            "GET /v1/items?x=1 HTTP/1.1\r\n"
            "Host: 127.0.0.1:" +
                portText(server) +
                "\r\n"
                "User-Agent: varnell-http\r\n"
                "Connection: close\r\n"
                "Accept-Encoding: identity\r\n"
                "\r\n");

  // Raw bytes from the socket (handshake and records included) are counted.
  TransportStats stats = (*connection)->transportStats();
  EXPECT_GT(stats.bytesReceived, head->bytes.size() + 5);
  EXPECT_EQ(stats.bytesReceived, observed);
  EXPECT_GT(stats.lastByteMillis, 0U);
}

TEST(HttpClient, StandardHeaderStatesAndExtraHeadersInOrder) {
  srv::ScriptedServer server;
  server.push(srv::respond(200, {}, ""));
  Client client = clientFor(server);
  Request request = requestFor(server.url("/v1/messages"), "POST");
  request.headers.host = HeaderSetting::replace("api.example.com");
  request.headers.authorization = HeaderSetting::replace("Bearer sk-test-123");
  request.headers.userAgent = HeaderSetting::replace("quillmarks/0.18.0-fork.1");
  request.headers.connection = HeaderSetting::omit();
  request.headers.acceptEncoding = HeaderSetting::omit();
  request.headers.contentType = HeaderSetting::replace("text/plain");
  request.addHeader("anthropic-version", "2023-06-01");
  request.addHeader("content-type", "application/json");
  request.addHeader("x-b", "2");
  request.addHeader("X-A", "");
  auto connection = client.open(std::move(request));
  ASSERT_TRUE(connection) << errorName(connection.error());
  // Headers may still change between opening and sending.
  (*connection)->request().addHeader("connection", "keep-alive");
  ASSERT_TRUE((*connection)->send(R"({"a":1})"));
  auto head = (*connection)->receiveHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(readAll(**connection), "");

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].head,
            "POST /v1/messages HTTP/1.1\r\n"
            "Host: api.example.com\r\n"
            "Authorization: Bearer sk-test-123\r\n"
            "User-Agent: quillmarks/0.18.0-fork.1\r\n"
            "Content-Type: text/plain\r\n"
            "Content-Length: 7\r\n"
            "anthropic-version: 2023-06-01\r\n"
            "content-type: application/json\r\n"
            "x-b: 2\r\n"
            "X-A: \r\n"
            "connection: keep-alive\r\n"
            "\r\n");
  EXPECT_EQ(requests[0].body, R"({"a":1})");
}

TEST(HttpClient, EmptyPostDeclaresLengthZeroAndGetDeclaresNone) {
  srv::ScriptedServer server(srv::ScriptedServerOptions{.tls = false});
  for (const char* method : {"POST", "GET"}) {
    server.push(srv::respond(204, {}, ""));
    Client client = clientFor(server);
    auto connection = client.open(requestFor(server.url("/"), method));
    ASSERT_TRUE(connection);
    ASSERT_TRUE((*connection)->send(""));
    ASSERT_TRUE((*connection)->receiveHead());
  }
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[0].header("content-length"), "0");
  EXPECT_EQ(requests[1].header("content-length"), std::nullopt);
}

TEST(HttpClient, ChunkedRequestBodyEndsWithTheFinalChunk) {
  srv::ScriptedServer server;
  server.push(srv::respond(200, {}, "ok"));
  Client client = clientFor(server);
  auto connection = client.open(requestFor(server.url("/upload"), "PUT"));
  ASSERT_TRUE(connection);
  Connection& c = **connection;
  ASSERT_TRUE(c.sendHead(OutgoingBody::chunked()));
  ASSERT_TRUE(c.writeBody("abc"));
  ASSERT_TRUE(c.writeBody(""));  // writes no chunk: an empty one would end the body
  ASSERT_TRUE(c.writeBody(std::string(20, 'z')));
  ASSERT_TRUE(c.finishBody());
  ASSERT_TRUE(c.receiveHead());
  EXPECT_EQ(readAll(c), "ok");

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_NE(requests[0].head.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos);
  EXPECT_EQ(requests[0].head.find("Content-Length"), std::string::npos);
  EXPECT_EQ(requests[0].rawBody, "3\r\nabc\r\n14\r\n" + std::string(20, 'z') + "\r\n0\r\n\r\n");
  EXPECT_EQ(requests[0].body, "abc" + std::string(20, 'z'));
}

TEST(HttpClient, BodyMustMatchItsDeclaredLength) {
  srv::ScriptedServer server(srv::ScriptedServerOptions{.tls = false});
  server.push(srv::closeWithoutResponse(), false);
  server.push(srv::closeWithoutResponse(), false);
  Client client = clientFor(server);

  auto longer = client.open(requestFor(server.url("/"), "POST"));
  ASSERT_TRUE(longer);
  ASSERT_TRUE((*longer)->sendHead(OutgoingBody::ofLength(3)));
  EXPECT_EQ((*longer)->writeBody("abcd").error(), Error::InvalidArgument);
  EXPECT_TRUE((*longer)->closing());
  EXPECT_EQ((*longer)->finishBody().error(), Error::HttpConnectionClosing);

  auto shorter = client.open(requestFor(server.url("/"), "POST"));
  ASSERT_TRUE(shorter);
  ASSERT_TRUE((*shorter)->sendHead(OutgoingBody::ofLength(3)));
  ASSERT_TRUE((*shorter)->writeBody("ab"));
  EXPECT_EQ((*shorter)->finishBody().error(), Error::InvalidArgument);
}

TEST(HttpClient, RefusesHeadersThatCouldInjectLines) {
  srv::ScriptedServer server(srv::ScriptedServerOptions{.tls = false});
  Client client = clientFor(server);
  struct Case {
    const char* what;
    std::function<void(Request&)> change;
  };
  const Case cases[] = {
      {"CR in a replaced value",
       [](Request& r) { r.headers.authorization = HeaderSetting::replace("Bearer a\rX: y"); }},
      {"LF in a replaced value",
       [](Request& r) { r.headers.userAgent = HeaderSetting::replace("agent\nX-Injected: 1"); }},
      {"CRLF in an extra value", [](Request& r) { r.addHeader("x-api-key", "k\r\nX: 1"); }},
      {"NUL in an extra value", [](Request& r) { r.addHeader("x", std::string("a\0b", 3)); }},
      {"blank in a name", [](Request& r) { r.addHeader("x y", "1"); }},
      {"colon in a name", [](Request& r) { r.addHeader("x:", "1"); }},
      {"empty name", [](Request& r) { r.addHeader("", "1"); }},
      {"framing header", [](Request& r) { r.addHeader("Content-Length", "5"); }},
      {"framing header", [](Request& r) { r.addHeader("transfer-encoding", "chunked"); }},
      {"method with a blank", [](Request& r) { r.method = "GET / HTTP/1.1\r\nX:"; }},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    Request request = requestFor(server.url("/"));
    test.change(request);
    auto connection = client.open(std::move(request));
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error(), Error::InvalidHeader);
  }

  // A header added after opening is checked when the head is sent.
  server.push(srv::closeWithoutResponse(), false);
  auto connection = client.open(requestFor(server.url("/")));
  ASSERT_TRUE(connection);
  (*connection)->request().addHeader("x-late", "a\r\nInjected: 1");
  EXPECT_EQ((*connection)->send("").error(), Error::InvalidHeader);
  EXPECT_TRUE((*connection)->closing());
  EXPECT_TRUE(server.requests().empty());
}

// ---------------------------------------------------------------------------
// Response bodies

struct BodyCase {
  const char* what;
  std::string response;
  std::string method;
  BodyFraming framing;
  std::string body;
};

TEST(HttpClient, ReadsBodiesByTheirFraming) {
  const BodyCase cases[] = {
      {"content length, bytes after it ignored",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA", "GET", BodyFraming::contentLength,
       "hello"},
      {"repeated equal content length", "HTTP/1.1 200 OK\r\nContent-Length: 3, 3\r\n\r\nabc", "GET",
       BodyFraming::contentLength, "abc"},
      {"chunked with extensions and trailers",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "4;name=value\r\nWiki\r\n5 ; x=\"y\"\r\npedia\r\nE\r\n in\r\n\r\nchunks.\r\n"
       "0;last\r\nExpires: never\r\nX-Trailer: 1\r\n\r\n",
       "GET", BodyFraming::chunked, "Wikipedia in\r\n\r\nchunks."},
      {"chunked, bare LF line ends, upper-case size",
       "HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\nA\n0123456789\n0\n\n", "GET",
       BodyFraming::chunked, "0123456789"},
      {"transfer coding overrides content length",
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n",
       "GET", BodyFraming::chunked, "abc"},
      {"until close", "HTTP/1.0 200 OK\r\n\r\nbody until close", "GET", BodyFraming::untilClose,
       "body until close"},
      {"coding without chunked reads until close",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nraw", "GET", BodyFraming::untilClose,
       "raw"},
      {"204 has no body", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\nhello", "GET",
       BodyFraming::none, ""},
      {"304 has no body", "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n", "GET",
       BodyFraming::none, ""},
      {"HEAD has no body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", "HEAD",
       BodyFraming::none, ""},
  };
  srv::ScriptedServer server(srv::ScriptedServerOptions{.tls = false});
  Client client = clientFor(server);
  for (const BodyCase& test : cases) {
    // Once in big reads, once a byte at a time (every state boundary).
    for (std::size_t piece : {std::size_t{4096}, std::size_t{1}}) {
      SCOPED_TRACE(std::string(test.what) + " piece " + std::to_string(piece));
      server.push(srv::respondRaw(test.response));
      auto connection = client.open(requestFor(server.url("/"), test.method));
      ASSERT_TRUE(connection);
      ASSERT_TRUE((*connection)->send(""));
      auto head = (*connection)->receiveHead();
      ASSERT_TRUE(head) << errorName(head.error());
      EXPECT_EQ((*connection)->bodyFraming(), test.framing);
      EXPECT_EQ(readAll(**connection, piece), test.body);
      // The end stays the end.
      char more[8];
      EXPECT_EQ((*connection)->readBody(more), 0U);
    }
  }
}

// The head's end, line ends and chunk sizes split across arrivals.
TEST(HttpClient, ResponseArrivingInFragments) {
  srv::ScriptedServer server;
  server.push(srv::respondInPieces(
      {"HTTP/1.1 200 OK\r", "\nTransfer-Encoding: chunked\r\n\r", "\n5\r", "\nhel", "lo\r", "\n1",
       "0\r\n0123456789abcdef\r\n0", "\r\nX-T: 1\r\n", "\r\n"},
      20));
  Client client = clientFor(server);
  std::size_t arrivals = 0;
  OpenOptions options;
  options.onTransportBytes = [&arrivals](std::size_t) { ++arrivals; };
  auto connection = client.open(requestFor(server.url("/")), std::move(options));
  ASSERT_TRUE(connection);
  ASSERT_TRUE((*connection)->send(""));
  auto head = (*connection)->receiveHead();
  ASSERT_TRUE(head) << errorName(head.error());
  EXPECT_EQ(head->bytes, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
  EXPECT_EQ(readAll(**connection), "hello0123456789abcdef");
  EXPECT_GT(arrivals, 1U);
}

TEST(HttpClient, NoBodyStatusesMarkTheConnectionClosing) {
  srv::ScriptedServer server;
  server.push(srv::respond(204, {}, ""));
  Client client = clientFor(server);
  auto connection = client.open(requestFor(server.url("/")));
  ASSERT_TRUE(connection);
  EXPECT_FALSE((*connection)->closing());
  ASSERT_TRUE((*connection)->send(""));
  auto head = (*connection)->receiveHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 204);
  EXPECT_EQ((*connection)->bodyFraming(), BodyFraming::none);
  EXPECT_TRUE((*connection)->closing());
}

struct FailureCase {
  const char* what;
  std::string response;
  bool inHead;
  Error error;
};

TEST(HttpClient, ReportsBrokenResponses) {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const std::string chunked = ok + "Transfer-Encoding: chunked\r\n\r\n";
  const FailureCase cases[] = {
      {"closed without response", "", true, Error::EndOfStream},
      {"closed inside the head", ok + "X-A: 1\r\n", true, Error::EndOfStream},
      {"not HTTP/1", "HTTP/2 200 OK\r\n\r\n", true, Error::HttpHeadersInvalid},
      {"short status", "HTTP/1.1 20 OK\r\n\r\n", true, Error::HttpHeadersInvalid},
      {"status out of range", "HTTP/1.1 600 Odd\r\n\r\n", true, Error::HttpHeadersInvalid},
      {"blank before status", "\r\nHTTP/1.1 200 OK\r\n\r\n", true, Error::HttpHeadersInvalid},
      {"blank in a name", ok + "Bad Name: x\r\n\r\n", true, Error::HttpHeadersInvalid},
      {"line without colon", ok + "NoColon\r\n\r\n", true, Error::HttpHeadersInvalid},
      {"folded line", ok + "X-A: 1\r\n  more\r\n\r\n", true, Error::HttpHeadersInvalid},
      {"bare CR", ok + "X-A: 1\rX-B: 2\r\n\r\n", true, Error::HttpHeadersInvalid},
      {"conflicting lengths", ok + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n", true,
       Error::HttpHeadersInvalid},
      {"negative length", ok + "Content-Length: -1\r\n\r\n", true, Error::HttpHeadersInvalid},
      {"length overflow", ok + "Content-Length: 99999999999999999999\r\n\r\n", true,
       Error::HttpHeadersInvalid},
      {"body cut short", ok + "Content-Length: 10\r\n\r\nabc", false, Error::EndOfStream},
      {"chunk cut short", chunked + "5\r\nab", false, Error::EndOfStream},
      {"no final chunk", chunked + "2\r\nab\r\n", false, Error::EndOfStream},
      {"trailers cut short", chunked + "0\r\nX-T: 1\r\n", false, Error::EndOfStream},
      {"size not hexadecimal", chunked + "zz\r\nab\r\n0\r\n\r\n", false, Error::HttpChunkInvalid},
      {"empty size", chunked + "\r\n", false, Error::HttpChunkInvalid},
      {"junk after size", chunked + "2 x\r\nab\r\n0\r\n\r\n", false, Error::HttpChunkInvalid},
      {"size overflow", chunked + "10000000000000000\r\n", false, Error::HttpChunkInvalid},
      {"data longer than size", chunked + "2\r\nabc\r\n0\r\n\r\n", false, Error::HttpChunkInvalid},
      {"size line too long", chunked + "1;" + std::string(kMaxChunkLineBytes, 'e') + "\r\n", false,
       Error::HttpChunkInvalid},
      {"trailers too long",
       chunked + "0\r\nX-T: " + std::string(kMaxTrailerBytes, 't') + "\r\n\r\n", false,
       Error::HttpHeadersOversize},
  };
  srv::ScriptedServer server(srv::ScriptedServerOptions{.tls = false});
  Client client = clientFor(server);
  for (const FailureCase& test : cases) {
    SCOPED_TRACE(test.what);
    server.push(srv::respondRaw(test.response));
    auto connection = client.open(requestFor(server.url("/")));
    ASSERT_TRUE(connection);
    ASSERT_TRUE((*connection)->send(""));
    auto head = (*connection)->receiveHead();
    if (test.inHead) {
      ASSERT_FALSE(head);
      EXPECT_EQ(head.error(), test.error);
      continue;
    }
    ASSERT_TRUE(head) << errorName(head.error());
    auto body = readAll(**connection, 3);
    ASSERT_FALSE(body) << *body;
    EXPECT_EQ(body.error(), test.error);
    // A failed body stays failed.
    char more[8];
    EXPECT_EQ((*connection)->readBody(more).error(), test.error);
    EXPECT_TRUE((*connection)->closing());
  }
}

// After the body's end or failure, the connection tells what its socket and
// TLS layer saw: a close_notify, a bare close, a reset.
TEST(HttpClient, TransportStateAfterTheBody) {
  const srv::Script bare = [](srv::Peer& peer) {
    if (peer.write("HTTP/1.1 200 OK\r\n\r\nsome")) peer.closeWithoutNotify();
  };
  const srv::Script reset = [](srv::Peer& peer) {
    if (peer.write("HTTP/1.1 200 OK\r\n\r\nsome") && peer.pause(100)) peer.reset();
  };
  const srv::Script notify = srv::respondRaw("HTTP/1.1 200 OK\r\n\r\nsome");
  constexpr Error kNone = Error::None;
  constexpr Error kReset = Error::ConnectionResetByPeer;
  const struct Case {
    std::string_view name;
    bool tls;
    srv::Script script;
    Error body;
    TransportState state;
  } cases[] = {
      {"plain close", false, bare, kNone, {kNone, kNone, false, false}},
      {"plain reset", false, reset, kReset, {kNone, kReset, false, false}},
      {"tls close_notify", true, notify, kNone, {kNone, kNone, true, true}},
      {"tls bare close", true, bare, Error::EndOfStream, {Error::EndOfStream, kNone, true, true}},
      {"tls reset", true, reset, kReset, {kReset, kReset, false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    srv::ScriptedServer server(srv::ScriptedServerOptions{.tls = c.tls});
    server.push(c.script);
    Client client = clientFor(server);
    auto connection = client.open(requestFor(server.url("/")));
    ASSERT_TRUE(connection);
    ASSERT_TRUE((*connection)->send(""));
    ASSERT_TRUE((*connection)->receiveHead());
    EXPECT_EQ((*connection)->transportState(), (TransportState{kNone, kNone, false, c.tls}));
    auto body = readAll(**connection);
    EXPECT_EQ(body ? kNone : body.error(), c.body);
    const TransportState state = (*connection)->transportState();
    EXPECT_EQ(errorName(state.tlsError), errorName(c.state.tlsError));
    EXPECT_EQ(errorName(state.socketError), errorName(c.state.socketError));
    EXPECT_EQ(state.tlsEnded, c.state.tlsEnded);
    EXPECT_EQ(state.tls, c.state.tls);
  }
}

TEST(HttpClient, TlsBodyCutOffMidwayIsAnError) {
  srv::ScriptedServer server;
  server.push(srv::respondRaw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial"));
  Client client = clientFor(server);
  auto cut = client.open(requestFor(server.url("/")));
  ASSERT_TRUE(cut);
  ASSERT_TRUE((*cut)->send(""));
  ASSERT_TRUE((*cut)->receiveHead());
  EXPECT_EQ(readAll(**cut).error(), Error::EndOfStream);

  // A body that runs until the close needs the close_notify: a bare close
  // may be a cut.
  server.push([](srv::Peer& peer) {
    if (peer.write("HTTP/1.1 200 OK\r\n\r\nperhaps all")) peer.closeWithoutNotify();
  });
  auto bare = client.open(requestFor(server.url("/")));
  ASSERT_TRUE(bare);
  ASSERT_TRUE((*bare)->send(""));
  ASSERT_TRUE((*bare)->receiveHead());
  EXPECT_EQ(readAll(**bare).error(), Error::EndOfStream);

  // Until-close bodies end at the server's close_notify.
  server.push(srv::respondRaw("HTTP/1.1 200 OK\r\n\r\nall of it"));
  auto whole = client.open(requestFor(server.url("/")));
  ASSERT_TRUE(whole);
  ASSERT_TRUE((*whole)->send(""));
  ASSERT_TRUE((*whole)->receiveHead());
  EXPECT_EQ(readAll(**whole), "all of it");
}

TEST(HttpClient, HeadSizeLimitIsInclusive) {
  srv::ScriptedServer server(srv::ScriptedServerOptions{.tls = false});
  Client client = clientFor(server);
  auto headOfSize = [](std::size_t total) {
    const std::string start = "HTTP/1.1 200 OK\r\nX-Fill: ";
    const std::string end = "\r\nContent-Length: 2\r\n\r\n";
    return start + std::string(total - start.size() - end.size(), 'f') + end;
  };
  for (std::size_t size : {kMaxHeadBytes, kMaxHeadBytes + 1}) {
    SCOPED_TRACE(size);
    server.push(srv::respondRaw(headOfSize(size) + "ok"));
    auto connection = client.open(requestFor(server.url("/")));
    ASSERT_TRUE(connection);
    ASSERT_TRUE((*connection)->send(""));
    auto head = (*connection)->receiveHead();
    if (size == kMaxHeadBytes) {
      ASSERT_TRUE(head) << errorName(head.error());
      EXPECT_EQ(head->bytes.size(), kMaxHeadBytes);
      EXPECT_EQ(readAll(**connection), "ok");
    } else {
      ASSERT_FALSE(head);
      EXPECT_EQ(head.error(), Error::HttpHeadersOversize);
    }
  }
}

TEST(HttpClient, InterimResponsesAreSkippedAndRedirectsReturned) {
  srv::ScriptedServer server;
  server.push(
      srv::respondRaw("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
                      "HTTP/1.1 302 Found\r\nLocation: "
                      "https://elsewhere.example/next\r\nContent-Length: 0\r\n\r\n"));
  Client client = clientFor(server);
  auto connection = client.open(requestFor(server.url("/")));
  ASSERT_TRUE(connection);
  ASSERT_TRUE((*connection)->send(""));
  auto head = (*connection)->receiveHead();
  ASSERT_TRUE(head) << errorName(head.error());
  EXPECT_EQ(head->status, 302);
  EXPECT_EQ(head->bytes.substr(0, 22), "HTTP/1.1 302 Found\r\nLo");
  EXPECT_EQ(head->find("location"), "https://elsewhere.example/next");
  EXPECT_EQ(readAll(**connection), "");
  EXPECT_EQ(server.requests().size(), 1U);
}

// ---------------------------------------------------------------------------
// TLS verification

TEST(HttpClient, VerifiesThePeerCertificate) {
  srv::ScriptedServer server;  // certificate for "localhost" and 127.0.0.1
  srv::ScriptedServer otherName(srv::ScriptedServerOptions{.certificateNames = {"other.example"}});
  srv::ScriptedServer stranger;  // its authority is trusted by nobody below

  struct Case {
    const char* what;
    srv::ScriptedServer* target;
    std::string host;
    std::vector<std::string> trusted;
    bool systemStore;
    std::optional<Error> error;
  };
  const Case cases[] = {
      {"IP address entry", &server, "127.0.0.1", {server.caPem()}, false, std::nullopt},
      {"DNS name entry", &server, "localhost", {server.caPem()}, false, std::nullopt},
      {"several trusted authorities",
       &server,
       "127.0.0.1",
       {stranger.caPem(), server.caPem()},
       false,
       std::nullopt},
      {"certificate for another name",
       &otherName,
       "127.0.0.1",
       {otherName.caPem()},
       false,
       Error::TlsCertificateInvalid},
      {"another name, by host name",
       &otherName,
       "localhost",
       {otherName.caPem()},
       false,
       Error::TlsCertificateInvalid},
      {"untrusted authority",
       &server,
       "127.0.0.1",
       {stranger.caPem()},
       false,
       Error::TlsCertificateInvalid},
      {"system store only", &server, "127.0.0.1", {}, true, Error::TlsCertificateInvalid},
      {"nothing trusted", &server, "127.0.0.1", {}, false, Error::TlsCertificateInvalid},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    if (!test.error) test.target->push(srv::respond(200, {}, "x"));
    Client client = clientTrusting(test.trusted, test.systemStore);
    auto connection = client.open(requestFor(test.target->url("/", test.host)));
    if (test.error) {
      ASSERT_FALSE(connection);
      EXPECT_EQ(connection.error(), *test.error);
      continue;
    }
    ASSERT_TRUE(connection) << errorName(connection.error());
    ASSERT_TRUE((*connection)->send(""));
    ASSERT_TRUE((*connection)->receiveHead());
    EXPECT_EQ(readAll(**connection), "x");
  }
  EXPECT_TRUE(otherName.requests().empty());
}

TEST(HttpClient, RefusesTrustTextWithoutCertificate) {
  TlsSettings settings;
  settings.extraTrustedPem = {"not a certificate"};
  settings.trustSystemStore = false;
  auto client = Client::create(settings);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error(), Error::InvalidArgument);
}

// ---------------------------------------------------------------------------
// Connecting, cancelling, shutting down

// A listening socket on 127.0.0.1 whose accept queue is full: further
// connection attempts stay unanswered, so a connect hangs without any
// traffic leaving the machine.
class FullBacklog {
 public:
  FullBacklog() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(::listen(listener_, 0), 0);
    socklen_t length = sizeof(address);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Fill the queue until an attempt stays pending.
    for (int i = 0; i < 64; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      fillers_.push_back(fd);
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
      pollfd entry{fd, POLLOUT, 0};
      if (::poll(&entry, 1, 200) == 0) return;
    }
    ADD_FAILURE() << "could not fill the accept queue";
  }
  ~FullBacklog() {
    for (int fd : fillers_) ::close(fd);
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
};

TEST(HttpClient, CancelDuringConnectReturnsAborted) {
  FullBacklog backlog;
  Client client = clientTrusting({});
  std::atomic<std::uint8_t> cancel{0};
  OpenOptions options;
  options.cancel = &cancel;
  options.connectTimeoutMillis = 60000;  // far beyond the cancel
  auto opening = std::async(std::launch::async, [&] {
    return client.open(requestFor(backlog.url()), std::move(options));
  });
  std::this_thread::sleep_for(100ms);
  cancel.store(1);
  ASSERT_EQ(opening.wait_for(30s), std::future_status::ready);
  auto connection = opening.get();
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error(), Error::Aborted);
}

TEST(HttpClient, ConnectFailures) {
  FullBacklog backlog;
  Client client = clientTrusting({});
  OpenOptions options;
  options.connectTimeoutMillis = 50;
  auto timedOut = client.open(requestFor(backlog.url()), std::move(options));
  ASSERT_FALSE(timedOut);
  EXPECT_EQ(timedOut.error(), Error::ConnectionTimedOut);

  // A port nobody listens on: bound, never listening.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  socklen_t length = sizeof(address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  auto refused =
      client.open(requestFor("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/"));
  ::close(fd);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Error::ConnectionRefused);

  std::atomic<std::uint8_t> cancelled{1};
  OpenOptions already;
  already.cancel = &cancelled;
  EXPECT_EQ(client.open(requestFor(backlog.url()), std::move(already)).error(), Error::Aborted);
}

// Opens a request whose response stalls after its head and a few body bytes.
std::unique_ptr<Connection> openStalled(srv::ScriptedServer& server, const Client& client,
                                        OpenOptions options = {}) {
  server.push(srv::stallAfter("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc"));
  auto connection = client.open(requestFor(server.url("/")), std::move(options));
  if (!connection) return nullptr;
  if (!(*connection)->send("") || !(*connection)->receiveHead()) return nullptr;
  char first[3];
  auto got = (*connection)->readBody(first);
  if (!got || *got != 3) return nullptr;
  return std::move(*connection);
}

// A blocked read ends with an error, never with the end of the body: for a
// body that runs until the close, a clean end would pass a cut-off body for
// a complete one.
TEST(HttpClient, ShutdownFromAnotherThreadUnblocksARead) {
  struct Case {
    bool tls;
    std::string response;
  };
  const Case cases[] = {
      {true, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc"},
      {false, "HTTP/1.1 200 OK\r\n\r\nabc"},
      {true, "HTTP/1.1 200 OK\r\n\r\nabc"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.response);
    srv::ScriptedServer server(srv::ScriptedServerOptions{.tls = test.tls});
    server.push(srv::stallAfter(test.response));
    Client client = clientFor(server);
    auto opened = client.open(requestFor(server.url("/")));
    ASSERT_TRUE(opened);
    Connection& connection = **opened;
    ASSERT_TRUE(connection.send(""));
    ASSERT_TRUE(connection.receiveHead());
    char first[3];
    ASSERT_EQ(connection.readBody(first), 3U);
    auto reading = std::async(std::launch::async, [&] {
      char buffer[64];
      return connection.readBody(buffer);
    });
    std::this_thread::sleep_for(100ms);
    connection.shutdownSocket();
    ASSERT_EQ(reading.wait_for(30s), std::future_status::ready);
    auto got = reading.get();
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(got.error(), Error::HttpConnectionClosing);
    EXPECT_TRUE(connection.closing());
    char buffer[8];
    EXPECT_EQ(connection.readBody(buffer).error(), Error::HttpConnectionClosing);
  }
}

TEST(HttpClient, CancelAndIdleLimitEndABlockedRead) {
  srv::ScriptedServer server;
  Client client = clientFor(server);

  std::atomic<std::uint8_t> cancel{0};
  OpenOptions options;
  options.cancel = &cancel;
  auto connection = openStalled(server, client, std::move(options));
  ASSERT_NE(connection, nullptr);
  auto reading = std::async(std::launch::async, [&] {
    char buffer[64];
    return connection->readBody(buffer);
  });
  std::this_thread::sleep_for(50ms);
  cancel.store(1);
  ASSERT_EQ(reading.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(reading.get().error(), Error::Aborted);
  connection.reset();  // the server serves one connection at a time

  OpenOptions limited;
  limited.ioTimeoutMillis = 50;
  auto idle = openStalled(server, client, std::move(limited));
  ASSERT_NE(idle, nullptr);
  char buffer[64];
  EXPECT_EQ(idle->readBody(buffer).error(), Error::ConnectionTimedOut);
}

// With SIGPIPE at its default action, writing to a peer that is gone must
// fail with an error instead of killing the process. The read takes the
// reset first, so the write meets a dead socket (EPIPE).
TEST(HttpClient, WritingToADeadPeerFailsWithoutASignal) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    srv::ScriptedServer server(srv::ScriptedServerOptions{.tls = tls});
    Client client = clientFor(server);
    auto previous = ::signal(SIGPIPE, SIG_DFL);
    // The reset may race the end of connecting on a loaded machine; only the
    // writes after it are under test, so a connection that did not open is
    // tried again.
    std::expected<std::unique_ptr<Connection>, Error> connection = std::unexpected(Error::ConnectFailed);
    for (int attempt = 0; attempt < 5 && !connection; ++attempt) {
      server.push(
          [](srv::Peer& peer) {
            peer.pause(100);
            peer.reset();
          },
          false);
      connection = client.open(requestFor(server.url("/upload"), "POST"));
    }
    ASSERT_TRUE(connection);
    ASSERT_TRUE((*connection)->sendHead(OutgoingBody::ofLength(1 << 20)));
    auto head = (*connection)->receiveHead();
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error(), Error::ConnectionResetByPeer);
    auto written = (*connection)->writeBody(std::string(1 << 20, 'p'));
    ::signal(SIGPIPE, previous);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), Error::BrokenPipe) << errorName(written.error());
    EXPECT_TRUE((*connection)->closing());
  }
}

}  // namespace
}  // namespace varnell::http
