#include "engine/interface/run_body.hpp"

#include <algorithm>
#include <memory>
#include <new>
#include <optional>

#include "engine/interface/event.hpp"
#include "engine/interface/file_tool_context.hpp"
#include "engine/interface/host_tools.hpp"
#include "engine/base/log.hpp"
#include "engine/interface/runtime.hpp"
#include "engine/interface/session.hpp"
#include "engine/interface/session_build.hpp"
#include "engine/interface/session_config.hpp"
#include "engine/base/text.hpp"
#include "engine/interface/tool_catalogue.hpp"
#include "engine/loop/invocation.hpp"
#include "engine/loop/tool_round.hpp"
#include "engine/base/fs.hpp"
#include "engine/loop/gate_observation.hpp"
#include "engine/prompt/abandoned_turn_notice.hpp"
#include "engine/prompt/environment_section.hpp"
#include "engine/prompt/project_rules_stage.hpp"
#include "engine/prompt/run_journal_stage.hpp"
#include "engine/run/run_journal.hpp"
#include "engine/teams/team_context.hpp"
#include "engine/prompt/kernel_sections.hpp"
#include "engine/prompt/prompt_template.hpp"
#include "engine/prompt/sections.hpp"
#include "engine/providers/request_body.hpp"
#include "engine/tools/registry.hpp"

namespace varnell::prompt {

namespace {

constexpr std::string_view kSeparator = "\n\n";
constexpr std::uint8_t kFeatureCommentGuard = 0x04;
constexpr std::uint64_t kResultBudgetBytes = 1 << 20;

event::CoreEvent manifestEvent(const SystemPrompt& prompt) {
  event::PromptManifest manifest;
  manifest.sha256 = text::lowerHex(prompt.sha256);
  for (const ManifestEntry& entry : prompt.manifest) {
    event::ManifestSection section;
    section.id = entry.id;
    section.order = entry.order;
    section.origin = static_cast<event::SectionOrigin>(static_cast<std::uint8_t>(entry.origin));
    section.sectionClass =
        static_cast<event::SectionClass>(static_cast<std::uint8_t>(entry.sectionClass));
    section.sha256 = text::lowerHex(entry.sha256);
    manifest.sections.push_back(std::move(section));
  }
  return event::CoreEvent{std::move(manifest)};
}

// The run's tools: the runtime's tools the session allows, in catalogue
// order.
std::vector<tools::ToolDefinition> runTools(session::Session& s, runtime::Runtime& rt) {
  std::vector<tools::ToolDefinition> out;
  const runtime::ToolCatalogue* catalogue = rt.catalogue();
  if (catalogue == nullptr) return out;
  const std::vector<std::string>& allowed = s.params().allowedTools;
  for (const tools::ToolDefinition& tool : catalogue->definitions()) {
    if (allowed.empty() || std::find(allowed.begin(), allowed.end(), tool.name) != allowed.end()) {
      out.push_back(tool);
    }
  }
  return out;
}

// A streaming host tool's chunks, collected into the result text.
class CollectingSink : public tools::ChunkSinkState {
 public:
  std::string text;

 protected:
  std::expected<void, Error> take(std::string_view chunk) override {
    try {
      text.append(chunk);
    } catch (const std::bad_alloc&) {
      return std::unexpected(Error::OutOfMemory);
    }
    return {};
  }
};

// A host tool as the tool core runs it: one call of the host's callback
// through its adapter.
struct HostToolCall {
  const tools::HostToolAdapter* adapter = nullptr;
  bool streaming = false;

