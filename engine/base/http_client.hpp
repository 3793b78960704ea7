// A small HTTP/1.1 client over sockets, with TLS through OpenSSL, for every
// component that talks HTTP (model endpoints, the log transport, the MCP
// HTTP transport, web tools, the UI process's pooled transport).
//
// `Client::open` resolves the host, connects (watching an optional cancel
// flag and a connect time limit) and, for https, completes the TLS handshake
// with full peer verification. The returned `Connection` sends the head and
// body, receives the response head and hands out the body pull-style.
// Redirects are never followed: a 3xx response comes back to the caller with
// its Location.
//
// By default a connection carries one request. Callers that pool connections
// opt in to more: `resolve` as a step of its own and `Client::openAt` for one
// chosen address, `Connection::next` for a further request once a response
// was read whole, buffered-byte counts and the socket for an idle check,
// `Client::reloadTrust` and `setVerificationTime`, and decoded bodies
// (`OpenOptions::decodeContent`, `Connection::readDecoded`).
//
// Threads: a `Connection` is used by one thread at a time, except
// `markClosing`, `shutdownSocket`, `closing` and `transportStats`, which any
// thread may call while another one is blocked in a send or a read. A
// `Client` may open connections from several threads at once.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.hpp"
#include "engine/base/secret.hpp"

namespace varnell::http {

// A response head (status line, header lines and the blank line) longer than
// this fails with HttpHeadersOversize; so do trailers of a chunked body.
inline constexpr std::size_t kMaxHeadBytes = 65536;
inline constexpr std::size_t kMaxTrailerBytes = 65536;
// A chunk-size line (hexadecimal size and extensions) longer than this fails
// with HttpChunkInvalid.
inline constexpr std::size_t kMaxChunkLineBytes = 8192;

// The values the layer writes for standard headers left at their default.
inline constexpr std::string_view kDefaultUserAgent = "varnell-http";
inline constexpr std::string_view kDefaultConnection = "close";
inline constexpr std::string_view kDefaultAcceptEncoding = "identity";

enum class Scheme : std::uint8_t { http, https };

// An absolute http or https URL, split for a request.
struct Uri {
  Scheme scheme = Scheme::http;
  // The host as given; an IPv6 literal without its brackets.
  std::string host;
  std::uint16_t port = 80;
  // Path and query ("/" when the URL has no path); the fragment is dropped.
  std::string target = "/";
  bool ipLiteral = false;  // host is an IPv4 or IPv6 address
  bool ipv6 = false;       // host is an IPv6 address

  // "http://host[:port][/path][?query][#fragment]" or the same with https.
  // The scheme is matched without regard to case. Refused with InvalidUrl:
  // other schemes, user information ("user@host"), an empty host, a bad IPv6
  // literal, a port that is empty, not decimal or outside 1..65535, and
  // control characters, blanks or bytes above 0x7e anywhere.
  static std::expected<Uri, Error> parse(std::string_view text);

  std::uint16_t defaultPort() const noexcept { return scheme == Scheme::https ? 443 : 80; }
  // The Host header value: the host (IPv6 in brackets), with ":port" when
  // the port is not the scheme's default.
  std::string authority() const;
};

// One socket address (IPv4 or IPv6, with its port) as the resolver gives it.
struct Address {
  std::array<std::byte, 28> bytes{};  // a sockaddr_in or sockaddr_in6
  std::uint8_t length = 0;
  bool ipv6 = false;

  // An IPv4 or IPv6 literal (no brackets, no zone) with a port.
  static std::optional<Address> fromLiteral(std::string_view host, std::uint16_t port);
  // The address without its port ("127.0.0.1", "::ffff:127.0.0.2").
  std::string text() const;
  std::uint16_t port() const noexcept;
  bool operator==(const Address&) const = default;
};

inline constexpr std::size_t kMaxResolvedAddresses = 16;

// Looks the host up for stream sockets: the addresses in the resolver's
// order, duplicates dropped, at most `limit`. UnknownHostName (also for an
// answer without addresses), TemporaryNameServerFailure, NameServerFailure,
// OutOfMemory or ConnectFailed.
std::expected<std::vector<Address>, Error> resolve(std::string_view host, std::uint16_t port,
                                                   std::size_t limit = kMaxResolvedAddresses);

// The state of one standard header of a request.
enum class HeaderState : std::uint8_t {
  defaulted,  // the layer writes its own value (or nothing, when it has none)
  omitted,    // no such line is sent
  replaced,   // the given value is sent
};

class HeaderSetting {
 public:
  HeaderSetting() = default;
  static HeaderSetting omit();
  static HeaderSetting replace(std::string_view value);

