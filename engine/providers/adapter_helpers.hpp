// Small routines the Messages-API executor and the other provider adapters
// share: the float writer of request bodies, the engine error of a failed
// response's status, the cancel callback every in-flight model request
// registers with its client's liveness monitor, the request log line, and
// the lookup of the server request id in a raw response head.
//
// The release of a request permit is RequestLimiter::release
// (request_limiter.hpp); the status table itself is statusClass and
// errorForStatusClass (http_errors.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string_view>

#include "engine/base/error.hpp"
#include "engine/base/text.hpp"
#include "engine/providers/http_errors.hpp"
#include "engine/providers/stream_liveness.hpp"

namespace varnell::http {
class Connection;
}  // namespace varnell::http

namespace varnell::json {

// Appends the shortest decimal text that reads back as the same 32-bit
// float, in plain notation without an exponent: 0.5 -> "0.5", 1 -> "1",
// 1e-7 -> "0.0000001", 3.4028235e38 -> "340282350000000000000000000000000000000"
// (the shortest digits, padded with zeros). A negative zero is "-0". A NaN or
// an infinity, which JSON cannot hold, is written as null. Allocation
// failure throws std::bad_alloc and leaves the buffer as it was.
void writeFloat(text::Buffer& buffer, float value);

}  // namespace varnell::json

namespace varnell::provider {

// The engine error of a failed response by its status and what its error
// body said: 401 TokenExpired, else CredentialRejected, else Unauthorized by
// the record's flags; 429 RateLimited; 500 ServerError; 502 BadGateway; 503
// and 529 ServiceUnavailable; every other status ContextWindowExceeded when
// the body mentioned a token limit, else HttpError. A 200 that reaches here
// failed in some other way and gives HttpError.
Error classifyHttpStatus(std::uint16_t status, const model_http::ErrorRecord& record) noexcept;

// What the request log line of an adapter shows.
struct RequestLogArgs {
  std::string_view url;
  std::uint64_t bodyBytes = 0;
  std::string_view cacheMode;
};

// When `scope` logs at INFO: one line with the local request id in its
// prefix, "POST <url> body_bytes=<n> cache_mode=<mode>". The URL goes through
// logSafe first, so user information and credential query values never
// reach the log.
void logPost(std::string_view scope, std::string_view localRequestId, const RequestLogArgs& args);

}  // namespace varnell::provider

namespace varnell::model_http {

// The in-flight request as its cancel callback sees it: the key of its
// liveness registration. The request attaches its connection once connected
// and detaches it before the connection goes.
//
// Threads: the cancel callback runs on whatever thread cancels (the session's
// abort, a TaskBatch watchdog, the liveness watchdog, with the monitor's lock
// held) while the owner may be blocked in a read of the connection. The
// context's own mutex is held only while a pointer is swapped or the socket
// is shut down, which never blocks; it is taken after the monitor's lock and
// the owner never calls the monitor while holding it.
class CancelContext {
 public:
  CancelContext() = default;
  CancelContext(const CancelContext&) = delete;
  CancelContext& operator=(const CancelContext&) = delete;

  // The request is connected: a cancel from now on shuts this connection
  // down. When a cancel already came while there was no connection, the
  // connection is shut down here at once, so that cancel is not lost.
  void attach(http::Connection& connection) noexcept;
  // The connection is about to go: later cancels no longer touch it. A
  // cancel running on another thread has finished with it when this
  // returns.
  void detach() noexcept;
  // A cancel arrived (with or without a connection).
  bool cancelled() const noexcept;

 private:
  friend void cancelConnection(CancelContext& context) noexcept;

  mutable std::mutex mutex_;
  http::Connection* connection_ = nullptr;
  bool cancelled_ = false;
};

// Marks the request's connection closing and shuts its socket down in both
// directions, so a read or write blocked on it returns at once with
// HttpConnectionClosing. Without a connection it only remembers the cancel
// (see attach). Never blocks and never calls the monitor.
void cancelConnection(CancelContext& context) noexcept;

// The name server request ids are read from, compared without regard to
// ASCII case, and the most of its value that is kept.
inline constexpr std::string_view kRequestIdHeader = "x-velnor-request-id";
inline constexpr std::size_t kServerRequestIdCapacity = 256;

// Walks a raw response head line by line (lines end at CRLF, the last one
// may end without it; the walk stops at the blank line that ends a head).
// The first line whose name (the text before its first ":", blanks and tabs
// trimmed) is the request-id header gives the value: the text after the
// colon with blanks and tabs trimmed, of which at most the first 256 bytes
// are copied to `out`. Returns the number of bytes copied; 0 when there is no
// such line (or its value is empty). Lines without a colon are skipped.
std::size_t parseHeaderLine(std::span<char, kServerRequestIdCapacity> out,
                            std::string_view head) noexcept;

}  // namespace varnell::model_http

namespace varnell::provider {

// The liveness callback of every provider client and of the MCP HTTP
// transport: `key` is the request's model_http::CancelContext, and this is
// cancelConnection on it.
void shutdownOnCancel(stream_liveness::Key key) noexcept;

}  // namespace varnell::provider
