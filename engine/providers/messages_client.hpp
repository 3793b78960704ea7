// The Messages-API provider client (provider kind 0): the provider interface
// over the model HTTP executor, the Messages-API body writer and the stream
// reader. It picks the model and its limits, hands each request to the
// executor, wraps an open response in a stream object with the nine stream
// operations, answers the catalog and capability questions, and keeps the
// facts of its latest request.
//
// Threads: requests on one client come from one thread at a time; `cancel`
// may come from any thread while a request runs. The model and effort are
// read under the endpoint's lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/providers/executor.hpp"
#include "engine/providers/model_catalog.hpp"
#include "engine/providers/provider.hpp"
#include "engine/providers/provider_factory.hpp"
#include "engine/providers/stream_liveness.hpp"

namespace varnell::provider {

struct MessagesStream;

class MessagesClient {
 public:
  // The client of a config (kind 0): the given HTTP client, the config's
  // credential, model, base URL (the default endpoint when empty), dialect
  // resolver, provider option, catalog settings, renewal hooks and family
  // hints, the idle limits given, the prompt-cache flag on and no reasoning
  // effort.
  MessagesClient(http::Client httpClient, const ProviderConfig& config, IdleLimits limits);
  MessagesClient(const MessagesClient&) = delete;
  MessagesClient& operator=(const MessagesClient&) = delete;
  // Every stream must be closed before (a stream still open stops the
  // process); joins the liveness watchdog.
  ~MessagesClient();

  // The provider interface over this client (kind 0's slot set).
  ProviderInterface interface();

  // What resolveDialect reads of this client for the current model.
  dialect::Dialect dialectFor(std::string_view model) const;
  std::uint32_t maxOutputTokensFor(std::string_view model);
  std::uint32_t contextWindowFor(std::string_view model) const;

  // --- Fixed once built; read by the slot functions.
  const DialectResolver resolver;
  const Credential credential;
  const std::string baseUrl;  // the effective endpoint URL
  const model_http::AuthScheme providerOption;
  const std::optional<dialect::ModelFamily> familyOverride;
  const std::optional<dialect::ModelFamily> currentModelFamily;
  const std::optional<RestoredProviderState> restoredState;
  // Provider catalog, context-window table, max_tokens override (only with
  // model options) and the host declarations (always).
  const model_catalog::ModelSources sources;
  model_catalog::OverrideWarning overrideWarning;

  // The liveness watch of this client's requests; declared before the
  // endpoint, which refers to it.
  stream_liveness::Monitor monitor;
  // HTTP client, URL, credential, model, effort, idle limits, renewal hooks,
  // prompt-cache flag and the latest request's facts.
  model_http::Endpoint endpoint;

  // --- Open streams, for `cancel`.
  void addStream(MessagesStream* stream);
  void removeStream(MessagesStream* stream);
  // Shuts down the connection of every open stream whose request key is
  // `key`; true when there was one.
  bool cancelStreams(const model_http::CancelFlag* key);

 private:
  std::mutex streamsMutex_;
  std::vector<MessagesStream*> streams_;
};

// What `complete` takes out of a whole response body.
struct CompleteParts {
  std::string content;     // the "content" array text, brackets included; empty when none
  std::string stopReason;  // the raw value after "stop_reason": (quotes kept); empty when none
  std::vector<CompleteToolCall> toolCalls;
};

// Scans a non-streaming Messages-API response without building a tree:
// the first `"content":[` array (strings and escapes respected, both bracket
// kinds counted; to the end of the body when it never closes), the text
// after the first `"stop_reason":` up to the next comma (else the next
// closing brace, else the end), and the tool calls: every object of the
// content array whose "type" is "tool_use" and that has string "id" and
// "name" (their text as written, escapes kept) and an object "input" (its
// raw text). Other blocks are skipped; anything in the array that is not an
// object ends the walk.
CompleteParts parseCompleteBody(std::string_view body);

}  // namespace varnell::provider
