#include "engine/tools/execute.hpp"

#include <algorithm>
#include <utility>

#include "engine/base/clock.hpp"
#include "engine/base/log.hpp"
#include "engine/base/panic.hpp"
#include "engine/knowledge/experience.hpp"
#include "engine/tools/argument_checks.hpp"
#include "engine/tools/exact_edit.hpp"
#include "engine/tools/meta_tools.hpp"
#include "engine/tools/project_gate.hpp"
#include "engine/tools/projection.hpp"
#include "engine/tools/tool_error.hpp"
#include "engine/tools/unknown_tool.hpp"

namespace varnell::tools::exec {
namespace {

using util::log::Level;
using FileTargetKind = mutations::FileTargetKind;

constexpr std::string_view kAgent = "agent";

bool holdsBuiltin(std::string_view toolName) { return registry::findBuiltin(toolName) != nullptr; }

std::uint64_t elapsedSince(std::uint64_t startMs) {
  const std::uint64_t now = clock::monotonicMillis();
  return now >= startMs ? now - startMs : 0;
}

// Everything private to one call. Not movable: the observation, the
// collector and the context copy point into it.
class Call {
 public:
  Call(const ToolContext& context, std::string_view name, std::string_view arguments,
       std::string_view callId, std::string_view requestId)
      : ctx_(context),
        name_(name),
        arguments_(arguments),
        callId_(callId),
        requestId_(requestId),
        startMs_(clock::monotonicMillis()),
        targets_(pathContext(), std::string(name), std::string(callId), context.owner) {}
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  ~Call() {
    if (obs_.started && !obs_.finished) observe::unwindObservation(obs_);
  }

  ExecutionResult run();

 private:
  mutations::PathContext pathContext() const {
    return {ctx_.homeDirectory, ctx_.workingDirectory, ctx_.resolveRelativePaths};
  }

  void prepare();
  std::optional<ExecutionResult> projectGate();
  std::optional<ExecutionResult> synthesiseExactEdit();
  std::expected<ToolOutcome, Error> dispatch();
  std::expected<ToolOutcome, Error> dispatchBuiltin(const registry::BuiltinTool& tool,
                                                    std::string_view arguments);
  ExecutionResult dispatchFailed(Error error, std::uint64_t durationMs);
  ExecutionResult hostFailure(ToolOutcome& outcome, std::uint64_t durationMs);
  ExecutionResult succeeded(ToolOutcome& outcome);
  ExecutionResult startRejected();

  bool finish(observe::DispatchOutcome outcome, std::string_view errorName,
              std::optional<std::string_view> text) {
    return observe::finishObservation(obs_, outcome, errorName, text);
  }
  void recordTarget(std::uint8_t changeCode, bool callFailed) {
    mutations::predictFileTarget(targets_, pathContext(), classified_, fileTool_, arguments_,
                                 targetKind_, callFailed, changeCode);
  }
  Fatal fatal() {
    Fatal result;
    result.targetFlagA = targets_.tooMany();
    result.targetFlagB = targets_.failed();
    result.mutationTargets = targets_.toOwnedSlice();
    return result;
  }
  Completed completedError(std::string text, std::uint64_t durationMs, bool withTargets) {
    Completed result;
    result.resultText = std::move(text);
    result.durationMs = durationMs;
    result.isError = true;
    if (withTargets) {
      result.targetFlagA = targets_.tooMany();
      result.targetFlagB = targets_.failed();
      result.mutationTargets = targets_.toOwnedSlice();
    }
    return result;
  }
  void warnLine(std::string_view text) {
    util::log::writeWithRequest(Level::warn, kAgent, requestId_, text, name_, " id=", callId_);
  }

