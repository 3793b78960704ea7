#include "engine/providers/executor.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "engine/base/log.hpp"
#include "engine/base/panic.hpp"
#include "engine/providers/adapter_helpers.hpp"
#include "engine/providers/attempt_report.hpp"
#include "engine/providers/failure_texts.hpp"
#include "engine/providers/http_pieces.hpp"
#include "engine/providers/request_limiter.hpp"

namespace varnell::model_http {

struct RequestObject {
  CancelContext cancel;  // the registration key; the monitor's callback shuts the connection down
  std::unique_ptr<http::Connection> connection;

  // Closes the connection; a cancel arriving later no longer touches it.
  void closeConnection() noexcept {
    cancel.detach();
    connection.reset();
  }
};

namespace {

using util::log::Level;
constexpr std::string_view kScope = "client";
constexpr std::size_t kTransferBytes = 8192;

bool cancelled(const CancelFlag* cancel) noexcept {
  return cancel != nullptr && (cancel->load(std::memory_order_relaxed) & 1u) != 0;
}

template <typename... Pieces>
void logLine(Level level, std::string_view requestId, const Pieces&... pieces) {
  util::log::writeWithRequest(level, kScope, requestId, pieces...);
}

// What one call set up, undone in reverse order on every path that does not
// hand it over to a result: the liveness registration, the connection, the
// dedicated client, the authorization value (wiped), the permit, the
// request object.
struct Call {
  stream_liveness::Monitor& monitor;
  std::unique_ptr<RequestObject> request;
  Permit permit;
  Secret authorization;
  std::optional<http::Client> dedicated;
  bool registered = false;

  explicit Call(stream_liveness::Monitor& m) : monitor(m) {}
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  ~Call() { cleanUp(); }