  HeaderState state() const noexcept { return state_; }
  bool isDefault() const noexcept { return state_ == HeaderState::defaulted; }
  // The replacement value; empty unless replaced.
  std::string_view value() const noexcept { return value_.reveal(); }

 private:
  HeaderState state_ = HeaderState::defaulted;
  Secret value_;  // may be a credential (Authorization)
};

// The standard headers, sent in this order before the framing header and
// the extra headers. Defaults: Host is the URI's authority; Authorization
// and Content-Type have no value of the layer's own (nothing is sent);
// User-Agent, Connection and Accept-Encoding are the kDefault... values.
struct StandardHeaders {
  HeaderSetting host;
  HeaderSetting authorization;
  HeaderSetting userAgent;
  HeaderSetting connection;
  HeaderSetting acceptEncoding;
  HeaderSetting contentType;
};

// An extra request header. Values are wiped when released, since any of
// them may carry a credential ("x-api-key").
struct Header {
  std::string name;
  Secret value;
};

struct Request {
  std::string method = "GET";
  Uri uri;
  StandardHeaders headers;
  // Sent in this order, after the standard headers, names as given.
  // Content-Length and Transfer-Encoding are the layer's own (refused here
  // with InvalidHeader); a header name must be an HTTP token, and no value
  // may hold CR, LF or NUL.
  std::vector<Header> extraHeaders;

  void addHeader(std::string_view name, std::string_view value);
};

// How the request body is framed on the wire.
struct OutgoingBody {
  enum class Kind : std::uint8_t { none, contentLength, chunked };
  Kind kind = Kind::none;
  std::uint64_t length = 0;

  static OutgoingBody none() noexcept { return {}; }
  static OutgoingBody ofLength(std::uint64_t bytes) noexcept {
    return {Kind::contentLength, bytes};
  }
  static OutgoingBody chunked() noexcept { return {Kind::chunked, 0}; }
};

struct HeaderField {
  std::string name;   // as received
  std::string value;  // blanks and tabs around it removed
};

// How the response body is delimited.
enum class BodyFraming : std::uint8_t {
  none,           // HEAD request, or status 1xx, 204, 304
  chunked,        // Transfer-Encoding ending in chunked
  contentLength,  // Content-Length
  untilClose,     // everything until the server closes the connection
};

struct ResponseHead {
  std::uint16_t status = 0;
  std::uint8_t versionMinor = 1;  // HTTP/1.<minor>
  std::string reason;
  // The head as received: status line through the blank line.
  std::string bytes;
  std::vector<HeaderField> fields;  // in order of arrival
  std::optional<std::uint64_t> contentLength;
  bool chunked = false;
  bool connectionClose = false;  // "Connection: close", or HTTP/1.0

