// The per-run tool context: what every tool call of a run reads, and the
// per-call slots that tool call execution installs in its private copy
// before a handler runs. Objects the context points at (stores, registries,
// clients, gates) are shared by every call of the run and must be safe for
// concurrent use; the context itself is copied per call.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/permissions/mutations.hpp"
#include "engine/rules/rule_gate.hpp"
#include "engine/run/tool_dispatcher.hpp"
#include "engine/tools/observation.hpp"
#include "engine/tools/registry.hpp"

namespace varnell::lodestar {
struct Client;
}
namespace varnell::task_list {
class TaskRecords;
}
namespace varnell::provider {
class ChildProviderSource;
}
namespace varnell::team {
struct SessionTeamContext;
}
namespace varnell::shell::jobs {
class JobManager;
}
namespace varnell::shell::sandbox {
struct SandboxSettings;
}
namespace varnell::files {
class ReadTracker;
struct FileChangeNotice;
}
namespace varnell::files::snapshots {
class EditSnapshots;
}
namespace varnell::lsp {
class Manager;
}
namespace varnell::permissions {
struct PermissionState;
}

namespace varnell::tools::exec {

// 66 bytes describing a call to the observation and the execution boundary:
// byte 0 is 1 when the call only reads, the rest is 0.
struct CallDescriptor {
  std::array<std::uint8_t, 66> bytes{};
  bool readOnly() const noexcept { return bytes[0] == 1; }
};

// What the execution boundary is asked before a call runs.
struct BoundaryRequest {
  HexDigest callIdSha256{};
  HexDigest argumentsSha256{};
  CallDescriptor descriptor;
  std::uint8_t flag = 1;
  std::uint8_t secondFlag = 0;
};

// The UI request a handler leaves when it fails with UiPending.
struct PendingUiRequest {
  std::string kind;
  std::string payload;
  bool present = false;
};

}  // namespace varnell::tools::exec

namespace varnell::tools {

struct WorkingDirectoryProvider {
  void* context = nullptr;
  std::string (*function)(void* context) = nullptr;
  bool present = false;
};

// Whether a call may run at all in this run.
struct ExecutionPolicy {
  void* context = nullptr;
  bool (*allows)(void* context, std::string_view toolName, std::string_view arguments) = nullptr;
  bool present = false;
};

// The execution boundary: asked before a call runs, told how it ended.
struct ExecutionBoundary {
  void* context = nullptr;
  bool (*admit)(void* context, const exec::BoundaryRequest& request) = nullptr;
  bool (*finish)(void* context, std::string_view callIdSha256, std::uint8_t outcomeClass) = nullptr;
  bool present = false;
};

// Runs an ExecuteCode script for the run (user data: the run's bridge).
struct ExecuteCodeHook {
  std::expected<std::string, Error> (*function)(void* userData, ToolContext& context,
                                                std::string_view arguments) = nullptr;
  void* userData = nullptr;
  bool present = false;
};

// Statistics of the command output the shell tools captured; shared by
// parallel calls, so every change is an atomic addition.
struct OutputCounters {
  std::atomic<std::uint64_t> capturedBytes{0};
  std::atomic<std::uint64_t> spilledChannels{0};  // channels stored as an artifact
  std::atomic<std::uint64_t> spilledBytes{0};
  std::atomic<std::uint64_t> truncatedWithoutArtifact{0};
};

// What ReadArtifact calls have read back; atomic additions.
struct ArtifactReadCounters {
  std::atomic<std::uint64_t> reads{0};
  std::atomic<std::uint64_t> bytes{0};
};
// Receives a notice of every file change a writing tool made; called on the
// tool's own thread, possibly by several calls at once.
struct FileChangeObserver {
  void* userData = nullptr;
  void (*function)(void* userData, const files::FileChangeNotice& notice) = nullptr;
  bool present = false;
};

// The model ids on the current route that declare image input.
using ImageModelLister = std::expected<std::vector<std::string>, Error> (*)(const void* hostContext);

struct ToolContext {
  // Run-wide members.
  const std::atomic<std::uint8_t>* cancel = nullptr;
  std::string workingDirectory;
  WorkingDirectoryProvider workingDirectoryProvider;
  std::string homeDirectory;
  bool resolveRelativePaths = true;  // the path-style flag
  std::string rootDirectory;
  std::uint64_t perResultBudget = 0;
  std::uint64_t turnResultBudget = 0;
  // Which tools the run offers: feature bits, presence of the team context
  // and knowledge-graph client, session tool set, MCP registry, host names,
  // name filter, web search, unconnected servers.
  ToolOffer offer;
  team::SessionTeamContext* teamContext = nullptr;
  lodestar::Client* knowledgeGraph = nullptr;
  task_list::TaskRecords* taskState = nullptr;
  run::ToolDispatcher dispatcher;
  provider::ChildProviderSource* childProviders = nullptr;
  ExecuteCodeHook executeCode;
  ExecutionPolicy executionPolicy;
  rules::ProjectRuleGate projectGate;
  ExecutionBoundary executionBoundary;
  observe::ObservationSink observationSink;
  std::uint8_t observationFlag = 0;  // 0 authoritative, 1 speculative prefetch
  std::uint8_t owner = 0;  // agent depth, copied into observations and mutation targets
  // Tells built-in tools from host and MCP tools of the same name (absent:
  // the built-in table decides).
  mutations::ToolResolver toolResolver;
  std::string sessionStateRoot;      // where the tool-result blob store lives
  // Shell tools: the session's background jobs (null: none), the calling
  // agent's identity on them, the output and artifact-read counters.
  shell::jobs::JobManager* jobManager = nullptr;
  std::array<char, 24> ownerIdentity{};
  OutputCounters* outputCounters = nullptr;
  ArtifactReadCounters* artifactReadCounters = nullptr;

  // File tools: the sandbox settings (null: none), the session's read
  // tracker and edit snapshots (null: none), the key this context's
  // snapshots are kept under, the change observer, and the active model as
  // Read needs it (imageInput means something only when imageInputDeclared).
  const shell::sandbox::SandboxSettings* sandbox = nullptr;
  files::ReadTracker* readTracker = nullptr;
  files::snapshots::EditSnapshots* editSnapshots = nullptr;
  std::string snapshotKey;
  FileChangeObserver fileChangeObserver;
  // The session's language servers (null: the integration is off) and its
  // permission state (null: none known, the default mode holds).
  lsp::Manager* languageServers = nullptr;
  const permissions::PermissionState* permissionState = nullptr;
  std::string modelName;  // empty when unknown
  bool imageInput = false;
  bool imageInputDeclared = false;
  const void* hostContext = nullptr;  // passed to listImageModels
  ImageModelLister listImageModels = nullptr;
  bool hasImageModelList = false;

  // Per-call slots, installed by tool call execution in its copy.
  std::string callId;
  std::optional<std::string> errorDetail;
  exec::PendingUiRequest* pendingUi = nullptr;
  mutations::TargetReporter targetCollector;  // the call's mutation-target collector
  exec::WriteEvidence* writeEvidence = nullptr;
  bool newFileAdmitted = false;
  bool exactEditAdmitted = false;

  std::uint8_t featureBits() const noexcept { return offer.featureBits; }
};

}  // namespace varnell::tools
