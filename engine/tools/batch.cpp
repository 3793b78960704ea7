#include "engine/tools/batch.hpp"

#include <optional>
#include <utility>
#include <variant>

#include "engine/base/panic.hpp"
#include "engine/permissions/effects.hpp"
#include "engine/tools/task_evidence.hpp"

namespace varnell::tools::exec {
namespace {

struct Job {
  PendingCall* call = nullptr;
  bool done = false;
  bool fatal = false;
  bool failed = false;
};

void runJob(Job& job, const ToolContext& context, std::string_view requestId) {
  PendingCall& call = *job.call;
  ExecutionResult result = executeCall(context, call.toolName, call.arguments, call.callId, requestId);
  if (!result) {
    job.failed = true;
  } else {
    job.fatal = std::holds_alternative<Fatal>(*result);
    storeOutcome(call, std::move(*result));
  }
  job.done = true;
}

// A sequential group (or a group of one): on this thread, in order.
std::expected<void, Error> runSequential(std::span<PendingCall> group, const ToolContext& context,
                                         std::string_view requestId) {
  for (PendingCall& call : group) {
    Job job{&call};
    runJob(job, context, requestId);
    if (job.failed) return std::unexpected(Error::OutOfMemory);
    if (job.fatal) return std::unexpected(Error::HostToolFatal);
  }
  return {};
}

std::expected<void, Error> runConcurrent(std::span<PendingCall> group, const ToolContext& context,
                                         std::string_view requestId) {
  std::vector<Job> jobs;
  jobs.reserve(group.size());
  for (PendingCall& call : group) jobs.push_back(Job{&call});

  for (std::size_t first = 0; first < jobs.size(); first += kMaxWave) {
    const std::size_t last = std::min(jobs.size(), first + kMaxWave);
    {
      std::vector<ToolThread> threads(last - first);
      for (std::size_t i = first; i < last; ++i) {
        Job& job = jobs[i];
        const bool started =
            threads[i - first].start([&job, &context, requestId] { runJob(job, context, requestId); });
        if (!started) {
          runJob(job, context, requestId);
          if (job.fatal || job.failed) break;
        }
      }
      for (ToolThread& thread : threads) thread.join();
    }
    for (std::size_t i = first; i < last; ++i) {
      if (jobs[i].fatal) return std::unexpected(Error::HostToolFatal);
    }
    for (std::size_t i = first; i < last; ++i) {
      if (jobs[i].failed) return std::unexpected(Error::OutOfMemory);
    }
  }
  return {};
}

}  // namespace

Concurrency concurrencyClass(const PendingCall& call, const ToolContext& context) {
  if (call.state != PendingState::toRun || call.earlyExecuted) return Concurrency::notEligible;
  if (context.dispatcher.present && context.dispatcher.classify != nullptr) {
    const run::ToolClass cls = context.dispatcher.classify(context.dispatcher.context, call.toolName);
    if (cls.found && cls.concurrency == 1) return Concurrency::concurrent;
  }
  if (call.toolName == "Task" || call.toolName == "Agent") {
    if (context.childProviders != nullptr) return Concurrency::concurrent;
  } else if (call.toolName == "WebSearch") {
    if (context.offer.webSearchAvailable) return Concurrency::concurrent;
  }
  return effects::mayRunConcurrently(call.toolName, call.arguments) ? Concurrency::concurrent
                                                                    : Concurrency::sequential;
}

void storeOutcome(PendingCall& call, ExecutionOutcome&& outcome) {
  if (auto* completed = std::get_if<Completed>(&outcome)) {
    call.outputSpools = std::move(completed->outputSpools);
    call.resultText = std::move(completed->resultText);
    call.durationMs = completed->durationMs;
    call.fileChanges = std::move(completed->fileChanges);
    call.mutationTargets = std::move(completed->mutationTargets);
    call.writeEvidence = completed->writeEvidence;
    call.isError = completed->isError;
    call.keep = completed->keep;
    call.targetFlagA = completed->targetFlagA;
    call.targetFlagB = completed->targetFlagB;
  } else if (auto* pending = std::get_if<UiPending>(&outcome)) {
    call.uiPending = true;
    call.uiRequestKind = std::move(pending->requestKind);
    call.uiRequestPayload = std::move(pending->requestPayload);
    call.durationMs = pending->durationMs;
  } else {
    auto& fatal = std::get<Fatal>(outcome);
    call.mutationTargets = std::move(fatal.mutationTargets);
    call.targetFlagA = fatal.targetFlagA;
    call.targetFlagB = fatal.targetFlagB;
  }
}

std::expected<void, Error> runBatch(std::span<PendingCall> calls, const ToolContext& context,
                                    std::string_view requestId) {
  std::size_t start = 0;
  while (start < calls.size()) {
    const Concurrency cls = concurrencyClass(calls[start], context);
    std::size_t end = start + 1;
    if (cls != Concurrency::notEligible) {
      while (end < calls.size() && concurrencyClass(calls[end], context) == cls) ++end;
    }
    const std::span<PendingCall> group = calls.subspan(start, end - start);
    start = end;

    if (cls == Concurrency::notEligible) {
      if (group.front().earlyExecuted) recordTaskEvidence(context, group);
      continue;
    }
    auto ran = (cls == Concurrency::concurrent && group.size() >= 2)
                   ? runConcurrent(group, context, requestId)
                   : runSequential(group, context, requestId);
    if (!ran) return ran;
    recordTaskEvidence(context, group);
  }
  return {};
}

EarlyStart::~EarlyStart() {
  for (auto& slot : slots_) slot->thread.join();
}

std::size_t EarlyStart::outstanding() const noexcept {
  std::size_t count = 0;
  for (const auto& slot : slots_) count += slot->thread.joinable() ? 1 : 0;
  return count;
}

void EarlyStart::runSlot(Slot& slot, const ToolContext& context) {
  ExecutionResult result =
      executeCall(context, slot.toolName, slot.arguments, slot.callId, slot.requestId);
  if (result && std::holds_alternative<Completed>(*result)) {
    slot.result = std::get<Completed>(std::move(*result));
  } else {
    slot.failed = true;
  }
}

void EarlyStart::runOnThread(const ToolContext& context, std::string_view callId,
                             std::string_view toolName, std::string arguments,
                             std::string_view requestId) {
  if (outstanding() >= kMaxEarlyOutstanding) return;  // runs later in the batch
  auto slot = std::make_unique<Slot>();
  slot->callId = std::string(callId);
  slot->toolName = std::string(toolName);
  slot->arguments = std::move(arguments);
  slot->requestId = std::string(requestId);
  Slot& ref = *slot;
  slots_.push_back(std::move(slot));
  if (!ref.thread.start([&ref, &context] { runSlot(ref, context); })) runSlot(ref, context);
}

void EarlyStart::collect(std::span<PendingCall> calls) {
  for (PendingCall& call : calls) {
    if (call.state != PendingState::toRun) continue;
    for (auto& slot : slots_) {
      if (slot->consumed || slot->callId != call.callId) continue;
      slot->thread.join();
      slot->consumed = true;
      if (slot->failed) break;
      Completed& result = slot->result;
      call.outputSpools = std::move(result.outputSpools);
      call.resultText = std::move(result.resultText);
      call.durationMs = result.durationMs;
      call.fileChanges = std::move(result.fileChanges);
      call.mutationTargets = std::move(result.mutationTargets);
      call.writeEvidence = result.writeEvidence;
      call.isError = result.isError;
      call.keep = result.keep;
      call.targetFlagA = result.targetFlagA;
      call.targetFlagB = result.targetFlagB;
      call.earlyExecuted = true;
      break;
    }
  }
}

}  // namespace varnell::tools::exec