  ToolContext ctx_;
  std::string_view name_;       // as admitted
  std::string_view arguments_;  // the arguments the call runs with
  std::string_view callId_;
  std::string_view requestId_;
  std::uint64_t startMs_ = 0;
  PendingUiRequest pendingUi_;
  WriteEvidence writeEvidence_;
  mutations::TargetCollector targets_;
  observe::ObservationState obs_;
  std::optional<ProjectRequest> request_;
  std::string classified_;
  std::string synthesised_;  // the exact Edit's arguments
  CallDescriptor descriptor_;
  FileTargetKind targetKind_ = FileTargetKind::none;
  bool targetFlag_ = false;
  bool fileTool_ = false;
};

void Call::prepare() {
  if (ctx_.workingDirectoryProvider.present && ctx_.workingDirectoryProvider.function != nullptr) {
    std::string dir = ctx_.workingDirectoryProvider.function(ctx_.workingDirectoryProvider.context);
    if (!dir.empty()) ctx_.workingDirectory = std::move(dir);
  }
  ctx_.callId = std::string(callId_);
  ctx_.errorDetail.reset();
  ctx_.pendingUi = &pendingUi_;
  ctx_.targetCollector = targets_.reporter();
  ctx_.writeEvidence = &writeEvidence_;
  ctx_.newFileAdmitted = false;
  ctx_.exactEditAdmitted = false;

  bool readOnly = false;
  if (ctx_.dispatcher.present) {
    classified_ = std::string(name_);
    if (ctx_.dispatcher.classify != nullptr) {
      const run::ToolClass cls = ctx_.dispatcher.classify(ctx_.dispatcher.context, name_);
      readOnly = cls.found && cls.effect == 1;
    }
  } else {
    const auto resolved = registry::resolveLooseToolName(ctx_.offer, name_);
    classified_ = resolved ? std::string(*resolved) : std::string(name_);
    const auto* record = registry::findBuiltin(classified_, ctx_.offer.shell);
    readOnly = record != nullptr && record->readClass == 1;
  }
  descriptor_.bytes[0] = readOnly ? 1 : 0;
  fileTool_ = mutations::isFileTool(ctx_.toolResolver, &holdsBuiltin, classified_);

  obs_.context.sink = ctx_.observationSink;
  obs_.context.projectGate = {ctx_.projectGate.context, ctx_.projectGate.finish,
                              ctx_.projectGate.present};
  obs_.context.boundary = {ctx_.executionBoundary.context, ctx_.executionBoundary.finish};
  obs_.context.origin = ctx_.observationFlag;
  obs_.context.agentDepth = ctx_.owner;
  obs_.callId = callId_;
  obs_.requestedName = name_;
  obs_.dispatchedName = classified_;
  obs_.startMs = startMs_;
  obs_.writeEvidence = &writeEvidence_;

  util::log::writeWithRequest(Level::info, kAgent, requestId_, "tool.exec start(par) name=", name_,
                              " id=", callId_);
}

// Step 4: the project request and the gate's verdict. A value ends the call.
std::optional<ExecutionResult> Call::projectGate() {
  if (ctx_.observationSink.present || ctx_.projectGate.present) {
    request_ = buildProjectRequest(callId_, classified_, arguments_, ctx_);
    targetKind_ = request_->fileTargetKind;
    targetFlag_ = request_->fileTargetFlag;
    obs_.projectRequest = &*request_;
  } else if (fileTool_) {
    const auto target = mutations::fileTargetOfCall(pathContext(), classified_, arguments_);
    targetKind_ = target.kind;
    targetFlag_ = target.inside;
  }
  if (!ctx_.projectGate.present || ctx_.projectGate.decide == nullptr) return std::nullopt;

  const rules::GateDecision decision = ctx_.projectGate.decide(ctx_.projectGate.context, *request_);
  switch (decision.verdict) {
    case rules::ProjectVerdict::allow:
      if (classified_ == "Write" && targetKind_ == FileTargetKind::missing) {
        ctx_.newFileAdmitted = true;
      }
      return std::nullopt;
    case rules::ProjectVerdict::redoAsExactEdit:
      if (classified_ == "Write") return synthesiseExactEdit();
      warnLine("project formal gate requested exact-Edit synthesis for non-Write name=");
      return ExecutionResult(fatal());
    case rules::ProjectVerdict::exactEditAdmitted:
      if (classified_ == "Edit") {
        ctx_.exactEditAdmitted = true;
        return std::nullopt;
      }
      if (ctx_.projectGate.cancelPreState != nullptr) {
        (void)ctx_.projectGate.cancelPreState(ctx_.projectGate.context, *request_);
      }
      warnLine("project formal gate returned exact-edit admission for non-Edit name=");
      return ExecutionResult(fatal());
    case rules::ProjectVerdict::blocked: {
      std::string text = decision.recovery
                             ? projectBlockedRecoveryResult(name_)
                             : projectBlockedResult(name_, targetKind_);
      return ExecutionResult(completedError(std::move(text), elapsedSince(startMs_), false));
    }
    case rules::ProjectVerdict::failedClosed:
      warnLine("project formal gate failed closed before dispatch name=");
      return ExecutionResult(fatal());
  }
  varnell::panic("project rule gate verdict out of range");
}

// A Write the gate wants redone as an exact Edit of the existing file.
std::optional<ExecutionResult> Call::synthesiseExactEdit() {
  auto edit = redoWriteAsExactEdit(callId_, name_, arguments_, ctx_, requestId_);
  if (!edit) return ExecutionResult(std::unexpected(edit.error()));
  switch (edit->step) {
    case ExactEditStep::admitted:
      synthesised_ = std::move(edit->arguments);
      classified_ = "Edit";
      obs_.dispatchedName = classified_;
      arguments_ = synthesised_;
      request_ = edit->request;
      request_->callId = callId_;
      request_->toolName = classified_;
      obs_.projectRequest = &*request_;
      targetKind_ = request_->fileTargetKind;
      targetFlag_ = request_->fileTargetFlag;
      ctx_.exactEditAdmitted = true;
      return std::nullopt;
    case ExactEditStep::blocked:
      return ExecutionResult(
          completedError(std::move(edit->resultText), elapsedSince(startMs_), false));
    case ExactEditStep::fatal:
      return ExecutionResult(fatal());
  }
  varnell::panic("exact edit step out of range");
}

ExecutionResult Call::startRejected() {
  if (ctx_.exactEditAdmitted && ctx_.projectGate.present) {
    const bool dropped = ctx_.projectGate.cancelPreState != nullptr && request_ &&
                         ctx_.projectGate.cancelPreState(ctx_.projectGate.context, *request_);
    if (!dropped) {
      warnLine(
          "project exact-edit pre-state cancellation failed after observation start rejection "
          "name=");
    }
  }
  warnLine("tool observation rejected dispatch start name=");
  return fatal();
}

std::expected<ToolOutcome, Error> Call::dispatchBuiltin(const registry::BuiltinTool& tool,
                                                        std::string_view arguments) {
  if (auto missing = firstMissingRequiredArgument(tool.name, arguments)) {
    return std::unexpected(*missing);
  }
  if (auto wrong = checkArgumentTypes(tool.name, arguments)) return std::unexpected(*wrong);
  ToolOutcome outcome = runBuiltin(tool, ctx_, arguments);
  if (outcome.error != Error::None) return std::unexpected(outcome.error);
  return outcome;
}

std::expected<ToolOutcome, Error> Call::dispatch() {
  const ExecutionPolicy& policy = ctx_.executionPolicy;
  if (ctx_.exactEditAdmitted) {
    if (policy.present && !policy.allows(policy.context, "Edit", arguments_)) {
      return std::unexpected(Error::ToolPolicyDenied);
    }
    if (ctx_.dispatcher.present) return std::unexpected(Error::ProjectExactEditNativeUnavailable);
    const auto* edit = registry::findBuiltin("Edit", ctx_.offer.shell);
    if (edit == nullptr) return std::unexpected(Error::UnknownTool);
    return dispatchBuiltin(*edit, arguments_);
  }
  if (policy.present && !policy.allows(policy.context, name_, arguments_)) {
    return std::unexpected(Error::ToolPolicyDenied);
  }
  if (ctx_.dispatcher.present) {
    ToolOutcome outcome;
    if (ctx_.dispatcher.execute == nullptr) return std::unexpected(Error::UnknownTool);
    auto done = ctx_.dispatcher.execute(outcome, ctx_.dispatcher.context, ctx_, name_, arguments_);
    if (!done) return std::unexpected(done.error());
    if (outcome.error != Error::None) return std::unexpected(outcome.error);
    return outcome;
  }
  if (const auto* tool = registry::findBuiltin(name_, ctx_.offer.shell)) {
    return dispatchBuiltin(*tool, arguments_);
  }
  if (ctx_.offer.mcpTools != nullptr) {
    if (const auto* entry = meta::findMcpTool(*ctx_.offer.mcpTools, name_)) {
      ToolOutcome outcome = runMcpTool(entry->tool, ctx_, arguments_);
      if (outcome.error != Error::None) return std::unexpected(outcome.error);
      return outcome;
    }
  }
  const auto resolved = registry::resolveLooseToolName(ctx_.offer, name_);
  if (!resolved || *resolved == name_) return std::unexpected(Error::UnknownTool);
  const std::string resolvedName(*resolved);
  util::log::warn("tool", "工具名归一化: '", name_, "' → '", resolvedName, "'");
  if (const auto* tool = registry::findBuiltin(resolvedName, ctx_.offer.shell)) {
    return dispatchBuiltin(*tool, arguments_);
  }
  if (ctx_.offer.mcpTools != nullptr) {
    if (const auto* entry = meta::findMcpTool(*ctx_.offer.mcpTools, resolvedName)) {
      ToolOutcome outcome = runMcpTool(entry->tool, ctx_, arguments_);
      if (outcome.error != Error::None) return std::unexpected(outcome.error);
      return outcome;
    }
  }
  return std::unexpected(Error::UnknownTool);
}

// Step 10 for an error value, and step 12.
ExecutionResult Call::dispatchFailed(Error error, std::uint64_t durationMs) {
  using observe::DispatchOutcome;
  const std::string_view errName = errorName(error);
  switch (error) {
    case Error::OutOfMemory:
      if (!finish(DispatchOutcome::host_fatal, "OutOfMemory", std::nullopt)) return fatal();
      return std::unexpected(Error::OutOfMemory);
    case Error::UiPending: {
      if (!finish(DispatchOutcome::pending, "UiPending", std::nullopt)) return fatal();
      UiPending pending;
      pending.durationMs = durationMs;
      if (pendingUi_.present) {
        pending.requestKind = pendingUi_.kind;
        pending.requestPayload = pendingUi_.payload;
      }
      util::log::writeWithRequest(Level::info, kAgent, requestId_, "tool.exec PENDING(par) name=",
                                  name_, " id=", callId_, " kind=", pending.requestKind);
      return pending;
    }
    case Error::HostToolFatal:
      finish(DispatchOutcome::host_fatal, "HostToolFatal", std::nullopt);
      return fatal();
    default:
      break;
  }
  if (!finish(DispatchOutcome::tool_error, errName, std::nullopt)) return fatal();

  std::string text;
  if (ctx_.errorDetail) {
    text = validate::toolErrorJsonForName(errName, *ctx_.errorDetail);
  } else if (error == Error::UnknownTool) {
    const std::string list = availableToolNames(ctx_.offer);
    const std::string status = mcpServerStatusFor(ctx_.offer, name_);
    if (const auto nearest = nearestToolName(ctx_, name_)) {
      text = unknownToolSuggestionResult("UnknownTool", {name_, *nearest, list, status});
    } else {
      text = unknownToolResult("UnknownTool", {name_, list, status});
    }
  } else {
    text = failedWithResult(errName, {name_, errName});
  }
  util::log::writeWithRequest(Level::warn, kAgent, requestId_, "tool.exec FAILED(par) name=", name_,
                              " err=", errName, " duration_ms=", durationMs,
                              " input=", validate::redactedArguments(arguments_));
  recordTarget(mutations::kChangeCallFailed, true);
  return completedError(std::move(text), durationMs, true);
}

ExecutionResult Call::hostFailure(ToolOutcome& outcome, std::uint64_t durationMs) {
  using observe::DispatchOutcome;
  if (outcome.hostOutcome == HostToolOutcome::host_fatal) {
    finish(DispatchOutcome::host_fatal, "HostToolFatal", std::nullopt);
    warnLine("tool.exec HOST-FATAL name=");
    return fatal();
  }
  const bool rejected = outcome.hostOutcome == HostToolOutcome::host_rejected;
  const std::string_view errName = rejected ? "HostToolRejected" : "HostToolFailed";
  if (!finish(rejected ? DispatchOutcome::host_rejected : DispatchOutcome::host_failed, errName,
              outcome.resultText)) {
    return fatal();
  }
  std::string text = hostFailureResult(errName, name_, outcome.resultText);
  util::log::writeWithRequest(Level::warn, kAgent, requestId_, "tool.exec HOST-", errName,
                              "(par) name=", name_, " duration_ms=", durationMs);
  if (rejected) {
    recordTarget(mutations::kChangeNotMeasured, false);
  } else {
    recordTarget(mutations::kChangeCallFailed, true);
  }
  return completedError(std::move(text), durationMs, true);
}

// Step 11: an outcome the handler or host reported as ok.
ExecutionResult Call::succeeded(ToolOutcome& outcome) {
  using observe::DispatchOutcome;
  auto projection = projection::projectExternalResult(outcome);
  if (!projection) return std::unexpected(projection.error());
  struct {
    std::string text;
    bool isError;
  } projectedValue{std::string(projection->text()), projection->isError};
  auto* projected = &projectedValue;
  artifacts::OutputSpools spools = artifacts::takeFromOutcome(outcome);
  const bool accepted = projected->isError
                            ? finish(DispatchOutcome::tool_error, "StructuredToolError",
                                     projected->text)
                            : finish(DispatchOutcome::succeeded, "", projected->text);
  if (!accepted) {
    warnLine("tool observation rejected dispatch finish name=");
    return fatal();
  }
  if (projected->isError) {
    spools.discard();
    Completed result;
    result.resultText = std::move(projected->text);
    result.durationMs = elapsedSince(startMs_);
    result.isError = true;
    return result;
  }

  std::string text = std::move(projected->text);
  {
    auto enriched = lodestar::enrichTaskResult(ctx_.knowledgeGraph, name_, arguments_, text);
    if (!enriched) {
      lodestar::logEnrichmentFailed(requestId_, enriched.error());
      auto fallback = unavailablePacketOnEnrichmentError(name_, arguments_, text);
      if (fallback && *fallback) text = std::move(**fallback);
    } else if (*enriched) {
      text = std::move(**enriched);
    }
  }

  Completed result;
  if (fileTool_) {
    result.fileChanges =
        observeFileChange(ctx_, classified_, arguments_, static_cast<std::uint8_t>(targetKind_));
  }
  result.durationMs = elapsedSince(startMs_);
  lodestar::logEnrichmentDone(requestId_, {name_, text.size(), result.durationMs});
  result.outputSpools = std::move(spools);
  result.resultText = std::move(text);
  result.writeEvidence = writeEvidence_.record;
  result.keep = writeEvidence_.keep;
  result.targetFlagA = targets_.tooMany();
  result.targetFlagB = targets_.failed();
  result.mutationTargets = targets_.toOwnedSlice();
  return result;
}

ExecutionResult Call::run() {
  prepare();

  const ExecutionPolicy& policy = ctx_.executionPolicy;
  if (policy.present && !policy.allows(policy.context, name_, arguments_)) {
    std::string detail = "Tool '";
    detail += name_;
    detail += "' is outside the current execution policy";
    std::string json = validate::toolErrorJsonForName("ToolPolicyDenied", detail);
    const std::uint64_t duration = elapsedSince(startMs_);
    util::log::writeWithRequest(Level::warn, kAgent, requestId_, "tool.exec POLICY-DENIED name=",
                                name_, " duration_ms=", duration);
    if (fileTool_) {
      targetKind_ = mutations::fileTargetOfCall(pathContext(), classified_, arguments_).kind;
    }
    recordTarget(mutations::kChangeNotMeasured, false);
    Completed result = completedError(std::move(json), duration, true);
    result.keep = true;
    return result;
  }

  if (!ctx_.dispatcher.present && classified_ == "Write") {
    std::optional<Error> failure = firstMissingRequiredArgument("Write", arguments_);
    if (!failure) failure = checkArgumentTypes("Write", arguments_);
    if (failure) {
      InvalidArguments invalid = invalidArgumentsResult(name_, *failure, startMs_, requestId_);
      return completedError(std::move(invalid.resultText), invalid.durationMs, false);
    }
  }

  if (auto ended = projectGate()) return std::move(*ended);

  observe::StartInput start{arguments_, descriptor_.readOnly(),
                            static_cast<std::uint8_t>(targetKind_), targetFlag_};
  if (!observe::startObservation(obs_, start)) return startRejected();

  if (ctx_.executionBoundary.present && ctx_.executionBoundary.admit != nullptr) {
    BoundaryRequest request;
    const auto idDigest = observe::sha256Hex(callId_);
    const auto argsDigest = observe::sha256Hex(arguments_);
    if (idDigest) request.callIdSha256 = *idDigest;
    if (argsDigest) request.argumentsSha256 = *argsDigest;
    request.descriptor = descriptor_;
    if (!idDigest || !argsDigest ||
        !ctx_.executionBoundary.admit(ctx_.executionBoundary.context, request)) {
      finish(observe::DispatchOutcome::host_fatal, "ExecutionBoundaryRejected", std::nullopt);
      return startRejected();
    }
    obs_.boundaryAdmitted = true;
  }

  auto dispatched = dispatch();
  if (!dispatched) return dispatchFailed(dispatched.error(), elapsedSince(startMs_));
  ToolOutcome& outcome = *dispatched;
  if (outcome.hostOutcome != HostToolOutcome::ok) return hostFailure(outcome, elapsedSince(startMs_));
  return succeeded(outcome);
}

// A handler that fills the outcome keeps it; another one's text becomes an
// outcome of kind text. A failure is carried in the outcome's error.
ToolOutcome wrapHandlerResult(std::expected<std::string, Error> text, ToolOutcome outcome,
                              bool fillsOutcome) {
  if (!text) {
    outcome.error = text.error();
    return outcome;
  }
  if (fillsOutcome) return outcome;
  ToolOutcome wrapped;
  wrapped.resultText = std::move(*text);
  return wrapped;
}

std::size_t editDistance(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      const std::size_t cost = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + cost});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

ToolOutcome runBuiltin(const registry::BuiltinTool& tool, ToolContext& context,
                       std::string_view arguments) {
  ToolOutcome outcome;
  if (tool.featureGated) {
    if (tool.featureIndex > 4) varnell::panic("feature index out of range");
    if ((context.featureBits() & (1U << tool.featureIndex)) == 0) {
      outcome.error = Error::PreviewFeatureDisabled;
      return outcome;
    }
  }
  const ToolHandler execute = registry::handlerOf(tool);
  if (execute == nullptr) {
    outcome.error = Error::NotImplemented;
    return outcome;
  }
  auto text = execute(outcome, context, arguments);
  return wrapHandlerResult(std::move(text), std::move(outcome), tool.fillsOutcome);
}

ToolOutcome runMcpTool(const McpTool& tool, ToolContext& context, std::string_view arguments) {
  ToolOutcome outcome;
  if (tool.execute == nullptr) {
    outcome.error = Error::UnknownTool;
    return outcome;
  }
  auto text = tool.execute(outcome, context, arguments, tool.executeContext);
  return wrapHandlerResult(std::move(text), std::move(outcome), tool.fillsOutcome);
}

std::optional<std::string> nearestToolName(const ToolContext& context, std::string_view name) {
  if (name.empty() || name.size() >= 64) return std::nullopt;
  registry::ToolNameCursor cursor{&context.offer};
  float best = 0.7F;
  std::optional<std::string> choice;
  while (const auto candidate = registry::nextToolName(cursor)) {
    float score = 0.0F;
    if (candidate->size() < 64) {
      const std::size_t distance = editDistance(name, *candidate);
      const std::size_t longest = std::max(name.size(), candidate->size());
      score = 1.0F - static_cast<float>(distance) / static_cast<float>(longest);
    }
    if (score > best) {
      best = score;
      choice = std::string(*candidate);
    }
  }
  return choice;
}

ExecutionResult executeCall(const ToolContext& context, std::string_view toolName,
                            std::string_view arguments, std::string_view callId,
                            std::string_view requestId) {
  Call call(context, toolName, arguments, callId, requestId);
  return call.run();
}

}  // namespace varnell::tools::exec
