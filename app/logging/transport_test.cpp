#include "app/logging/transport.hpp"

#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <chrono>
#include <thread>

#include "app/logging/transport_testing.hpp"
#include "engine/testing/https_server.hpp"

namespace transport {
namespace {

namespace srv = varnell::http::testing;
using namespace std::chrono_literals;
using transport_testing::Exchange;
using transport_testing::Fixture;

Failure failureOf(const Exchange& exchange) { return Fixture::failureOf(exchange); }

std::string stats(const Engine& engine, Consumer consumer = Consumer::update) {
  std::string text = engine.reportText();
  std::string prefix = "http stats consumer=" + std::string(consumerName(consumer)) + " ";
  std::size_t at = text.find(prefix);
  if (at == std::string::npos) return "";
  return text.substr(at, text.find('\n', at) - at);
}

bool has(const std::string& line, const std::string& piece) {
  return line.find(" " + piece + " ") != std::string::npos;
}

TEST(TransportRules, KeepAliveWindowsAndAttemptCaps) {
  struct WindowCase {
    std::optional<std::string> header;
    std::chrono::seconds window;
  };
  const WindowCase windows[] = {
      {"timeout=5", 4s},         {"timeout=1", 0s},  {"timeout=0", 0s},
      {"timeout=100", 30s},      {std::nullopt, 30s}, {"timeout=abc", 30s},
      {"timeout=", 30s},         {"max=5", 30s},     {"max=9, Timeout = 3 ", 2s},
      {"timeout=-1", 30s},
  };
  for (const WindowCase& test : windows) {
    SCOPED_TRACE(test.header.value_or("(none)"));
    varnell::http::ResponseHead head;
    if (test.header) head.fields.push_back({"Keep-Alive", *test.header});
    EXPECT_EQ(keepAliveWindow(head), test.window);
  }

  struct CapCase {
    std::chrono::milliseconds remaining;
    std::size_t left;
    std::chrono::milliseconds cap;
  };
  const CapCase caps[] = {
      {10000ms, 4, 2500ms}, {3000ms, 4, 2000ms}, {1000ms, 4, 1000ms},
      {10000ms, 1, 10000ms}, {-5ms, 3, 0ms},
  };
  for (const CapCase& test : caps) {
    EXPECT_EQ(attemptCap(test.remaining, test.left), test.cap) << test.remaining.count();
  }

  auto address = [](const char* literal) { return *varnell::http::Address::fromLiteral(literal, 1); };
  auto ordered = interleaveFamilies({address("::2"), address("::3"), address("10.0.0.4"),
                                     address("10.0.0.5"), address("10.0.0.6")});
  std::vector<std::string> texts;
  for (const auto& a : ordered) texts.push_back(a.text());
  EXPECT_EQ(texts, (std::vector<std::string>{"::2", "10.0.0.4", "::3", "10.0.0.5", "10.0.0.6"}));
}

TEST(TransportRun, ConnectRaceAlternatesFamiliesAndStaggersAttempts) {
  // a1, a2, b1, b2 from the lookup; tried as a1, b1, a2, b2.
  const std::vector<std::string> addresses = {"::ffff:127.0.0.2", "::ffff:127.0.0.3",
                                              "127.0.0.4", "127.0.0.5"};
  struct Case {
    const char* what;
    const char* listening;  // the one address with a server; null: none
    bool trusted;
    Failure failure;  // 0: success
    std::uint64_t attempted;
    std::uint64_t connectFailures;
    std::uint64_t tlsFailures;
  };
  const Case cases[] = {
      {"only b2 listens", "127.0.0.5", true, Failure{}, 4, 3, 0},
      {"only a2 listens", "127.0.0.3", true, Failure{}, 3, 2, 0},
      {"all refuse", nullptr, true, Failure::ConnectFailed, 4, 4, 0},
      {"one untrusted certificate", "127.0.0.4", false, Failure::TlsFailed, 4, 3, 1},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    // Without a listener the port of a server elsewhere is free on these.
    srv::ScriptedServer server(srv::ScriptedServerOptions{
        .certificateNames = {"race.test"},
        .address = test.listening != nullptr ? test.listening : "127.0.0.9"});
    Fixture fixture(test.trusted ? std::vector<std::string>{server.caPem()}
                                 : std::vector<std::string>{});
    fixture.names["race.test"] = addresses;
    if (test.failure == Failure{}) server.push(srv::respond(200, {}, "won"));
    auto started = std::chrono::steady_clock::now();
    Exchange result =
        fixture.exchange("GET", "https://race.test:" + std::to_string(server.port()) + "/");
    auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(failureOf(result), test.failure);
    if (test.failure == Failure{}) {
      EXPECT_EQ(result.body, "won");
    }
    EXPECT_EQ(result.counts.addresses, 4U);
    EXPECT_EQ(result.counts.attempted, test.attempted);
    EXPECT_EQ(result.counts.connect, test.connectFailures);
    EXPECT_EQ(result.counts.tls, test.tlsFailures);
    EXPECT_EQ(result.counts.capped, 0U);
    // Each attempt starts at least 250 ms after the one before.
    EXPECT_GE(elapsed, 250ms * (test.attempted - 1));
  }
}

TEST(TransportRun, KeptConnectionsAreReusedExpiredAndReplaced) {
  srv::ScriptedServer server;
  Fixture fixture({server.caPem()});
  server.push(srv::keepingOpen(srv::respond(200, {}, "one")));
  server.push(srv::keepingOpen(srv::respond(200, {{"Keep-Alive", "timeout=1"}}, "two")));
  server.push(srv::respond(200, {}, "three"));
  for (const char* expected : {"one", "two", "three"}) {
    Exchange result = fixture.exchange("GET", server.url("/"));
    ASSERT_TRUE(result.outcome) << failureName(failureOf(result));
    EXPECT_EQ(result.body, expected);
  }
  // The second reused the first's connection; "timeout=1" kept the third
  // from pooling it.
  EXPECT_EQ(server.connectionsAccepted(), 2U);
  std::string line = stats(*fixture.engine);
  EXPECT_TRUE(has(line, "requests=3 reused=1 retried=0 reuse_failed=0 new_connections=2"))
      << line;
  EXPECT_TRUE(has(line, "probe_idle=1")) << line;

  // A pooled connection the server closed meanwhile is found by the probe
  // and replaced.
  srv::ScriptedServer plain(srv::ScriptedServerOptions{.tls = false});
  Fixture second({});
  plain.push(srv::keepingOpen(srv::respond(200, {}, "a"), /*idleCloseMillis=*/50));
  plain.push(srv::respond(200, {}, "b"));
  ASSERT_TRUE(second.exchange("GET", plain.url("/")).outcome);
  std::this_thread::sleep_for(300ms);
  Exchange after = second.exchange("GET", plain.url("/"));
  ASSERT_TRUE(after.outcome);
  EXPECT_EQ(after.body, "b");
  EXPECT_FALSE(after.reused);
  line = stats(*second.engine);
  EXPECT_TRUE(has(line, "probe_fin=1")) << line;
  EXPECT_TRUE(has(line, "reused=0")) << line;
  EXPECT_TRUE(has(line, "new_connections=2")) << line;
}

TEST(TransportRun, ResetBeforeTheHeadRetriesGetOnceButNeverPost) {
  srv::ScriptedServer server;
  Fixture fixture({server.caPem()});
  server.push(srv::keepingOpen(srv::respond(200, {}, "first")));
  server.push(srv::resetWithoutResponse());
  server.push(srv::keepingOpen(srv::respond(200, {}, "again")));
  ASSERT_TRUE(fixture.exchange("GET", server.url("/")).outcome);
  Exchange get = fixture.exchange("GET", server.url("/"));
  ASSERT_TRUE(get.outcome) << failureName(failureOf(get));
  EXPECT_EQ(get.body, "again");
  EXPECT_TRUE(get.reused);
  EXPECT_TRUE(get.retried);
  std::string line = stats(*fixture.engine);
  EXPECT_TRUE(has(line, "requests=2 reused=1 retried=1 reuse_failed=1 new_connections=2")) << line;

  server.push(srv::resetWithoutResponse());
  Exchange post = fixture.exchange("POST", server.url("/"), {}, {}, std::string("{}"));
  EXPECT_EQ(failureOf(post), Failure::ReadFailed);
  EXPECT_TRUE(post.reused);
  EXPECT_FALSE(post.retried);
  EXPECT_EQ(server.requests().back().body, "{}");
}

TEST(TransportRun, RequestsRefusedBeforeAnyLookup) {
  Fixture fixture({});
  fixture.names["example.test"] = {"127.0.0.1"};
  auto withHeader = [](std::string name) {
    RequestOptions options;
    options.extraHeaders.push_back({std::move(name), varnell::Secret("x")});
    return options;
  };
  RequestOptions retryablePost;
  retryablePost.retryable = true;
  RequestOptions badValue;
  badValue.extraHeaders.push_back({"X-Trace", varnell::Secret("a\x7f")});
  RequestOptions badAuthorization;
  badAuthorization.headers.authorization = varnell::http::HeaderSetting::replace("Bearer x ");
  struct Case {
    const char* what;
    std::string method;
    std::string url;
    RequestOptions options;
  };
  const std::string url = "https://example.test/v1";
  Case cases[] = {
      {"retryable POST", "POST", url, retryablePost},
      {"user information", "GET", "https://user@example.test/", {}},
      {"scheme in capitals", "GET", "HTTP://example.test/", {}},
      {"other scheme", "GET", "ftp://example.test/", {}},
      {"no host", "GET", "https:///v1", {}},
      {"host too long", "GET", "https://" + std::string(256, 'h') + "/", {}},
      {"extra Host", "GET", url, withHeader("host")},
      {"extra Content-Length", "GET", url, withHeader("CONTENT-LENGTH")},
      {"extra Transfer-Encoding", "GET", url, withHeader("Transfer-encoding")},
      {"extra TE", "GET", url, withHeader("te")},
      {"extra Upgrade", "GET", url, withHeader("UPGRADE")},
      {"extra User-Agent", "GET", url, withHeader("user-Agent")},
      {"header name not a token", "GET", url, withHeader("X Trace")},
      {"header value with DEL", "GET", url, badValue},
      {"replaced value with a trailing blank", "GET", url, badAuthorization},
  };
  for (Case& test : cases) {
    SCOPED_TRACE(test.what);
    Exchange result = fixture.exchange(test.method, test.url, std::move(test.options));
    ASSERT_FALSE(result.outcome);
    EXPECT_EQ(result.outcome.error().failure, Failure::InvalidRequest);
    EXPECT_EQ(result.outcome.error().diagnostic.phase, Phase::admission);
    EXPECT_EQ(result.outcome.error().diagnostic.failureClass, 0);
  }
  EXPECT_EQ(fixture.lookups.load(), 0);
}

std::string deflated(std::string_view text, int windowBits) {
  z_stream stream{};
  deflateInit2(&stream, 6, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
  std::string out(compressBound(static_cast<uLong>(text.size())) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

TEST(TransportRun, BodiesDecodeToTheSameBytes) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "entry " + std::to_string(i) + "\n";
  std::string zstd(ZSTD_compressBound(text.size()), '\0');
  zstd.resize(ZSTD_compress(zstd.data(), zstd.size(), text.data(), text.size(), 3));
  srv::ScriptedServer server;
  Fixture fixture({server.caPem()});
  struct Case {
    const char* coding;
    std::string body;
    bool chunked;
    Failure failure;
  };
  const Case cases[] = {
      {"gzip", deflated(text, 31), false, Failure{}},
      {"deflate", deflated(text, 15), false, Failure{}},
      {"deflate", deflated(text, -15), false, Failure{}},
      {"zstd", zstd, false, Failure{}},
      {"gzip", deflated(text, 31), true, Failure{}},
      {"identity", text, true, Failure{}},
      {"compress", "x", false, Failure::InvalidResponse},
      {"identity", std::string(65537, 'z'), false, Failure::ResponseTooLarge},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(std::string(test.coding) + (test.chunked ? " chunked" : ""));
    std::vector<std::pair<std::string, std::string>> headers = {{"Content-Encoding", test.coding}};
    if (test.chunked) {
      server.push(srv::keepingOpen(
          srv::respondChunked(200, headers, {test.body.substr(0, 100), test.body.substr(100)})));
    } else {
      server.push(srv::keepingOpen(srv::respond(200, headers, test.body)));
    }
    Exchange result = fixture.exchange("GET", server.url("/"));
    EXPECT_EQ(failureOf(result), test.failure);
    if (test.failure == Failure{}) {
      EXPECT_EQ(result.body, text);
    }
  }
  auto sent = server.requests();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].header("accept-encoding"), "gzip, deflate, zstd");
  EXPECT_EQ(sent[0].header("connection"), "keep-alive");
}

TEST(TransportRun, BudgetsCancellationAndAdmission) {
  srv::ScriptedServer server;
  Fixture fixture({server.caPem()});
  // A lookup that hangs past the connect budget; the abandoned lookup
  // finishes on its own thread later and owns what it touches.
  auto releaseLookup = std::make_shared<std::atomic<bool>>(false);
  EngineOptions options;
  options.tls.extraTrustedPem = {server.caPem()};
  options.tls.trustSystemStore = false;
  options.lookup = [releaseLookup](const std::string&, std::uint16_t)
      -> std::expected<std::vector<varnell::http::Address>, varnell::Error> {
    while (!releaseLookup->load()) std::this_thread::sleep_for(5ms);
    return std::unexpected(varnell::Error::UnknownHostName);
  };
  Engine slowNames(std::move(options));
  RunOptions connectBudget;
  connectBudget.budget = Budget{Budget::Kind::connect, 200ms, 0ms};
  auto outcome = slowNames.run(connectBudget, [](Operation& operation) -> std::expected<void, Failure> {
    auto request = operation.open("GET", "https://slow.test/", {});
    if (!request) return std::unexpected(request.error());
    return {};
  });
  releaseLookup->store(true);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().failure, Failure::DnsFailed);
  EXPECT_EQ(outcome.error().diagnostic.phase, Phase::resolve);