  // The value of the first field with this name (compared without regard to
  // case); nothing when there is none.
  std::optional<std::string_view> find(std::string_view name) const noexcept;
};

// Peer verification of an https connection is always on: the peer's chain
// must lead to a trusted certificate and the certificate must be valid for
// the URI's host name or IP address. Trusted are the system's store and the
// certificates given here.
struct TlsSettings {
  // PEM text, each holding one or more certificates (how tests trust their
  // own authority, and how a deployment adds a private one).
  std::vector<std::string> extraTrustedPem;
  // Off: only the certificates above are trusted (a deployment that talks to
  // its own authority alone; tests, which skip loading the system bundle).
  // Verification stays on either way.
  bool trustSystemStore = true;
  // Room for a pinned peer certificate mode (trust exactly one certificate,
  // given by its DER bytes or digest, instead of a chain): it belongs here
  // and in `applyVerifyPolicy` in http_client.cpp. Not built yet.
};

struct OpenOptions {
  // Bit 0 set means cancelled; read (never written) while connecting, during
  // the handshake and whenever a send or read waits. A cancel ends the
  // operation with Aborted within about 100 ms.
  const std::atomic<std::uint8_t>* cancel = nullptr;
  // Limit for connecting and the TLS handshake together; 0: none beyond
  // the system's own.
  std::uint64_t connectTimeoutMillis = 0;
  // Longest wait of one send or read for the socket to make progress;
  // exceeding it fails with ConnectionTimedOut. 0: no limit.
  std::uint64_t ioTimeoutMillis = 0;
  // Called on the reading thread whenever raw bytes arrive from the socket
  // (TLS records included), with their count. Must be short.
  std::function<void(std::size_t bytes)> onTransportBytes;
  // Reads the response's Content-Encoding: identity, gzip (x-gzip), deflate
  // (with or without its zlib wrapper) and zstd (windows up to 8 MiB) are
  // decoded by readDecoded; any other coding (compress among them) or a
  // list of several fails receiveHead with HttpHeadersInvalid, as a head the
  // client cannot use. Off: the header is not looked at.
  bool decodeContent = false;
};

enum class ContentCoding : std::uint8_t { identity, gzip, deflate, zstd };

// Counts of raw bytes from the socket, readable from any thread.
struct TransportStats {
  std::uint64_t bytesReceived = 0;
  // Monotonic milliseconds (varnell::clock::monotonicMillis) of the latest
  // arrival; 0 before the first byte.
  std::uint64_t lastByteMillis = 0;
};

// What the reads of a connection left behind in its transport, for the
// report of a failed read: the last read error of the socket and of the TLS
// layer above it, and whether the TLS layer saw the end of its input (the
// peer's close_notify, or the socket's end under it). Without TLS the two
// TLS fields are none and false.
struct TransportState {
  Error tlsError = Error::None;
  Error socketError = Error::None;
  bool tlsEnded = false;
  bool tls = false;  // an https connection

  bool operator==(const TransportState&) const = default;
};

// Failures of the layer, by the engine error they give:
//   InvalidUrl                  the URL does not parse
//   InvalidHeader               a method, header name or value that could not
//                               be sent safely (CR, LF, NUL, not a token),
//                               or a framing header among the extra ones
//   InvalidArgument             bad trusted PEM text; a body longer or
//                               shorter than its declared Content-Length
//   UnknownHostName             the name does not resolve
//   TemporaryNameServerFailure  the resolver asked to try again later
//   NameServerFailure           the resolver failed for good
//   ConnectionRefused, NetworkUnreachable, ConnectionTimedOut, ConnectFailed
//   TlsInitializationFailed     the TLS handshake failed for a reason other
//                               than the peer's certificate
//   TlsCertificateInvalid       the peer's certificate did not verify
//                               (untrusted chain, expired, wrong host name);
//                               never reported as a connection failure
//   Aborted                     the cancel flag was set
//   HttpConnectionClosing       the socket was shut down by shutdownSocket,
//                               or the connection failed earlier
//   WriteFailed, BrokenPipe, ConnectionResetByPeer, UnexpectedWriteFailure
//   ReadFailed, EndOfStream (the peer closed before the response or its body
//                               was complete), UnexpectedReadFailure
//   HttpHeadersInvalid, HttpHeadersOversize, HttpChunkInvalid
//
// Calls out of order (sendHead twice, writeBody without a body, readBody
// before receiveHead) are programming errors and stop the process.
class Connection {
 public:
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The request this connection carries; its headers may still be changed
  // until sendHead.
  Request& request() noexcept;
  const Request& request() const noexcept;

  // Writes the request head with the framing of `body`. With no body (or a
  // length of 0) the request is complete and flushed; otherwise writeBody
  // and finishBody follow.
  std::expected<void, Error> sendHead(OutgoingBody body);
  // Content-Length bodies: appended, never beyond the declared length.
  // Chunked bodies: one chunk per non-empty call.
  std::expected<void, Error> writeBody(std::string_view bytes);
  // Completes the body (the final empty chunk when chunked; the declared
  // length must have been written) and flushes.
  std::expected<void, Error> finishBody();
  // sendHead, writeBody and finishBody for a whole body. A Content-Length is
  // sent when the body is not empty, or for POST, PUT and PATCH.
  std::expected<void, Error> send(std::string_view body);

