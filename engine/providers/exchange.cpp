#include "engine/providers/exchange.hpp"

#include <new>
#include <utility>
#include <variant>

#include "engine/base/panic.hpp"
#include "engine/providers/attempt_report.hpp"
#include "engine/providers/model_catalog.hpp"
#include "engine/providers/request_body.hpp"
#include "engine/providers/stream_reader.hpp"

namespace varnell::model_http {

Exchange::Exchange() noexcept = default;

Exchange::~Exchange() { release(); }

void Exchange::release() noexcept {
  omittedImageToolUseIds.clear();
  omittedImageToolUseIds.shrink_to_fit();
  reader.reset();  // the reader's buffers and any open tool block
  response.release();  // registration, connection, dedicated client
  done = true;  // a read after release gives the end
}

}  // namespace varnell::model_http

namespace varnell::anthropic {
namespace {

dialect::Dialect dialectOf(const ModelCatalog& catalog, std::string_view model) {
  if (catalog.dialect) return catalog.dialect(model);
  return dialect::select(dialect::Protocol::messagesApi, std::nullopt, model);
}

std::uint32_t maxOutputTokensOf(const ModelCatalog& catalog, std::string_view model) {
  if (catalog.maxOutputTokens) return catalog.maxOutputTokens(model);
  static const model_catalog::ModelSources kNoSources;
  static model_catalog::OverrideWarning unused;  // no override, so never claimed
  return model_catalog::maxOutputTokensFor(kNoSources, unused, model);
}

}  // namespace

std::expected<std::unique_ptr<model_http::Exchange>, Error> openStream(
    model_http::Endpoint& endpoint, const ModelCatalog& catalog, const StreamRequest& request,
    std::optional<std::uint64_t>* retryAfter) {
  try {
    const std::string model =
        request.modelOverride.empty() ? endpoint.model() : std::string(request.modelOverride);
    const dialect::Dialect dialect = dialectOf(catalog, model);
    const std::uint32_t maxOutputTokens = maxOutputTokensOf(catalog, model);

    BodyReport report;
    for (;;) {
      provider::ModelRequest body;
      body.model = model;
      body.messages = request.messages;
      body.system = request.system;
      body.tools = request.tools;
      body.toolChoice = request.toolChoice;
      if (endpoint.promptCache()) body.cacheControl = provider::defaultCacheControl();
      body.maxTokens = maxOutputTokens;
      body.stream = true;
      body.effort = endpoint.effort();
      const bool cacheMarkSent = body.cacheControl.present;

      auto written = writeRequestBody(body, dialect, report);
      if (!written) return std::unexpected(written.error());
      auto sent = model_http::sendWithTokenRenewal(endpoint, *written, /*streaming=*/true,
                                                   request.cancel, retryAfter, maxOutputTokens);
      std::string().swap(*written);

      if (!sent) {
        // The executor cleared the flag because the endpoint refused the
        // mark: once more without it. The next body carries no mark, so this
        // happens at most once per call.
        if (sent.error() == Error::HttpError && cacheMarkSent && !endpoint.promptCache()) {
          if (auto* attempts = model_http::AttemptReport::current()) {
            attempts->setPendingCause(model_http::AttemptCause::cache_control_retry);
          }
          report = BodyReport{};
          continue;
        }
        return std::unexpected(sent.error());
      }

      auto* streaming = std::get_if<model_http::StreamingResponse>(&*sent);
      if (streaming == nullptr) panic("streaming request answered with a whole body");
      auto exchange = std::make_unique<model_http::Exchange>();
      exchange->response = std::move(*streaming);
      exchange->cancel = request.cancel;
      exchange->omittedImageToolUseIds.reserve(report.omittedToolUseIds.size());
      for (std::string_view id : report.omittedToolUseIds) {
        exchange->omittedImageToolUseIds.emplace_back(id);
      }
      return exchange;
    }
  } catch (const std::bad_alloc&) {
    // Whatever was open is released by its owner on the way out.
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace varnell::anthropic

namespace varnell::model_http {

std::expected<std::unique_ptr<Exchange>, Error> sendWithRetries(
    Endpoint& endpoint, const anthropic::ModelCatalog& catalog,
    const anthropic::StreamRequest& request, std::uint32_t maxAttempts, std::uint64_t baseDelayMs,
    const RetryGate* gate) {
  ConnectRetrySettings settings;
  settings.maxAttempts = maxAttempts;
  settings.baseDelayMs = baseDelayMs;
  settings.gate = gate;
  settings.cancel = request.cancel;
  settings.scope = "client";

  std::unique_ptr<Exchange> opened;
  auto outcome = runConnectRetries(
      settings, [&](std::optional<std::uint64_t>& retryAfterMs) -> std::expected<void, Error> {
        auto attempt = anthropic::openStream(endpoint, catalog, request, &retryAfterMs);
        if (!attempt) return std::unexpected(attempt.error());
        opened = std::move(*attempt);
        return {};
      });
  if (!outcome) return std::unexpected(outcome.error());
  return opened;
}

}  // namespace varnell::model_http
