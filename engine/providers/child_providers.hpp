// What child agents need from the provider layer: the tool list a child may
// use, and a provider of its own built from the parent's route, so that a
// child never shares the parent's client object.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.hpp"
#include "engine/base/secret.hpp"
#include "engine/providers/provider.hpp"
#include "engine/providers/provider_factory.hpp"
#include "engine/tools/tool_definition.hpp"

namespace varnell::provider {

// The parts of an agent definition that decide a child's tools. Entries of
// the three lists may carry a parenthesised suffix ("Bash(git:*)"): only the
// part before the first "(" is compared.
struct SubagentToolRules {
  std::span<const std::string> allowedTools;
  std::span<const std::string> disallowedTools;
  // Compared with the type text that server tools carry.
  std::span<const std::string> allowedToolTypes;
  // 2 bits; not 0: Read, Write and Edit are kept beside an allowed list.
  std::uint8_t fileToolsMode = 0;
};

// The parent's tools a child may use, copied as they are and in order.
// Never kept: Task, Agent, KgRemember, WaitForMcpServers, ScheduleWakeup,
// AskUserQuestion. Then a disallowed name drops the tool; a non-empty type
// list drops a typed tool whose type it does not name; a non-empty allowed
// list keeps only the names it gives, the MCP tools ("mcp__" + entry) whose
// entry it gives as "server__tool", and with a file-tools mode Read, Write
// and Edit. OutOfMemory when the list cannot be built.
std::expected<std::vector<tools::ToolDefinition>, Error> filterSubagentTools(
    std::span<const tools::ToolDefinition> parentTools, const SubagentToolRules& agent);

// A provider for a child run over a plain-text credential. The provider
// keeps its own copies of the route texts (the credential in a Secret,
// wiped when the provider goes), so the caller's texts need not outlive it.
// An absent model is the empty model text. Errors: OutOfMemory when a copy
// cannot be made, else makeProvider's.
std::expected<std::unique_ptr<Provider>, Error> createForSubagent(
    std::uint8_t kind, std::string_view credential, std::string_view baseUrl,
    std::optional<std::string_view> model, bool useResponsesApi, const DialectResolver& resolver,
    ProviderSettings settings, const http::TlsSettings& tls = {}, EnvLookup environment = nullptr);

// Where a parent run's children get their providers: the parent's route and
// settings, kept until the parent run ends and closes the source. Children
// of one parent are built one at a time (the source's lock is held for the
// whole construction), each with a client of its own.
class ChildProviderSource {
 public:
  // What the parent run stores.
  struct Route {
    std::uint8_t kind = 0;  // ProviderKind
    Secret credential;
    std::string baseUrl;
    std::optional<std::string> model;
    bool useResponsesApi = false;
    model_http::AuthScheme providerOption;
    DialectResolver resolver;
    // The source's own copy of the catalog settings; passed on only when
    // present.
    std::optional<ModelOptions> modelOptions;
    std::optional<std::uint64_t> streamIdleLimitMs;
    std::optional<std::uint64_t> bodyIdleLimitMs;
    model_http::RenewalOperation beforeSendRenewal;
    model_http::RenewalOperation afterRejectionRenewal;
    std::optional<dialect::ModelFamily> familyOverride;
    std::optional<dialect::ModelFamily> currentModelFamily;
    http::TlsSettings tls;
    EnvLookup environment = nullptr;
  };

  ChildProviderSource() = default;
  explicit ChildProviderSource(Route route) : route_(std::move(route)) {}
  ChildProviderSource(const ChildProviderSource&) = delete;
  ChildProviderSource& operator=(const ChildProviderSource&) = delete;

  // Replaces the stored route and settings (the parent run fills them).
  void setRoute(Route route);

  // A child provider from the stored route, with no host model declarations
  // (a child answers image input from its catalog and the built-in model
  // families only). RegistryClosed once the source is closed; otherwise the
  // errors of createForSubagent.
  std::expected<std::unique_ptr<Provider>, Error> create();

  // The parent run is ending: every later create answers RegistryClosed.
  void close();
  bool isClosed() const;

 private:
  mutable std::mutex mutex_;
  Route route_;
  bool closed_ = false;
};

}  // namespace varnell::provider
