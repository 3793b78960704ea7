// run_start: checks the run records, sets the run up, hands it to the run
// body and reports how it ended.
#include <cstring>
#include <limits>
#include <optional>
#include <variant>

#include "engine/interface/abi.hpp"
#include "engine/interface/checkpoint_ops.hpp"
#include "engine/base/clock.hpp"
#include "engine/interface/durable_budget.hpp"
#include "engine/interface/operations.hpp"
#include "engine/interface/run_input.hpp"
#include "engine/interface/run_model.hpp"
#include "engine/interface/runtime.hpp"
#include "engine/interface/session.hpp"
#include "engine/interface/session_config.hpp"
#include "engine/base/text.hpp"
#include "engine/interface/run_body.hpp"

namespace varnell::abi::ops {

std::uint32_t deliveryFailureStatus(SessionHandle& handle, BytesV1* out_error);

namespace {

using run::StopReason;

// What run setup hands back.
struct SetupOutcome {
  std::optional<prompt::RunOutcome> outcome;
  Error error = Error::None;
};

bool isClosed(session::Session& s) {
  auto state = s.runState();
  return state == session::RunState::closed || state == session::RunState::tornDown;
}

// The budget usage of RunResultV1.
void writeBudgetUsage(session::Session& s, RunResultV1& result) {
  auto status = s.budgetStatus();
  auto words = s.budgetWords();
  result.struct_size = sizeof(RunResultV1);
  result.budget_state = status.state;
  result.budget_over_threshold = status.measuredUsage >= words[run::kThreshold] ? 1 : 0;
  result.budget_used_bytes = status.measuredUsage;
  result.budget_required_bytes = status.requiredBytes;
}

// The input budget check: the session's checkpointable state plus the framed
// input and the reserves must stay within the hard limit.
std::expected<std::pair<std::uint64_t, std::uint64_t>, Error> checkInputBudget(
    SessionHandle& handle, const run::PromptInput& input) {
  session::Session& s = *handle.session();
  auto snapshot = captureSnapshot(handle);
  if (!snapshot) return std::unexpected(snapshot.error());
  const std::uint64_t measured = snapshot->totalBytes;
  handle.setCheckpointSize(measured);
  auto words = s.budgetWords();
  std::uint64_t hard = words[run::kHardLimit];
  auto status = s.budgetStatus();
  status.measuredUsage = measured;
  s.setBudgetStatus(status);
  if (auto valid = run::validateBudgetConfig(words); !valid) return std::unexpected(Error::InvalidProfile);

  std::uint64_t raw = 0;
  std::uint64_t framed = 0;
  if (const auto* textInput = std::get_if<std::string>(&input)) {
    if (!text::isValidUtf8(*textInput)) return std::unexpected(Error::ResourceLimit);
    raw = textInput->size();
    framed = raw + run::kTextRecordFraming;
  } else {
    const auto& parts = std::get<std::vector<run::InputPart>>(input);
    for (const auto& part : parts) {
      std::uint64_t add = part.kind == run::InputPart::Kind::text ? part.text.size()
                                                                  : part.mediaType.size() + part.data.size();
      if (add > std::numeric_limits<std::uint64_t>::max() - raw) return std::unexpected(Error::ResourceLimit);
      raw += add;
    }
    auto size = run::measureContextBlocks(parts);
    if (!size) return std::unexpected(Error::ResourceLimit);
    framed = *size;
  }
  std::uint64_t reserves = words[run::kModelResponseCap] + words[run::kCallOverhead] + words[run::kMarkerReserve];
  if (reserves >= hard) return std::unexpected(Error::InvalidProfile);
  bool fits = raw <= words[run::kToolRequestCap] && framed <= words[run::kToolRequestCap] &&
              framed <= hard && measured <= hard - framed && reserves <= hard - framed - measured;
  if (!fits) {
    status.state = 1;
    status.requiredBytes = hard == std::numeric_limits<std::uint64_t>::max() ? hard : hard + 1;
    s.setBudgetStatus(status);
    return std::unexpected(Error::CheckpointBudgetRequired);
  }
  return std::make_pair(framed, measured + framed);
}

// After the run body: wait for host callbacks, end the run with the budget's
// marker when it failed, record the disposition and measure again.
std::expected<void, Error> waitCheckpointBudget(SessionHandle& handle, std::uint64_t runId,
                                                const run::DurableBudget& budget) {
  session::Session& s = *handle.session();
  s.waitForHostCallbacks();
  run::BudgetState state = budget.state();
  std::uint8_t disposition = 1;
  if (state == run::BudgetState::exhausted || state == run::BudgetState::overflowed) {
    disposition = state == run::BudgetState::exhausted ? 3 : 4;
    std::string_view marker = state == run::BudgetState::exhausted ? run::kCheckpointBudgetExhaustedMarker
                                                                    : run::kCheckpointPayloadResourceLimitMarker;
    try {
      s.conversation().appendText(conversation::Role::assistant, marker);
    } catch (const std::bad_alloc&) {
      handle.poison();
      return std::unexpected(Error::OutOfMemory);
    }
  }
  handle.setDisposition(disposition, runId);
  session::Session::BudgetStatus status;
  status.state = static_cast<std::uint32_t>(state);
  status.requiredBytes = budget.requiredBytes();
  status.measuredUsage = handle.checkpointSize();
  // A session the host left is closed: nothing more can be checkpointed.
  if (!isClosed(s)) {
    auto snapshot = captureSnapshot(handle);
    if (!snapshot) {
      handle.poison();
      return std::unexpected(snapshot.error());
    }
    status.measuredUsage = snapshot->totalBytes;
    handle.setCheckpointSize(snapshot->totalBytes);
  }
  s.setBudgetStatus(status);
  return {};
}

// Commits the session's checkpointable state after a failed setup.
void commitRunState(SessionHandle& handle, std::uint64_t runId) {
  session::Session& s = *handle.session();
  if (isClosed(s)) return;
  s.waitForHostCallbacks();
  { auto view = s.acquireIdleView(); }
  if (runId == s.lastRunId()) {
    auto snapshot = captureSnapshot(handle);
    if (!snapshot) {
      handle.poison();
    } else {
      handle.setCheckpointSize(snapshot->totalBytes);
    }
  }
}

SetupOutcome setupRun(SessionHandle& handle, std::uint64_t runId, run::PromptInput input,
                      std::uint32_t maxTurns, std::uint32_t streamRetryBudget) {
  session::Session& s = *handle.session();
  provider::ProviderInterface model = s.providerInterface();

  auto sizes = checkInputBudget(handle, input);
  if (!sizes) return {std::nullopt, sizes.error()};
  run::DurableBudget budget(s.budgetWords(), sizes->first, sizes->second);
  if (!s.tryActivateBudget()) {
    commitRunState(handle, runId);
    return {std::nullopt, Error::InvalidSessionState};
  }
  struct Deactivate {
    session::Session& s;
    ~Deactivate() {
      s.submitQueue().closeAndDrain();
      s.deactivateBudget();
    }
  } deactivate{s};

  auto fail = [&](Error error, bool begun) -> SetupOutcome {
    if (begun) (void)s.endRun(runId);
    commitRunState(handle, runId);
    return {std::nullopt, error};
  };

  // The MCP tools of the run: a session that selected servers needs the
  // runtime's MCP catalog, which is not offered yet.
  if (!s.params().extras.mcpSelection.empty()) return fail(Error::InvalidMcpBinding, false);

  // Input the host submits during the run is charged to the run's budget.
  session::SubmitQueue::Reservations reservations;
  reservations.reserve = [&budget](std::string_view text) { return budget.reservePayload(text); };
  reservations.commit = [&budget](std::uint64_t bytes) { budget.commitReserved(bytes); };
  reservations.release = [&budget](std::uint64_t bytes) { budget.releaseReserved(bytes); };
  if (auto begun = s.beginRun(runId, std::move(reservations)); !begun) return fail(begun.error(), false);
  s.resetRunStateBookkeeping(runId);
  if (!s.emitEvent(runId)) return fail(Error::CallbackFailed, true);

  run::RunModelContext modelContext;
  modelContext.budget = &budget;
  modelContext.provider = model;
  prompt::RunBodyContext body{s, *handle.owner(), runId, maxTurns, streamRetryBudget,
                              run::makeRunModelInterface(modelContext),
                              run::durableCapacityGate(budget)};
  prompt::PromptInput promptInput;
  if (auto* textInput = std::get_if<std::string>(&input)) {
    if (!textInput->empty()) promptInput.texts.push_back(std::move(*textInput));
  } else {
    for (auto& part : std::get<std::vector<run::InputPart>>(input)) {
      if (part.kind == run::InputPart::Kind::text) {
        promptInput.blocks.push_back(content::Block::text(std::move(part.text)));
      } else {
        promptInput.blocks.push_back(content::Block::image(std::move(part.mediaType), std::move(part.data)));
      }
    }
    if (promptInput.blocks.empty()) return fail(Error::InvalidSessionState, true);
  }

  // The run body ends the session's run on every way out.
  auto outcome = prompt::buildSystemPromptAndRun(body, std::move(promptInput));
  if (!outcome) return fail(outcome.error(), false);
  if (auto waited = waitCheckpointBudget(handle, runId, budget); !waited) return {std::nullopt, waited.error()};
  return {*outcome, Error::None};
}

// Reports a failed run start: the final run_state and the status message.
std::uint32_t reportRunStartFailure(SessionHandle& handle, std::uint64_t runId, Error error,
                                    BytesV1* out_error) {
  session::Session& s = *handle.session();
  std::uint32_t recorded = s.deliveryFailure();
  std::uint32_t status =
      run::statusOfRunError(error, recorded != 0 ? std::optional<std::uint32_t>(recorded) : std::nullopt);
  bool poison = error == Error::AdmittedCleanupFailed || isClosed(s);
  if (poison) handle.poison();
  if (!s.emitRunState(runId, poison ? event::RunPhase::poisoned : event::RunPhase::failed)) {
    return deliveryFailureStatus(handle, out_error);
  }
  return statusMessage(status, error, out_error);
}

}  // namespace

std::uint32_t deliveryFailureStatus(SessionHandle& handle, BytesV1* out_error) {
  handle.poison();
  switch (std::uint32_t recorded = handle.session()->deliveryFailure()) {
    case 0: return statusMessage(8, Error::CallbackFailed, out_error);
    case 2: return statusMessage(2, Error::OutOfMemory, out_error);
    case 9: return statusMessage(9, Error::InternalError, out_error);
    case 10: return statusMessage(10, Error::ResourceLimit, out_error);
    default: return statusMessage(recorded, Error::CallbackFailed, out_error);
  }
}

std::uint32_t runStart(VarnellSessionHandle* h, std::uint64_t runId, const RunInputV1* input,
                       const RunOptionsV1* options, RunResultV1* out_result, BytesV1* out_error) {
  if (out_result != nullptr) std::memset(out_result, 0, sizeof *out_result);
  clearBytes(out_error);
  return guarded(out_error, [&]() -> std::uint32_t {
    SessionCall call;
    static constexpr CallSpec kEntry{true, true, FacadeGuard::runStart, false};
    if (auto status = call.enter(h, kEntry, out_error)) return status;
    SessionHandle& handle = call.handle();
    session::Session& s = *handle.session();

    // Step 2, then the poison check.
    s.clearCapturedModelError();
    handle.setLastOperation({});
    std::uint64_t lastRunAtEntry = s.lastRunId();
    if (handle.isPoisoned()) return fail(Status::InvalidState, kSessionPoisoned, out_error);

    // Step 19 runs on every path from here.
    struct Exit {
      session::Session& s;
      RunResultV1* result;
      std::uint64_t runId;
      std::uint64_t lastAtEntry;
      ~Exit() {
        if (result == nullptr) return;
        auto& queue = s.submitQueue();
        bool latest = runId != lastAtEntry && runId == s.lastRunId();
        if (latest && queue.runId() == runId && queue.state() == session::SubmitQueue::State::notAccepting) {
          result->submitted_input_count = queue.submittedCount();
          result->adopted_input_count = queue.adoptedCount();
        } else {
          result->submitted_input_count = 0;
          result->adopted_input_count = 0;
        }
      }
    } exit{s, out_result, runId, lastRunAtEntry};

    if (auto ok = run::checkRunArguments(runId, input, options, out_result); !ok) {
      return refuse(ok.error(), out_error);
    }
    std::int64_t now = clock::wallSeconds();
    auto reminder = run::contextReminder(*options, now, clock::localZoneName(now));
    if (!reminder) return refuse(reminder.error(), out_error);

    // Step 12: the input's kind.
    run::PromptInput promptInput;
    switch (input->kind) {
      case static_cast<std::uint32_t>(run::InputKind::text): {
        auto text = run::decodeTextInput(*input);
        if (!text) return refuse(text.error(), out_error);
        promptInput = run::textPromptInput(std::move(*reminder), std::move(*text));
        break;
      }
      case static_cast<std::uint32_t>(run::InputKind::goalContinuation): {
        if (auto ok = run::checkGoalContinuationInput(*input); !ok) return refuse(ok.error(), out_error);
        auto prompt = run::goalContinuationPrompt(nullptr);  // no goal is set on this session
        if (!prompt) return refuse(prompt.error(), out_error);
        promptInput = run::textPromptInput(std::move(*reminder), std::move(*prompt));
        break;
      }
      case static_cast<std::uint32_t>(run::InputKind::skillInvocation): {
        auto skill = run::decodeSkillInvocation(*input);
        if (!skill) return refuse(skill.error(), out_error);
        // No Skill catalog can be bound to a session yet.
        return reportRunStartFailure(handle, runId, Error::SkillCatalogNotBound, out_error);
      }
      case static_cast<std::uint32_t>(run::InputKind::multimodal): {
        auto parts = run::decodeMultimodalInput(*input);
        if (!parts) return refuse(parts.error(), out_error);
        if (run::hasImagePart(*parts)) {
          provider::ProviderInterface p = s.providerInterface();
          bool takes = false;
          std::uint8_t source = 0;
          if (p.modelCapabilities != nullptr) {
            auto caps = p.modelCapabilities(p.client, s.model());
            takes = caps.imageInput;
            source = caps.source;
          } else if (p.supportsCapability != nullptr) {
            takes = p.supportsCapability(p.client, provider::kCapabilityImageInput);
          }
          if (auto refusal = run::imageCapabilityRefusal(takes, source)) return refuse(*refusal, out_error);
        }
        promptInput = run::multimodalPromptInput(std::move(*reminder), std::move(*parts));
        break;
      }
      default:
        return fail(Status::InvalidArgument, run::kUnknownInputKind, out_error);
    }

    // Step 18.
    SetupOutcome setup = setupRun(handle, runId, std::move(promptInput), options->max_turns,
                                  options->stream_retry_budget);
    if (setup.error != Error::None) {
      if (setup.error == Error::CheckpointBudgetRequired) writeBudgetUsage(s, *out_result);
      return reportRunStartFailure(handle, runId, setup.error, out_error);
    }
    if (handle.disposition().runId != runId) handle.setDisposition(1, runId);
    if (!setup.outcome) {
      if (!s.emitRunState(runId, event::RunPhase::aborted)) return deliveryFailureStatus(handle, out_error);
      writeBudgetUsage(s, *out_result);
      out_result->stop_code = 3;
      return 0;
    }
    auto reason = static_cast<StopReason>(setup.outcome->stopReason);
    std::uint32_t budgetState = s.budgetStatus().state;
    auto stopCode = run::resultStopCode(budgetState, reason);
    if (!stopCode) {
      handle.poison();
      return fail(Status::Unclassified, run::kUnsupportedStopReason, out_error);
    }
    if (run::needsModelErrorEvent(budgetState, reason) && !s.emitModelError(runId)) {
      return deliveryFailureStatus(handle, out_error);
    }
    if (!s.emitRunState(runId, static_cast<event::RunPhase>(run::finalRunPhase(reason)))) {
      return deliveryFailureStatus(handle, out_error);
    }
    writeBudgetUsage(s, *out_result);
    out_result->stop_code = *stopCode;
    out_result->turn_count = setup.outcome->turns;
    out_result->tool_call_count = setup.outcome->toolCalls;
    return 0;
  });
}

}  // namespace varnell::abi::ops
