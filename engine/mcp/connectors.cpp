#include "engine/mcp/connectors.hpp"

#include <algorithm>
#include <limits>
#include <new>
#include <utility>

#include "engine/base/panic.hpp"
#include "engine/base/text.hpp"

namespace varnell::mcp {

namespace {

constexpr std::uint32_t kConnectorRecordSize = 232;
constexpr std::uint32_t kCallbackTableSize = 88;
constexpr std::uint32_t kQuotaRecordSize = 96;
constexpr std::uint32_t kResponseRecordSize = 40;
constexpr std::uint32_t kCancellationRecordSize = 40;
constexpr std::uint32_t kStreamSinkRecordSize = 56;

static_assert(sizeof(McpConnectorV1) == kConnectorRecordSize);
static_assert(sizeof(ConnectorQuotaV1) == kQuotaRecordSize);
static_assert(sizeof(McpResponseV1) == kResponseRecordSize);
static_assert(sizeof(McpCancellationV1) == kCancellationRecordSize);
static_assert(sizeof(McpStreamSinkV1) == kStreamSinkRecordSize);

bool allZero(const std::uint8_t (&bytes)[32]) noexcept {
  return std::all_of(std::begin(bytes), std::end(bytes), [](std::uint8_t b) { return b == 0; });
}

tools::Digest copyDigest(const std::uint8_t (&bytes)[32]) noexcept {
  tools::Digest out{};
  std::copy(std::begin(bytes), std::end(bytes), out.begin());
  return out;
}

std::string_view view(const StringV1& s) noexcept {
  return s.len == 0 ? std::string_view()
                    : std::string_view(reinterpret_cast<const char*>(s.ptr), s.len);
}

const std::uint8_t* bytesPointer(std::string_view bytes) noexcept {
  return bytes.empty() ? nullptr : reinterpret_cast<const std::uint8_t*>(bytes.data());
}

// The cancellation query a host calls: the low bit of the call's
// cancellation object, 1 when there is none.
std::uint32_t cancellationQuery(void* userData) noexcept {
  const auto* cancel = static_cast<const Cancellation*>(userData);
  if (cancel == nullptr || cancel->answer == nullptr) return 1;
  return cancel->answer(cancel->context) & 1u;
}

struct CancellationRecord {
  McpCancellationV1 record{};
  const McpCancellationV1* pointer = nullptr;

