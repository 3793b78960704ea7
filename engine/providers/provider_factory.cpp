#include "engine/providers/provider_factory.hpp"

#include <charconv>
#include <cstdlib>
#include <mutex>
#include <new>
#include <utility>

#include "engine/base/log.hpp"
#include "engine/providers/attempt_report.hpp"
#include "engine/providers/endpoint_host.hpp"
#include "engine/providers/messages_client.hpp"

namespace varnell::provider {
namespace {

constexpr std::string_view kScope = "mp";

std::string_view kindName(std::uint8_t kind) noexcept {
  switch (kind & 3) {
    case 0: return "anthropic";
    case 1: return "openai";
    case 2: return "gemini";
    default: return "bedrock";
  }
}

const char* processEnvironment(const char* name) { return std::getenv(name); }

std::optional<std::uint64_t> readEnv(EnvLookup environment, const char* name) {
  const char* value = environment(name);
  if (value == nullptr) return std::nullopt;
  return parseDecimalU64(value);
}

// Kind 0: the Messages-API client.
class MessagesProvider final : public Provider {
 public:
  explicit MessagesProvider(std::unique_ptr<MessagesClient> client) : client_(std::move(client)) {}
  ProviderInterface interface() override { return client_->interface(); }
  ProviderKind kind() const noexcept override { return ProviderKind::anthropic; }

 private:
  std::unique_ptr<MessagesClient> client_;
};

// Kinds 1 to 3 until their adapters arrive: a client that knows its route
// and limits but answers every model request with NotImplemented.
class RouteOnlyClient final : public Provider {
 public:
  RouteOnlyClient(ProviderKind kind, const ProviderConfig& config)
      : kind_(kind),
        model_(config.model),
        baseUrl_(config.baseUrl),
        sources_{config.settings.modelOptions ? config.settings.modelOptions->limits
                                              : std::vector<model_catalog::LimitEntry>{},
                 config.settings.modelOptions ? config.settings.modelOptions->catalog
                                              : std::vector<model_catalog::CatalogEntry>{},
                 config.settings.declarations,
                 config.settings.modelOptions ? config.settings.modelOptions->maxTokensOverride
                                              : std::nullopt} {}

  ProviderInterface interface() override {
    ProviderInterface p;
    p.client = this;
    p.settings = &sources_.declarations;
    p.modelName = [](void* c) { return self(c).model_; };
    p.stream = [](void*, Messages, std::string_view, Tools, std::atomic<std::uint8_t>*,
                  std::string_view, const ToolChoice*, std::string_view) {
      return ModelResult{nullptr, {}, nullptr, Error::NotImplemented};
    };
    p.streamWithRetries = [](void*, Messages, std::string_view, Tools, std::atomic<std::uint8_t>*,
                             std::string_view, const ToolChoice*, std::uint32_t, std::uint64_t,
                             const telemetry::ProviderAttemptHooks*, std::string_view) {
      return ModelResult{nullptr, {}, nullptr, Error::NotImplemented};
    };
    p.complete = [](void*, Messages, std::string_view, Tools, std::string_view) {
      CompleteResult r;
      r.error = Error::NotImplemented;
      return r;
    };
    p.cancel = [](void*, std::atomic<std::uint8_t>*) {};
    p.maxOutputTokens = [](void* c) { return self(c).maxOutput(self(c).model_); };
    p.contextWindow = [](void* c) { return model_catalog::contextWindowFor(self(c).sources_, self(c).model_); };
    p.maxOutputTokensFor = [](void* c, std::string_view m) { return self(c).maxOutput(m); };
    p.contextWindowFor = [](void* c, std::string_view m) {
      return model_catalog::contextWindowFor(self(c).sources_, m);
    };
    p.reasoningEffort = [](void* c) {
      std::lock_guard lock(self(c).mutex_);
      return self(c).effort_;
    };
    p.setReasoningEffort = [](void* c, const ReasoningEffort* e) {
      std::lock_guard lock(self(c).mutex_);
      self(c).effort_ = *e;
    };
    p.requestOptions = [](void*) { return RequestOptions{}; };
    p.supportsCapability = [](void*, std::uint8_t) { return false; };
    p.supportsCapabilityFor = [](void*, std::uint8_t, std::string_view) { return false; };
    p.modelCapabilities = [](void*, std::string_view) { return ModelCapabilities{}; };
    p.localRequestId = [](void*) { return std::array<char, 12>{}; };
    p.serverRequestId = [](void*) { return std::string(); };
    p.lastHttpStatus = [](void*) -> std::uint16_t { return 0; };
    p.lastTokenRenewed = [](void*) -> std::uint32_t { return 0; };
    p.lastError = [](void*) { return HttpFailure{}; };
    p.baseUrl = [](void* c) { return self(c).baseUrl_; };
    return p;
  }
  ProviderKind kind() const noexcept override { return kind_; }

 private:
  static RouteOnlyClient& self(void* c) { return *static_cast<RouteOnlyClient*>(c); }
  std::uint32_t maxOutput(std::string_view model) {
    return model_catalog::maxOutputTokensFor(sources_, warning_, model);
  }

  ProviderKind kind_;
  std::string model_;
  std::string baseUrl_;
  model_catalog::ModelSources sources_;
  model_catalog::OverrideWarning warning_;
  std::mutex mutex_;
  ReasoningEffort effort_;
};

}  // namespace

std::optional<std::uint64_t> parseDecimalU64(std::string_view text) noexcept {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

IdleLimits idleLimits(EnvLookup environment, const ProviderSettings& settings) {
  if (environment == nullptr) environment = &processEnvironment;
  IdleLimits limits;
  if (auto value = readEnv(environment, kStreamIdleEnv)) limits.streamMs = *value;
  if (settings.streamIdleLimitMs) limits.streamMs = *settings.streamIdleLimitMs;
  limits.bodyMs = readEnv(environment, kBodyIdleEnv);
  if (settings.bodyIdleLimitMs) limits.bodyMs = settings.bodyIdleLimitMs;
  return limits;
}

std::expected<std::unique_ptr<Provider>, Error> makeProvider(const ProviderConfig& config) {
  const std::uint8_t kind = config.kind & 3;
  try {
    if (config.baseUrl.empty()) {
      util::log::info(kScope, "makeProvider kind=", kindName(kind), " base_url=<null>");
    } else if (util::log::enabled(util::log::Level::info, kScope)) {
      const std::string shown = model_http::logSafe(config.baseUrl);
      util::log::info(kScope, "makeProvider kind=", kindName(kind), " base_url=", shown);
    }
    std::unique_ptr<Provider> provider;
    if (kind != 0) {
      provider = std::make_unique<RouteOnlyClient>(static_cast<ProviderKind>(kind), config);
    } else {
      auto http = http::Client::create(config.tls);
      if (!http) return std::unexpected(http.error());
      auto client = std::make_unique<MessagesClient>(std::move(*http), config,
                                                     idleLimits(config.environment, config.settings));
      provider = std::make_unique<MessagesProvider>(std::move(client));
    }
    checkEndpointHost(provider->endpointLimit,
                      config.baseUrl.empty() ? std::nullopt : std::optional<std::string_view>(config.baseUrl));
    return provider;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace varnell::provider
