#include "engine/tools/observation.hpp"
#include "engine/base/json_object_writer.hpp"
#include "engine/base/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <new>

#include "engine/base/clock.hpp"
#include "engine/base/json.hpp"
#include "engine/base/panic.hpp"
#include "engine/base/tool_digest.hpp"

namespace varnell::tools::observe {

namespace {

using json::ObjectWriter;
using Descriptor = fs::UniqueFd;

using exec::kZeroDigest;
using exec::WriteEvidence;
using exec::WriteEvidenceRecord;

constexpr std::size_t kReadChunkBytes = 65536;
constexpr std::string_view kUnwoundName = "DispatchObservationUnwound";

HexDigest toHex(const Digest& digest) noexcept {
  static constexpr char kHex[] = "0123456789abcdef";
  HexDigest hex{};
  for (std::size_t i = 0; i < digest.size(); ++i) {
    hex[2 * i] = kHex[digest[i] >> 4];
    hex[2 * i + 1] = kHex[digest[i] & 0x0F];
  }
  return hex;
}

std::string_view view(const HexDigest& digest) noexcept { return {digest.data(), digest.size()}; }

std::string_view originName(std::uint8_t origin) noexcept {
  return (origin & 1U) == 0 ? "authoritative" : "speculative_prefetch";
}

std::string_view fileStateName(std::uint8_t kind) {
  switch (kind) {
    case 0: return "unobserved";
    case 1: return "missing";
    case 2: return "regular_existing";
    case 3: return "other_existing";
    case 4: return "unavailable";
    default: varnell::panic("tool observation: file target kind out of range");
  }
}

std::string_view beforeStateName(std::uint8_t state) {
  switch (state) {
    case WriteEvidenceRecord::kMissing: return "missing";
    case WriteEvidenceRecord::kKnown: return "known";
    case WriteEvidenceRecord::kUnknown: return "unknown";
    default: varnell::panic("tool observation: write evidence before state out of range");
  }
}

std::string_view changeName(std::uint8_t afterState) {
  switch (afterState) {
    case WriteEvidenceRecord::kChanged: return "changed";
    case WriteEvidenceRecord::kUnchanged: return "unchanged";
    case WriteEvidenceRecord::kUnobserved: return "unknown";
    default: varnell::panic("tool observation: write evidence after state out of range");
  }
}

void writeStarted(ObjectWriter& w, const DispatchStarted& r) {
  w.text("schema_version", r.schemaVersion);
  w.text("id", r.callId);
  w.text("requested_name", r.requestedName);
  w.text("dispatched_name", r.dispatchedName);
  w.text("origin", originName(r.origin));
  w.number("agent_depth", r.agentDepth);
  w.number("input_bytes", r.inputBytes);
  w.text("input_sha256", view(r.inputSha256));
  ObjectWriter replay = w.object("replay");
  replay.object(r.readOnly ? "read_only" : "never").close();
  replay.close();
  w.text("file_target_state", fileStateName(r.fileTargetKind));
  w.boolean("within_root", r.fileTargetFlag);
}

void writeEffect(ObjectWriter& w, const WriteEvidenceRecord& e) {
  ObjectWriter effect = w.object("effect");
  ObjectWriter m = effect.object("file_mutation_v1");
  m.text("path_sha256", view(e.pathSha256));
  m.text("before_state", beforeStateName(e.beforeState));
  m.text("before_sha256", view(e.beforeSha256));
  m.text("after_sha256", view(e.afterSha256));
  m.number("before_bytes", e.beforeBytes);
  m.number("after_bytes", e.afterBytes);
  m.text("change", changeName(e.afterState));
  m.close();
  effect.close();
}

void writeFinished(ObjectWriter& w, const DispatchFinished& r) {
  w.text("schema_version", r.schemaVersion);
  w.text("id", r.callId);
  w.text("requested_name", r.requestedName);
  w.text("dispatched_name", r.dispatchedName);
  w.text("origin", originName(r.origin));
  w.number("agent_depth", r.agentDepth);
  w.text("outcome", outcomeName(r.outcome));
  if (r.errorName.empty()) {
    w.null("error_code");
  } else {
    w.text("error_code", r.errorName);
  }
  w.number("elapsed_ms", r.elapsedMs);
  w.boolean("result_present", r.resultPresent);
  w.number("result_bytes", r.resultBytes);
  w.text("result_sha256", view(r.resultSha256));
  if (r.effect) {
    writeEffect(w, *r.effect);
  } else {
    w.null("effect");
  }
  w.boolean("effect_valid", r.effectValid);
}

void markUnobserved(WriteEvidenceRecord& record) noexcept {
  record.afterBytes = 0;
  record.afterState = WriteEvidenceRecord::kUnobserved;
  record.afterSha256 = kZeroDigest;
}

// Fills the after part from the file at the path; false when the file could
// not be observed.
bool observeAfter(const std::string& path, WriteEvidenceRecord& record) {
  // Non-blocking, so that a FIFO or device put in the target's place cannot
  // hold the call at open; it is refused below as not a regular file.
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return false;
  struct stat before {};
  if (::fstat(fd.get(), &before) != 0 || !S_ISREG(before.st_mode) || before.st_size < 0) return false;
  const auto size = static_cast<std::uint64_t>(before.st_size);
  if (size != record.beforeBytes) {
    record.afterState = WriteEvidenceRecord::kChanged;
    record.afterSha256 = kZeroDigest;
    record.afterBytes = size;
    return true;
  }

  auto hasher = Sha256::create();
  if (!hasher) return false;
  std::string chunk(kReadChunkBytes, '\0');
  std::uint64_t total = 0;
  for (;;) {
    ssize_t got = ::read(fd.get(), chunk.data(), chunk.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) break;
    total += static_cast<std::uint64_t>(got);
    if (total > size) return false;
    hasher->update(std::string_view(chunk.data(), static_cast<std::size_t>(got)));
  }
  struct stat after {};
  if (::fstat(fd.get(), &after) != 0 || !S_ISREG(after.st_mode) || after.st_size < 0 ||
      static_cast<std::uint64_t>(after.st_size) != total || total != size) {
    return false;
  }
  record.afterSha256 = toHex(hasher->finish());
  record.afterBytes = size;
  record.afterState = record.afterSha256 == record.beforeSha256 ? WriteEvidenceRecord::kUnchanged
                                                                 : WriteEvidenceRecord::kChanged;
  return true;
}

}  // namespace

std::string_view outcomeName(DispatchOutcome outcome) noexcept {
  switch (outcome) {
    case DispatchOutcome::succeeded: return "succeeded";
    case DispatchOutcome::tool_error: return "tool_error";
    case DispatchOutcome::pending: return "pending";
    case DispatchOutcome::host_failed: return "host_failed";
    case DispatchOutcome::host_rejected: return "host_rejected";
    case DispatchOutcome::host_fatal: return "host_fatal";
  }
  varnell::panic("tool observation: dispatch outcome out of range");
}

std::uint8_t boundaryOutcomeClass(DispatchOutcome outcome) noexcept {
  switch (outcome) {
    case DispatchOutcome::succeeded: return 0;
    case DispatchOutcome::pending: return 2;
    case DispatchOutcome::tool_error:
    case DispatchOutcome::host_failed:
    case DispatchOutcome::host_rejected:
    case DispatchOutcome::host_fatal: return 1;
  }
  varnell::panic("tool observation: dispatch outcome out of range");
}

std::uint8_t observationVariant(const ObservationRecord& record) noexcept {
  return std::holds_alternative<DispatchStarted>(record) ? 16 : 17;
}

std::string observationJson(const ObservationRecord& record) {
  std::string out;
  ObjectWriter outer(out);
  if (const auto* started = std::get_if<DispatchStarted>(&record)) {
    ObjectWriter inner = outer.object("dispatch_started");
    writeStarted(inner, *started);
    inner.close();
  } else {
    ObjectWriter inner = outer.object("dispatch_finished");
    writeFinished(inner, std::get<DispatchFinished>(record));
    inner.close();
  }
  outer.close();
  return out;
}

std::optional<HexDigest> sha256Hex(std::string_view bytes) {
  auto hasher = Sha256::create();
  if (!hasher) return std::nullopt;
  hasher->update(bytes);
  return toHex(hasher->finish());
}

void reobserveWriteTarget(WriteEvidence& evidence) {
  WriteEvidenceRecord& record = evidence.record;
  if (evidence.targetPath.size() > exec::kMaxWriteTargetPath) {
    varnell::panic("tool observation: write target path longer than 1024 bytes");
  }
  if (evidence.targetPath.empty() || !observeAfter(evidence.targetPath, record)) markUnobserved(record);
  record.taken = true;
  record.target = true;
}

bool startObservation(ObservationState& state, const StartInput& input) {
  if (state.started || state.finished) varnell::panic("tool observation: started twice");
  const ObservationSink& sink = state.context.sink;
  if (sink.present) {
    std::optional<HexDigest> inputSha = sha256Hex(input.arguments);
    if (!inputSha) return false;
    DispatchStarted record;
    record.callId = state.callId;
    record.requestedName = state.requestedName;
    record.dispatchedName = state.dispatchedName;
    record.inputBytes = input.arguments.size();
    record.origin = state.context.origin & 1U;
    record.agentDepth = state.context.agentDepth;
    record.inputSha256 = *inputSha;
    record.readOnly = input.readOnly;
    record.fileTargetKind = input.fileTargetKind;
    record.fileTargetFlag = input.fileTargetFlag;
    if (!sink.record(sink.context, ObservationRecord(record))) return false;
  }
  state.arguments = input.arguments;
  state.started = true;
  return true;
}

bool finishObservation(ObservationState& state, DispatchOutcome outcome, std::string_view errorName,
                       std::optional<std::string_view> resultText) {
  if (!state.started || state.finished) return false;
  state.finished = true;

  WriteEvidence noEvidence;
  WriteEvidence& evidence = state.writeEvidence != nullptr ? *state.writeEvidence : noEvidence;
  if (evidence.record.target && !evidence.record.taken) reobserveWriteTarget(evidence);

  const std::uint64_t now = clock::monotonicMillis();
  const std::uint64_t elapsed = now > state.startMs ? now - state.startMs : 0;
  bool accepted = true;

  const ObservationContext& context = state.context;
  if (context.projectGate.present) {
    if (state.projectRequest == nullptr) return false;
    if (context.projectGate.finish(context.projectGate.context, *state.projectRequest, evidence.record,
                                   evidence.keep, outcome) != 0) {
      accepted = false;
    }
  }

  if (context.sink.present) {
    DispatchFinished record;
    record.callId = state.callId;
    record.requestedName = state.requestedName;
    record.dispatchedName = state.dispatchedName;
    record.errorName = errorName;
    record.elapsedMs = elapsed;
    record.resultBytes = resultText ? resultText->size() : 0;
    if (evidence.record.target) record.effect = evidence.record;
    record.origin = context.origin & 1U;
    record.agentDepth = context.agentDepth;
    record.outcome = outcome;
    record.resultPresent = resultText.has_value();
    record.effectValid = evidence.keep;
    bool sent = false;
    if (resultText) {
      if (std::optional<HexDigest> digest = sha256Hex(*resultText)) {
        record.resultSha256 = *digest;
        sent = true;
      }
    } else {
      sent = true;
    }
    if (sent && context.sink.record(context.sink.context, ObservationRecord(record))) {
      if (context.sink.observed != nullptr) {
        context.sink.observed(context.sink.context,
                              ObservedCall{state.callId, state.dispatchedName, state.arguments, resultText,
                                           record.origin, record.agentDepth, outcome});
      }
    } else {
      accepted = false;
    }
  }

  if (state.boundaryAdmitted) {
    if (context.boundary.finish == nullptr) {
      varnell::panic("tool observation: boundary-admitted call without a boundary finish");
    }
    std::optional<HexDigest> callIdSha = sha256Hex(state.callId);
    if (!callIdSha ||
        !context.boundary.finish(context.boundary.context, view(*callIdSha), boundaryOutcomeClass(outcome))) {
      accepted = false;
    }
  }
  return accepted;
}

void unwindObservation(ObservationState& state) {
  if (!state.started || state.finished) return;
  (void)finishObservation(state, DispatchOutcome::host_fatal, kUnwoundName, std::nullopt);
}

}  // namespace varnell::tools::observe