  // Receives the response head. Interim responses (100-199 except 101) are
  // read and dropped. Decides the body framing.
  std::expected<ResponseHead, Error> receiveHead();
  // The head received last (empty before receiveHead succeeds).
  const ResponseHead& response() const noexcept;
  BodyFraming bodyFraming() const noexcept;

  // Reads body bytes into `out` (not empty); 0 means the body is complete.
  // Chunk sizes, extensions and trailers are consumed here and never reach
  // the caller. An https body that runs until the close must end with the
  // server's close_notify: a bare close may be a cut, and fails with
  // EndOfStream. After a failure every later read gives the same error.
  std::expected<std::size_t, Error> readBody(std::span<char> out);

  // Any thread: the connection must not be reused (it never is; the flag is
  // for callers that track it). Also set by any send or read failure, by a
  // 1xx, 204 or 304 status, "Connection: close", a body that runs until the
  // close, and shutdownSocket.
  void markClosing() noexcept;
  bool closing() const noexcept;
  // Any thread: marks the connection closing and shuts the socket down in
  // both directions, so a blocked send or read returns at once with
  // HttpConnectionClosing, and so does every later one. Safe against the
  // owner destroying the connection only when the caller makes sure the
  // connection outlives this call (as the liveness monitor's registration
  // does).
  void shutdownSocket() noexcept;

  TransportStats transportStats() const noexcept;
  // The reading thread only, after a read failed.
  TransportState transportState() const noexcept;

  // ---- for callers that decode bodies (OpenOptions::decodeContent)

  ContentCoding contentCoding() const noexcept;
  // Decoded body bytes into `out` (not empty); 0 once the encoded body and
  // the body itself have ended. A body that is cut short or does not decode
  // fails with DecompressFailed. Decoding buffers are wiped when freed.
  std::expected<std::size_t, Error> readDecoded(std::span<char> out);

  // ---- for callers that keep connections

  // The response was read to its end (or had no body), nothing is left in
  // the read or write buffer, and the connection is not closing.
  bool reusable() const noexcept;
  // Starts the next request on a reusable connection (a programming error
  // otherwise): the send and receive state start over; the buffers were
  // wiped when the previous exchange ended.
  void next(Request request);
  // Replaces the cancel flag of OpenOptions (null: none); a kept connection
  // takes the flag of the operation that uses it next.
  void setCancel(const std::atomic<std::uint8_t>* cancel) noexcept;
  // Bytes received but not yet handed out (the read buffer and, for TLS,
  // decrypted bytes OpenSSL holds), and bytes written but not yet flushed.
  std::size_t bufferedReadBytes() const noexcept;
  std::size_t bufferedWriteBytes() const noexcept;
  // The socket, for a non-blocking look at an idle connection; -1 when gone.
  int socketHandle() const noexcept;
  // The host, port and scheme the connection was opened for.
  const Uri& origin() const noexcept;

  struct Impl;

 private:
  friend class Client;
  explicit Connection(std::unique_ptr<Impl> impl) noexcept;
  std::unique_ptr<Impl> impl_;
};

class Client {
 public:
  // Loads the system's trust store and the extra certificates. Fails with
  // InvalidArgument for PEM text without a certificate, and with
  // TlsInitializationFailed when OpenSSL cannot set up a context.
  static std::expected<Client, Error> create(const TlsSettings& settings = {});

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // Checks the request (InvalidHeader, InvalidUrl), connects and, for https,
  // completes the handshake. A connection lives on after its client.
  std::expected<std::unique_ptr<Connection>, Error> open(Request request,
                                                         OpenOptions options = {}) const;
  // The same against one given address: the request's host still gives the
  // Host header, the SNI name and the name the certificate must match.
  std::expected<std::unique_ptr<Connection>, Error> openAt(Request request, const Address& address,
                                                           OpenOptions options = {}) const;

  // Loads the trust store afresh from `settings` and swaps it in for the
  // handshakes that follow (a handshake under way keeps the store it took).
  // Failures as for create; the previous store stays then.
  std::expected<void, Error> reloadTrust(const TlsSettings& settings);
  // The time (Unix seconds) certificates are checked against; none: the
  // current time at each check.
  void setVerificationTime(std::optional<std::int64_t> unixSeconds);

  struct Context;

 private:
  explicit Client(std::shared_ptr<Context> context) noexcept;
  std::shared_ptr<Context> context_;
};

}  // namespace varnell::http
