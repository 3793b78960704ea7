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

namespace {

// What a body needs of the catalog for its model: looked up once per call.
struct ModelFacts {
  std::string model;
  dialect::Dialect dialect;
  std::uint32_t maxOutputTokens = 0;
};

ModelFacts factsOf(const model_http::Endpoint& endpoint, const ModelCatalog& catalog,
                   const provider::PreparedRequest& request) {
  ModelFacts facts;
  facts.model = request.modelOverride().empty() ? endpoint.model() : std::string(request.modelOverride());
  facts.dialect = dialectOf(catalog, facts.model);
  facts.maxOutputTokens = maxOutputTokensOf(catalog, facts.model);
  return facts;
}

std::expected<void, Error> writeBody(const model_http::Endpoint& endpoint, const ModelFacts& facts,
                                     provider::PreparedRequest& request) {
  provider::ModelRequest body;
  body.model = facts.model;
  body.messages = request.messages();
  body.system = request.system();
  body.tools = request.tools();
  body.toolChoice = request.toolChoice();
  if (endpoint.promptCache()) body.cacheControl = provider::defaultCacheControl();
  body.maxTokens = facts.maxOutputTokens;
  body.stream = true;
  body.effort = endpoint.effort();
  return writeRequestBody(body, facts.dialect, request);
}

}  // namespace

std::expected<void, Error> prepareStream(model_http::Endpoint& endpoint, const ModelCatalog& catalog,
                                         provider::PreparedRequest& request) {
  try {
    return writeBody(endpoint, factsOf(endpoint, catalog, request), request);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

namespace {

// Whether the written body is still the one to send: the same model (an
// override names it; otherwise the endpoint's current one) and the prompt-
// cache mark as the endpoint now wants it.
bool stillHolds(const model_http::Endpoint& endpoint, const provider::PreparedRequest& request) {
  if (!request.written() || request.cacheMark() != endpoint.promptCache()) return false;
  return !request.modelOverride().empty() || request.model() == endpoint.model();
}

}  // namespace

std::expected<std::unique_ptr<model_http::Exchange>, Error> openPreparedStream(
    model_http::Endpoint& endpoint, const ModelCatalog& catalog, provider::PreparedRequest& request,
    const model_http::CancelFlag* cancel, std::optional<std::uint64_t>* retryAfter) {
  try {
    std::optional<ModelFacts> facts;
    for (;;) {
      if (!stillHolds(endpoint, request)) {
        if (!facts) facts = factsOf(endpoint, catalog, request);
        if (auto written = writeBody(endpoint, *facts, request); !written) {
          return std::unexpected(written.error());
        }
      }
      const bool cacheMarkSent = request.cacheMark();
      const tools::Digest* digest =
          model_http::AttemptReport::current() != nullptr ? request.sha256() : nullptr;
      auto sent = model_http::sendWithTokenRenewal(endpoint, request.body(), /*streaming=*/true,
                                                   cancel, retryAfter, request.maxTokens(), digest);
      if (!sent) {
        // The executor cleared the flag because the endpoint refused the
        // mark: once more without it. The next body carries no mark, so this
        // happens at most once per call.
        if (sent.error() == Error::HttpError && cacheMarkSent && !endpoint.promptCache()) {
          if (auto* attempts = model_http::AttemptReport::current()) {
            attempts->setPendingCause(model_http::AttemptCause::cache_control_retry);
          }
          continue;
        }
        return std::unexpected(sent.error());
      }

      auto* streaming = std::get_if<model_http::StreamingResponse>(&*sent);
      if (streaming == nullptr) panic("streaming request answered with a whole body");
      auto exchange = std::make_unique<model_http::Exchange>();
      exchange->response = std::move(*streaming);
      exchange->cancel = cancel;
      const std::vector<std::string_view>& omitted = request.report().omittedToolUseIds;
      exchange->omittedImageToolUseIds.reserve(omitted.size());
      for (std::string_view id : omitted) exchange->omittedImageToolUseIds.emplace_back(id);
      return exchange;
    }
  } catch (const std::bad_alloc&) {
    // Whatever was open is released by its owner on the way out.
    return std::unexpected(Error::OutOfMemory);
  }
}

namespace {

void setFrom(provider::PreparedRequest& prepared, const StreamRequest& request) {
  prepared.setRequest(request.messages, request.system, request.tools, request.modelOverride,
                      request.toolChoice);
}

}  // namespace

std::expected<std::unique_ptr<model_http::Exchange>, Error> openStream(
    model_http::Endpoint& endpoint, const ModelCatalog& catalog, const StreamRequest& request,
    std::optional<std::uint64_t>* retryAfter) {
  try {
    provider::PreparedRequest prepared;
    setFrom(prepared, request);
    return openPreparedStream(endpoint, catalog, prepared, request.cancel, retryAfter);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace varnell::anthropic

namespace varnell::model_http {

std::expected<std::unique_ptr<Exchange>, Error> sendPreparedWithRetries(
    Endpoint& endpoint, const anthropic::ModelCatalog& catalog, provider::PreparedRequest& request,
    const CancelFlag* cancel, std::uint32_t maxAttempts, std::uint64_t baseDelayMs,
    const RetryGate* gate) {
  ConnectRetrySettings settings;
  settings.maxAttempts = maxAttempts;
  settings.baseDelayMs = baseDelayMs;
  settings.gate = gate;
  settings.cancel = cancel;
  settings.scope = "client";

  std::unique_ptr<Exchange> opened;
  auto outcome = runConnectRetries(
      settings, [&](std::optional<std::uint64_t>& retryAfterMs) -> std::expected<void, Error> {
        auto attempt = anthropic::openPreparedStream(endpoint, catalog, request, cancel, &retryAfterMs);
        if (!attempt) return std::unexpected(attempt.error());
        opened = std::move(*attempt);
        return {};
      });
  if (!outcome) return std::unexpected(outcome.error());
  return opened;
}

std::expected<std::unique_ptr<Exchange>, Error> sendWithRetries(
    Endpoint& endpoint, const anthropic::ModelCatalog& catalog,
    const anthropic::StreamRequest& request, std::uint32_t maxAttempts, std::uint64_t baseDelayMs,
    const RetryGate* gate) {
  try {
    provider::PreparedRequest prepared;
    prepared.setRequest(request.messages, request.system, request.tools, request.modelOverride,
                        request.toolChoice);
    return sendPreparedWithRetries(endpoint, catalog, prepared, request.cancel, maxAttempts,
                                   baseDelayMs, gate);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace varnell::model_http
