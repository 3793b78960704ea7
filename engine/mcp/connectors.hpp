// MCP servers the host connects itself. A connector record (McpConnectorV1)
// carries host functions to open a connection, send requests, stream tool
// calls, send notifications and close; wrapping validates the records and
// builds one counted adapter per connector, through which the MCP client
// opens connections.
//
// Reference counting: an adapter starts with one reference (the wrapping's
// temporary reference, which the caller drops when done) and calls the host's
// retainConnector once; each open connection holds a reference of its own and
// has the host's retainConnector called for it. The last engine reference
// calls releaseConnector and frees the adapter. Counts change atomically and
// adapters may be used from any thread; host functions are called without
// engine locks held.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.hpp"
#include "engine/base/tool_digest.hpp"
#include "engine/interface/varnell.h"

namespace varnell::mcp {

// At most this many connectors in one call.
inline constexpr std::uint64_t kMaxConnectors = 64;
// Each connector text is at most this long.
inline constexpr std::uint64_t kMaxConnectorTextBytes = 1048576;
// All strings of one runtime creation together.
inline constexpr std::uint64_t kCallStringTotalLimit = 16777216;
// What one tool stream may deliver in all (129 MiB).
inline constexpr std::uint64_t kToolStreamCap = 135266304;

// The nine limits of a connector, in record order. The defaults apply when the
// host gives no quota record.
struct ConnectorQuota {
  static constexpr std::array<std::uint64_t, 9> kDefaults = {8388608, 1024,   256,   65536, 1048576,
                                                             64,      131072, 16384, 16};
  static constexpr std::array<std::uint64_t, 9> kMaximums = {
      8388608, 1024, 256, 65536, 1048576, 65535, 4294967295u, 16384, 16};

  std::array<std::uint64_t, 9> limits = kDefaults;
};

class ConnectorAdapter;

// One counted reference to an adapter; dropping it releases the reference.
class ConnectorRef {
 public:
  ConnectorRef() = default;
  // A new reference; ResourceLimit when the count would overflow.
  static std::expected<ConnectorRef, Error> retain(ConnectorAdapter& adapter) noexcept;

  ConnectorRef(ConnectorRef&& other) noexcept : adapter_(other.adapter_) {
    other.adapter_ = nullptr;
  }
  ConnectorRef& operator=(ConnectorRef&& other) noexcept;
  ConnectorRef(const ConnectorRef&) = delete;
  ConnectorRef& operator=(const ConnectorRef&) = delete;
  ~ConnectorRef() { reset(); }

  void reset() noexcept;
  ConnectorAdapter* get() const noexcept { return adapter_; }
  ConnectorAdapter* operator->() const noexcept { return adapter_; }
  ConnectorAdapter& operator*() const noexcept { return *adapter_; }
  explicit operator bool() const noexcept { return adapter_ != nullptr; }

 private:
  friend class ConnectorAdapter;
  friend struct ConnectorWrapper;
  explicit ConnectorRef(ConnectorAdapter* adopted) noexcept : adapter_(adopted) {}
  ConnectorAdapter* adapter_ = nullptr;
};

// The call's cancellation object as a host sees it through the cancellation
// query: the low bit of answer(context).
struct Cancellation {
  void* context = nullptr;
  std::uint32_t (*answer)(void* context) = nullptr;
};

// Where a tool stream's chunks go (the MCP client's side).
class StreamSink {
 public:
  virtual ~StreamSink() = default;
  // Takes one chunk (possibly empty). Failures: Aborted (cancelled),
  // ResourceLimit (a limit reached), ArtifactSinkClosed; anything else is a
  // write failure.
  virtual std::expected<void, Error> take(std::string_view chunk) = 0;
};

// A request answered with result 0.
struct ConnectorResponse {
  std::uint32_t status = 0;  // the HTTP status for kind 2, 0 for kind 1
  std::string body;          // a copy; the host's bytes are already handed back
};

// outcome 0: response holds the answer; 1 to 8: the host's request outcome.
struct RequestResult {
  std::uint32_t outcome = 0;
  ConnectorResponse response;
};

// An open connection of a connector. Destroying it closes it.
class Connection {
 public:
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { close(); }

  // Sends request bytes (a null pointer to the host when empty) with a
  // request kind; cancel may be null. Result 0 must leave a well-formed
  // response record (size 40, reserved words 0, a body pointer exactly when
  // the length is not 0, status 200 to 599 for kind 2 and 0 for kind 1, a
  // body no longer than quota limit 1); its body is copied. A result of 1 to
  // 8 with status 0 and no body is that outcome, a larger one
  // HostConnectorFatal; anything else InvalidConnectorResponse. The response
  // record is handed back with releaseResponse after every call.
  std::expected<RequestResult, Error> request(std::string_view bytes, std::uint32_t requestKind,
                                              const Cancellation* cancel);

