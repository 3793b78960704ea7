#include "app/execution_half.hpp"

#include <unistd.h>

#include <charconv>
#include <string>

#include "app/execution_server/execution_mode.hpp"
#include "app/logging/fault.hpp"
#include "app/logging/logging.hpp"
#include "app/session/port_impl.hpp"
#include "app/session/root.hpp"

namespace harrowby::app {
namespace {

constexpr std::string_view kLogDir = "--log-dir=";
constexpr std::string_view kLogSession = "--log-session=";
constexpr std::string_view kDataRoot = "--data-root=";
constexpr std::string_view kSessionIdFloor = "--session-id-floor=";

bool validLogDirectory(std::string_view value) noexcept {
  return !value.empty() && value.size() <= 4096 && value.front() == '/';
}

bool validLogSession(std::string_view value) noexcept {
  if (value.size() != 32) return false;
  for (char c : value) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

void logText(engine::Level level, std::string_view head, std::string_view name) {
  std::string text(head);
  text += name;
  logging::message(level, text);
}

}  // namespace

ExecutionOptions parseExecutionOptions(std::span<const std::string_view> arguments) {
  ExecutionOptions options;
  std::optional<std::string_view> logDir;
  std::optional<std::string_view> logSession;
  bool logValid = true;
  for (std::string_view argument : arguments) {
    if (argument.starts_with(kLogDir)) {
      const auto value = argument.substr(kLogDir.size());
      if (!validLogDirectory(value)) {
        logValid = false;
        break;
      }
      logDir = value;
    } else if (argument.starts_with(kLogSession)) {
      const auto value = argument.substr(kLogSession.size());
      if (!validLogSession(value)) {
        logValid = false;
        break;
      }
      logSession = value;
    }
  }
  if (logValid && logDir && logSession) options.log = logging::executionOptions(*logDir, *logSession);

  const auto rest = arguments.empty() ? arguments : arguments.subspan(1);
  for (std::string_view argument : rest) {
    if (argument.starts_with(kDataRoot)) {
      const auto value = argument.substr(kDataRoot.size());
      if (!value.empty()) options.dataRoot = value;
      break;
    }
  }
  for (std::string_view argument : rest) {
    if (argument.starts_with(kSessionIdFloor)) {
      const auto value = argument.substr(kSessionIdFloor.size());
      std::uint64_t floor = 0;
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), floor);
      if (!value.empty() && error == std::errc{} && end == value.data() + value.size()) {
        options.sessionIdFloor = floor;
      }
      break;
    }
  }
  return options;
}

session::runtime::Limits runtimeLimits(execution_server::EventNotification sink,
                                       std::uint64_t sessionIdFloor) noexcept {
  return session::runtime::Limits{
      .maxSessions = 50,
      .adoptedMcpServers = nullptr,
      .maxRunInputBytes = 1'048'576,
      .runInputBudgetBytes = 67'108'864,
      .eventQueueCapacity = 512,
      .eventQueueBytes = 33'554'432,
      .sessionEventCapacity = 128,
      .sessionEventBytes = 8'388'608,
      .eventReserve = 64,
      .eventReserveBytes = 2'097'152,
      .sessionEventReserve = 16,
      .sessionEventReserveBytes = 524'288,
      // Every accepted event, framed, stays inside the UI process's limit
      // for event messages.
      .maxEventBytes = 5'000'000,
      .maxUiRequestBytes = 262'144,
      .maxUiResponseBytes = 262'144,
      .operationBufferBytes = 512,
      .eventNotifier = {.context = sink.server, .notify = sink.notify},
      .eventNotifierPresent = true,
      .sessionIdFloor = sessionIdFloor,
  };
}

Factory::~Factory() {
  // A runtime whose shutdown did not succeed still belongs to the engine.
  if (runtime_) static_cast<void>(runtime_.release());
}

std::optional<execution_server::RuntimePort> Factory::create(execution_server::EventNotification sink) {
  const VarnellApi* api = getApi_(1);
  if (!root::validateApi(api)) {
    logText(engine::Level::error, "execution half cannot create the Agent Runtime: ",
            root::errorName(root::Error::UnsupportedAbi));
    return std::nullopt;
  }
  auto limits = runtimeLimits(sink, sessionIdFloor_);
  auto created = session::runtime::Runtime::initWithValidatedApi(api, limits);
  if (!created) {
    logText(engine::Level::error, "execution half cannot create the Agent Runtime: ",
            link::error_code::name(created.error()));
    return std::nullopt;
  }
  runtime_ = std::move(*created);
  return execution_server::RuntimePort{
      .runtime = runtime_.get(),
      .vtable = &session::port_impl::runtime_vtable,
      .shutdown = [this] { shutdown(); },
  };
}

void Factory::shutdown() {
  if (!runtime_) return;
  if (auto outcome = runtime_->shutdown(); !outcome) {
    logText(engine::Level::warn, "execution half Agent Runtime shutdown: ",
            link::error_code::name(outcome.error()));
    return;
  }
  runtime_.reset();
}

void runExecutionHalf(std::span<const std::string_view> arguments) {
  const ExecutionOptions options = parseExecutionOptions(arguments);
  if (options.log) logging::install(engine::ProcessKind::execution, *options.log);

  const auto& identity = link::handshake::local();
  execution_server::FaultHooks hooks;
  if (options.dataRoot) {
    auto installed = fault::install(fault::Identity{
        .dataRoot = *options.dataRoot,
        .productVersion = identity.productVersion,
        .engineRevision = identity.interfaceRevision,
        .manifestDigest = identity.manifestDigest,
        .role = fault::Role::execution,
    });
    if (installed) {
      hooks = {.beginRun = &fault::beginRun, .finishRun = &fault::finishRun, .present = true};
    } else {
      logText(engine::Level::warn, "execution process fault capture unavailable: ",
              fault::installErrorName(installed.error()));
    }
  }

  // The process ends with _exit below: the factory is never destroyed.
  auto* factory = new Factory(&velnor_varnell_get_api, options.sessionIdFloor);
  const execution_server::ServeContext context{
      .createRuntime = [factory](execution_server::EventNotification sink) { return factory->create(sink); },
      .shutdownDeadline = std::chrono::milliseconds(3000),
      .faultHooks = hooks,
  };
  const std::uint8_t status = execution_mode::run(execution_mode::Configuration{
      .identity = identity,
      .inbound = link::channel::Limits{},
      .outbound = execution_server::OutboundLimits{},
      .serve = [&context](const execution_server::LinkDescription& link) {
        return execution_server::serve(context, link);
      },
  });

  logging::finish(status, logging::deadline(50));
  execution_server::hardExit(status);
}

}  // namespace harrowby::app
