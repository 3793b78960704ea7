// The Messages-API streaming request: one model request written as a body,
// sent through token renewal and the executor as a streaming request (sent
// once more without cache_control when the endpoint refused it), and handed
// back as an open exchange from which the stream reader pulls events. The
// retrying form repeats the whole request after transient failures.
//
// Threads: any thread may open streams on one Endpoint at once. An exchange
// is used by one thread at a time: the one that reads its events and then
// releases it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.hpp"
#include "engine/providers/dialect.hpp"
#include "engine/providers/executor.hpp"
#include "engine/providers/failure_texts.hpp"
#include "engine/providers/provider.hpp"

namespace varnell::anthropic {
struct StreamState;
}

namespace varnell::model_http {

// An open Messages-API stream. It owns the connection, the liveness
// registration (which keeps watching the body idle limit and the cancel
// flag) and the dedicated client, all inside `response`, plus the stream
// reader's working state once the reader has been called. It lives at one
// address (the reader's state points back into it), so it is handed out on
// the heap.
class Exchange {
 public:
  Exchange() noexcept;
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  ~Exchange();

  // Frees the omitted-image id list and the reader's state (buffers and any
  // open tool block), then unregisters from the liveness monitor, closes the
  // connection and closes the dedicated client, in that order; later reads
  // give the end of the stream. Idempotent; the destructor calls it.
  void release() noexcept;

  // Head, status, credential tag, token-renewed flag (1 when the token was
  // renewed and the request replayed), local and server request ids.
  StreamingResponse response;
  // Bit 0 set: cancelled. Set by another thread, only read here.
  const CancelFlag* cancel = nullptr;
  // The query the caller searched for; empty unless the web search tool set
  // it before the first read.
  std::string searchQuery;
  // tool_use ids whose tool-result image the body writer replaced by the
  // omission text.
  std::vector<std::string> omittedImageToolUseIds;

  // --- The stream reader's (anthropic::readStream); null until its first call.
  std::unique_ptr<anthropic::StreamState> reader;
  bool done = false;  // every further read gives the end of the stream
};

}  // namespace varnell::model_http

namespace varnell::anthropic {

// What the request needs of the model catalog, asked once per call. An empty
// slot uses the built-in answer: the Messages-API dialect the model's name
// selects, and the built-in output limit of the name.
struct ModelCatalog {
  std::function<dialect::Dialect(std::string_view model)> dialect;
  std::function<std::uint32_t(std::string_view model)> maxOutputTokens;
};

// One streaming model request. Messages, system text and tools are borrowed
// for the call only.
struct StreamRequest {
  provider::Messages messages;
  std::optional<std::string_view> system;
  std::optional<provider::Tools> tools;
  const model_http::CancelFlag* cancel = nullptr;
  std::string_view modelOverride;  // empty: the endpoint's current model
  provider::ToolChoice toolChoice;
};

// Opens a Messages-API stream: the model (the override, else the endpoint's
// current one), its dialect and output limit from the catalog, a body with
// stream true, max_tokens the output limit, the endpoint's reasoning effort
// and the "ephemeral" cache mark while the endpoint's prompt-cache flag is
// on; sent with sendWithTokenRenewal as a streaming request. When that fails
// with HttpError after a body that carried the cache mark and the flag has
// meanwhile been cleared (the endpoint refused cache_control), the body is
// written again without it and sent once more, noted in the calling thread's
// attempt report with the cause cache_control_retry. `retryAfter`, when
// given, receives the Retry-After of the last response.
//
// Errors: those of the body writer (ImageInputUnsupported, dialect errors,
// OutOfMemory), which end the call before anything is sent, and those of the
// executor and the renewal wrapper, unchanged.
std::expected<std::unique_ptr<model_http::Exchange>, Error> openStream(
    model_http::Endpoint& endpoint, const ModelCatalog& catalog, const StreamRequest& request,
    std::optional<std::uint64_t>* retryAfter = nullptr);

// The body openStream sends for the request set on `request` (the model,
// its dialect and output limit from the catalog, the cache mark while the
// endpoint's flag is on), written into it. Errors: those of the body writer.
std::expected<void, Error> prepareStream(model_http::Endpoint& endpoint, const ModelCatalog& catalog,
                                         provider::PreparedRequest& request);

// openStream for a prepared request: its body is sent as written, after
// being written first when it is not, or when it was written for another
// model or prompt-cache mark than the endpoint now has; the cache_control
// resend writes it again without the mark. The attempt report gets the
// request's digest rather than hashing the body again.
std::expected<std::unique_ptr<model_http::Exchange>, Error> openPreparedStream(
    model_http::Endpoint& endpoint, const ModelCatalog& catalog, provider::PreparedRequest& request,
    const model_http::CancelFlag* cancel, std::optional<std::uint64_t>* retryAfter = nullptr);

}  // namespace varnell::anthropic

namespace varnell::model_http {

// openStream repeated after transient failures (the errors of
// isTransientConnectError up to `maxAttempts` in all, TlsInitializationFailed
// at most 3 times), waiting the response's Retry-After or the jittered
// back-off of `baseDelayMs` (0 means 500) between attempts, with the
// optional gate asked first (its attemptsMade counts towards the limit).
// Never retries Aborted, any other error, or after the cancel flag is set;
// a cancel during the wait gives Aborted. Giving up logs the connect failure
// and stores the request-failed text.
std::expected<std::unique_ptr<Exchange>, Error> sendWithRetries(
    Endpoint& endpoint, const anthropic::ModelCatalog& catalog,
    const anthropic::StreamRequest& request, std::uint32_t maxAttempts, std::uint64_t baseDelayMs,
    const RetryGate* gate);

// sendWithRetries for a prepared request: every attempt sends the body
// written once (openPreparedStream).
std::expected<std::unique_ptr<Exchange>, Error> sendPreparedWithRetries(
    Endpoint& endpoint, const anthropic::ModelCatalog& catalog, provider::PreparedRequest& request,
    const CancelFlag* cancel, std::uint32_t maxAttempts, std::uint64_t baseDelayMs,
    const RetryGate* gate);

}  // namespace varnell::model_http