  void cleanUp() noexcept {
    if (registered) {
      monitor.unregister(&request->cancel);
      registered = false;
    }
    if (request) request->closeConnection();
    closeConnection(dedicated);
    authorization.clear();
    permit.release();
    request.reset();
  }
};

// A setup failure (injected, or creating and connecting the request):
// connection-class errors pass through with the unreachable text.
Error setupFailure(Error error) {
  if (!isConnectionError(error)) return Error::RequestFailed;
  unreachableText(error);
  return error;
}

// A send or head failure that is not a cancel or a head time-out.
Error transportFailure(Error error) {
  if (!isConnectionError(error)) return Error::RequestFailed;
  unreachableText(error);
  return error == Error::TlsInitializationFailed ? Error::TlsInitializationFailed
                                                 : Error::TransientNetwork;
}

Error authorizationFailure(Error error) noexcept {
  switch (error) {
    case Error::EmptyCredential:
    case Error::InvalidCredentialByte:
    case Error::CredentialTooLong:
      return Error::InvalidCredential;
    default:
      return Error::RequestFailed;
  }
}

// The header for the current credential: a shared cell is copied under its
// own lock; a plain token must pass the plain-token rules first.
std::expected<AuthorizationHeader, Error> buildAuthorization(const Endpoint& endpoint,
                                                             const Endpoint::CredentialView& view) {
  if (view.shared) {
    const Secret token = view.shared->copy();
    return authorizationHeader(endpoint.authScheme, token.reveal());
  }
  const std::string_view token = view.plain ? view.plain->reveal() : std::string_view();
  if (auto valid = checkPlainToken(token); !valid) return std::unexpected(valid.error());
  return authorizationHeader(endpoint.authScheme, token);
}

void logRequest(std::string_view requestId, const Endpoint& endpoint, std::string_view url,
                bool streaming, std::string_view body) {
  if (util::log::enabled(Level::info, kScope)) {
    // The URL may carry user information or key parameters, the model name
    // is configuration text: both are shown through logSafe.
    const std::string shownUrl = logSafe(url);
    const std::string shownModel = logSafe(endpoint.model());
    logLine(Level::info, requestId, "POST ", shownUrl, " model=", shownModel,
            " streaming=", streaming, " body_bytes=", body.size(),
            " reasoning_effort=", effortWord(endpoint.effort()));
  }
  if (util::log::enabled(Level::debug, kScope)) {
    logLine(Level::debug, requestId, "request body:\n", logSafe(body));
  }
}

std::uint64_t elapsedSince(std::uint64_t start) noexcept {
  const std::uint64_t now = nowMillis();
  return now > start ? now - start : 0;
}

// The whole body through the monitor's counting reader, at most
// kMaxFullBodyBytes.
std::expected<std::string, Error> readFullBody(http::Connection& connection,
                                               stream_liveness::Monitor& monitor,
                                               stream_liveness::Key key) {
  stream_liveness::CountingReader reader(
      [&connection](std::span<char> buffer) { return connection.readBody(buffer); }, monitor, key,
      /*transportOnly=*/false);
  std::string body;
  std::array<char, kTransferBytes> buffer{};
  for (;;) {
    auto got = reader.read(buffer);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return body;
    if (*got > kMaxFullBodyBytes - body.size()) return std::unexpected(Error::StreamTooLong);
    body.append(buffer.data(), *got);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Endpoint

Endpoint::Endpoint(http::Client httpClient, stream_liveness::Monitor& liveness)
    : client(std::move(httpClient)), monitor(liveness) {}

Endpoint::~Endpoint() = default;

std::string Endpoint::url() const {
  std::lock_guard lock(credentialMutex_);
  return url_;
}

void Endpoint::setUrl(std::string url) {
  std::lock_guard lock(credentialMutex_);
  url_ = std::move(url);
}

std::string Endpoint::model() const {
  std::lock_guard lock(stateMutex_);
  return model_;
}

void Endpoint::setModel(std::string model) {
  std::lock_guard lock(stateMutex_);
  model_ = std::move(model);
}

provider::ReasoningEffort Endpoint::effort() const {
  std::lock_guard lock(stateMutex_);
  return effort_;
}

void Endpoint::setEffort(provider::ReasoningEffort effort) {
  std::lock_guard lock(stateMutex_);
  effort_ = effort;
}

void Endpoint::setFaultInjection(std::optional<FaultInjection> record) {
  std::lock_guard lock(stateMutex_);
  fault_ = record;
}

std::optional<FaultInjection> Endpoint::faultInjection() const {
  std::lock_guard lock(stateMutex_);
  return fault_;
}

std::optional<Error> Endpoint::takeInjectedFault() {
  std::lock_guard lock(stateMutex_);
  if (!fault_ || fault_->remaining == 0) return std::nullopt;
  --fault_->remaining;
  if (fault_->error == Error::None) return std::nullopt;
  if (fault_->error == Error::Unexpected && fault_->site == kConnectFaultSite) {
    return Error::ConnectFailed;
  }
  return fault_->error;
}

void Endpoint::setPlainToken(std::string_view token) {
  auto fresh = std::make_shared<const Secret>(token);
  std::lock_guard lock(credentialMutex_);
  plain_ = std::move(fresh);
  shared_.reset();
}

void Endpoint::setSharedCredential(std::shared_ptr<SharedCredential> cell) {
  std::lock_guard lock(credentialMutex_);
  shared_ = std::move(cell);
  plain_.reset();
}

void Endpoint::clearCredential() {
  std::lock_guard lock(credentialMutex_);
  plain_.reset();
  shared_.reset();
}

Endpoint::CredentialView Endpoint::credential() const {
  std::lock_guard lock(credentialMutex_);
  return CredentialView{plain_, shared_, url_};
}

bool Endpoint::installRenewedToken(const CredentialView& from, Secret token, bool requireSameToken) {
  auto fresh = std::make_shared<const Secret>(std::move(token));
  std::lock_guard lock(credentialMutex_);
  if (url_ != from.url) return false;
  if (requireSameToken && (shared_ != nullptr || plain_ != from.plain)) return false;
  if (owned_) retired_.push_back(owned_);
  owned_ = std::move(fresh);
  plain_ = owned_;
  shared_.reset();
  return true;
}

std::size_t Endpoint::retiredTokenCount() const {
  std::lock_guard lock(credentialMutex_);
  return retired_.size();
}

bool Endpoint::ownsToken() const {
  std::lock_guard lock(credentialMutex_);
  return owned_ != nullptr;
}

LastRequest Endpoint::lastRequest() const {
  std::lock_guard lock(stateMutex_);
  return last_;
}

void Endpoint::noteLocalRequestId(std::string_view id) {
  std::lock_guard lock(stateMutex_);
  last_.localRequestId.assign(id);
}

void Endpoint::noteHead(std::uint16_t status, std::string_view serverRequestId) {
  std::lock_guard lock(stateMutex_);
  last_.httpStatus = status;
  last_.serverRequestId.assign(serverRequestId.substr(0, kServerRequestIdBytes));
}

void Endpoint::setLastError(const ErrorRecord& record) {
  std::lock_guard lock(stateMutex_);
  last_.lastError = record;
}

// ---------------------------------------------------------------------------
// StreamingResponse

StreamingResponse::StreamingResponse() noexcept = default;

StreamingResponse::StreamingResponse(StreamingResponse&& other) noexcept
    : head(std::move(other.head)),
      credentialTag(other.credentialTag),
      tokenRenewed(other.tokenRenewed),
      status(other.status),
      localRequestId(std::move(other.localRequestId)),
      serverRequestId(std::move(other.serverRequestId)),
      request_(std::move(other.request_)),
      dedicatedClient_(std::exchange(other.dedicatedClient_, std::nullopt)),
      monitor_(std::exchange(other.monitor_, nullptr)) {}

StreamingResponse& StreamingResponse::operator=(StreamingResponse&& other) noexcept {
  if (this == &other) return *this;
  release();
  head = std::move(other.head);
  credentialTag = other.credentialTag;
  tokenRenewed = other.tokenRenewed;
  status = other.status;
  localRequestId = std::move(other.localRequestId);
  serverRequestId = std::move(other.serverRequestId);
  request_ = std::move(other.request_);
  dedicatedClient_ = std::exchange(other.dedicatedClient_, std::nullopt);
  monitor_ = std::exchange(other.monitor_, nullptr);
  return *this;
}

StreamingResponse::~StreamingResponse() { release(); }

void StreamingResponse::release() noexcept {
  if (monitor_ != nullptr && request_) monitor_->unregister(&request_->cancel);
  monitor_ = nullptr;
  if (request_) request_->closeConnection();
  request_.reset();
  closeConnection(dedicatedClient_);
}

bool StreamingResponse::open() const noexcept { return request_ && request_->connection; }

http::Connection& StreamingResponse::connection() const {
  if (!open()) panic("streaming response used after release");
  return *request_->connection;
}

stream_liveness::Key StreamingResponse::key() const noexcept {
  return request_ ? static_cast<stream_liveness::Key>(&request_->cancel) : nullptr;
}

// ---------------------------------------------------------------------------

std::uint64_t bodyIdleLimit(std::optional<std::uint64_t> configured, std::uint64_t headLimitMs,
                            std::uint32_t maxOutputTokens) noexcept {
  if (configured) return *configured;
  if (headLimitMs == 0) return 0;
  const std::uint64_t derived = static_cast<std::uint64_t>(maxOutputTokens) * 100;
  return std::clamp(derived, kMinBodyIdleLimitMs, kMaxBodyIdleLimitMs);
}

std::string_view effortWord(provider::ReasoningEffort effort) noexcept {
  static constexpr std::array<std::string_view, 7> kWords = {"none", "minimal", "low", "medium",
                                                             "high", "xhigh",   "max"};
  if (!effort.present || effort.level >= kWords.size()) return "default";
  return kWords[effort.level];
}

std::expected<ExecuteResult, Error> execute(Endpoint& endpoint, std::string_view body,
                                            bool streaming, const CancelFlag* cancel,
                                            std::optional<std::uint64_t>* retryAfter,
                                            std::uint32_t maxOutputTokens,
                                            const std::array<std::uint8_t, 32>* bodySha256) {
  const std::string requestId = newLocalRequestId();
  endpoint.noteLocalRequestId(requestId);
  const std::uint64_t start = nowMillis();
  if (AttemptReport* report = AttemptReport::current()) report->noteRequest(body, bodySha256);

  // One consistent view of URL and credential for the whole call.
  const Endpoint::CredentialView credential = endpoint.credential();
  logRequest(requestId, endpoint, credential.url, streaming, body);

  auto uri = http::Uri::parse(credential.url);
  if (!uri) {
    logLine(Level::error, requestId, "invalid url");
    return std::unexpected(Error::InvalidUrl);
  }

  Call call(endpoint.monitor);
  call.request = std::make_unique<RequestObject>();

  auto permit = modelRequestLimiter().acquire(cancel);
  if (!permit) return std::unexpected(Error::Aborted);
  call.permit = std::move(*permit);

  if (const std::optional<Error> injected = endpoint.takeInjectedFault()) {
    logLine(Level::error, requestId, "request setup injected failure: ", errorName(*injected));
    return std::unexpected(setupFailure(*injected));
  }

  auto header = buildAuthorization(endpoint, credential);
  if (!header) {
    logLine(Level::error, requestId, "auth header materialization failed: ", errorName(header.error()));
    return std::unexpected(authorizationFailure(header.error()));
  }
  call.authorization = std::move(header->value);
  const std::string_view authorization = call.authorization.reveal();

  auto dedicated = prepareCredential(credential.url, *uri, authorization);
  if (!dedicated) return std::unexpected(dedicated.error());
  call.dedicated = std::move(*dedicated);

  http::Request request;
  request.method = "POST";
  request.uri = std::move(*uri);
  request.headers.acceptEncoding = http::HeaderSetting::omit();
  request.addHeader("anthropic-version", kAnthropicVersion);
  request.addHeader("content-type", "application/json");
  request.addHeader(header->name, authorization);

  http::OpenOptions options;
  options.cancel = cancel;  // a cancel also ends connecting and the handshake
  const http::Client& client = call.dedicated ? *call.dedicated : endpoint.client;
  auto connection = client.open(std::move(request), std::move(options));
  if (!connection) {
    if (cancelled(cancel)) return std::unexpected(Error::Aborted);
    logLine(Level::error, requestId, "request setup failed: ", errorName(connection.error()));
    return std::unexpected(setupFailure(connection.error()));
  }
  call.request->connection = std::move(*connection);
  http::Connection& conn = *call.request->connection;
  call.request->cancel.attach(conn);
  setKeepAlive(conn.request());

  stream_liveness::Key key = &call.request->cancel;
  auto registered = endpoint.monitor.registerRequest(cancel, key, provider::shutdownOnCancel,
                                                     endpoint.headIdleLimitMs);
  if (!registered) return std::unexpected(registered.error());
  call.registered = true;

  if (auto sent = sendHead(conn, body); !sent) {
    if (cancelled(cancel)) return std::unexpected(Error::Aborted);
    logSendBodyFailed(kScope, requestId, sent.error());
    return std::unexpected(transportFailure(sent.error()));
  }

  auto received = receiveHead(conn);
  if (!received) {
    const Error error = received.error();
    if (cancelled(cancel)) {
      logHeadAfterCancel(kScope, requestId, error);
      return std::unexpected(Error::Aborted);
    }
    const stream_liveness::ShutdownRecord shutdown = endpoint.monitor.snapshot(key);
    if (shutdown.present) {
      reportHeadTimeout(requestId, shutdown.silenceSinceOutputMs, shutdown.limitMs);
      return std::unexpected(Error::TransientNetwork);
    }
    logReceiveHeadFailed(kScope, requestId, error);
    return std::unexpected(transportFailure(error));
  }
  const http::ResponseHead& head = *received;
  const std::uint16_t status = head.status;

  const std::string serverRequestId(
      head.find(kServerRequestIdHeader).value_or(std::string_view()).substr(0, kServerRequestIdBytes));
  endpoint.noteHead(status, serverRequestId);
  parseResponseHead(status, head, authorization);
  call.permit.release();  // the permit covers connecting, sending and the head, never the body
  if (retryAfter != nullptr) *retryAfter = parseRetryAfter(head.bytes);
  logResponseHead(requestId, status, head.reason, elapsedSince(start), authorization);

  const StatusClass statusKind = statusClass(status);
  if (statusKind != StatusClass::ok) {
    if (auto location = redirectLocation(status, head.find("location"))) {
      refuseRedirect(requestId, status, head.reason, *location, authorization);
      endpoint.setLastError(ErrorRecord{});
      return std::unexpected(errorForStatusClass(StatusClass::other, ErrorRecord{}));
    }
    BodyReader errorBody = bodyReader(conn);
    const ErrorRecord record =
        handleFailedResponse(requestId, status, head.reason, errorBody, authorization);
    endpoint.setLastError(record);
    if (record.cacheControlUnsupported && endpoint.clearPromptCache()) {
      logLine(Level::warn, requestId,
              "provider rejected cache_control; resending without it for the rest of the session");
    }
    return std::unexpected(errorForStatusClass(statusKind, record));
  }

  if (AttemptReport* report = AttemptReport::current()) report->reset();
  endpoint.setLastError(ErrorRecord{});
  const std::uint64_t bodyLimit =
      bodyIdleLimit(endpoint.bodyIdleLimitMs, endpoint.headIdleLimitMs, maxOutputTokens);
  endpoint.monitor.arm(key, bodyLimit, /*deadDetection=*/streaming);
  logLine(Level::debug, requestId, "body idle limit ", bodyLimit, "ms (head limit ",
          endpoint.headIdleLimitMs, "ms, max_tokens ", maxOutputTokens, ")");

  if (streaming) {
    StreamingResponse response;
    response.head = std::move(*received);
    response.credentialTag = CredentialTag::init(authorization);
    response.tokenRenewed = 0;
    response.status = status;
    response.localRequestId = requestId;
    response.serverRequestId = serverRequestId;
    response.request_ = std::move(call.request);
    response.dedicatedClient_ = std::exchange(call.dedicated, std::nullopt);
    response.monitor_ = &endpoint.monitor;
    call.registered = false;  // the response owns the registration now
    return ExecuteResult(std::move(response));
  }

  auto whole = readFullBody(conn, endpoint.monitor, key);
  if (!whole) {
    const Error error = whole.error();
    if (cancelled(cancel)) {
      logLine(Level::warn, requestId, "read body failed after cancel (", errorName(error), ") → Aborted");
      return std::unexpected(Error::Aborted);
    }
    const stream_liveness::ShutdownRecord shutdown = endpoint.monitor.snapshot(key);
    if (shutdown.present) {
      stream_liveness::reportStallWithScope(kScope, requestId, shutdown);
      return std::unexpected(Error::StreamStalled);
    }
    logLine(Level::error, requestId, "read body failed: ", errorName(error));
    return std::unexpected(Error::RequestFailed);
  }

  FullBody result;
  result.body = std::move(*whole);
  result.serverRequestId = serverRequestId;
  result.localRequestId = requestId;
  call.cleanUp();
  logLine(Level::info, requestId, "response complete bytes=", result.body.size(),
          " total_ms=", elapsedSince(start));
  return ExecuteResult(std::move(result));
}

// ---------------------------------------------------------------------------
// Token renewal

namespace {

bool needsRenewal(Error error) noexcept {
  return error == Error::TokenExpired || error == Error::CredentialRejected;
}

void setStreamingRenewed(ExecuteResult& result, std::uint32_t value) noexcept {
  if (auto* stream = std::get_if<StreamingResponse>(&result)) stream->tokenRenewed = value;
}

// Renews before sending when the due-renewal operation says so. Every
// failure leaves the current token in place.
void renewIfDue(Endpoint& endpoint) {
  if (!endpoint.dueRenewal) return;
  const Endpoint::CredentialView from = endpoint.credential();
  if (!from.plain || from.shared) return;
  auto renewed = endpoint.dueRenewal(from.plain->reveal());
  Error refused = Error::None;
  if (!renewed) {
    refused = renewed.error();
  } else if (*renewed) {
    if (auto valid = checkPlainToken((*renewed)->reveal()); !valid) {
      refused = valid.error();  // never installed: it could not go into a request head
    } else {
      // Discarded (and wiped) when another thread replaced the credential or
      // the URL changed meanwhile.
      endpoint.installRenewedToken(from, std::move(**renewed), /*requireSameToken=*/true);
    }
  }
  if (refused != Error::None) {
    util::log::warn(kScope, "access token not renewed before sending (", errorName(refused),
                    "); sending the current one");
  }
}

// The forced renewal after a rejected token; false when no new token could
// be installed.
bool renewByForce(Endpoint& endpoint) {
  if (!endpoint.forcedRenewal) return false;
  const Endpoint::CredentialView from = endpoint.credential();
  if (!from.plain || from.shared) return false;
  auto renewed = endpoint.forcedRenewal(from.plain->reveal());
  if (!renewed || !*renewed) return false;
  if (auto valid = checkPlainToken((*renewed)->reveal()); !valid) {
    util::log::warn(kScope, "renewed access token refused (", errorName(valid.error()), ")");
    return false;
  }
  return endpoint.installRenewedToken(from, std::move(**renewed), /*requireSameToken=*/false);
}

}  // namespace

std::expected<ExecuteResult, Error> sendWithTokenRenewal(
    Endpoint& endpoint, std::string_view body, bool streaming, const CancelFlag* cancel,
    std::optional<std::uint64_t>* retryAfter, std::uint32_t maxOutputTokens,
    const std::array<std::uint8_t, 32>* bodySha256) {
  endpoint.setTokenRenewed(0);
  renewIfDue(endpoint);

  auto result = execute(endpoint, body, streaming, cancel, retryAfter, maxOutputTokens, bodySha256);
  if (result) {
    setStreamingRenewed(*result, 0);
    return result;
  }
  if (!needsRenewal(result.error())) return result;
  if (!renewByForce(endpoint)) return std::unexpected(Error::Unauthorized);

  endpoint.setTokenRenewed(1);
  if (AttemptReport* report = AttemptReport::current()) {
    report->setPendingCause(AttemptCause::token_replay);
  }
  result = execute(endpoint, body, streaming, cancel, retryAfter, maxOutputTokens, bodySha256);
  if (result) {
    setStreamingRenewed(*result, 1);
    return result;
  }
  if (needsRenewal(result.error())) return std::unexpected(Error::Unauthorized);
  return result;
}

}  // namespace varnell::model_http
