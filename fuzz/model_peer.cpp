#include "fuzz/model_peer.hpp"

#include <algorithm>

#include "engine/providers/stream_liveness.hpp"
#include "fuzz/fuzz_support.hpp"

namespace harrowby::fuzz {

varnell::model_http::Endpoint& loopbackEndpoint() {
  static varnell::model_http::Endpoint* made = [] {
    varnell::http::TlsSettings settings;
    settings.trustSystemStore = false;
    auto client = varnell::http::Client::create(settings);
    check(client.has_value(), "no HTTP client");
    // Kept for the process: exchanges may still be registered at exit.
    auto* monitor = new varnell::stream_liveness::Monitor();
    auto* endpoint = new varnell::model_http::Endpoint(std::move(*client), *monitor);
    endpoint->setUrl(LoopbackPeer::instance().url("/v1/messages"));
    endpoint->setPlainToken(kCredential);
    endpoint->setModel("duvide-sonnet-4-6");
    return endpoint;
  }();
  return *made;
}

std::expected<std::size_t, varnell::Error> PieceSource::read(std::span<char> buffer) {
  const std::size_t n = std::min({buffer.size(), bytes_.size(), step_});
  std::copy_n(bytes_.data(), n, buffer.data());
  bytes_.remove_prefix(n);
  step_ = step_ % 61 + 1;
  return n;
}

std::string reportTexts(const varnell::model_http::AttemptReport& report) {
  std::string out;
  for (std::string_view text :
       {report.failure.code.view(), report.failure.type.view(), report.failure.requestId.view(),
        report.failure.message.view(), report.latestRequestId.view()}) {
    out.append(text);
    out += '\n';
  }
  for (const varnell::model_http::AttemptEntry& entry : report.entries) {
    out.append(entry.providerErrorText.view());
    out += '\n';
    out.append(entry.requestId.view());
    out += '\n';
  }
  return out;
}

}  // namespace harrowby::fuzz