  explicit CancellationRecord(const Cancellation* cancel) noexcept {
    if (cancel == nullptr) return;
    record.struct_size = kCancellationRecordSize;
    record.user_data = const_cast<Cancellation*>(cancel);
    record.check = &cancellationQuery;
    pointer = &record;
  }
};

// Engine-side state of one tool stream.
struct StreamState {
  StreamSink* target;
  std::uint64_t total = 0;
  bool protocolFault = false;
};

std::uint32_t streamWrite(void* userData, const std::uint8_t* chunk,
                          std::uint64_t chunkLength) noexcept {
  auto* state = static_cast<StreamState*>(userData);
  if (state == nullptr) return 3;
  if (chunk == nullptr && chunkLength != 0) {
    state->protocolFault = true;
    return 3;
  }
  if (chunkLength > kToolStreamCap - state->total) return 2;
  std::string_view bytes =
      chunkLength == 0 ? std::string_view()
                       : std::string_view(reinterpret_cast<const char*>(chunk), chunkLength);
  std::expected<void, Error> taken;
  try {
    taken = state->target->take(bytes);
  } catch (...) {
    return 3;
  }
  if (taken) {
    state->total += chunkLength;
    return 0;
  }
  switch (taken.error()) {
    case Error::Aborted:
      return 1;
    case Error::ResourceLimit:
      return 2;
    case Error::ArtifactSinkClosed:
      return 4;
    default:
      return 3;
  }
}

// Steps 2 to 5 of wrapping for one record.
std::expected<ConnectorQuota, Error> checkConnector(const McpConnectorV1& c,
                                                    std::uint64_t& stringTotal) {
  if (c.struct_size != kConnectorRecordSize || c.reserved != 0 || c.reserved2 != 0 ||
      c.callback_table_size != kCallbackTableSize || c.reserved3 != 0 || c.reserved4 != 0 ||
      c.open == nullptr || c.request == nullptr || c.request_tool_stream == nullptr ||
      c.notify == nullptr || c.close == nullptr || c.release_response == nullptr ||
      c.retain_connector == nullptr || c.release_connector == nullptr ||
      allZero(c.identity_digest) || (c.kind != 1 && c.kind != 2) || c.connector_class < 1 ||
      c.connector_class > 4 || c.connector_number == 0) {
    return std::unexpected(Error::InvalidArgument);
  }

  const StringV1* texts[3] = {&c.server_id, &c.second_text, &c.third_text};
  for (const StringV1* t : texts) {
    if (t->len > kMaxConnectorTextBytes || t->len > kCallStringTotalLimit - stringTotal) {
      return std::unexpected(Error::ResourceLimit);
    }
    stringTotal += t->len;
  }
  for (std::size_t i = 0; i < 3; ++i) {
    const StringV1& t = *texts[i];
    if (t.ptr == nullptr && t.len != 0) return std::unexpected(Error::InvalidArgument);
    if (!text::isValidUtf8(view(t))) return std::unexpected(Error::InvalidUtf8);
    if (i > 0 && t.len == 0) return std::unexpected(Error::InvalidArgument);
  }

  ConnectorQuota quota;
  if (c.quota != nullptr) {
    const ConnectorQuotaV1& q = *c.quota;
    if (q.struct_size != kQuotaRecordSize || q.reserved != 0 || q.reserved_tail[0] != 0 ||
        q.reserved_tail[1] != 0) {
      return std::unexpected(Error::InvalidArgument);
    }
    if (q.limits[5] > 65535 || q.limits[6] > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(Error::Overflow);
    }
    for (std::size_t i = 0; i < 9; ++i) {
      if (q.limits[i] == 0) return std::unexpected(Error::ResourceLimit);
    }
    if (q.limits[0] < q.limits[4]) return std::unexpected(Error::ResourceLimit);
    for (std::size_t i = 0; i < 9; ++i) {
      if (q.limits[i] > ConnectorQuota::kMaximums[i]) return std::unexpected(Error::ResourceLimit);
      quota.limits[i] = q.limits[i];
    }
  }
  return quota;
}

}  // namespace

// Builds adapters; a friend of ConnectorAdapter and ConnectorRef.
struct ConnectorWrapper {
  static std::expected<ConnectorRef, Error> make(const McpConnectorV1& record,
                                                 const ConnectorQuota& quota) {
    ConnectorAdapter* adapter = new (std::nothrow) ConnectorAdapter(record, quota);
    if (adapter == nullptr) return std::unexpected(Error::OutOfMemory);
    record.retain_connector(record.context);
    return ConnectorRef(adapter);
  }
};

// ---------------------------------------------------------------------------
// References

std::expected<ConnectorRef, Error> ConnectorRef::retain(ConnectorAdapter& adapter) noexcept {
  if (auto r = adapter.retain(); !r) return std::unexpected(r.error());
  return ConnectorRef(&adapter);
}

ConnectorRef& ConnectorRef::operator=(ConnectorRef&& other) noexcept {
  if (this != &other) {
    reset();
    adapter_ = std::exchange(other.adapter_, nullptr);
  }
  return *this;
}

void ConnectorRef::reset() noexcept {
  if (adapter_ != nullptr) std::exchange(adapter_, nullptr)->release();
}

ConnectorAdapter::ConnectorAdapter(const McpConnectorV1& record,
                                   const ConnectorQuota& quota) noexcept
    : context_(record.context),
      open_(record.open),
      request_(record.request),
      requestToolStream_(record.request_tool_stream),
      notify_(record.notify),
      close_(record.close),
      releaseResponse_(record.release_response),
      retainConnector_(record.retain_connector),
      releaseConnector_(record.release_connector),
      connectorNumber_(record.connector_number),
      kind_(record.kind),
      quota_(quota) {}

std::expected<void, Error> ConnectorAdapter::retain() noexcept {
  std::uint32_t count = refs_.load(std::memory_order_relaxed);
  do {
    if (count == 0) panic("ConnectorAdapter::retain after the last release");
    if (count == std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(Error::ResourceLimit);
    }
  } while (!refs_.compare_exchange_weak(count, count + 1, std::memory_order_relaxed));
  return {};
}

void ConnectorAdapter::release() noexcept {
  std::uint32_t previous = refs_.fetch_sub(1, std::memory_order_acq_rel);
  if (previous == 0) panic("ConnectorAdapter::release without a reference");
  if (previous == 1) {
    releaseConnector_(context_);
    delete this;
  }
}

// ---------------------------------------------------------------------------
// Connections

std::expected<OpenResult, Error> ConnectorAdapter::open(std::uint32_t mode, std::uint32_t transport,
                                                        std::uint64_t extra) {
  if (transport < 1 || transport > 3) return std::unexpected(Error::InvalidConnector);
  auto ref = ConnectorRef::retain(*this);
  if (!ref) return std::unexpected(ref.error());
  // The connection is allocated before the host opens anything, so running
  // out of memory never strands a host handle.
  std::unique_ptr<Connection> connection(new (std::nothrow) Connection());
  if (connection == nullptr) return std::unexpected(Error::OutOfMemory);

  void* handle = nullptr;
  std::uint32_t result = open_(context_, mode, transport, connectorNumber_, &handle, extra);
  if (handle != nullptr) {
    if (result != 0) {
      close_(context_, connectorNumber_, handle);
      return std::unexpected(Error::InvalidConnectorResponse);
    }
    retainConnector_(context_);
    connection->adapter_ = std::move(*ref);
    connection->handle_ = handle;
    connection->open_ = true;
    return OpenResult{std::move(connection), 0};
  }
  if (result == 0) return std::unexpected(Error::InvalidConnectorResponse);
  if (result <= 5) return OpenResult{nullptr, result};
  return std::unexpected(Error::HostConnectorFatal);
}

void Connection::close() noexcept {
  if (!open_) return;
  open_ = false;
  ConnectorAdapter& a = *adapter_;
  a.close_(a.context_, a.connectorNumber_, handle_);
  a.releaseConnector_(a.context_);
  handle_ = nullptr;
  adapter_.reset();
}

std::expected<RequestResult, Error> Connection::request(std::string_view bytes,
                                                        std::uint32_t requestKind,
                                                        const Cancellation* cancel) {
  if (!open_) panic("Connection::request on a closed connection");
  ConnectorAdapter& a = *adapter_;
  CancellationRecord cancellation(cancel);
  McpResponseV1 response{};
  response.struct_size = kResponseRecordSize;
  std::uint32_t result = a.request_(a.context_, a.connectorNumber_, handle_, bytesPointer(bytes),
                                    bytes.size(), requestKind, cancellation.pointer, &response);

  const bool hasBody = response.body != nullptr || response.body_len != 0;
  std::expected<RequestResult, Error> out = std::unexpected(Error::InvalidConnectorResponse);
  if (result == 0) {
    const bool wellFormed = response.struct_size == kResponseRecordSize &&
                            response.reserved[0] == 0 && response.reserved[1] == 0 &&
                            (response.body != nullptr) == (response.body_len != 0);
    const bool statusOk =
        a.kind_ == 2 ? response.status >= 200 && response.status <= 599 : response.status == 0;
    if (wellFormed && statusOk && response.body_len <= a.quota_.limits[0]) {
      try {
        RequestResult answer;
        answer.response.status = response.status;
        if (response.body_len != 0) {
          answer.response.body.assign(reinterpret_cast<const char*>(response.body),
                                      response.body_len);
        }
        out = std::move(answer);
      } catch (const std::bad_alloc&) {
        out = std::unexpected(Error::OutOfMemory);
      }
    }
  } else if (response.status == 0 && !hasBody) {
    if (result <= 8) {
      out = RequestResult{result, {}};
    } else {
      out = std::unexpected(Error::HostConnectorFatal);
    }
  }
  a.releaseResponse_(a.context_, &response);
  return out;
}

std::expected<std::uint32_t, Error> Connection::toolStream(std::string_view bytes,
                                                           std::uint32_t requestKind,
                                                           const Cancellation* cancel,
                                                           StreamSink& sink) {
  if (!open_) panic("Connection::toolStream on a closed connection");
  ConnectorAdapter& a = *adapter_;
  CancellationRecord cancellation(cancel);
  StreamState state{&sink};
  McpStreamSinkV1 record{};
  record.struct_size = kStreamSinkRecordSize;
  record.user_data = &state;
  record.write = &streamWrite;
  record.max_len = kToolStreamCap;
  std::uint32_t result =
      a.requestToolStream_(a.context_, a.connectorNumber_, handle_, bytesPointer(bytes),
                           bytes.size(), requestKind, cancellation.pointer, &record);
  if (state.protocolFault) return std::unexpected(Error::InvalidConnectorResponse);
  if (result > 8) return std::unexpected(Error::HostConnectorFatal);
  return result;
}

std::expected<void, Error> Connection::notify(std::string_view bytes) {
  if (!open_) panic("Connection::notify on a closed connection");
  ConnectorAdapter& a = *adapter_;
  if (a.notify_(a.context_, a.connectorNumber_, handle_, bytesPointer(bytes), bytes.size()) != 0) {
    return std::unexpected(Error::HostNotifyFailed);
  }
  return {};
}

// ---------------------------------------------------------------------------
// Wrapping

std::expected<WrappedConnectors, Error> wrapConnectors(const McpConnectorV1* connectors,
                                                       std::uint64_t count,
                                                       std::uint64_t connectorLimit,
                                                       std::uint64_t& stringTotal) {
  if (count > kMaxConnectors || count > connectorLimit) {
    return std::unexpected(Error::ResourceLimit);
  }
  WrappedConnectors out;
  if (count == 0) return out;
  if (connectors == nullptr) return std::unexpected(Error::InvalidArgument);
  try {
    out.definitions.reserve(count);
    out.references.reserve(count);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  for (std::uint64_t i = 0; i < count; ++i) {
    const McpConnectorV1& record = connectors[i];
    auto quota = checkConnector(record, stringTotal);
    if (!quota) return std::unexpected(quota.error());
    auto ref = ConnectorWrapper::make(record, *quota);
    if (!ref) return std::unexpected(ref.error());

    ConnectorDefinition definition;
    definition.bindingDigest = copyDigest(record.binding_digest);
    definition.identityDigest = copyDigest(record.identity_digest);
    definition.serverId = view(record.server_id);
    definition.secondText = view(record.second_text);
    definition.thirdText = view(record.third_text);
    definition.connectorClass = static_cast<std::uint8_t>(record.connector_class - 1);
    definition.kind = record.kind;
    definition.quota = *quota;
    definition.factory = ref->get();
    // Both vectors have room reserved: these cannot throw.
    out.definitions.push_back(definition);
    out.references.push_back(std::move(*ref));
  }
  return out;
}

}  // namespace varnell::mcp