  // A phased budget: the response must come within 200 ms of the write.
  server.push(srv::stallAfter(""));
  RunOptions phased;
  phased.budget = Budget{Budget::Kind::phased, 5s, 200ms};
  Exchange stalled = fixture.exchange("GET", server.url("/"), {}, phased);
  ASSERT_FALSE(stalled.outcome);
  EXPECT_EQ(stalled.outcome.error().failure, Failure::DeadlineExceeded);
  EXPECT_EQ(stalled.outcome.error().diagnostic.phase, Phase::head);

  // The consumer's cancellation.
  server.push(srv::stallAfter(""));
  std::atomic<std::uint32_t> cancel{0};
  RunOptions cancellable;
  cancellable.cancellation = Cancellation::ofAtomic(cancel);
  std::thread canceller = transport_testing::cancelAfter(cancel, 200ms);
  Exchange cancelled = fixture.exchange("GET", server.url("/"), {}, cancellable);
  canceller.join();
  ASSERT_FALSE(cancelled.outcome);
  EXPECT_EQ(cancelled.outcome.error().failure, Failure::Cancelled);

  // Class two admits two operations at a time.
  std::atomic<int> inside{0};
  std::atomic<bool> leave{false};
  RunOptions classTwo;
  classTwo.classTwo = true;
  auto hold = [&](Operation&) -> std::expected<void, Failure> {
    inside.fetch_add(1);
    while (!leave.load()) std::this_thread::sleep_for(2ms);
    return {};
  };
  std::thread first([&] { EXPECT_TRUE(fixture.engine->run(classTwo, hold)); });
  std::thread second([&] { EXPECT_TRUE(fixture.engine->run(classTwo, hold)); });
  while (inside.load() < 2) std::this_thread::sleep_for(2ms);
  auto third = fixture.engine->run(classTwo, hold);
  RunOptions both;
  both.classOne = both.classTwo = true;
  auto invalid = fixture.engine->run(both, hold);
  leave.store(true);
  first.join();
  second.join();
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().failure, Failure::ResourceLimit);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().failure, Failure::InvalidRequest);
}

