// Helpers for the transport's tests: an engine that trusts the loopback
// servers' authorities and looks names up through a table, and one GET or
// POST run through it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/logging/transport.hpp"

namespace transport_testing {

struct Exchange {
  std::expected<void, transport::RunFailure> outcome;
  int status = 0;
  std::string body;
  bool reused = false;
  bool retried = false;
  transport::Operation::ConnectCounts counts;
};

struct Fixture {
  // host name -> addresses (as literals) the lookup answers
  std::map<std::string, std::vector<std::string>> names;
  std::atomic<int> lookups{0};
  std::unique_ptr<transport::Engine> engine;

  explicit Fixture(std::vector<std::string> trustedPems);

  // One exchange: open, send (with `body` for POST), receive the head and
  // read the whole body into a 64 KiB buffer.
  Exchange exchange(std::string_view method, const std::string& url,
                    transport::RequestOptions options = {}, transport::RunOptions run = {},
                    std::optional<std::string> body = std::nullopt);
  // Exchange::outcome, the failure or 0.
  static transport::Failure failureOf(const Exchange& exchange);
};

// Sets `word` to 1 after `delay` on a thread of its own; the caller joins it.
std::thread cancelAfter(std::atomic<std::uint32_t>& word, std::chrono::milliseconds delay);

}  // namespace transport_testing
