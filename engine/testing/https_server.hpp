// A scripted loopback HTTP and HTTPS server for tests (test support only,
// linked into test binaries).
//
// It listens on 127.0.0.1 (or another loopback address) at an ephemeral port
// and serves each connection on a thread of its own. For HTTPS it makes, at
// start and in memory, a certificate authority and a leaf certificate for the
// names asked for ("localhost" and 127.0.0.1 by default); clients trust the
// authority through `caPem()`. Every request takes the next script of the
// queue: by default the server first reads the whole request (head and body,
// Content-Length or chunked) and records it, then the script writes whatever
// it likes through its `Peer`. When the script returns, the connection is
// closed (with a TLS close_notify) unless the script asked to keep it open
// (`Peer::keepOpen`): then the next request on it takes the next script, and
// the server closes it when the client does, or when no request came within
// the idle time asked for. A request that finds the queue empty gets a 500
// response.
//
// Creating a server ignores SIGPIPE process-wide, as the engine does at
// start-up. The destructor stops the thread (pauses and waits of a running
// script end at once) and joins it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnell::http::testing {

struct RecordedRequest {
  std::string head;  // request line through the blank line, as received
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;     // decoded: chunks joined
  std::string rawBody;  // as received, chunk framing and trailers included

  // The first header of this name (compared without regard to case).
  std::optional<std::string> header(std::string_view name) const;
};

// One accepted connection, as a script sees it.
class Peer {
 public:
  virtual ~Peer() = default;
  // Writes all bytes; false when the client is gone or the server stops.
  virtual bool write(std::string_view bytes) = 0;
  // Sleeps; false (early) when the server stops.
  virtual bool pause(std::uint64_t millis) = 0;
  // Returns when the client closes or shuts down its side, or the server
  // stops; bytes that arrive meanwhile are dropped.
  virtual void waitForClientClose() = 0;
  // Closes at once with a TCP reset, no TLS close_notify.
  virtual void reset() = 0;
  // Closes at once, without a TLS close_notify (a plain end of the stream).
  virtual void closeWithoutNotify() = 0;
  // The request read before the script ran; null when none was read.
  virtual const RecordedRequest* request() const = 0;
  // After this script, wait for a next request on the connection; with
  // `idleCloseMillis` above 0 close it when none began within that time
  // (with a TLS close_notify when `notify`, else a plain end of stream).
  virtual void keepOpen(std::uint64_t idleCloseMillis = 0, bool notify = true) = 0;
};

using Script = std::function<void(Peer&)>;

struct ScriptedServerOptions {
  bool tls = true;
  // Names in the leaf certificate: IP addresses become IP entries, the
  // others DNS entries.
  std::vector<std::string> certificateNames = {"localhost", "127.0.0.1"};
  // The IPv4 loopback address to listen on.
  std::string address = "127.0.0.1";
};

class ScriptedServer {
 public:
  explicit ScriptedServer(ScriptedServerOptions options = {});
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::uint16_t port() const noexcept;
  // The authority certificate as PEM text (empty for plain HTTP).
  const std::string& caPem() const noexcept;
  // "https://127.0.0.1:<port><target>" (http without TLS).
  std::string url(std::string_view target = "/", std::string_view host = "127.0.0.1") const;

  // Queues the script for the next connection. Without `readRequest` the
  // script runs right after accepting (and the TLS handshake), and the
  // request is neither read nor recorded.
  void push(Script script, bool readRequest = true);

  std::vector<RecordedRequest> requests() const;
  std::size_t connectionsAccepted() const noexcept;
  std::size_t handshakeFailures() const noexcept;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// Ready-made scripts.

// A whole response. Content-Length is added unless the headers hold a
// Content-Length or Transfer-Encoding.
Script respond(int status, std::vector<std::pair<std::string, std::string>> headers,
               std::string body);
// A chunked response: one chunk per piece, then the final chunk, the
// trailer lines given (each ending in CRLF) and the blank line.
Script respondChunked(int status, std::vector<std::pair<std::string, std::string>> headers,
                      std::vector<std::string> pieces, std::string trailers = "");
// Exactly these bytes.
Script respondRaw(std::string bytes);
// The pieces in order, pausing between them.
Script respondInPieces(std::vector<std::string> pieces, std::uint64_t pauseMillis);
// These bytes, then nothing until the client goes away.
Script stallAfter(std::string bytes);
// Closes the connection without writing anything.
Script closeWithoutResponse();
// Closes the connection at once with a TCP reset.
Script resetWithoutResponse();
// `script`, then the connection is kept for a next request (Peer::keepOpen).
Script keepingOpen(Script script, std::uint64_t idleCloseMillis = 0, bool notify = true);

}  // namespace varnell::http::testing
