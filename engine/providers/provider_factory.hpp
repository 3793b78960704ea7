// Building a provider: a model route (kind, credential, base URL, model)
// plus its settings turned into one client object of the kind behind the
// provider interface. Sessions build one at creation and again on set model;
// child runs build their own.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/base/error.hpp"
#include "engine/base/secret.hpp"
#include "engine/providers/credential.hpp"
#include "engine/providers/dialect.hpp"
#include "engine/providers/executor.hpp"
#include "engine/base/http_client.hpp"
#include "engine/providers/model_catalog.hpp"
#include "engine/providers/provider.hpp"

namespace varnell::provider {

// The credential a provider sends: none, a plain-text token (an API key or
// bearer token; child providers), or the host's renewable source (the
// session's credential cell, which set-credential replaces while the
// provider lives and whose current token is read at every request).
struct Credential {
  std::variant<std::monostate, Secret, std::shared_ptr<model_http::SharedCredential>> value;

  static Credential none() { return {}; }
  static Credential plainText(std::string_view token) { return {Secret(token)}; }
  static Credential renewable(std::shared_ptr<model_http::SharedCredential> source) {
    return {std::move(source)};
  }

  bool isRenewable() const noexcept {
    return std::holds_alternative<std::shared_ptr<model_http::SharedCredential>>(value);
  }
  // The plain-text token, or null.
  const Secret* plain() const noexcept { return std::get_if<Secret>(&value); }
};

// The catalog settings applied only together: the provider catalog (copied
// into the client), the context-window table and the max_tokens override.
struct ModelOptions {
  std::vector<model_catalog::CatalogEntry> catalog;
  std::vector<model_catalog::LimitEntry> limits;
  std::optional<std::uint32_t> maxTokensOverride;
};

// The state a restored session hands to its new provider: one text and ten
// words. Kept by the provider as given.
struct RestoredProviderState {
  std::string text;
  std::array<std::uint64_t, 10> words{};
};

struct ProviderSettings {
  // How the credential goes into a request (absent: "authorization: Bearer").
  model_http::AuthScheme providerOption;
  // Absent: the built-in tables alone.
  std::optional<ModelOptions> modelOptions;
  // Present values beat the environment.
  std::optional<std::uint64_t> streamIdleLimitMs;
  std::optional<std::uint64_t> bodyIdleLimitMs;
  // The host's model declarations (image input); the interface's settings
  // pointer points at the client's copy.
  std::vector<model_catalog::HostDeclaration> declarations;
  // Asked before sending with a plain-text credential; may answer a renewed
  // token. Empty: none.
  model_http::RenewalOperation beforeSendRenewal;
  // Asked when the endpoint rejected the token. Empty: none.
  model_http::RenewalOperation afterRejectionRenewal;
  // The family of every model name other than the current one, and the
  // family of the current model.
  std::optional<dialect::ModelFamily> familyOverride;
  std::optional<dialect::ModelFamily> currentModelFamily;
};

// Reads one environment variable; null when unset.
using EnvLookup = const char* (*)(const char* name);

// Everything makeProvider takes.
struct ProviderConfig {
  std::uint8_t kind = 0;  // ProviderKind; only the low 2 bits count
  Credential credential;
  std::string baseUrl;  // empty: the kind's default endpoint
  std::string model;
  bool useResponsesApi = false;  // kind 1 only: Responses API, else Chat Completions
  // How a model's request dialect is found (the session's registered
  // dialects first; by default the built-in selection).
  DialectResolver resolver;
  ProviderSettings settings;
  std::optional<RestoredProviderState> restoredState;
  // Trust for the HTTP client: the system store plus any roots a deployment
  // (or a test's loopback server) adds.
  http::TlsSettings tls;
  // Where the idle-limit variables are read; null: the process environment.
  EnvLookup environment = nullptr;
};

// The Messages API endpoint a kind-0 provider posts to when it is given no
// base URL. A deployment setting.
inline constexpr std::string_view kDefaultMessagesUrl = "https://api.velnor.com/v1/messages";

inline constexpr std::uint64_t kDefaultStreamIdleLimitMs = 120000;
inline constexpr const char* kStreamIdleEnv = "QUILLMARKS_STREAM_IDLE_TIMEOUT_MS";
inline constexpr const char* kBodyIdleEnv = "QUILLMARKS_STREAM_BODY_IDLE_TIMEOUT_MS";

struct IdleLimits {
  std::uint64_t streamMs = kDefaultStreamIdleLimitMs;
  std::optional<std::uint64_t> bodyMs;
  bool operator==(const IdleLimits&) const = default;
};

// The stream idle limit: 120000, replaced by QUILLMARKS_STREAM_IDLE_TIMEOUT_MS
// when it reads as a decimal unsigned 64-bit integer, replaced by the
// settings' value when present. The body idle limit: absent, replaced by
// QUILLMARKS_STREAM_BODY_IDLE_TIMEOUT_MS when readable, then by the settings'
// value. Unreadable values are ignored without a word.
IdleLimits idleLimits(EnvLookup environment, const ProviderSettings& settings);

// A decimal unsigned 64-bit integer: digits only, nothing else, no overflow.
std::optional<std::uint64_t> parseDecimalU64(std::string_view text) noexcept;

// Builds the provider of the config's kind (low 2 bits). Kind 0 is the
// Messages-API client. Kinds 1 to 3 are served by their adapters; until
// those exist they get a client that knows its route and answers every
// model request with NotImplemented.
//
// Errors: InvalidArgument (trusted PEM text without a certificate) or
// TlsInitializationFailed from the HTTP client's trust settings, and
// OutOfMemory. A base URL is not checked here: a request to a bad one fails
// with InvalidUrl.
std::expected<std::unique_ptr<Provider>, Error> makeProvider(const ProviderConfig& config);

}  // namespace varnell::provider
