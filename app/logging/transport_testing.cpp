#include "app/logging/transport_testing.hpp"

namespace transport_testing {

using transport::Failure;

Fixture::Fixture(std::vector<std::string> trustedPems) {
  transport::EngineOptions options;
  options.tls.extraTrustedPem = std::move(trustedPems);
  options.tls.trustSystemStore = false;
  options.lookup = [this](const std::string& host, std::uint16_t port)
      -> std::expected<std::vector<varnell::http::Address>, varnell::Error> {
    lookups.fetch_add(1);
    auto found = names.find(host);
    if (found == names.end()) return std::unexpected(varnell::Error::UnknownHostName);
    std::vector<varnell::http::Address> addresses;
    for (const std::string& literal : found->second) {
      addresses.push_back(*varnell::http::Address::fromLiteral(literal, port));
    }
    return addresses;
  };
  engine = std::make_unique<transport::Engine>(std::move(options));
}

Exchange Fixture::exchange(std::string_view method, const std::string& url,
                           transport::RequestOptions options, transport::RunOptions run,
                           std::optional<std::string> body) {
  Exchange result;
  result.outcome = engine->run(run, [&](transport::Operation& operation) -> std::expected<void, Failure> {
    auto finish = [&](std::expected<void, Failure> outcome) {
      result.reused = operation.reused();
      result.retried = operation.retried();
      result.counts = operation.connectCounts();
      return outcome;
    };
    auto request = operation.open(method, url, std::move(options));
    if (!request) return finish(std::unexpected(request.error()));
    if (auto sent = request->send(body ? std::optional<std::string_view>(*body) : std::nullopt);
        !sent) {
      return finish(sent);
    }
    auto head = request->receiveHead();
    if (!head) return finish(std::unexpected(head.error()));
    result.status = (*head)->status;
    std::vector<char> buffer(65536);
    auto read = request->readAll(buffer);
    if (!read) return finish(std::unexpected(read.error()));
    result.body.assign(read->data(), read->size());
    return finish({});
  });
  return result;
}

Failure Fixture::failureOf(const Exchange& exchange) {
  return exchange.outcome ? Failure{} : exchange.outcome.error().failure;
}

std::thread cancelAfter(std::atomic<std::uint32_t>& word, std::chrono::milliseconds delay) {
  return std::thread([&word, delay] {
    std::this_thread::sleep_for(delay);
    word.store(1);
  });
}

}  // namespace transport_testing
