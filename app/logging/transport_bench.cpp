// The pooled transport's overhead per exchange: 1,000 GETs through
// `transport::Engine::run` on one kept HTTPS loopback connection, next to the
// same requests sent by the bare HTTP client on one kept connection (the
// floor). Prints both rates and their ratio.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "app/logging/transport.hpp"
#include "engine/base/http_client.hpp"
#include "engine/testing/https_server.hpp"

namespace {

namespace srv = varnell::http::testing;
using Clock = std::chrono::steady_clock;

constexpr int kRequests = 1000;
const std::string kBody(64, 'b');

void queueResponses(srv::ScriptedServer& server, int count) {
  for (int i = 0; i < count; ++i) {
    server.push(srv::keepingOpen(srv::respond(200, {{"Content-Type", "application/json"}}, kBody)));
  }
}

// Seconds for kRequests exchanges through the engine; -1 on a failure.
double throughPool() {
  srv::ScriptedServer server;
  queueResponses(server, kRequests + 1);
  transport::EngineOptions options;
  options.tls.extraTrustedPem = {server.caPem()};
  options.tls.trustSystemStore = false;
  transport::Engine engine(std::move(options));
  const std::string url = server.url("/v1/items");
  std::vector<char> buffer(4096);
  auto one = [&]() {
    return engine.run({}, [&](transport::Operation& operation)
                              -> std::expected<void, transport::Failure> {
      auto request = operation.open("GET", url, {});
      if (!request) return std::unexpected(request.error());
      if (auto sent = request->send(); !sent) return sent;
      if (auto head = request->receiveHead(); !head) return std::unexpected(head.error());
      auto body = request->readAll(buffer);
      if (!body) return std::unexpected(body.error());
      if (body->size() != kBody.size()) return std::unexpected(transport::Failure::InvalidResponse);
      return {};
    });
  };
  if (!one()) return -1;  // the connection is made and pooled here
  auto start = Clock::now();
  for (int i = 0; i < kRequests; ++i) {
    if (auto done = one(); !done) {
      std::fprintf(stderr, "pool: %s\n",
                   std::string(transport::failureName(done.error().failure)).c_str());
      return -1;
    }
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (server.connectionsAccepted() != 1) {
    std::fprintf(stderr, "pool: %zu connections\n", server.connectionsAccepted());
    return -1;
  }
  return seconds;
}

double bareClient() {
  namespace http = varnell::http;
  srv::ScriptedServer server;
  queueResponses(server, kRequests + 1);
  auto client = http::Client::create(http::TlsSettings{{server.caPem()}, false});
  if (!client) return -1;
  auto request = [&] {
    http::Request r;
    r.uri = *http::Uri::parse(server.url("/v1/items"));
    r.headers.connection = http::HeaderSetting::replace("keep-alive");
    return r;
  };
  auto connection = client->open(request());
  if (!connection) return -1;
  std::vector<char> buffer(4096);
  auto one = [&]() -> bool {
    if (!(*connection)->send("") || !(*connection)->receiveHead()) return false;
    std::size_t total = 0;
    for (;;) {
      auto got = (*connection)->readBody(buffer);
      if (!got) return false;
      if (*got == 0) break;
      total += *got;
    }
    return total == kBody.size();
  };
  if (!one()) return -1;
  auto start = Clock::now();
  for (int i = 0; i < kRequests; ++i) {
    (*connection)->next(request());
    if (!one()) return -1;
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

// Called by the folder's bench main.
int transportBench() {
  double floor = bareClient();
  double pool = throughPool();
  if (floor <= 0 || pool <= 0) return 1;
  std::printf("transport: %d GETs on one kept HTTPS loopback connection, %zu-byte bodies\n",
              kRequests, kBody.size());
  std::printf("pool (transport::Engine::run): %.0f requests/s (%.1f us each)\n", kRequests / pool,
              pool * 1e6 / kRequests);
  std::printf("floor (bare client, kept connection): %.0f requests/s (%.1f us each)\n",
              kRequests / floor, floor * 1e6 / kRequests);
  std::printf("ratio (floor / pool): %.2fx\n", floor > 0 ? (kRequests / floor) / (kRequests / pool) : 0.0);
  return 0;
}