TEST(TransportRun, RetiringAnOwnerMidOperationClosesAtRelease) {
  srv::ScriptedServer server;
  Fixture fixture({server.caPem()});
  RunOptions owned;
  owned.owner.bytes[0] = 1;
  owned.owner.bytes[1] = 0xab;
  server.push(srv::keepingOpen(srv::respond(200, {}, "one")));
  server.push(srv::keepingOpen(srv::respond(200, {}, "two")));
  auto outcome = fixture.engine->run(owned, [&](Operation& operation) -> std::expected<void, Failure> {
    {
      auto request = operation.open("GET", server.url("/"), {});
      if (!request) return std::unexpected(request.error());
      if (auto sent = request->send(); !sent) return sent;
      if (auto head = request->receiveHead(); !head) return std::unexpected(head.error());
      char buffer[16];
      if (auto read = request->readAll(buffer); !read) return std::unexpected(read.error());
    }
    fixture.engine->retire(owned.owner);  // the connection sits pooled, the slot still held
    return {};
  });
  ASSERT_TRUE(outcome);
  Exchange next = fixture.exchange("GET", server.url("/"), {}, owned);
  ASSERT_TRUE(next.outcome);
  EXPECT_FALSE(next.reused);
  EXPECT_EQ(server.connectionsAccepted(), 2U);
  EXPECT_NE(fixture.engine->reportText().find("http stats retired=1\n"), std::string::npos);
}

}  // namespace
}  // namespace transport