  // Streams a tool call into the sink (129 MiB in all). Results 0 to 8 are
  // the stream outcome, others HostConnectorFatal; a chunk with a length but
  // no data is a protocol fault that makes the call InvalidConnectorResponse.
  std::expected<std::uint32_t, Error> toolStream(std::string_view bytes, std::uint32_t requestKind,
                                                 const Cancellation* cancel, StreamSink& sink);

  // HostNotifyFailed for any result other than 0.
  std::expected<void, Error> notify(std::string_view bytes);

  // Calls close with the context and the connector number, then
  // releaseConnector; the connection's adapter reference is dropped. Later
  // calls do nothing.
  void close() noexcept;

  void* handle() const noexcept { return handle_; }

 private:
  friend class ConnectorAdapter;
  Connection() = default;

  ConnectorRef adapter_;
  void* handle_ = nullptr;
  bool open_ = false;
};

// An open attempt: a connection, or the host's refusal reason (1 to 5).
struct OpenResult {
  std::unique_ptr<Connection> connection;
  std::uint32_t refusal = 0;
};

class ConnectorAdapter {
 public:
  ConnectorAdapter(const ConnectorAdapter&) = delete;
  ConnectorAdapter& operator=(const ConnectorAdapter&) = delete;

  // Adds a reference; ResourceLimit when the count would overflow.
  std::expected<void, Error> retain() noexcept;
  // Drops a reference; the last one calls releaseConnector and frees the
  // adapter.
  void release() noexcept;

  // Opens a connection: mode 1 or 2, transport kind 1 to 3 (any other is
  // InvalidConnector without a call). Result 0 with a handle gives a
  // connection (retainConnector is called for it); 0 without a handle is
  // InvalidConnectorResponse; 1 to 5 without a handle a refusal; any other
  // result with a handle closes the handle and is InvalidConnectorResponse;
  // the rest HostConnectorFatal.
  std::expected<OpenResult, Error> open(std::uint32_t mode, std::uint32_t transport,
                                        std::uint64_t extra);

  std::uint32_t connectorNumber() const noexcept { return connectorNumber_; }
  std::uint32_t kind() const noexcept { return kind_; }
  const ConnectorQuota& quota() const noexcept { return quota_; }
  std::uint32_t refCount() const noexcept { return refs_.load(std::memory_order_acquire); }

  // Lets tests reach the top of the count.
  void setRefCountForTesting(std::uint32_t count) noexcept { refs_.store(count); }

 private:
  friend class Connection;
  friend struct ConnectorWrapper;
  ConnectorAdapter(const McpConnectorV1& record, const ConnectorQuota& quota) noexcept;
  ~ConnectorAdapter() = default;

  void* context_;
  McpConnectorOpenFn open_;
  McpConnectorRequestFn request_;
  McpConnectorToolStreamFn requestToolStream_;
  McpConnectorNotifyFn notify_;
  McpConnectorCloseFn close_;
  McpConnectorReleaseResponseFn releaseResponse_;
  McpConnectorRefFn retainConnector_;
  McpConnectorRefFn releaseConnector_;
  std::uint32_t connectorNumber_;
  std::uint32_t kind_;
  ConnectorQuota quota_;
  std::atomic<std::uint32_t> refs_{1};
};

// A validated connector as the MCP client keeps it. The texts are borrowed
// from the host's record for the duration of the call that wrapped it;
// whoever keeps the definition copies them and retains the factory.
struct ConnectorDefinition {
  tools::Digest bindingDigest{};
  tools::Digest identityDigest{};
  std::string_view serverId;
  std::string_view secondText;
  std::string_view thirdText;
  std::uint8_t connectorClass = 0;  // 0 to 3
  std::uint32_t kind = 0;           // 1 or 2
  ConnectorQuota quota;
  // Opens connections (open), and is retained and released by those who
  // keep the definition.
  ConnectorAdapter* factory = nullptr;
};

struct WrappedConnectors {
  std::vector<ConnectorDefinition> definitions;
  // One temporary reference per adapter, in the same order.
  std::vector<ConnectorRef> references;
};

// Validates and wraps the host's connectors in array order; the first failure
// releases what was built. More than 64 connectors or more than the
// connector limit: ResourceLimit; count 0: nothing; a null array:
// InvalidArgument. Per connector: a malformed record InvalidArgument; a text
// above 1 MiB or the call's running string total (stringTotal, updated)
// above 16 MiB ResourceLimit; a missing text pointer or an empty second or
// third text InvalidArgument, invalid UTF-8 InvalidUtf8; a quota record of
// the wrong size or with reserved words set InvalidArgument, limit 6 above
// 65535 or limit 7 above 2^32-1 Overflow, a zero limit, limit 1 below limit
// 5 or a limit above its maximum ResourceLimit.
std::expected<WrappedConnectors, Error> wrapConnectors(const McpConnectorV1* connectors,
                                                       std::uint64_t count,
                                                       std::uint64_t connectorLimit,
                                                       std::uint64_t& stringTotal);

}  // namespace varnell::mcp
