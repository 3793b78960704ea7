// The steps of a model request that do not depend on one provider's API:
// completing and sending the request head and body, fixing the Connection
// header, receiving the response head, copying the facts of a response head
// into the calling thread's attempt report, the body reader, closing a
// dedicated client, the unreachable-endpoint text and the connection-class
// test. The Messages-API executor and the adapters of the other protocols
// call them alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/base/error.hpp"
#include "engine/base/http_client.hpp"
#include "engine/providers/sse.hpp"

namespace varnell::model_http {

// What sendHead puts into headers still at their default.
inline constexpr std::string_view kUserAgent = "quillmarks/0.18.0-fork.1";
inline constexpr std::string_view kAcceptEncoding = "identity";

// The names a server request id is read from for the attempt report, in
// order of preference.
inline constexpr std::string_view kRequestIdHeaders[] = {
    "x-velnor-request-id", "request-id",       "x-request-id",
    "x-goog-request-id",   "x-amzn-requestid", "x-ms-request-id",
};

// Completes the default headers (Accept-Encoding "identity" and User-Agent
// kUserAgent, each only while still at its default; an omitted or replaced
// header keeps its state), sends the head with a Content-Length of the body,
// then the whole body, and flushes. Any failure marks the connection closing
// and is returned.
std::expected<void, Error> sendHead(http::Connection& connection, std::string_view body);

// Fixes the Connection header before sending: nothing when it is no longer
// at its default; omitted when an extra header is named "connection" (any
// case), so that header alone is sent; otherwise replaced by "keep-alive".
void setKeepAlive(http::Request& request);

// Receives the response head. A 1xx, 204 or 304 response marks the
// connection closing so it is never reused.
std::expected<http::ResponseHead, Error> receiveHead(http::Connection& connection);

// Copies the facts of a response head into the calling thread's attempt
// report; nothing without one. The server request id is the value of the
// first name of kRequestIdHeaders found on a line with a non-empty value;
// the credential tag is made from the last word of `authorization`. The
// report gets the status, the Retry-After, the tag and the request id
// (printable, redacted, at most 128 bytes); the newest attempt entry, while
// it has no status yet, the status and the request id (at most 96 bytes).
void parseResponseHead(std::uint16_t status, const http::ResponseHead& head,
                       std::string_view authorization);

// The response body as a byte source. The framing (none for HEAD and for
// 1xx, 204 and 304; chunked; Content-Length; until the close) is the
// connection's, decided when the head arrived.
class BodyReader final : public sse::ByteSource {
 public:
  explicit BodyReader(http::Connection& connection) noexcept : connection_(connection) {}
  std::expected<std::size_t, Error> read(std::span<char> buffer) override {
    return connection_.readBody(buffer);
  }

 private:
  http::Connection& connection_;
};

inline BodyReader bodyReader(http::Connection& connection) noexcept {
  return BodyReader(connection);
}

// Closes a dedicated client (its trust store goes with it); nothing for none.
// Connections opened through it keep what they need and live on.
void closeConnection(std::optional<http::Client>& client) noexcept;

// "Could not reach the model endpoint: <error>." (built in 96 bytes; the
// shorter "Could not reach the model endpoint." when the name does not fit).
std::string unreachableMessage(Error error);
// Stores that text as an endpoint failure of kind connection in the calling
// thread's attempt report; nothing without one.
void unreachableText(Error error);

// The failures that mean the endpoint could not be reached or the
// connection broke: WriteFailed, ConnectionResetByPeer, EndOfStream,
// BrokenPipe, ReadFailed, ConnectionRefused, NetworkUnreachable,
// TlsInitializationFailed, HttpConnectionClosing, ConnectionTimedOut,
// ConnectFailed, TemporaryNameServerFailure, UnexpectedReadFailure,
// UnexpectedWriteFailure.
bool isConnectionError(Error error) noexcept;

}  // namespace varnell::model_http