  static std::expected<std::string, Error> run(tools::ToolOutcome& out, tools::ToolContext&,
                                               std::string_view arguments, void* self) {
    const auto* call = static_cast<const HostToolCall*>(self);
    CollectingSink sink;
    tools::AdapterOutcome answer =
        call->streaming ? tools::hostStreamToolExecute(*call->adapter, {}, arguments, &sink)
                        : tools::hostToolExecute(*call->adapter, {}, arguments);
    switch (answer.kind()) {
      case tools::AdapterOutcome::success:
        out.hostOutcome = tools::HostToolOutcome::ok;
        break;
      case tools::AdapterOutcome::hostStatus1:
        out.hostOutcome = tools::HostToolOutcome::host_failed;
        break;
      case tools::AdapterOutcome::hostStatus2:
        out.hostOutcome = tools::HostToolOutcome::host_rejected;
        break;
      case tools::AdapterOutcome::failure:
        out.hostOutcome = tools::HostToolOutcome::host_fatal;
        break;
    }
    out.resultText.assign(call->streaming && answer.kind() == tools::AdapterOutcome::success
                              ? std::string_view(sink.text)
                              : answer.text());
    out.resultKind = tools::ResultKind::text;
    return std::string();
  }
};

// The tool round of a session run: built-in tools through the registry,
// host tools through their adapters.
struct SessionToolRound {
  tools::McpToolRegistry hostTools;
  std::vector<std::unique_ptr<HostToolCall>> calls;
};

std::shared_ptr<SessionToolRound> hostToolRegistry(runtime::Runtime& rt,
                                                   const std::vector<tools::ToolDefinition>& tools) {
  auto round = std::make_shared<SessionToolRound>();
  for (const tools::ToolDefinition& tool : tools) {
    if (tool.source != tools::ToolSource::host && tool.source != tools::ToolSource::hostStream) {
      continue;
    }
    const bool streaming = tool.source == tools::ToolSource::hostStream;
    const auto& adapters = streaming ? rt.hostStreamTools() : rt.hostTools();
    if (tool.hostAdapterIndex >= adapters.size()) continue;
    round->calls.push_back(std::make_unique<HostToolCall>(
        HostToolCall{&adapters[tool.hostAdapterIndex], streaming}));
    tools::McpTool entry;
    entry.name = tool.name;
    entry.description = tool.description;
    entry.inputSchema = tool.inputSchema;
    entry.effectClass = tool.effectClass;
    entry.execute = &HostToolCall::run;
    entry.executeContext = round->calls.back().get();
    entry.fillsOutcome = true;
    round->hostTools.append(std::move(entry));
  }
  return round;
}

std::optional<std::string> textOrNone(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

// The model_error event of a run that ended with api_error or
// max_tokens_exhausted, from the failure the run recorded.
event::ModelError modelErrorOf(const model_http::FailurePart& failure, std::uint64_t runId) {
  event::ModelError error;
  error.runId = runId;
  error.category = static_cast<event::ErrorCategory>(static_cast<std::uint8_t>(failure.kind));
  error.code = textOrNone(failure.code.view());
  error.type = textOrNone(failure.type.view());
  error.message = std::string(failure.message.view());
  if (failure.httpStatusPresent) error.httpStatus = failure.httpStatus;
  error.requestId = textOrNone(failure.requestId.view());
  error.retry = static_cast<event::RetryClass>(static_cast<std::uint8_t>(failure.retry));
  if (failure.retryAfterPresent) error.retryAfterMs = failure.retryAfterMs;
  error.attempts = failure.attempts;
  error.truncated = failure.truncated();
  if (failure.contextWindow.present) {
    const model_http::ContextWindowDetail& detail = failure.contextWindow;
    event::ContextWindow window;
    window.origin = detail.providerOrigin ? event::WindowOrigin::provider : event::WindowOrigin::local;
    window.estimatedInputTokens = detail.estimatedInputTokens;
    window.blockingLimit = detail.blockingLimit;
    window.compaction =
        static_cast<event::CompactionOutcome>(static_cast<std::uint8_t>(detail.compactionState));
    if (detail.serverLimitPresent) {
      window.serverLimit = event::ServerLimit{
          detail.serverLimitTokens,
          static_cast<event::ServerLimitKind>(static_cast<std::uint8_t>(detail.serverLimitKind))};
    }
    error.contextWindow = window;
  }
  return error;
}

// The session's run journal folder: a session whose journal mode is 1 keeps
// its journal below the engine state root, one folder per session (the
// project rules live beside the session folders); mode 0 keeps none.
std::string journalFolder(session::Session& s) {
  if (s.params().runJournalMode != 1) return {};
  return authority::defaultStateRoot() + "/sessions/" + s.identity();
}

// The session's protocol as the request ledger names it.
std::string_view protocolName(const abi::SessionParams& params) noexcept {
  switch (params.provider) {
    case abi::ProviderKind::messagesApi: return "anthropic_messages";
    case abi::ProviderKind::openAi: return params.protocol == 1 ? "openai_responses" : "openai_chat_completions";
    case abi::ProviderKind::gemini: return "gemini_native";
  }
  return "anthropic_messages";
}

// Gate observation records go to the run journal.
void writeGateObservation(void* context, const gates::GateObservation& observation) {
  auto* journal = static_cast<journal::RunJournal*>(context);
  try {
    (void)journal::writeObservation(*journal, gates::observationJson(observation));
  } catch (const std::bad_alloc&) {
    util::log::warn("agent_session", "gate observation not journaled: OutOfMemory");
  }
}

}  // namespace

std::expected<RunOutcome, Error> buildSystemPromptAndRun(RunBodyContext& context, PromptInput input) {
  session::Session& s = context.session;
  runtime::Runtime& rt = context.runtime;
  std::unique_ptr<journal::RunJournal> runJournal;
  const auto closeFailed = [&](Error error) -> std::expected<RunOutcome, Error> {
    if (runJournal) {
      (void)project_rules::finishRunWithOutcome(*runJournal, errorName(error));
      runJournal.reset();
    }
    const bool gone = s.closeRunAsFailed(context.runId);
    return std::unexpected(gone ? Error::CallbackFailed : error);
  };

  std::vector<tools::ToolDefinition> tools;
  SystemPrompt prompt;
  try {
    // The tools and the prompt.
    tools = runTools(s, rt);
    if (std::expected<void, Error> described = describeSessionTools(tools); !described) {
      return closeFailed(described.error());
    }
    std::vector<std::string_view> names;
    std::vector<sections::DeferredTool> deferred;
    for (const tools::ToolDefinition& tool : tools) {
      names.push_back(tool.name);
      if (tool.deferred != 0) deferred.push_back({tool.name, tool.description});
    }
    const std::span<const ProfileEntry> profile = s.promptProfile().entries();
    const bool identityKept = keepsKernelIdentity(profile);
    const std::string model = s.model();
    const std::string& workspace = s.params().roots.workspaceRoot;
    const std::string environment = writeEnvironmentSection(model, workspace, identityKept);
    std::optional<std::string> usingTools = sections::readPromptOverride("USING_TOOLS");
    if (!usingTools) usingTools = sections::writeUsingToolsGuide(names);
    const std::string deferredText = sections::writeDeferredToolsSection(deferred);
    RunSectionTexts texts;
    texts.identityKept = identityKept;
    texts.commentGuard = (rt.catalogue() != nullptr &&
                          (rt.catalogue()->featureBits() & kFeatureCommentGuard) != 0);
    texts.usingTools = *usingTools;
    texts.deferredTools = deferredText;
    texts.environment = environment;
    const auto records = seedRunSections(texts);
    prompt = renderTemplate(records, profile, model, workspace, kSeparator);
  } catch (const std::bad_alloc&) {
    return closeFailed(Error::OutOfMemory);
  }

  // The run journal, the abandoned-turn notice and the project-rules gate.
  const std::string folder = journalFolder(s);
  if (!folder.empty()) {
    if (auto made = fs::mkdirParents(folder, 0700, false); !made) return closeFailed(made.error());
    std::expected<RunJournalStage, Error> opened =
        openRunJournal(folder, true, s.identity(), prompt);
    if (!opened) return closeFailed(opened.error());
    runJournal = std::move(opened->journal);
    logAbandonedTurnNotice(opened->report);
    ProjectRulesStageInput gateInput;
    gateInput.projectRules = true;
    gateInput.workspaceRoot = s.params().roots.workspaceRoot;
    gateInput.sessionId = s.identity();
    gateInput.abortRequested = &s.cancelRecord().flag;
    if (const team::SessionTeamContext* team = s.teamContext()) gateInput.teamName = team->teamName;
    if (std::expected<void, Error> gated = applyProjectRulesGate(runJournal, gateInput); !gated) {
      const session::Session::RunEnd end = s.endRun(context.runId);
      return std::unexpected(end.hostGone ? Error::CallbackFailed : gated.error());
    }
  }

  // The input, then the prompt.
  try {
    for (std::string& text : input.texts) {
      s.conversation().appendText(conversation::Role::user, text);
    }
    if (!input.blocks.empty()) {
      conversation::Message message;
      message.role = conversation::Role::user;
      message.blocks = std::move(input.blocks);
      s.conversation().appendMessage(std::move(message));
    }
  } catch (const std::bad_alloc&) {
    return closeFailed(Error::OutOfMemory);
  }
  std::expected<bool, Error> installed = s.installPrompt(context.runId, prompt.sha256, prompt.text);
  if (!installed) return closeFailed(installed.error());
  if (*installed) {
    try {
      if (!s.deliver(context.runId, manifestEvent(prompt))) return closeFailed(Error::CallbackFailed);
    } catch (const std::bad_alloc&) {
      return closeFailed(Error::OutOfMemory);
    }
  }

  // The run.
  std::expected<agent::InvocationResult, Error> invoked = std::unexpected(Error::OutOfMemory);
  model_http::AttemptReport failure;
  try {
    session::RunEventRoute route{&s, context.runId};
    session::CancelRecord& cancel = s.cancelRecord();
    std::shared_ptr<SessionToolRound> hostTools = hostToolRegistry(rt, tools);

    auto services = std::make_shared<agent::ToolRoundServices>();
    tools::ToolContext& toolContext = services->tools;
    toolContext.cancel = &cancel.flag;
    toolContext.workingDirectory = s.params().roots.workspaceRoot;
    toolContext.rootDirectory = s.params().roots.projectRoot;
    toolContext.perResultBudget = kResultBudgetBytes;
    toolContext.turnResultBudget = kResultBudgetBytes;
    toolContext.offer.mcpTools = &hostTools->hostTools;
    toolContext.offer.writeDefinition = &anthropic::writeToolDefinition;
    if (rt.catalogue() != nullptr) toolContext.offer.featureBits = rt.catalogue()->featureBits();
    toolContext.sessionStateRoot = authority::defaultStateRoot();
    // The session's background jobs; the run acts on those of its own
    // identity (the session id).
    const std::string& id = s.identity();
    std::array<char, 24> owner{};
    std::copy_n(id.begin(), std::min(id.size(), owner.size()), owner.begin());
    toolContext.jobManager = s.jobManager();
    toolContext.ownerIdentity = owner;
    attachFileTools(toolContext, s);
    services->admission.offer = &toolContext.offer;
    services->admission.mcpTools = &hostTools->hostTools;
    services->admission.cancel = &cancel.flag;

    agent::Invocation invocation;
    invocation.attemptReportOut = &failure;
    agent::RunPreparation& run = invocation.run;
    run.conversation = &s.conversation();
    run.provider = context.model;
    run.sink = route.sink();
    run.ids = owner;
    run.tools = tools;
    run.featureFlags = rt.catalogue() != nullptr ? rt.catalogue()->featureBits() : 0;
    run.workspace = s.params().roots.workspaceRoot;
    agent::RunSettings& settings = run.settings;
    settings.maxTurns = context.maxTurns;
    settings.systemPrompt = prompt.text;
    settings.cancel = agent::CancelView{&cancel.flag, &cancel.cause};
    settings.cancelKey = &cancel.flag;
    settings.hostInputs = &s.submitQueue();
    settings.candidateGate = context.candidateGate;
    settings.retry.streamRetryBudget = static_cast<std::uint8_t>(context.streamRetryBudget);
    settings.monitorEvents = (run.featureFlags & 0x10) != 0;
    settings.jobs = s.jobManager();
    settings.jobOwner = owner;
    settings.toolRound = agent::makeToolRound(services);
    if (runJournal) {
      settings.gates.observationSink = {runJournal.get(), &writeGateObservation, true};
      settings.providerAttempts = {runJournal.get(), &journal::recordProviderAttempt};
    }
    settings.protocolLabel = std::string(protocolName(s.params()));
    settings.stateDirectory = authority::defaultStateRoot();
    invocation.goalClock = &s.goalClock();
    invoked = agent::invokeAgent(invocation);
    hostTools.reset();
    if (invoked && failure.present) s.captureModelError(modelErrorOf(failure.failure, context.runId));
  } catch (const std::bad_alloc&) {
    invoked = std::unexpected(Error::OutOfMemory);
  }

  // The end of the run.
  if (!invoked) {
    if (invoked.error() == Error::HostToolFatal) s.markHostDisconnected();
    return closeFailed(invoked.error());
  }
  if (runJournal) {
    const std::string_view reason = agent::stopReasonName(invoked->outcome.stopReason);
    if (!project_rules::finishRunWithOutcome(*runJournal, reason)) {
      runJournal.reset();
      s.closeRunAsFailed(context.runId);
      return std::unexpected(Error::RunJournalFailed);
    }
    runJournal.reset();
  }
  const session::Session::RunEnd end = s.endRun(context.runId);
  if (end.hostGone) return std::unexpected(Error::CallbackFailed);
  RunOutcome outcome;
  outcome.stopReason = static_cast<std::uint8_t>(invoked->outcome.stopReason);
  if (end.terminationRequested) outcome.stopReason = static_cast<std::uint8_t>(agent::StopReason::aborted);
  outcome.turns = invoked->outcome.turns;
  outcome.toolCalls = invoked->outcome.toolCalls;
  return outcome;
}

}  // namespace varnell::prompt
