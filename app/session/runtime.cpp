#include "app/session/runtime.hpp"

#include <array>
#include <limits>
#include <new>

#include "app/logging/logging.hpp"
#include "app/session/catalog.hpp"
#include "app/session/types.hpp"
#include "engine/base/panic.hpp"

namespace harrowby::session::runtime {
namespace {

// Each runtime of the process takes the next MCP identity; the largest u64
// is never handed out.
std::atomic<std::uint64_t> nextMcpOwnerId{1};

std::optional<std::uint64_t> takeMcpOwnerId() noexcept {
  std::uint64_t current = nextMcpOwnerId.load();
  do {
    if (current == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  } while (!nextMcpOwnerId.compare_exchange_weak(current, current + 1));
  return current;
}

bool requiredLimitsSet(const Limits& limits) noexcept {
  return limits.maxSessions != 0 && limits.maxRunInputBytes != 0 &&
         limits.runInputBudgetBytes != 0 && limits.eventQueueCapacity != 0 &&
         limits.eventQueueBytes != 0 && limits.sessionEventCapacity != 0 &&
         limits.sessionEventBytes != 0 && limits.maxEventBytes != 0 &&
         limits.maxUiRequestBytes != 0 && limits.maxUiResponseBytes != 0 &&
         limits.operationBufferBytes != 0;
}

const std::array<StringV1, 10>& builtinToolNames() noexcept {
  static const std::array<StringV1, 10> names = [] {
    std::array<StringV1, 10> out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
      out[i] = StringV1{reinterpret_cast<const std::uint8_t*>(kAllowedBuiltinTools[i].data()),
                        kAllowedBuiltinTools[i].size()};
    }
    return out;
  }();
  return names;
}

}  // namespace

std::string runtimeCreateFailureText(std::uint32_t code, std::optional<std::string_view> statusName,
                                     std::uint64_t diagnosticBytes) {
  std::string text = "agent.runtime_create_failed status=";
  text += std::to_string(code);
  text += " typed=";
  text += statusName.value_or("unknown");
  text += " diagnostic_bytes=";
  text += std::to_string(diagnosticBytes);
  return text;
}

void logRuntimeCreateFailure(std::uint32_t code, std::optional<std::string_view> statusName,
                             std::uint64_t diagnosticBytes) noexcept {
  try {
    logging::message(engine::Level::error, runtimeCreateFailureText(code, statusName, diagnosticBytes));
  } catch (const std::bad_alloc&) {
  }
}

std::expected<std::unique_ptr<Runtime>, PortError> Runtime::initWithValidatedApi(
    const VarnellApi* api, Limits& limits) {
  if (!requiredLimitsSet(limits)) return std::unexpected(PortError::InvalidLimits);
  const auto ownerId = takeMcpOwnerId();
  if (!ownerId) return std::unexpected(PortError::McpRuntimeIdentityExhausted);
  if (limits.eventQueueCapacity > std::numeric_limits<std::uint64_t>::max() / limits.maxEventBytes) {
    return std::unexpected(PortError::InvalidLimits);
  }

  std::unique_ptr<Runtime> runtime(new (std::nothrow) Runtime());
  if (!runtime) return std::unexpected(PortError::OutOfMemory);

  auto queue = runtime->events_.init(event_pump::Limits{
      .maxEventBytes = limits.maxEventBytes,
      .capacity = limits.eventQueueCapacity,
      .bytes = limits.eventQueueBytes,
      .reserve = limits.eventReserve,
      .reserveBytes = limits.eventReserveBytes,
      .sessionCapacity = limits.sessionEventCapacity,
      .sessionBytes = limits.sessionEventBytes,
      .sessionReserve = limits.sessionEventReserve,
      .sessionReserveBytes = limits.sessionEventReserveBytes,
      .sessions = limits.maxSessions,
  });
  if (!queue) {
    return std::unexpected(queue.error() == event_pump::Error::InvalidLimits ? PortError::InvalidLimits
                                                                             : PortError::OutOfMemory);
  }

  if (limits.adoptedMcpServers != nullptr) {
    McpConfigurationInput& adopted = *limits.adoptedMcpServers;
    if (!adopted.present) return std::unexpected(PortError::InvalidLimits);
    runtime->mcpServers_ = std::move(adopted.servers);
    runtime->mcpConfigurationIdentity_ = adopted.identity;
    runtime->mcpConfigured_ = true;
    adopted = McpConfigurationInput{};
  } else {
    auto empty = harrowby::runtime::Servers::allocate(0);
    if (!empty) {
      return std::unexpected(empty.error() == harrowby::runtime::Error::InvalidConfig
                                 ? PortError::InvalidLimits
                                 : PortError::OutOfMemory);
    }
    runtime->mcpServers_ = std::move(*empty);
  }

  // The engine takes the MCP servers' stream tools through its extensions
  // record; with none there is no such record, and the connector list (the
  // servers the engine itself would reach) stays empty.
  const auto& builtins = builtinToolNames();
  RuntimeConfigV1 config{};
  config.struct_size = sizeof(RuntimeConfigV1);
  config.builtin_tools = builtins.data();
  config.builtin_tool_count = builtins.size();
  RuntimeExtensionsV1 extensions{};
  const RuntimeExtensionsV1* extensionsArgument = nullptr;
  const auto& streamTools = runtime->mcpServers_.streamTools();
  if (!streamTools.empty()) {
    extensions.struct_size = sizeof(RuntimeExtensionsV1);
    extensions.host_stream_tools = streamTools.data();
    extensions.host_stream_tool_count = streamTools.size();
    extensionsArgument = &extensions;
  }

  VarnellRuntime* handle = nullptr;
  BytesV1 diagnostic{};
  const std::uint32_t code = api->runtime->runtime_create(&config, extensionsArgument, &handle, &diagnostic);
  const auto status = types::fromCode(code);
  const std::uint64_t diagnosticBytes = diagnostic.len;
  catalog::releaseOwned(api, &diagnostic);
  if (!status || *status != types::Status::ok || handle == nullptr) {
    logRuntimeCreateFailure(code,
                            status ? std::optional(types::statusName(*status)) : std::nullopt,
                            diagnosticBytes);
    return std::unexpected(PortError::CoreCallFailed);
  }

  runtime->limits_ = limits;
  runtime->limits_.adoptedMcpServers = nullptr;
  runtime->lastSessionId_ = limits.sessionIdFloor;
  runtime->engineRuntime_ = handle;
  runtime->api_ = api;
  runtime->mcpOwnerId_ = *ownerId;
  return runtime;
}

Runtime::~Runtime() {
  std::lock_guard lock(lock_);
  if (engineRuntime_ != nullptr || catalogCalls_ != 0 || catalogLeases_ != 0 ||
      mcpState_ != McpState::idle || restoresInFlight_ != 0 || runInputBytesInUse_.load() != 0 ||
      imageBytesInUse_.load() != 0) {
    varnell::panic("session runtime destroyed before a clean shutdown");
  }
}

std::uint64_t Runtime::lastSessionId() const {
  std::lock_guard lock(lock_);
  return lastSessionId_;
}

bool Runtime::closing() const {
  std::lock_guard lock(lock_);
  return closing_;
}

void Runtime::adjustCatalogLeases(std::int64_t delta) {
  std::lock_guard lock(lock_);
  if (delta < 0 && catalogLeases_ < static_cast<std::uint64_t>(-delta)) {
    varnell::panic("skill catalog lease released twice");
  }
  catalogLeases_ += static_cast<std::uint64_t>(delta);
}

Outcome Runtime::shutdown() {
  {
    std::unique_lock lock(lock_);
    if (shutdownInProgress_) {
      changed_.wait(lock, [&] { return !shutdownInProgress_; });
      if (shutdownSucceeded_) return {};
      return std::unexpected(shutdownStatus_.value_or(PortError::RuntimeDestroyFailed));
    }
    if (shutdownSucceeded_) return {};
    shutdownInProgress_ = true;
    shutdownStatus_.reset();
    closing_ = true;
    changed_.wait(lock, [&] {
      return catalogCalls_ == 0 && mcpState_ == McpState::idle && restoresInFlight_ == 0;
    });
  }

  bool leasesOutstanding = false;
  {
    std::lock_guard lock(lock_);
    leasesOutstanding = catalogLeases_ != 0;
  }
  if (leasesOutstanding) return finishShutdown(std::unexpected(PortError::CatalogLeasesOutstanding));
  if (engineRuntime_ == nullptr) return finishShutdown({});

  BytesV1 diagnostic{};
  const std::uint32_t code = api_->runtime->runtime_destroy(engineRuntime_, &diagnostic);
  catalog::releaseOwned(api_, &diagnostic);
  const auto status = types::fromCode(code);
  if (status && *status == types::Status::ok) {
    engineRuntime_ = nullptr;
    return finishShutdown({});
  }
  return finishShutdown(std::unexpected(PortError::RuntimeDestroyFailed));
}

Outcome Runtime::finishShutdown(Outcome outcome) {
  std::lock_guard lock(lock_);
  shutdownInProgress_ = false;
  shutdownSucceeded_ = outcome.has_value();
  if (outcome) {
    shutdownStatus_.reset();
  } else {
    shutdownStatus_ = outcome.error();
  }
  changed_.notify_all();
  return outcome;
}

}  // namespace harrowby::session::runtime
