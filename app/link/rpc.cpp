#include "app/link/rpc.hpp"

#include <new>
#include <string>
#include <utility>

#include "app/link/rpc_codec.hpp"
#include "app/logging/logging.hpp"
#include "engine/base/panic.hpp"
#include "engine/base/text.hpp"

namespace harrowby::link::rpc {

using namespace codec;

namespace {

using payload::Error;
using payload::Reader;
using payload::Writer;

constexpr MethodInfo kMethods[kMethodCount] = {
    {Method::create_session_route, "create_session_route", Port::runtime, 0, Target::zero},
    {Method::restore_session_route, "restore_session_route", Port::runtime, 1, Target::zero},
    {Method::release_closed_session, "release_closed_session", Port::runtime, 2,
     Target::registry_id},
    {Method::request_run_termination, "request_run_termination", Port::runtime, 7, Target::zero},
    {Method::restore_admission, "restore_admission", Port::runtime, 8, Target::zero},
    {Method::stop_event_delivery, "stop_event_delivery", Port::session, 2, Target::registry_id},
    {Method::close_outcome, "close_outcome", Port::session, 3, Target::registry_id},
    {Method::clear_skill_policy, "clear_skill_policy", Port::session, 6, Target::registry_id},
    {Method::set_model, "set_model", Port::session, 5, Target::registry_id},
    {Method::snapshot, "snapshot", Port::session, 9, Target::registry_id},
    {Method::update_permission_mode, "update_permission_mode", Port::session, 10,
     Target::registry_id},
    {Method::conversation_bounds, "conversation_bounds", Port::session, 11, Target::registry_id},
    {Method::rewind_to_user_message, "rewind_to_user_message", Port::session, 12,
     Target::registry_id},
    {Method::update_credential, "update_credential", Port::session, 14, Target::registry_id},
    {Method::request_termination, "request_termination", Port::session, 15, Target::registry_id},
    {Method::prepare_run, "prepare_run", Port::session, 16, Target::registry_id},
    {Method::begin_run, "begin_run", Port::session, 18, Target::registry_id},
    {Method::cancel_prepared_run, "cancel_prepared_run", Port::session, 19, Target::registry_id},
    {Method::prepare_compact, "prepare_compact", Port::session, 20, Target::registry_id},
    {Method::cancel_prepared_compact, "cancel_prepared_compact", Port::session, 21,
     Target::registry_id},
    {Method::execute_prepared_compact, "execute_prepared_compact", Port::session, 22,
     Target::registry_id},
    {Method::request_compact_cancellation, "request_compact_cancellation", Port::session, 23,
     Target::registry_id},
    {Method::respond_permission, "respond_permission", Port::session, 24, Target::registry_id},
    {Method::fail_ui_request_identity_contract, "fail_ui_request_identity_contract",
     Port::session, 25, Target::registry_id},
    {Method::pending_ui_observation, "pending_ui_observation", Port::session, 26,
     Target::registry_id},
    {Method::permission_stop_request, "permission_stop_request", Port::session, 27,
     Target::registry_id},
    {Method::copy_pending_ui_request, "copy_pending_ui_request", Port::session, 28,
     Target::registry_id},
    {Method::export_checkpoint, "export_checkpoint", Port::session, 29, Target::registry_id},
    {Method::run_execute, "run_execute", Port::run, 0, Target::registry_id},
    {Method::control_submit_input, "control_submit_input", Port::control, 2, Target::registry_id},
    {Method::control_input_observation, "control_input_observation", Port::control, 3,
     Target::registry_id},
    {Method::control_request_termination, "control_request_termination", Port::control, 4,
     Target::registry_id},
    {Method::activate_mcp, "activate_mcp", Port::runtime, 9, Target::zero},
    {Method::create_mcp_admission_selection, "create_mcp_admission_selection", Port::runtime, 10,
     Target::zero},
    {Method::prepare_mcp_restore_selection, "prepare_mcp_restore_selection", Port::runtime, 11,
     Target::zero},
    {Method::apply_mcp_configuration, "apply_mcp_configuration", Port::runtime, 13, Target::zero},
    {Method::probe_mcp, "probe_mcp", Port::runtime, 14, Target::zero},
    {Method::capture_restore_inputs, "capture_restore_inputs", Port::session, 8,
     Target::registry_id},
    {Method::query_skill_catalog, "query_skill_catalog", Port::runtime, 15, Target::zero},
    {Method::release_named, "release_named", Port::none, 0, Target::lease_id},
    {Method::refresh_skill_catalog, "refresh_skill_catalog", Port::session, 4,
     Target::registry_id},
    {Method::skill_policy_matches, "skill_policy_matches", Port::session, 7, Target::registry_id},
    {Method::set_instructions, "set_instructions", Port::session, 13, Target::registry_id},
};

}  // namespace

namespace {

// ---- Small fixed records ----

constexpr std::size_t kAttachmentBytes = 16 + 512 + 8 + 8 + 32;
constexpr std::size_t kInlineTextBytes = 128 + 8;

void writeAttachment(Writer& writer, const EventAttachment& a) noexcept {
  writeFixed(writer, a.head);
  writeFixed(writer, a.path);
  writer.u64(a.first);
  writer.u64(a.second);
  writeFixed(writer, a.digest);
}

std::expected<void, Error> readAttachment(Reader& reader, EventAttachment& a) {
  TRY_VOID(reader.fixed(a.head));
  TRY_VOID(reader.fixed(a.path));
  TRY(a.first, reader.u64());
  TRY(a.second, reader.u64());
  TRY_VOID(reader.fixed(a.digest));
  return {};
}

void writeOptionalAttachment(Writer& writer, const std::optional<EventAttachment>& a) noexcept {
  writeOptional(writer, a, [&](const EventAttachment& v) { writeAttachment(writer, v); });
}

std::expected<void, Error> readOptionalAttachment(Reader& reader,
                                                  std::optional<EventAttachment>& a) {
  return readOptional(reader, a, [&](EventAttachment& v) { return readAttachment(reader, v); });
}

void writeInline(Writer& writer, const std::optional<InlineText>& text) noexcept {
  writeOptional(writer, text, [&](const InlineText& v) {
    writeFixed(writer, v.bytes);
    writer.u64(v.length);
  });
}

std::expected<void, Error> readInline(Reader& reader, std::optional<InlineText>& text) {
  return readOptional(reader, text, [&](InlineText& v) -> std::expected<void, Error> {
    TRY_VOID(reader.fixed(v.bytes));
    TRY(v.length, reader.u64());
    return {};
  });
}

// ---- Run result groups ----

std::size_t rejectionSize(const CallbackRejection& r) noexcept {
  return 1 + 1 + optionalSize(r.eventKind, 1) + optionalSize(r.errorCode, 2) + 1 +
         optionalSize(r.byteCount, 8) + 8 + optionalSize(r.observedRunId, 8) +
         optionalSize(r.handleMatches, 1) + optionalSize(r.identityMatches, 1) + 1 +
         optionalSize(r.tail, 16);
}

void writeRejection(Writer& writer, const CallbackRejection& r) noexcept {
  writeEnum(writer, r.boundary, 12, "link run result: rejection boundary out of range");
  writeEnum(writer, r.reason, 21, "link run result: rejection reason out of range");
  writeOptional(writer, r.eventKind, [&](std::uint8_t v) {
    writeEnum(writer, v, 20, "link run result: rejection event kind out of range");
  });
  writeOptionalInt(writer, r.errorCode);
  writer.boolean(r.errorOutsideSet);
  writeOptionalInt(writer, r.byteCount);
  writer.u64(r.hostRunId);
  writeOptionalInt(writer, r.observedRunId);
  writeOptionalBool(writer, r.handleMatches);
  writeOptionalBool(writer, r.identityMatches);
  writeEnum(writer, r.state, 9, "link run result: rejection state out of range");
  writeOptional(writer, r.tail, [&](const CallbackRejection::Tail& t) {
    writer.u64(t.first);
    writer.u32(t.second);
    writer.u32(t.third);
  });
}

std::expected<void, Error> readRejection(Reader& reader, CallbackRejection& r) {
  TRY(r.boundary, reader.enumeration(12));
  TRY(r.reason, reader.enumeration(21));
  TRY_VOID(readOptional(reader, r.eventKind, [&](std::uint8_t& v) -> std::expected<void, Error> {
    TRY(v, reader.enumeration(20));
    return {};
  }));
  TRY_VOID(readOptionalU16(reader, r.errorCode));
  TRY(r.errorOutsideSet, reader.boolean());
  TRY_VOID(readOptionalU64(reader, r.byteCount));
  TRY(r.hostRunId, reader.u64());
  TRY_VOID(readOptionalU64(reader, r.observedRunId));
  TRY_VOID(readOptionalBool(reader, r.handleMatches));
  TRY_VOID(readOptionalBool(reader, r.identityMatches));
  TRY(r.state, reader.enumeration(9));
  return readOptional(reader, r.tail, [&](CallbackRejection::Tail& t) -> std::expected<void, Error> {
    TRY(t.first, reader.u64());
    TRY(t.second, reader.u32());
    TRY(t.third, reader.u32());
    return {};
  });
}

std::size_t failureSize(const FailureClass& f) noexcept { return f.tag == 2 ? 1 : 2; }

void writeFailure(Writer& writer, const FailureClass& f) noexcept {
  writeEnum(writer, f.tag, 3, "link run result: failure class out of range");
  switch (f.tag) {
    case 0: writeEnum(writer, f.value, 1, "link run result: failure detail out of range"); break;
    case 1: writeEnum(writer, f.value, 4, "link run result: failure detail out of range"); break;
    case 3: writeEnum(writer, f.value, 2, "link run result: failure detail out of range"); break;
    default:
      if (f.value != 0) varnell::panic("link run result: failure class 2 carries no value");
  }
}

std::expected<void, Error> readFailure(Reader& reader, FailureClass& f) {
  TRY(f.tag, reader.enumeration(3));
  f.value = 0;
  switch (f.tag) {
    case 0: { TRY(f.value, reader.enumeration(1)); } break;
    case 1: { TRY(f.value, reader.enumeration(4)); } break;
    case 3: { TRY(f.value, reader.enumeration(2)); } break;
    default: break;
  }
  return {};
}

std::size_t inlineSize(const std::optional<InlineText>& text) noexcept {
  return optionalSize(text, kInlineTextBytes);
}

std::size_t modelErrorSize(const ModelError& m) noexcept {
  return 8 + 1 + inlineSize(m.code) + inlineSize(m.type) + 1024 + 8 +
         optionalSize(m.httpStatus, 2) + inlineSize(m.requestId) + 1 +
         optionalSize(m.retryAfterMs, 8) + 4 + 1;
}

void writeModelError(Writer& writer, const ModelError& m) noexcept {
  writer.u64(m.runId);
  writeEnum(writer, m.category, 13, "link run result: model error category out of range");
  writeInline(writer, m.code);
  writeInline(writer, m.type);
  writeFixed(writer, m.message);
  writer.u64(m.messageLength);
  writeOptionalInt(writer, m.httpStatus);
  writeInline(writer, m.requestId);
  writeEnum(writer, m.retry, 2, "link run result: model error retry out of range");
  writeOptionalInt(writer, m.retryAfterMs);
  writer.u32(m.attempts);
  writer.boolean(m.truncated);
}

std::expected<void, Error> readModelError(Reader& reader, ModelError& m) {
  TRY(m.runId, reader.u64());
  TRY(m.category, reader.enumeration(13));
  TRY_VOID(readInline(reader, m.code));
  TRY_VOID(readInline(reader, m.type));
  TRY_VOID(reader.fixed(m.message));
  TRY(m.messageLength, reader.u64());
  TRY_VOID(readOptionalU16(reader, m.httpStatus));
  TRY_VOID(readInline(reader, m.requestId));
  TRY(m.retry, reader.enumeration(2));
  TRY_VOID(readOptionalU64(reader, m.retryAfterMs));
  TRY(m.attempts, reader.u32());
  TRY(m.truncated, reader.boolean());
  return {};
}

// ---- Event frames ----

std::size_t eventSize(const EventFrame& e) noexcept {
  auto optionalText = [](const std::optional<std::string>& t) {
    return t ? 1 + textSize(*t) : 1;
  };
  return 32 + textSize(e.text) + optionalText(e.first) + optionalText(e.second) +
         optionalSize(e.attachment, kAttachmentBytes);
}

}  // namespace

std::optional<Method> methodFromCode(std::uint16_t code) noexcept {
  if (code < 1 || code > kMethodCount) return std::nullopt;
  return static_cast<Method>(code);
}

const MethodInfo& methodInfo(Method method) noexcept {
  const auto code = static_cast<std::uint16_t>(method);
  if (code < 1 || code > kMethodCount) varnell::panic("link rpc: method code outside the table");
  return kMethods[code - 1];
}

std::expected<RequestHead, Error> decodeRequestHead(std::span<const std::uint8_t> request) noexcept {
  Reader reader(request);
  if (request.size() < kRequestHeadBytes) return std::unexpected(Error::Truncated);
  RequestHead head;
  std::uint16_t code = 0;
  TRY(code, reader.u16());
  TRY(head.target, reader.u64());
  auto method = methodFromCode(code);
  if (!method) return std::unexpected(Error::Malformed);
  head.method = *method;
  return head;
}

std::expected<payload::Buffer, Error> encodeError(error_code::PortError error) noexcept {
  auto buffer = payload::Buffer::allocate(2);
  if (!buffer) return buffer;
  Writer writer(buffer->span());
  writer.u16(error_code::encode(error));
  writer.finish();
  return buffer;
}

std::string_view callErrorName(CallError error) noexcept {
  switch (error) {
    case CallError::LinkLost: return "LinkLost";
    case CallError::RequestTooLarge: return "RequestTooLarge";
    case CallError::OutOfMemory: return "OutOfMemory";
  }
  return "unknown";
}

bool Caller::lost() const {
  std::lock_guard lock(mutex_);
  return lost_;
}

void Caller::markLost() {
  {
    std::lock_guard lock(mutex_);
    if (lost_) return;
    lost_ = true;
  }
  if (onLost_) onLost_();
}

std::expected<payload::Buffer, CallError> Caller::call(std::span<const std::uint8_t> request) {
  return callWatching(request, std::chrono::milliseconds(0), {});
}

std::expected<payload::Buffer, CallError> Caller::callWatching(
    std::span<const std::uint8_t> request, std::chrono::milliseconds interval,
    const std::function<bool()>& poll) {
  if (lost()) return std::unexpected(CallError::LinkLost);
  if (request.size() > outbound_.config().dataBytes) {
    return std::unexpected(CallError::RequestTooLarge);
  }
  auto copy = payload::Buffer::copyOf(request);
  if (!copy) return std::unexpected(CallError::OutOfMemory);
  return send(std::move(*copy), interval, poll ? &poll : nullptr);
}

std::expected<payload::Buffer, CallError> Caller::send(payload::Buffer request,
                                                       std::chrono::milliseconds interval,
                                                       const std::function<bool()>* poll) {
  if (lost()) return std::unexpected(CallError::LinkLost);
  // A request the data queue can never hold is the caller's fault, not the
  // link's: refuse it before an id is taken, and keep the link.
  if (request.size() > outbound_.config().dataBytes) {
    return std::unexpected(CallError::RequestTooLarge);
  }
  auto id = table_.openWaiting();
  if (!id) {
    markLost();
    return std::unexpected(CallError::LinkLost);
  }
  if (outbound_.submit(frame::Kind::call, *id, std::move(request), true) !=
      channel::Submitted::queued) {
    table_.discardUnsent(*id);
    markLost();
    return std::unexpected(CallError::LinkLost);
  }
  auto reply = poll == nullptr ? table_.claim(*id) : table_.claimWatching(*id, interval, *poll);
  if (!reply) return std::unexpected(CallError::LinkLost);
  return std::move(*reply);
}

// ---- Termination signal ----

std::size_t encodedSize(const TerminationSignal& signal) noexcept {
  switch (signal.tag) {
    case TerminationSignal::Tag::permission_required:
    case TerminationSignal::Tag::event_failure:
      return 1;
    default:
      return 2;
  }
}

namespace {

// The largest value of each tag; -1 for tags without one.
int signalValueMax(std::uint8_t tag) noexcept {
  switch (tag) {
    case 0: return 3;
    case 2: return 1;
    case 3: return 4;
    case 5: return 2;
    default: return -1;
  }
}

}  // namespace

void write(Writer& writer, const TerminationSignal& signal) noexcept {
  const auto tag = static_cast<std::uint8_t>(signal.tag);
  writeEnum(writer, tag, 5, "link termination signal: tag out of range");
  const int max = signalValueMax(tag);
  if (max < 0) {
    if (signal.value != 0) varnell::panic("link termination signal: value on a tag without one");
    return;
  }
  writeEnum(writer, signal.value, static_cast<std::uint8_t>(max),
            "link termination signal: value out of range");
}

std::expected<void, Error> read(Reader& reader, TerminationSignal& signal) noexcept {
  std::uint8_t tag = 0;
  TRY(tag, reader.enumeration(5));
  signal.tag = static_cast<TerminationSignal::Tag>(tag);
  signal.value = 0;
  const int max = signalValueMax(tag);
  if (max >= 0) { TRY(signal.value, reader.enumeration(static_cast<std::uint8_t>(max))); }
  return {};
}

// ---- Committed media ----

std::size_t encodedSize(const CommittedImage&) noexcept { return kCommittedImageBytes; }

void write(Writer& writer, const CommittedImage& image) noexcept {
  writeFixed(writer, image.path);
  writer.u64(image.first);
  writer.u64(image.second);
  writeEnum(writer, image.format, 2, "link committed image: format out of range");
}

std::expected<void, Error> read(Reader& reader, CommittedImage& image) noexcept {
  TRY_VOID(reader.fixed(image.path));
  TRY(image.first, reader.u64());
  TRY(image.second, reader.u64());
  TRY(image.format, reader.enumeration(2));
  return {};
}

std::size_t encodedSize(const CommittedVideo&) noexcept { return kCommittedVideoBytes; }

void write(Writer& writer, const CommittedVideo& video) noexcept {
  writeFixed(writer, video.path);
  writer.u64(video.first);
  writer.u64(video.second);
}

std::expected<void, Error> read(Reader& reader, CommittedVideo& video) noexcept {
  TRY_VOID(reader.fixed(video.path));
  TRY(video.first, reader.u64());
  TRY(video.second, reader.u64());
  return {};
}

// ---- Requests ----

std::size_t encodedSize(const RuntimeTerminationRequest& r) noexcept {
  return 16 + encodedSize(r.signal);
}
void write(Writer& writer, const RuntimeTerminationRequest& r) noexcept {
  writer.u64(r.sessionId);
  writer.u64(r.runId);
  write(writer, r.signal);
}
std::expected<void, Error> read(Reader& reader, RuntimeTerminationRequest& r) {
  TRY(r.sessionId, reader.u64());
  TRY(r.runId, reader.u64());
  return read(reader, r.signal);
}

std::size_t encodedSize(const SessionTerminationRequest& r) noexcept {
  return 8 + encodedSize(r.signal);
}
void write(Writer& writer, const SessionTerminationRequest& r) noexcept {
  writer.u64(r.runId);
  write(writer, r.signal);
}
std::expected<void, Error> read(Reader& reader, SessionTerminationRequest& r) {
  TRY(r.runId, reader.u64());
  return read(reader, r.signal);
}

std::size_t encodedSize(const RunTarget&) noexcept { return 16; }
void write(Writer& writer, const RunTarget& r) noexcept {
  writer.u64(r.runId);
  writer.u64(r.runGeneration);
}
std::expected<void, Error> read(Reader& reader, RunTarget& r) {
  TRY(r.runId, reader.u64());
  TRY(r.runGeneration, reader.u64());
  return {};
}

std::size_t encodedSize(const SubmitInputRequest& r) noexcept { return 24 + textSize(r.text); }
void write(Writer& writer, const SubmitInputRequest& r) noexcept {
  writer.u64(r.runId);
  writer.u64(r.runGeneration);
  writer.u64(r.inputId);
  writer.text(r.text);
}
std::expected<void, Error> read(Reader& reader, SubmitInputRequest& r) {
  TRY(r.runId, reader.u64());
  TRY(r.runGeneration, reader.u64());
  TRY(r.inputId, reader.u64());
  TRY(r.text, reader.text());
  return {};
}

std::size_t encodedSize(const ControlTerminationRequest& r) noexcept {
  return 16 + encodedSize(r.signal);
}
void write(Writer& writer, const ControlTerminationRequest& r) noexcept {
  writer.u64(r.runId);
  writer.u64(r.runGeneration);
  write(writer, r.signal);
}
std::expected<void, Error> read(Reader& reader, ControlTerminationRequest& r) {
  TRY(r.runId, reader.u64());
  TRY(r.runGeneration, reader.u64());
  return read(reader, r.signal);
}

// ---- Control results ----

std::size_t encodedSize(const InputReceipt& r) noexcept {
  switch (r.kind) {
    case InputReceipt::Kind::accepted: return 5;
    case InputReceipt::Kind::refused: return 2;
    default: return 1;
  }
}
void write(Writer& writer, const InputReceipt& r) noexcept {
  writeEnum(writer, static_cast<std::uint8_t>(r.kind), 2, "link input receipt: tag out of range");
  if (r.kind == InputReceipt::Kind::accepted) writer.u32(r.number);
  if (r.kind == InputReceipt::Kind::refused) {
    writeEnum(writer, r.reason, 8, "link input receipt: reason out of range");
  }
}
std::expected<void, Error> read(Reader& reader, InputReceipt& r) {
  std::uint8_t kind = 0;
  TRY(kind, reader.enumeration(2));
  r = InputReceipt{static_cast<InputReceipt::Kind>(kind), 0, 0};
  if (r.kind == InputReceipt::Kind::accepted) { TRY(r.number, reader.u32()); }
  if (r.kind == InputReceipt::Kind::refused) { TRY(r.reason, reader.enumeration(8)); }
  return {};
}

std::size_t encodedSize(const InputObservation&) noexcept { return kInputObservationBytes; }
void write(Writer& writer, const InputObservation& v) noexcept {
  writer.boolean(v.acceptsInputNow);
  writer.u32(v.receiptedCount);
  writer.u32(v.lastAdoptedSequence);
  writer.boolean(v.submitInFlight);
}
std::expected<void, Error> read(Reader& reader, InputObservation& v) {
  TRY(v.acceptsInputNow, reader.boolean());
  TRY(v.receiptedCount, reader.u32());
  TRY(v.lastAdoptedSequence, reader.u32());
  TRY(v.submitInFlight, reader.boolean());
  return {};
}

std::size_t encodedSize(const std::optional<InputObservation>& o) noexcept {
  return optionalSize(o, kInputObservationBytes);
}
void write(Writer& writer, const std::optional<InputObservation>& o) noexcept {
  writeOptional(writer, o, [&](const InputObservation& v) { write(writer, v); });
}
std::expected<void, Error> read(Reader& reader, std::optional<InputObservation>& o) {
  return readOptional(reader, o, [&](InputObservation& v) { return read(reader, v); });
}

LINK_BYTE_ENUM_RECORD(TerminationAnswer, 5, "link termination answer out of range")

// ---- Run result ----

bool isEngineStatus(std::uint32_t status) noexcept { return status <= 33 && status != 26; }

std::size_t encodedSize(const RunResult& r) noexcept {
  std::size_t size = textSize(r.diagnostic) + 1;
  size += optionalSize(r.status, 4) + optionalSize(r.engineStatus, 4) +
          optionalSize(r.stopReason, 4) + optionalSize(r.reportedStopReason, 4) +
          optionalSize(r.abortStatus, 4) + optionalSize(r.abortCode, 4);
  size += r.signal ? 1 + encodedSize(*r.signal) : 1;
  size += 2 + optionalSize(r.visionUsage, 32);
  for (const auto& file : r.deliveredFiles) size += optionalSize(file, kAttachmentBytes);
  for (const auto& image : r.images) size += optionalSize(image, 32 + kCommittedImageBytes);
  size += optionalSize(r.video, 32 + kCommittedVideoBytes);
  size += optionalSize(r.fault, 1) + 1 + optionalSize(r.checkpointFigures, 16) +
          optionalSize(r.inputCounts, 8);
  size += r.rejection ? 1 + rejectionSize(*r.rejection) : 1;
  size += r.failure ? 1 + failureSize(*r.failure) : 1;
  size += optionalSize(r.closeMode, 1);
  size += r.modelError ? 1 + modelErrorSize(*r.modelError) : 1;
  return size;
}

void write(Writer& writer, const RunResult& r) noexcept {
  writer.text(r.diagnostic);
  writer.boolean(r.diagnosticTruncated);
  writeEngineStatus(writer, r.status);
  writeOptionalInt(writer, r.engineStatus);
  writeOptional(writer, r.stopReason, [&](std::uint32_t v) {
    if (v < 1 || v > 8) varnell::panic("link run result: stop reason out of range");
    writer.u32(v);
  });
  writeOptionalInt(writer, r.reportedStopReason);
  writeEngineStatus(writer, r.abortStatus);
  writeOptionalInt(writer, r.abortCode);
  writeOptional(writer, r.signal, [&](const TerminationSignal& s) { write(writer, s); });
  writer.boolean(r.eventsDegraded);
  writer.boolean(r.consumerStopSeen);
  writeOptional(writer, r.visionUsage, [&](const std::array<std::uint64_t, 4>& v) {
    for (std::uint64_t value : v) writer.u64(value);
  });
  for (const auto& file : r.deliveredFiles) writeOptionalAttachment(writer, file);
  for (const auto& image : r.images) {
    writeOptional(writer, image, [&](const ImageSlot& slot) {
      writeFixed(writer, slot.digest);
      write(writer, slot.image);
    });
  }
  writeOptional(writer, r.video, [&](const VideoSlot& slot) {
    writeFixed(writer, slot.digest);
    write(writer, slot.video);
  });
  writeOptionalBool(writer, r.fault);
  writeEnum(writer, r.disposition, 2, "link run result: disposition out of range");
  writeOptional(writer, r.checkpointFigures, [&](const std::array<std::uint64_t, 2>& v) {
    writer.u64(v[0]);
    writer.u64(v[1]);
  });
  writeOptional(writer, r.inputCounts, [&](const std::array<std::uint32_t, 2>& v) {
    writer.u32(v[0]);
    writer.u32(v[1]);
  });
  writeOptional(writer, r.rejection, [&](const CallbackRejection& v) { writeRejection(writer, v); });
  writeOptional(writer, r.failure, [&](const FailureClass& v) { writeFailure(writer, v); });
  writeOptional(writer, r.closeMode, [&](std::uint8_t v) {
    writeEnum(writer, v, 3, "link run result: close mode out of range");
  });
  writeOptional(writer, r.modelError, [&](const ModelError& v) { writeModelError(writer, v); });
}

std::expected<void, Error> read(Reader& reader, RunResult& r) {
  TRY(r.diagnostic, reader.text());
  TRY(r.diagnosticTruncated, reader.boolean());
  TRY_VOID(readEngineStatus(reader, r.status));
  TRY_VOID(readOptionalU32(reader, r.engineStatus));
  TRY_VOID(readOptional(reader, r.stopReason, [&](std::uint32_t& v) -> std::expected<void, Error> {
    TRY(v, reader.u32());
    if (v < 1 || v > 8) return std::unexpected(Error::Malformed);
    return {};
  }));
  TRY_VOID(readOptionalU32(reader, r.reportedStopReason));
  TRY_VOID(readEngineStatus(reader, r.abortStatus));
  TRY_VOID(readOptionalU32(reader, r.abortCode));
  TRY_VOID(readOptional(reader, r.signal,
                        [&](TerminationSignal& s) { return read(reader, s); }));
  TRY(r.eventsDegraded, reader.boolean());
  TRY(r.consumerStopSeen, reader.boolean());
  TRY_VOID(readOptional(reader, r.visionUsage,
                        [&](std::array<std::uint64_t, 4>& v) -> std::expected<void, Error> {
                          for (std::uint64_t& value : v) { TRY(value, reader.u64()); }
                          return {};
                        }));
  for (auto& file : r.deliveredFiles) { TRY_VOID(readOptionalAttachment(reader, file)); }
  for (auto& image : r.images) {
    TRY_VOID(readOptional(reader, image, [&](ImageSlot& slot) -> std::expected<void, Error> {
      TRY_VOID(reader.fixed(slot.digest));
      return read(reader, slot.image);
    }));
  }
  TRY_VOID(readOptional(reader, r.video, [&](VideoSlot& slot) -> std::expected<void, Error> {
    TRY_VOID(reader.fixed(slot.digest));
    return read(reader, slot.video);
  }));
  TRY_VOID(readOptionalBool(reader, r.fault));
  TRY(r.disposition, reader.enumeration(2));
  TRY_VOID(readOptional(reader, r.checkpointFigures,
                        [&](std::array<std::uint64_t, 2>& v) -> std::expected<void, Error> {
                          TRY(v[0], reader.u64());
                          TRY(v[1], reader.u64());
                          return {};
                        }));
  TRY_VOID(readOptional(reader, r.inputCounts,
                        [&](std::array<std::uint32_t, 2>& v) -> std::expected<void, Error> {
                          TRY(v[0], reader.u32());
                          TRY(v[1], reader.u32());
                          return {};
                        }));
  TRY_VOID(readOptional(reader, r.rejection,
                        [&](CallbackRejection& v) { return readRejection(reader, v); }));
  TRY_VOID(readOptional(reader, r.failure, [&](FailureClass& v) { return readFailure(reader, v); }));
  TRY_VOID(readOptional(reader, r.closeMode, [&](std::uint8_t& v) -> std::expected<void, Error> {
    TRY(v, reader.enumeration(3));
    return {};
  }));
  return readOptional(reader, r.modelError, [&](ModelError& v) { return readModelError(reader, v); });
}

// ---- Event frames ----

std::expected<payload::Buffer, Error> encodeEvent(const EventFrame& e) noexcept {
  const std::size_t size = eventSize(e);
  if (size > kMaxEventBytes) return std::unexpected(Error::MessageTooLarge);
  auto buffer = payload::Buffer::allocate(size);
  if (!buffer) return buffer;
  Writer writer(buffer->span());
  writer.u64(e.sequence);
  writer.u64(e.sessionId);
  writer.u64(e.runId);
  writer.u64(e.accountedSize);
  writer.text(e.text);
  writeOptionalText(writer, e.first);
  writeOptionalText(writer, e.second);
  writeOptionalAttachment(writer, e.attachment);
  writer.finish();
  return buffer;
}

std::expected<EventFrame, Error> decodeEvent(std::span<const std::uint8_t> bytes) {
  Reader reader(bytes);
  EventFrame e;
  TRY(e.sequence, reader.u64());
  TRY(e.sessionId, reader.u64());
  TRY(e.runId, reader.u64());
  TRY(e.accountedSize, reader.u64());
  TRY(e.text, reader.text());
  TRY_VOID(readOptionalText(reader, e.first));
  TRY_VOID(readOptionalText(reader, e.second));
  TRY_VOID(readOptionalAttachment(reader, e.attachment));
  if (!reader.atEnd()) return std::unexpected(Error::TrailingBytes);
  if (e.sequence == 0 || e.sessionId == 0 || e.runId == 0 || e.accountedSize != e.text.size()) {
    return std::unexpected(Error::Malformed);
  }
  return e;
}

// ---- MCP selection and membership records ----

// The smallest encoded element of each list, so that a count the rest of
// the message cannot hold is refused before anything is allocated.
constexpr std::size_t kMinPairBytes = 8;
constexpr std::size_t kMinToolBytes = 32 + 4;
constexpr std::size_t kMinServerBytes = 32 + 4 + 1 + 8 + 4 + 4;
constexpr std::size_t kMinProblemBytes = 32 + 1;
constexpr std::size_t kMinDetailBytes = 4 + 32 + 1 + 12;
constexpr std::size_t kMinServerToolsBytes = 8;
constexpr std::size_t kMinRestoreToolBytes = 64 + 12;
constexpr std::size_t kMinMemberBytes = 8 + 4 + 1 + 1 + 12 + 4 + 32 + 4 + 8;

namespace {

std::size_t pairsSize(const std::vector<NamePair>& pairs) noexcept {
  return listSize(pairs, [](const NamePair& p) { return textSize(p.first) + textSize(p.second); });
}
void writePairs(Writer& writer, const std::vector<NamePair>& pairs) noexcept {
  payload::writeList(writer, pairs, [&](const NamePair& p) {
    writer.text(p.first);
    writer.text(p.second);
  });
}
std::expected<void, Error> readPairs(Reader& reader, std::vector<NamePair>& pairs) {
  return payload::readList(reader, pairs, kMinPairBytes,
                           [&](NamePair& p) -> std::expected<void, Error> {
                             TRY(p.first, reader.text());
                             TRY(p.second, reader.text());
                             return {};
                           });
}

std::size_t toolsSize(const std::vector<McpToolEntry>& tools) noexcept {
  return listSize(tools, [](const McpToolEntry& t) { return 32 + textSize(t.name); });
}
void writeTools(Writer& writer, const std::vector<McpToolEntry>& tools) noexcept {
  payload::writeList(writer, tools, [&](const McpToolEntry& t) {
    writeFixed(writer, t.server);
    writer.text(t.name);
  });
}
std::expected<void, Error> readTools(Reader& reader, std::vector<McpToolEntry>& tools) {
  return payload::readList(reader, tools, kMinToolBytes,
                           [&](McpToolEntry& t) -> std::expected<void, Error> {
                             TRY_VOID(reader.fixed(t.server));
                             TRY(t.name, reader.text());
                             return {};
                           });
}

std::size_t selectionSize(const McpSelection& s) noexcept {
  return 16 + toolsSize(s.tools) + pairsSize(s.pairs);
}
void writeSelection(Writer& writer, const McpSelection& s) noexcept {
  writer.u64(s.firstWord);
  writer.u64(s.secondWord);
  writeTools(writer, s.tools);
  writePairs(writer, s.pairs);
}
std::expected<void, Error> readSelection(Reader& reader, McpSelection& s) {
  TRY(s.firstWord, reader.u64());
  TRY(s.secondWord, reader.u64());
  TRY_VOID(readTools(reader, s.tools));
  return readPairs(reader, s.pairs);
}

std::size_t activationSize(const McpActivation& a) noexcept {
  std::size_t size = 8 + 1 + 8 + 8 + optionalSize(a.catalogAgeNs, 8);
  size += listSize(a.servers, [](const McpServerEntry& s) {
    return 32 + textSize(s.nameSpace) + 1 + 8 + 4 + 4;
  });
  size += toolsSize(a.tools);
  size += listSize(a.problems, [](const McpProblemEntry& p) {
    return 32 + (p.tool ? 1 + textSize(*p.tool) : 1);
  });
  size += a.selection ? 1 + selectionSize(*a.selection) : 1;
  size += listSize(a.details, [](const McpDetailEntry& d) { return textSize(d.name) + 32 + 1 + 12; });
  return size + pairsSize(a.pairs);
}

void writeActivation(Writer& writer, const McpActivation& a) noexcept {
  writer.u64(a.activationId);
  writeEnum(writer, a.state, 2, "link MCP activation: state out of range");
  writer.u64(a.catalogWord);
  writer.u64(a.catalogGeneration);
  writeOptionalInt(writer, a.catalogAgeNs);
  payload::writeList(writer, a.servers, [&](const McpServerEntry& s) {
    writeFixed(writer, s.identity);
    writer.text(s.nameSpace);
    writer.boolean(s.fresh);
    writer.u64(s.ttlRemainingMs);
    writer.u32(s.toolOffset);
    writer.u32(s.toolCount);
  });
  writeTools(writer, a.tools);
  payload::writeList(writer, a.problems, [&](const McpProblemEntry& p) {
    writeFixed(writer, p.server);
    writeOptional(writer, p.tool, [&](const std::string& t) { writer.text(t); });
  });
  writeOptional(writer, a.selection, [&](const McpSelection& s) { writeSelection(writer, s); });
  payload::writeList(writer, a.details, [&](const McpDetailEntry& d) {
    writer.text(d.name);
    writeFixed(writer, d.identity);
    writeEnum(writer, d.protocolRevision, 2, "link MCP detail: protocol revision out of range");
    writer.u32(d.first);
    writer.u32(d.second);
    writer.u32(d.third);
  });
  writePairs(writer, a.pairs);
}

std::expected<void, Error> readActivation(Reader& reader, McpActivation& a) {
  TRY(a.activationId, reader.u64());
  TRY(a.state, reader.enumeration(2));
  TRY(a.catalogWord, reader.u64());
  TRY(a.catalogGeneration, reader.u64());
  TRY_VOID(readOptional(reader, a.catalogAgeNs, [&](std::uint64_t& v) -> std::expected<void, Error> {
    TRY(v, reader.u64());
    return {};
  }));
  TRY_VOID(payload::readList(reader, a.servers, kMinServerBytes,
                             [&](McpServerEntry& s) -> std::expected<void, Error> {
                               TRY_VOID(reader.fixed(s.identity));
                               TRY(s.nameSpace, reader.text());
                               TRY(s.fresh, reader.boolean());
                               TRY(s.ttlRemainingMs, reader.u64());
                               TRY(s.toolOffset, reader.u32());
                               TRY(s.toolCount, reader.u32());
                               return {};
                             }));
  TRY_VOID(readTools(reader, a.tools));
  TRY_VOID(payload::readList(reader, a.problems, kMinProblemBytes,
                             [&](McpProblemEntry& p) -> std::expected<void, Error> {
                               TRY_VOID(reader.fixed(p.server));
                               return readOptionalText(reader, p.tool);
                             }));
  TRY_VOID(readOptional(reader, a.selection,
                        [&](McpSelection& s) { return readSelection(reader, s); }));
  TRY_VOID(payload::readList(reader, a.details, kMinDetailBytes,
                             [&](McpDetailEntry& d) -> std::expected<void, Error> {
                               TRY(d.name, reader.text());
                               TRY_VOID(reader.fixed(d.identity));
                               TRY(d.protocolRevision, reader.enumeration(2));
                               TRY(d.first, reader.u32());
                               TRY(d.second, reader.u32());
                               TRY(d.third, reader.u32());
                               return {};
                             }));
  return readPairs(reader, a.pairs);
}

}  // namespace

std::size_t encodedSize(const McpSelection& s) noexcept { return selectionSize(s); }
void write(Writer& writer, const McpSelection& s) noexcept { writeSelection(writer, s); }
std::expected<void, Error> read(Reader& reader, McpSelection& s) { return readSelection(reader, s); }

std::size_t encodedSize(const std::optional<McpSelection>& s) noexcept {
  return s ? 1 + selectionSize(*s) : 1;
}
void write(Writer& writer, const std::optional<McpSelection>& s) noexcept {
  writeOptional(writer, s, [&](const McpSelection& v) { writeSelection(writer, v); });
}
std::expected<void, Error> read(Reader& reader, std::optional<McpSelection>& s) {
  return readOptional(reader, s, [&](McpSelection& v) { return readSelection(reader, v); });
}

std::size_t encodedSize(const McpActivation& a) noexcept { return activationSize(a); }
void write(Writer& writer, const McpActivation& a) noexcept { writeActivation(writer, a); }
std::expected<void, Error> read(Reader& reader, McpActivation& a) {
  return readActivation(reader, a);
}

std::size_t encodedSize(const McpActivationOutcome& o) noexcept {
  switch (o.kind) {
    case McpActivationOutcome::Kind::activated: return 1 + activationSize(o.activation);
    case McpActivationOutcome::Kind::not_activated: return 2;
    default: return 1;
  }
}
void write(Writer& writer, const McpActivationOutcome& o) noexcept {
  writeEnum(writer, static_cast<std::uint8_t>(o.kind), 2, "link MCP activation outcome: tag out of range");
  if (o.kind == McpActivationOutcome::Kind::activated) writeActivation(writer, o.activation);
  if (o.kind == McpActivationOutcome::Kind::not_activated) {
    writeEnum(writer, o.reason, 6, "link MCP activation outcome: reason out of range");
  }
}
std::expected<void, Error> read(Reader& reader, McpActivationOutcome& o) {
  std::uint8_t kind = 0;
  TRY(kind, reader.enumeration(2));
  o = McpActivationOutcome{};
  o.kind = static_cast<McpActivationOutcome::Kind>(kind);
  if (o.kind == McpActivationOutcome::Kind::activated) return readActivation(reader, o.activation);
  if (o.kind == McpActivationOutcome::Kind::not_activated) { TRY(o.reason, reader.enumeration(6)); }
  return {};
}

std::size_t encodedSize(const McpAdmissionSelectionRequest& r) noexcept {
  return activationSize(r.activation) + listSize(r.servers, [](const McpServerTools& s) {
           return textSize(s.server) + textListSize(s.tools);
         });
}
void write(Writer& writer, const McpAdmissionSelectionRequest& r) noexcept {
  writeActivation(writer, r.activation);
  payload::writeList(writer, r.servers, [&](const McpServerTools& s) {
    writer.text(s.server);
    writeTextList(writer, s.tools);
  });
}
std::expected<void, Error> read(Reader& reader, McpAdmissionSelectionRequest& r) {
  TRY_VOID(readActivation(reader, r.activation));
  return payload::readList(reader, r.servers, kMinServerToolsBytes,
                           [&](McpServerTools& s) -> std::expected<void, Error> {
                             TRY(s.server, reader.text());
                             return readTextList(reader, s.tools);
                           });
}

std::size_t encodedSize(const McpRestoreSelection& r) noexcept {
  return 8 + listSize(r.tools, [](const McpRestoreToolEntry& t) {
           return 64 + textSize(t.a) + textSize(t.b) + textSize(t.c);
         });
}
void write(Writer& writer, const McpRestoreSelection& r) noexcept {
  writer.u64(r.word);
  payload::writeList(writer, r.tools, [&](const McpRestoreToolEntry& t) {
    writeFixed(writer, t.first);
    writeFixed(writer, t.second);
    writer.text(t.a);
    writer.text(t.b);
    writer.text(t.c);
  });
}
std::expected<void, Error> read(Reader& reader, McpRestoreSelection& r) {
  TRY(r.word, reader.u64());
  return payload::readList(reader, r.tools, kMinRestoreToolBytes,
                           [&](McpRestoreToolEntry& t) -> std::expected<void, Error> {
                             TRY_VOID(reader.fixed(t.first));
                             TRY_VOID(reader.fixed(t.second));
                             TRY(t.a, reader.text());
                             TRY(t.b, reader.text());
                             TRY(t.c, reader.text());
                             return {};
                           });
}

std::size_t encodedSize(const McpRestoreSelectionRequest& r) noexcept {
  return encodedSize(r.restore) + activationSize(r.activation) + pairsSize(r.pairs);
}
void write(Writer& writer, const McpRestoreSelectionRequest& r) noexcept {
  write(writer, r.restore);
  writeActivation(writer, r.activation);
  writePairs(writer, r.pairs);
}
std::expected<void, Error> read(Reader& reader, McpRestoreSelectionRequest& r) {
  TRY_VOID(read(reader, r.restore));
  TRY_VOID(readActivation(reader, r.activation));
  return readPairs(reader, r.pairs);
}

std::size_t encodedSize(const McpMembership& m) noexcept {
  return 8 + listSize(m.members, [](const McpMember& e) {
           return 8 + textSize(e.serverName) + 1 + 1 + textSize(e.second) + textSize(e.third) +
                  textSize(e.fourth) + 4 + 32 + textListSize(e.names) + 8;
         });
}
void write(Writer& writer, const McpMembership& m) noexcept {
  writer.u64(m.word);
  payload::writeList(writer, m.members, [&](const McpMember& e) {
    writer.u64(e.connectionId);
    writer.text(e.serverName);
    writer.boolean(e.flag);
    writeEnum(writer, e.kind, 2, "link MCP member: kind out of range");
    writer.text(e.second);
    writer.text(e.third);
    writer.text(e.fourth);
    writer.u32(e.count);
    writeFixed(writer, e.identity);
    writeTextList(writer, e.names);
    writer.u64(e.lastWord);
  });
}
std::expected<void, Error> read(Reader& reader, McpMembership& m) {
  TRY(m.word, reader.u64());
  return payload::readList(reader, m.members, kMinMemberBytes,
                           [&](McpMember& e) -> std::expected<void, Error> {
                             TRY(e.connectionId, reader.u64());
                             TRY(e.serverName, reader.text());
                             TRY(e.flag, reader.boolean());
                             TRY(e.kind, reader.enumeration(2));
                             TRY(e.second, reader.text());
                             TRY(e.third, reader.text());
                             TRY(e.fourth, reader.text());
                             TRY(e.count, reader.u32());
                             TRY_VOID(reader.fixed(e.identity));
                             TRY_VOID(readTextList(reader, e.names));
                             TRY(e.lastWord, reader.u64());
                             return {};
                           });
}

LINK_BYTE_ENUM_RECORD(McpApplyAnswer, 2, "link MCP apply answer out of range")

// ---- Runtime-port records: session routes, restore, close, admission ----

std::size_t encodedSize(const ModelRoute& r) noexcept {
  return textSize(r.source) + 1 + textSize(r.baseUrl) + textSize(r.model);
}
void write(Writer& writer, const ModelRoute& r) noexcept {
  writer.text(r.source);
  writeEnum(writer, static_cast<std::uint8_t>(r.protocol), 3,
            "link model route: protocol out of range");
  writer.text(r.baseUrl);
  writer.text(r.model);
}
std::expected<void, Error> read(Reader& reader, ModelRoute& r) {
  TRY(r.source, reader.text());
  TRY_VOID(readByteEnum(reader, r.protocol, 3));
  TRY(r.baseUrl, reader.text());
  TRY(r.model, reader.text());
  return {};
}

namespace {

constexpr std::size_t kMinModelDeclarationBytes = 4 + 3;


std::size_t routeSize(const SessionRoute& r) noexcept {
  std::size_t size = 16;
  size += listSize(r.models, [](const ModelDeclaration& m) {
    return textSize(m.name) + optionalSize(m.imageInput, 1) + optionalSize(m.maxInputTokens, 8) +
           optionalSize(m.maxOutputTokens, 8);
  });
  size += encodedSize(r.route) + textSize(r.credential.reveal()) + 1 + 1 + 1 + textSize(r.workspace);
  size += r.trustRoot ? 1 + textSize(*r.trustRoot) : 1;
  size += textSize(r.projectDirectory) + textSize(r.projectLabel);
  size += optionalSize(r.skillCatalogLease, 8);
  size += r.skillPolicy ? 1 + textListSize(*r.skillPolicy) : 1;
  size += r.mcpSelection ? 1 + selectionSize(*r.mcpSelection) : 1;
  return size + 24;
}

void writeRoute(Writer& writer, const SessionRoute& r) noexcept {
  writer.u64(r.routeKey[0]);
  writer.u64(r.routeKey[1]);
  payload::writeList(writer, r.models, [&](const ModelDeclaration& m) {
    writer.text(m.name);
    writeOptional(writer, m.imageInput, [&](bool v) { writer.boolean(v); });
    writeOptionalInt(writer, m.maxInputTokens);
    writeOptionalInt(writer, m.maxOutputTokens);
  });
  write(writer, r.route);
  writer.text(r.credential.reveal());
  writeEnum(writer, r.permissionMode, 4, "link session route: permission mode out of range");
  writeEnum(writer, r.shellPolicy, 2, "link session route: shell policy out of range");
  writer.boolean(r.nonInteractive);
  writer.text(r.workspace);
  writer.u8(r.trustRoot ? 0 : 1);
  if (r.trustRoot) writer.text(*r.trustRoot);
  writer.text(r.projectDirectory);
  writer.text(r.projectLabel);
  writeOptionalInt(writer, r.skillCatalogLease);
  writeOptional(writer, r.skillPolicy,
                [&](const std::vector<std::string>& v) { writeTextList(writer, v); });
  writeOptional(writer, r.mcpSelection, [&](const McpSelection& v) { writeSelection(writer, v); });
  writer.u64(r.lastRunId);
  writer.u64(r.lastCompactId);
  writer.u64(r.lastUiRequestId);
}

std::expected<void, Error> readRoute(Reader& reader, SessionRoute& r) {
  TRY(r.routeKey[0], reader.u64());
  TRY(r.routeKey[1], reader.u64());
  TRY_VOID(payload::readList(
      reader, r.models, kMinModelDeclarationBytes,
      [&](ModelDeclaration& m) -> std::expected<void, Error> {
        TRY(m.name, reader.text());
        TRY_VOID(readOptional(reader, m.imageInput, [&](bool& v) -> std::expected<void, Error> {
          TRY(v, reader.boolean());
          return {};
        }));
        TRY_VOID(readOptional(reader, m.maxInputTokens,
                              [&](std::uint64_t& v) { return readU64(reader, v); }));
        return readOptional(reader, m.maxOutputTokens,
                            [&](std::uint64_t& v) { return readU64(reader, v); });
      }));
  TRY_VOID(read(reader, r.route));
  TRY_VOID(readSecret(reader, r.credential));
  TRY(r.permissionMode, reader.enumeration(4));
  TRY(r.shellPolicy, reader.enumeration(2));
  TRY(r.nonInteractive, reader.boolean());
  TRY(r.workspace, reader.text());
  std::uint8_t trustTag = 0;
  TRY(trustTag, reader.enumeration(1));
  if (trustTag == 0) {
    TRY(r.trustRoot, reader.text());
  } else {
    r.trustRoot.reset();
  }
  TRY(r.projectDirectory, reader.text());
  TRY(r.projectLabel, reader.text());
  TRY_VOID(readOptional(reader, r.skillCatalogLease,
                        [&](std::uint64_t& v) { return readU64(reader, v); }));
  TRY_VOID(readOptional(reader, r.skillPolicy,
                        [&](std::vector<std::string>& v) { return readTextList(reader, v); }));
  TRY_VOID(readOptional(reader, r.mcpSelection,
                        [&](McpSelection& v) { return readSelection(reader, v); }));
  TRY(r.lastRunId, reader.u64());
  TRY(r.lastCompactId, reader.u64());
  TRY(r.lastUiRequestId, reader.u64());
  return {};
}

std::size_t sourceSize(const RestoreSource& s) noexcept {
  return textSize(s.checkpoint) + 24 + textSize(s.logicalSessionId) + textSize(s.modelName) + 1 +
         (s.streamEnd == 0 ? 8 : 0);
}

}  // namespace

std::size_t encodedSize(const SessionRoute& r) noexcept { return routeSize(r); }
void write(Writer& writer, const SessionRoute& r) noexcept { writeRoute(writer, r); }
std::expected<void, Error> read(Reader& reader, SessionRoute& r) { return readRoute(reader, r); }

std::size_t encodedSize(const CheckpointLimits&) noexcept { return kCheckpointLimitsBytes; }
void write(Writer& writer, const CheckpointLimits& l) noexcept {
  writer.u64(l.limit1);
  writer.u64(l.limit2);
  writer.u64(l.limit3);
  writer.u64(l.limit4);
  writer.u64(l.limit5);
  writer.u32(l.limit6);
}
std::expected<void, Error> read(Reader& reader, CheckpointLimits& l) {
  TRY(l.limit1, reader.u64());
  TRY(l.limit2, reader.u64());
  TRY(l.limit3, reader.u64());
  TRY(l.limit4, reader.u64());
  TRY(l.limit5, reader.u64());
  TRY(l.limit6, reader.u32());
  return {};
}

std::size_t encodedSize(const RestoreSource& s) noexcept { return sourceSize(s); }
void write(Writer& writer, const RestoreSource& s) noexcept {
  writer.text(s.checkpoint);
  writer.u64(s.checkpointGeneration);
  writer.u64(s.lastRunId);
  writer.u64(s.lastCompactionId);
  writer.text(s.logicalSessionId);
  writer.text(s.modelName);
  writeEnum(writer, s.streamEnd, 7, "link restore source: stream-end tag out of range");
  if (s.streamEnd == 0) writer.u64(s.streamEndValue);
}
std::expected<void, Error> read(Reader& reader, RestoreSource& s) {
  TRY(s.checkpoint, reader.text());
  TRY(s.checkpointGeneration, reader.u64());
  TRY(s.lastRunId, reader.u64());
  TRY(s.lastCompactionId, reader.u64());
  TRY(s.logicalSessionId, reader.text());
  TRY(s.modelName, reader.text());
  TRY(s.streamEnd, reader.enumeration(7));
  s.streamEndValue = 0;
  if (s.streamEnd == 0) { TRY(s.streamEndValue, reader.u64()); }
  return {};
}

std::size_t encodedSize(const RestoreRequest& r) noexcept {
  return routeSize(r.route) + kCheckpointLimitsBytes + sourceSize(r.source);
}
void write(Writer& writer, const RestoreRequest& r) noexcept {
  writeRoute(writer, r.route);
  write(writer, r.limits);
  write(writer, r.source);
}
std::expected<void, Error> read(Reader& reader, RestoreRequest& r) {
  TRY_VOID(readRoute(reader, r.route));
  TRY_VOID(read(reader, r.limits));
  return read(reader, r.source);
}

std::expected<payload::Buffer, error_code::PortError> encodeRestoreRequest(
    const RestoreRequest& request) noexcept {
  const std::size_t total = kRequestHeadBytes + encodedSize(request);
  if (request.source.checkpoint.size() > kMaxCheckpointBytes ||
      request.limits.limit1 > kMaxCheckpointBytes || total > kMaxCheckpointCallBytes) {
    try {
      ::logging::message(::engine::Level::warn,
                       "restore not sent: checkpoint of " +
                           std::to_string(request.source.checkpoint.size()) +
                           " bytes (limit 1 " + std::to_string(request.limits.limit1) +
                           "), request of " + std::to_string(total) + " bytes; at most " +
                           std::to_string(kMaxCheckpointBytes) + " and " +
                           std::to_string(kMaxCheckpointCallBytes));
    } catch (const std::bad_alloc&) {
    }
    return std::unexpected(error_code::PortError::InvalidLimits);
  }
  auto buffer = encodeRequest(Method::restore_session_route, 0, request);
  if (!buffer) return std::unexpected(error_code::PortError::OutOfMemory);
  return std::move(*buffer);
}

std::size_t encodedSize(const SessionHandlePair&) noexcept { return 16; }
void write(Writer& writer, const SessionHandlePair& p) noexcept {
  writer.u64(p.sessionId);
  writer.u64(p.registryId);
}
std::expected<void, Error> read(Reader& reader, SessionHandlePair& p) {
  TRY(p.sessionId, reader.u64());
  TRY(p.registryId, reader.u64());
  return {};
}

std::size_t encodedSize(const RestoredSession&) noexcept { return kRestoredSessionBytes; }
void write(Writer& writer, const RestoredSession& r) noexcept {
  write(writer, r.handles);
  writer.boolean(r.flag);
  for (std::uint64_t word : r.words) writer.u64(word);
  for (std::uint32_t count : r.counts) writer.u32(count);
}
std::expected<void, Error> read(Reader& reader, RestoredSession& r) {
  TRY_VOID(read(reader, r.handles));
  TRY(r.flag, reader.boolean());
  for (std::uint64_t& word : r.words) { TRY(word, reader.u64()); }
  for (std::uint32_t& count : r.counts) { TRY(count, reader.u32()); }
  return {};
}

std::size_t encodedSize(const CloseReason&) noexcept { return 1; }
void write(Writer& writer, const CloseReason& r) noexcept {
  writeEnum(writer, static_cast<std::uint8_t>(r.reason), 3, "link close reason out of range");
}
std::expected<void, Error> read(Reader& reader, CloseReason& r) {
  return readByteEnum(reader, r.reason, 3);
}

std::size_t encodedSize(const CloseOutcome& o) noexcept { return o.closed ? 1 : 4; }
void write(Writer& writer, const CloseOutcome& o) noexcept {
  writer.u8(o.closed ? 0 : 1);
  if (o.closed) return;
  if (!error_code::decodeContract(error_code::encode(o.error))) {
    varnell::panic("link close outcome: not a contract error");
  }
  writer.u16(error_code::encode(o.error));
  writeEnum(writer, o.stateClass, 2, "link close outcome: state class out of range");
}
std::expected<void, Error> read(Reader& reader, CloseOutcome& o) {
  std::uint8_t tag = 0;
  TRY(tag, reader.enumeration(1));
  o = CloseOutcome{};
  o.closed = tag == 0;
  if (o.closed) return {};
  std::uint16_t code = 0;
  TRY(code, reader.u16());
  const auto error = error_code::decodeContract(code);
  if (!error) return std::unexpected(Error::Malformed);
  o.error = *error;
  TRY(o.stateClass, reader.enumeration(2));
  return {};
}

std::size_t encodedSize(const AdmissionRequest& r) noexcept {
  return optionalSize(r.sessionId, 8);
}
void write(Writer& writer, const AdmissionRequest& r) noexcept {
  writeOptionalInt(writer, r.sessionId);
}
std::expected<void, Error> read(Reader& reader, AdmissionRequest& r) {
  return readOptional(reader, r.sessionId, [&](std::uint64_t& v) { return readU64(reader, v); });
}

LINK_BYTE_ENUM_RECORD(AdmissionAnswer, 3, "link admission answer out of range")

bool sessionIdInRange(std::uint64_t floor, std::uint64_t sessionId) noexcept {
  return sessionId >= floor && sessionId - floor < (std::uint64_t{1} << 32);
}

AdmissionRequest admissionRequestFor(std::uint64_t floor,
                                     std::optional<std::uint64_t> sessionId) noexcept {
  if (sessionId && !sessionIdInRange(floor, *sessionId)) return {};
  return {sessionId};
}

// ---- Skill catalog query and snapshot ----

namespace {

constexpr std::size_t kMinScopeBytes = 4 + 1 + 4 + 4;
constexpr std::size_t kMinSkillBytes = 9 * 4 + 1 + 4 + 4;
constexpr std::size_t kMinIssueBytes = 1 + 1 + 1 + 1 + 4 + 1 + 4;

bool absolutePath(std::string_view path) noexcept {
  return !path.empty() && path.front() == '/' && path.find('\0') == std::string_view::npos;
}

}  // namespace

std::expected<void, error_code::PortError> checkSkillCatalogQuery(
    const SkillCatalogQuery& q) noexcept {
  using error_code::PortError;
  if (q.scopes.size() > kMaxSkillScopes) return std::unexpected(PortError::CatalogResourceLimit);
  std::size_t textBytes = q.workspaceRoot.size();
  if (q.project) textBytes += q.project->directory.size() + q.project->label.size();
  for (const SkillScope& s : q.scopes) textBytes += s.directory.size() + s.label.size();
  if (textBytes > kMaxSkillQueryTextBytes) return std::unexpected(PortError::CatalogResourceLimit);
  if (!absolutePath(q.workspaceRoot) || !varnell::text::isValidUtf8(q.workspaceRoot) ||
      (q.project && !absolutePath(q.project->directory))) {
    return std::unexpected(PortError::InvalidCatalogQuery);
  }
  for (const SkillScope& s : q.scopes) {
    if (!absolutePath(s.directory) || (s.flag && !q.project)) {
      return std::unexpected(PortError::InvalidCatalogQuery);
    }
  }
  return {};
}

std::size_t encodedSize(const SkillCatalogQuery& q) noexcept {
  std::size_t size = textSize(q.workspaceRoot);
  size += q.project ? 1 + textSize(q.project->directory) + textSize(q.project->label) : 1;
  size += listSize(q.scopes, [](const SkillScope& s) {
    return textSize(s.directory) + 1 + textSize(s.label) + 4;
  });
  return size + 4;
}
void write(Writer& writer, const SkillCatalogQuery& q) noexcept {
  writer.text(q.workspaceRoot);
  writeOptional(writer, q.project, [&](const ProjectScope& p) {
    writer.text(p.directory);
    writer.text(p.label);
  });
  payload::writeList(writer, q.scopes, [&](const SkillScope& s) {
    writer.text(s.directory);
    writer.boolean(s.flag);
    writer.text(s.label);
    writer.u32(s.value);
  });
  writer.u32(q.value);
}
std::expected<void, Error> read(Reader& reader, SkillCatalogQuery& q) {
  TRY(q.workspaceRoot, reader.text());
  TRY_VOID(readOptional(reader, q.project, [&](ProjectScope& p) -> std::expected<void, Error> {
    TRY(p.directory, reader.text());
    TRY(p.label, reader.text());
    return {};
  }));
  TRY_VOID(payload::readList(reader, q.scopes, kMinScopeBytes,
                             [&](SkillScope& s) -> std::expected<void, Error> {
                               TRY(s.directory, reader.text());
                               TRY(s.flag, reader.boolean());
                               TRY(s.label, reader.text());
                               TRY(s.value, reader.u32());
                               return {};
                             }));
  TRY(q.value, reader.u32());
  return {};
}

std::size_t encodedSize(const SkillCatalogSnapshot& s) noexcept {
  std::size_t size = 8 + textSize(s.catalogIdentity) + 1;
  size += listSize(s.skills, [](const SkillEntry& e) {
    std::size_t n = 1 + textListSize(e.presentationList) + 4;
    for (const auto& t : e.identity) n += textSize(t);
    for (const auto& t : e.moreIdentity) n += textSize(t);
    for (const auto& t : e.presentation) n += textSize(t);
    return n;
  });
  return size + listSize(s.issues, [](const SkillIssue& i) {
           return 2 + optionalSize(i.code, 1) +
                  (i.presentation ? 1 + textSize(*i.presentation) : 1) + textSize(i.first) + 1 +
                  textSize(i.second);
         });
}
void write(Writer& writer, const SkillCatalogSnapshot& s) noexcept {
  writer.u64(s.leaseId);
  writer.text(s.catalogIdentity);
  writer.boolean(s.degraded);
  payload::writeList(writer, s.skills, [&](const SkillEntry& e) {
    for (const auto& t : e.identity) writer.text(t);
    writer.boolean(e.flag);
    for (const auto& t : e.moreIdentity) writer.text(t);
    for (const auto& t : e.presentation) writer.text(t);
    writeTextList(writer, e.presentationList);
    writer.u32(e.value);
  });
  payload::writeList(writer, s.issues, [&](const SkillIssue& i) {
    writeEnum(writer, i.kind, 2, "link skill issue: kind out of range");
    writeEnum(writer, i.klass, 3, "link skill issue: class out of range");
    writeOptional(writer, i.code, [&](std::uint8_t v) {
      writeEnum(writer, v, 8, "link skill issue: code out of range");
    });
    writeOptional(writer, i.presentation, [&](const std::string& t) { writer.text(t); });
    writer.text(i.first);
    writer.boolean(i.flag);
    writer.text(i.second);
  });
}
std::expected<void, Error> read(Reader& reader, SkillCatalogSnapshot& s) {
  TRY(s.leaseId, reader.u64());
  TRY(s.catalogIdentity, reader.text());
  TRY(s.degraded, reader.boolean());
  TRY_VOID(payload::readList(reader, s.skills, kMinSkillBytes,
                             [&](SkillEntry& e) -> std::expected<void, Error> {
                               for (auto& t : e.identity) { TRY(t, reader.text()); }
                               TRY(e.flag, reader.boolean());
                               for (auto& t : e.moreIdentity) { TRY(t, reader.text()); }
                               for (auto& t : e.presentation) { TRY(t, reader.text()); }
                               TRY_VOID(readTextList(reader, e.presentationList));
                               TRY(e.value, reader.u32());
                               return {};
                             }));
  return payload::readList(reader, s.issues, kMinIssueBytes,
                           [&](SkillIssue& i) -> std::expected<void, Error> {
                             TRY(i.kind, reader.enumeration(2));
                             TRY(i.klass, reader.enumeration(3));
                             TRY_VOID(readOptional(reader, i.code,
                                                   [&](std::uint8_t& v) -> std::expected<void, Error> {
                                                     TRY(v, reader.enumeration(8));
                                                     return {};
                                                   }));
                             TRY_VOID(readOptionalText(reader, i.presentation));
                             TRY(i.first, reader.text());
                             TRY(i.flag, reader.boolean());
                             TRY(i.second, reader.text());
                             return {};
                           });
}

#undef LINK_BYTE_ENUM_RECORD
#undef TRY
#undef TRY_NAMED
#undef TRY_VOID
#undef TRY_VOID_NAMED
#undef LINK_CONCAT
#undef LINK_CONCAT_INNER

}  // namespace harrowby::link::rpc
