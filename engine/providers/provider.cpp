#include "engine/providers/provider.hpp"

#include <mutex>

namespace varnell::provider {
namespace {

// A client that knows its route but cannot reach a model yet: every request
// fails with NotImplemented. It stands in until the model clients exist.
class RouteOnlyClient final : public Provider {
 public:
  explicit RouteOnlyClient(ProviderRoute route) : route_(std::move(route)) {}

  ProviderInterface interface() override {
    ProviderInterface p;
    p.client = this;
    p.modelName = [](void* c) { return self(c).route_.model; };
    p.stream = [](void*, Messages, std::string_view, Tools, std::atomic<std::uint8_t>*, std::string_view,
                  const ToolChoice*, std::string_view) {
      ModelResult r;
      r.error = Error::NotImplemented;
      return r;
    };
    p.streamWithRetries = [](void*, Messages, std::string_view, Tools, std::atomic<std::uint8_t>*,
                             std::string_view, const ToolChoice*, std::uint32_t, std::uint64_t,
                             const RetryGate*, std::string_view) {
      ModelResult r;
      r.error = Error::NotImplemented;
      return r;
    };
    p.complete = [](void*, Messages, std::string_view, Tools, std::string_view) {
      CompleteResult r;
      r.error = Error::NotImplemented;
      return r;
    };
    p.cancel = [](void*, std::atomic<std::uint8_t>*) {};
    p.maxOutputTokens = [](void*) -> std::uint32_t { return kDefaultMaxOutput; };
    p.contextWindow = [](void*) -> std::uint32_t { return kDefaultContextWindow; };
    p.maxOutputTokensFor = [](void*, std::string_view) -> std::uint32_t { return kDefaultMaxOutput; };
    p.contextWindowFor = [](void*, std::string_view) -> std::uint32_t { return kDefaultContextWindow; };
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
    p.baseUrl = [](void* c) { return self(c).route_.baseUrl; };
    return p;
  }
  ProviderKind kind() const noexcept override { return route_.kind; }

 private:
  static constexpr std::uint32_t kDefaultContextWindow = 200000;
  static constexpr std::uint32_t kDefaultMaxOutput = 8192;
  static RouteOnlyClient& self(void* c) { return *static_cast<RouteOnlyClient*>(c); }

  ProviderRoute route_;
  std::mutex mutex_;
  ReasoningEffort effort_;
};

}  // namespace

std::expected<std::unique_ptr<Provider>, Error> makeProvider(const ProviderRoute& route) {
  return std::make_unique<RouteOnlyClient>(route);
}

}  // namespace varnell::provider
