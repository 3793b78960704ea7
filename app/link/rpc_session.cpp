#include "app/link/rpc_session.hpp"

#include <new>
#include <string>
#include <utility>

#include "app/link/rpc_codec.hpp"
#include "app/logging/logging.hpp"

namespace harrowby::link::rpc {

using namespace codec;

// ---- One-value records ----

std::size_t encodedSize(const Word&) noexcept { return 8; }
void write(Writer& writer, const Word& w) noexcept { writer.u64(w.value); }
std::expected<void, Error> read(Reader& reader, Word& w) { return readU64(reader, w.value); }

std::size_t encodedSize(const std::optional<Word>& w) noexcept { return optionalSize(w, 8); }
void write(Writer& writer, const std::optional<Word>& w) noexcept {
  writeOptional(writer, w, [&](const Word& v) { writer.u64(v.value); });
}
std::expected<void, Error> read(Reader& reader, std::optional<Word>& w) {
  return readOptional(reader, w, [&](Word& v) { return readU64(reader, v.value); });
}

std::size_t encodedSize(const Flag&) noexcept { return 1; }
void write(Writer& writer, const Flag& f) noexcept { writer.boolean(f.value); }
std::expected<void, Error> read(Reader& reader, Flag& f) {
  TRY(f.value, reader.boolean());
  return {};
}

std::size_t encodedSize(const SetModelRequest& r) noexcept { return textSize(r.model); }
void write(Writer& writer, const SetModelRequest& r) noexcept { writer.text(r.model); }
std::expected<void, Error> read(Reader& reader, SetModelRequest& r) {
  TRY(r.model, reader.text());
  return {};
}

std::size_t encodedSize(const UpdateCredentialRequest& r) noexcept {
  return textSize(r.credential.reveal());
}
void write(Writer& writer, const UpdateCredentialRequest& r) noexcept {
  writer.text(r.credential.reveal());
}
std::expected<void, Error> read(Reader& reader, UpdateCredentialRequest& r) {
  return readSecret(reader, r.credential);
}

std::size_t encodedSize(const CompactCancellationRequest&) noexcept { return 9; }
void write(Writer& writer, const CompactCancellationRequest& r) noexcept {
  writer.u64(r.compactId);
  writeEnum(writer, static_cast<std::uint8_t>(r.reason), 3,
            "link compact cancellation: reason out of range");
}
std::expected<void, Error> read(Reader& reader, CompactCancellationRequest& r) {
  TRY(r.compactId, reader.u64());
  return readByteEnum(reader, r.reason, 3);
}

std::size_t encodedSize(const PermissionResponse&) noexcept { return 17; }
void write(Writer& writer, const PermissionResponse& r) noexcept {
  writer.u64(r.runId);
  writer.u64(r.requestNumber);
  writeEnum(writer, static_cast<std::uint8_t>(r.decision), 3,
            "link permission response: decision out of range");
}
std::expected<void, Error> read(Reader& reader, PermissionResponse& r) {
  TRY(r.runId, reader.u64());
  TRY(r.requestNumber, reader.u64());
  return readByteEnum(reader, r.decision, 3);
}

std::size_t encodedSize(const SkillPolicyRequest& r) noexcept {
  return 8 + textListSize(r.names);
}
void write(Writer& writer, const SkillPolicyRequest& r) noexcept {
  writer.u64(r.leaseId);
  writeTextList(writer, r.names);
}
std::expected<void, Error> read(Reader& reader, SkillPolicyRequest& r) {
  TRY(r.leaseId, reader.u64());
  return readTextList(reader, r.names);
}

std::size_t encodedSize(const PermissionModeUpdate&) noexcept { return 2; }
void write(Writer& writer, const PermissionModeUpdate& r) noexcept {
  writeEnum(writer, r.mode, kMaxSentPermissionMode, "link permission mode out of range");
  writeEnum(writer, r.secondMode, kMaxSentPermissionMode, "link permission mode out of range");
}
std::expected<void, Error> read(Reader& reader, PermissionModeUpdate& r) {
  TRY(r.mode, reader.enumeration(kMaxSentPermissionMode));
  TRY(r.secondMode, reader.enumeration(kMaxSentPermissionMode));
  return {};
}

std::size_t encodedSize(const PermissionModeOutcome&) noexcept { return 9; }
void write(Writer& writer, const PermissionModeOutcome& r) noexcept {
  writer.boolean(r.flag);
  writer.u64(r.value);
}
std::expected<void, Error> read(Reader& reader, PermissionModeOutcome& r) {
  TRY(r.flag, reader.boolean());
  return readU64(reader, r.value);
}

std::size_t encodedSize(const ConversationBounds&) noexcept { return 16; }
void write(Writer& writer, const ConversationBounds& r) noexcept {
  writer.u64(r.messageCount);
  writer.u64(r.compactBoundary);
}
std::expected<void, Error> read(Reader& reader, ConversationBounds& r) {
  TRY(r.messageCount, reader.u64());
  return readU64(reader, r.compactBoundary);
}

std::size_t encodedSize(const RewindResult& r) noexcept { return r.tag == 2 ? 3 : 1; }
void write(Writer& writer, const RewindResult& r) noexcept {
  writeEnum(writer, r.tag, 2, "link rewind result: tag out of range");
  if (r.tag != 2) {
    if (r.value != 0 || r.flag) varnell::panic("link rewind result: values on a tag without them");
    return;
  }
  writeEnum(writer, r.value, 3, "link rewind result: value out of range");
  writer.boolean(r.flag);
}
std::expected<void, Error> read(Reader& reader, RewindResult& r) {
  TRY(r.tag, reader.enumeration(2));
  r.value = 0;
  r.flag = false;
  if (r.tag != 2) return {};
  TRY(r.value, reader.enumeration(3));
  TRY(r.flag, reader.boolean());
  return {};
}

// ---- Run preparation ----

namespace {

constexpr std::size_t kMinPartBytes = 1 + 4;

std::size_t partSize(const ContentPart& p) noexcept {
  switch (p.kind) {
    case ContentPart::Kind::text: return 1 + textSize(p.text);
    case ContentPart::Kind::text_attachment: return 1 + textSize(p.text) + textSize(p.content);
    default: return 1 + 1 + textSize(p.content);
  }
}

void writePart(Writer& writer, const ContentPart& p) noexcept {
  writeEnum(writer, static_cast<std::uint8_t>(p.kind), 2, "link content part: kind out of range");
  switch (p.kind) {
    case ContentPart::Kind::text: writer.text(p.text); break;
    case ContentPart::Kind::text_attachment:
      writer.text(p.text);
      writer.text(p.content);
      break;
    default:
      writeEnum(writer, p.mediaType, 3, "link content part: media type out of range");
      writer.text(p.content);
  }
}

std::expected<void, Error> readPart(Reader& reader, ContentPart& p) {
  TRY_VOID(readByteEnum(reader, p.kind, 2));
  switch (p.kind) {
    case ContentPart::Kind::text: { TRY(p.text, reader.text()); } break;
    case ContentPart::Kind::text_attachment: {
      TRY(p.text, reader.text());
      TRY(p.content, reader.text());
    } break;
    default: {
      TRY(p.mediaType, reader.enumeration(3));
      TRY(p.content, reader.text());
    }
  }
  return {};
}

std::size_t inputSize(const RunInput& in) noexcept {
  switch (in.kind) {
    case RunInput::Kind::message:
      return 1 + listSize(in.parts, partSize) +
             (in.selected ? 1 + textSize(in.selected->skillId) + textSize(in.selected->skillName)
                          : 1);
    case RunInput::Kind::text: return 1 + textSize(in.text);
    default: return 1 + textSize(in.text) + textSize(in.catalogRevision) + textListSize(in.arguments);
  }
}

void writeInput(Writer& writer, const RunInput& in) noexcept {
  writeEnum(writer, static_cast<std::uint8_t>(in.kind), 2, "link run input: kind out of range");
  switch (in.kind) {
    case RunInput::Kind::message:
      payload::writeList(writer, in.parts, [&](const ContentPart& p) { writePart(writer, p); });
      writeOptional(writer, in.selected, [&](const SelectedSkill& s) {
        writer.text(s.skillId);
        writer.text(s.skillName);
      });
      break;
    case RunInput::Kind::text: writer.text(in.text); break;
    default:
      writer.text(in.text);
      writer.text(in.catalogRevision);
      writeTextList(writer, in.arguments);
  }
}

std::expected<void, Error> readInput(Reader& reader, RunInput& in) {
  TRY_VOID(readByteEnum(reader, in.kind, 2));
  switch (in.kind) {
    case RunInput::Kind::message:
      TRY_VOID(payload::readList(reader, in.parts, kMinPartBytes,
                                 [&](ContentPart& p) { return readPart(reader, p); }));
      return readOptional(reader, in.selected, [&](SelectedSkill& s) -> std::expected<void, Error> {
        TRY(s.skillId, reader.text());
        TRY(s.skillName, reader.text());
        return {};
      });
    case RunInput::Kind::text: {
      TRY(in.text, reader.text());
      return {};
    }
    default: {
      TRY(in.text, reader.text());
      TRY(in.catalogRevision, reader.text());
      return readTextList(reader, in.arguments);
    }
  }
}

}  // namespace

std::size_t encodedSize(const PreparedRunRequest& r) noexcept {
  std::size_t size = inputSize(r.input) + optionalSize(r.installationOwner, 8);
  size += r.image ? 1 + textSize(r.image->endpoint) + textSize(r.image->route) +
                        textSize(r.image->model) + textSize(r.image->credential.reveal()) + 1
                  : 1;
  size += r.video ? 1 + textSize(r.video->endpoint) + textSize(r.video->route) +
                        textSize(r.video->model)
                  : 1;
  size += 1;
  size += r.vision ? 1 + encodedSize(r.vision->route) + 1 : 1;
  return size;
}
void write(Writer& writer, const PreparedRunRequest& r) noexcept {
  writeInput(writer, r.input);
  writeOptionalInt(writer, r.installationOwner);
  writeOptional(writer, r.image, [&](const ImageGenerationBinding& b) {
    writer.text(b.endpoint);
    writer.text(b.route);
    writer.text(b.model);
    writer.text(b.credential.reveal());
    writer.boolean(b.credentialViaEffect);
  });
  writeOptional(writer, r.video, [&](const VideoGenerationBinding& b) {
    writer.text(b.endpoint);
    writer.text(b.route);
    writer.text(b.model);
  });
  writer.boolean(r.delivery);
  writeOptional(writer, r.vision, [&](const VisionBinding& b) {
    write(writer, b.route);
    writer.boolean(b.reasoningOff);
  });
}
std::expected<void, Error> read(Reader& reader, PreparedRunRequest& r) {
  TRY_VOID(readInput(reader, r.input));
  TRY_VOID(readOptionalU64(reader, r.installationOwner));
  TRY_VOID(readOptional(reader, r.image, [&](ImageGenerationBinding& b) -> std::expected<void, Error> {
    TRY(b.endpoint, reader.text());
    TRY(b.route, reader.text());
    TRY(b.model, reader.text());
    TRY_VOID(readSecret(reader, b.credential));
    TRY(b.credentialViaEffect, reader.boolean());
    return {};
  }));
  TRY_VOID(readOptional(reader, r.video, [&](VideoGenerationBinding& b) -> std::expected<void, Error> {
    TRY(b.endpoint, reader.text());
    TRY(b.route, reader.text());
    TRY(b.model, reader.text());
    return {};
  }));
  TRY(r.delivery, reader.boolean());
  return readOptional(reader, r.vision, [&](VisionBinding& b) -> std::expected<void, Error> {
    TRY_VOID(read(reader, b.route));
    TRY(b.reasoningOff, reader.boolean());
    return {};
  });
}

std::size_t encodedSize(const BeginRunOutcome& o) noexcept { return o.began ? 17 : 4; }
void write(Writer& writer, const BeginRunOutcome& o) noexcept {
  writer.boolean(!o.began);
  if (o.began) {
    writer.u64(o.runId);
    writer.u64(o.runGeneration);
    return;
  }
  if (!error_code::decodeContract(error_code::encode(o.error))) {
    varnell::panic("link begin-run outcome: not a contract error");
  }
  writer.u16(error_code::encode(o.error));
  writeEnum(writer, o.stateClass, 2, "link begin-run outcome: state class out of range");
}
std::expected<void, Error> read(Reader& reader, BeginRunOutcome& o) {
  bool refused = false;
  TRY(refused, reader.boolean());
  o = BeginRunOutcome{};
  o.began = !refused;
  if (o.began) {
    TRY(o.runId, reader.u64());
    return readU64(reader, o.runGeneration);
  }
  std::uint16_t code = 0;
  TRY(code, reader.u16());
  // Only contract errors can refuse a run; anything else is a broken reply.
  const auto error = error_code::decodeContract(code);
  if (!error) return std::unexpected(Error::Malformed);
  o.error = *error;
  TRY(o.stateClass, reader.enumeration(2));
  return {};
}

// ---- Snapshot, compaction, pending UI requests ----

namespace {

template <class T>
std::expected<void, Error> readOptionalEnum(Reader& reader, std::optional<T>& out,
                                            std::uint8_t max) {
  return readOptional(reader, out, [&](T& v) { return readByteEnum(reader, v, max); });
}

}  // namespace

std::size_t encodedSize(const SessionSnapshot& s) noexcept {
  return 8 + 1 + textSize(s.catalogText) + 16 + optionalSize(s.pendingRequest, 8) +
         kInputObservationBytes;
}
void write(Writer& writer, const SessionSnapshot& s) noexcept {
  writer.u64(s.sessionId);
  writeEnum(writer, static_cast<std::uint8_t>(s.state), 9, "link snapshot: state out of range");
  writer.text(s.catalogText);
  writer.u64(s.currentRunId);
  writer.u64(s.currentCompactId);
  writeOptionalInt(writer, s.pendingRequest);
  write(writer, s.input);
}
std::expected<void, Error> read(Reader& reader, SessionSnapshot& s) {
  TRY(s.sessionId, reader.u64());
  TRY_VOID(readByteEnum(reader, s.state, 9));
  TRY(s.catalogText, reader.text());
  TRY(s.currentRunId, reader.u64());
  TRY(s.currentCompactId, reader.u64());
  TRY_VOID(readOptionalU64(reader, s.pendingRequest));
  return read(reader, s.input);
}

std::size_t encodedSize(const CompactResult& r) noexcept {
  return textSize(r.diagnostic) + 1 + optionalSize(r.status, 4) + optionalSize(r.statusCode, 4) +
         optionalSize(r.abortStatus, 4) + optionalSize(r.abortCode, 4) +
         optionalSize(r.disposition, 1) + 48 + optionalSize(r.cancelMode, 1) +
         optionalSize(r.fault, 1) + 1;
}
void write(Writer& writer, const CompactResult& r) noexcept {
  writer.text(r.diagnostic);
  writer.boolean(r.diagnosticTruncated);
  writeEngineStatus(writer, r.status);
  writeOptionalInt(writer, r.statusCode);
  writeEngineStatus(writer, r.abortStatus);
  writeOptionalInt(writer, r.abortCode);
  writeOptional(writer, r.disposition, [&](std::uint8_t v) {
    writeEnum(writer, v, 3, "link compact result: disposition out of range");
  });
  for (std::uint64_t counter : r.counters) writer.u64(counter);
  writeOptional(writer, r.cancelMode, [&](std::uint8_t v) {
    writeEnum(writer, v, 3, "link compact result: cancel mode out of range");
  });
  writeOptionalBool(writer, r.fault);
  writeEnum(writer, r.outcome, 2, "link compact result: outcome out of range");
}
std::expected<void, Error> read(Reader& reader, CompactResult& r) {
  TRY(r.diagnostic, reader.text());
  TRY(r.diagnosticTruncated, reader.boolean());
  TRY_VOID(readEngineStatus(reader, r.status));
  TRY_VOID(readOptionalU32(reader, r.statusCode));
  TRY_VOID(readEngineStatus(reader, r.abortStatus));
  TRY_VOID(readOptionalU32(reader, r.abortCode));
  TRY_VOID(readOptionalEnum(reader, r.disposition, 3));
  for (std::uint64_t& counter : r.counters) { TRY(counter, reader.u64()); }
  TRY_VOID(readOptionalEnum(reader, r.cancelMode, 3));
  TRY_VOID(readOptionalBool(reader, r.fault));
  TRY(r.outcome, reader.enumeration(2));
  return {};
}

std::size_t encodedSize(const std::optional<PendingObservation>& o) noexcept {
  return optionalSize(o, 8 * 3 + 1 + 4);
}
void write(Writer& writer, const std::optional<PendingObservation>& o) noexcept {
  writeOptional(writer, o, [&](const PendingObservation& v) {
    writer.u64(v.runId);
    writer.u64(v.requestNumber);
    writer.u64(v.eventSequence);
    writer.boolean(v.pending);
    writer.u32(v.adoptedSequence);
  });
}
std::expected<void, Error> read(Reader& reader, std::optional<PendingObservation>& o) {
  return readOptional(reader, o, [&](PendingObservation& v) -> std::expected<void, Error> {
    TRY(v.runId, reader.u64());
    TRY(v.requestNumber, reader.u64());
    TRY(v.eventSequence, reader.u64());
    TRY(v.pending, reader.boolean());
    TRY(v.adoptedSequence, reader.u32());
    return {};
  });
}

std::size_t encodedSize(const PendingUiRequest& r) noexcept { return 28 + textSize(r.document); }
void write(Writer& writer, const PendingUiRequest& r) noexcept {
  writer.u64(r.sessionId);
  writer.u64(r.runId);
  writer.u64(r.requestNumber);
  writer.u32(r.adoptedSequence);
  writer.text(r.document);
}
std::expected<void, Error> read(Reader& reader, PendingUiRequest& r) {
  TRY(r.sessionId, reader.u64());
  TRY(r.runId, reader.u64());
  TRY(r.requestNumber, reader.u64());
  TRY(r.adoptedSequence, reader.u32());
  TRY(r.document, reader.text());
  return {};
}

// ---- Instructions ----

namespace {

std::size_t sourceSize(const std::optional<InstructionSource>& s) noexcept {
  return s ? 1 + textSize(s->source) + textSize(s->text) + 1 : 1;
}
void writeSource(Writer& writer, const std::optional<InstructionSource>& s) noexcept {
  writeOptional(writer, s, [&](const InstructionSource& v) {
    writer.text(v.source);
    writer.text(v.text);
    writer.boolean(v.truncated);
  });
}
std::expected<void, Error> readSource(Reader& reader, std::optional<InstructionSource>& s) {
  return readOptional(reader, s, [&](InstructionSource& v) -> std::expected<void, Error> {
    TRY(v.source, reader.text());
    TRY(v.text, reader.text());
    TRY(v.truncated, reader.boolean());
    return {};
  });
}

}  // namespace

std::size_t encodedSize(const InstructionsRequest& r) noexcept {
  return sourceSize(r.global) + sourceSize(r.project);
}
void write(Writer& writer, const InstructionsRequest& r) noexcept {
  writeSource(writer, r.global);
  writeSource(writer, r.project);
}
std::expected<void, Error> read(Reader& reader, InstructionsRequest& r) {
  TRY_VOID(readSource(reader, r.global));
  return readSource(reader, r.project);
}

std::size_t encodedSize(const InstructionsResult&) noexcept { return 2; }
void write(Writer& writer, const InstructionsResult& r) noexcept {
  writer.boolean(r.globalApplied);
  writer.boolean(r.projectApplied);
}
std::expected<void, Error> read(Reader& reader, InstructionsResult& r) {
  TRY(r.globalApplied, reader.boolean());
  TRY(r.projectApplied, reader.boolean());
  return {};
}

// ---- Restore inputs ----

std::size_t encodedSize(const RestoreInputs& r) noexcept {
  return (r.skillPolicy ? 1 + textListSize(*r.skillPolicy) : 1) +
         (r.mcpSelection ? 1 + encodedSize(*r.mcpSelection) : 1) + 3;
}
void write(Writer& writer, const RestoreInputs& r) noexcept {
  writeOptional(writer, r.skillPolicy,
                [&](const std::vector<std::string>& v) { writeTextList(writer, v); });
  writeOptional(writer, r.mcpSelection, [&](const McpRestoreSelection& v) { write(writer, v); });
  writeEnum(writer, r.permissionMode, 4, "link restore inputs: permission mode out of range");
  writeEnum(writer, r.shellPolicy, 2, "link restore inputs: shell policy out of range");
  writer.boolean(r.nonInteractive);
}
std::expected<void, Error> read(Reader& reader, RestoreInputs& r) {
  TRY_VOID(readOptional(reader, r.skillPolicy,
                        [&](std::vector<std::string>& v) { return readTextList(reader, v); }));
  TRY_VOID(readOptional(reader, r.mcpSelection,
                        [&](McpRestoreSelection& v) { return read(reader, v); }));
  TRY(r.permissionMode, reader.enumeration(4));
  TRY(r.shellPolicy, reader.enumeration(2));
  TRY(r.nonInteractive, reader.boolean());
  return {};
}

// ---- Checkpoint export ----

std::size_t encodedSize(const ExportRequest& r) noexcept {
  return kCheckpointLimitsBytes + 16 + textSize(r.modelName);
}
void write(Writer& writer, const ExportRequest& r) noexcept {
  write(writer, r.limits);
  writer.u64(r.lastRunId);
  writer.u64(r.lastCompactionId);
  writer.text(r.modelName);
}
std::expected<void, Error> read(Reader& reader, ExportRequest& r) {
  TRY_VOID(read(reader, r.limits));
  TRY(r.lastRunId, reader.u64());
  TRY(r.lastCompactionId, reader.u64());
  TRY(r.modelName, reader.text());
  return {};
}

std::expected<payload::Buffer, error_code::PortError> encodeExportRequest(
    std::uint64_t registryId, const ExportRequest& request) noexcept {
  if (request.limits.limit1 > kMaxCheckpointBytes) {
    try {
      ::logging::message(::engine::Level::warn,
                         "checkpoint export not sent: limit 1 of " +
                             std::to_string(request.limits.limit1) + " bytes; at most " +
                             std::to_string(kMaxCheckpointBytes));
    } catch (const std::bad_alloc&) {
    }
    return std::unexpected(error_code::PortError::InvalidLimits);
  }
  auto buffer = encodeRequest(Method::export_checkpoint, registryId, request);
  if (!buffer) return std::unexpected(error_code::PortError::OutOfMemory);
  return std::move(*buffer);
}

namespace {

std::size_t descriptionSize(const CheckpointDescription& d) noexcept {
  return 24 + 32 + textSize(d.firstText) + 3 + 24 + 1 + 16 + textSize(d.secondText) + 16 +
         (d.optionalText ? 1 + textSize(*d.optionalText) : 1) + textSize(d.thirdText) + 32 + 2 +
         8 + 1 + 12;
}

void writeDescription(Writer& writer, const CheckpointDescription& d) noexcept {
  for (std::uint64_t v : d.head) writer.u64(v);
  writeFixed(writer, d.digest);
  writer.text(d.firstText);
  writer.boolean(d.firstFlag);
  writeEnum(writer, d.firstKind, 2, "link checkpoint description: kind out of range");
  writer.boolean(d.secondFlag);
  for (std::uint64_t v : d.middle) writer.u64(v);
  writeEnum(writer, d.secondKind, 4, "link checkpoint description: kind out of range");
  for (std::uint64_t v : d.third) writer.u64(v);
  writer.text(d.secondText);
  for (std::uint64_t v : d.fourth) writer.u64(v);
  writeOptionalText(writer, d.optionalText);
  writer.text(d.thirdText);
  for (std::uint64_t v : d.budget) writer.u64(v);
  writer.boolean(d.thirdFlag);
  writeEnum(writer, d.thirdKind, 3, "link checkpoint description: kind out of range");
  writer.u64(d.last);
  writer.boolean(d.fourthFlag);
  for (std::uint32_t v : d.counts) writer.u32(v);
}

std::expected<void, Error> readDescription(Reader& reader, CheckpointDescription& d) {
  for (std::uint64_t& v : d.head) { TRY(v, reader.u64()); }
  TRY_VOID(reader.fixed(d.digest));
  TRY(d.firstText, reader.text());
  TRY(d.firstFlag, reader.boolean());
  TRY(d.firstKind, reader.enumeration(2));
  TRY(d.secondFlag, reader.boolean());
  for (std::uint64_t& v : d.middle) { TRY(v, reader.u64()); }
  TRY(d.secondKind, reader.enumeration(4));
  for (std::uint64_t& v : d.third) { TRY(v, reader.u64()); }
  TRY(d.secondText, reader.text());
  for (std::uint64_t& v : d.fourth) { TRY(v, reader.u64()); }
  TRY_VOID(readOptionalText(reader, d.optionalText));
  TRY(d.thirdText, reader.text());
  for (std::uint64_t& v : d.budget) { TRY(v, reader.u64()); }
  TRY(d.thirdFlag, reader.boolean());
  TRY(d.thirdKind, reader.enumeration(3));
  TRY(d.last, reader.u64());
  TRY(d.fourthFlag, reader.boolean());
  for (std::uint32_t& v : d.counts) { TRY(v, reader.u32()); }
  return {};
}

}  // namespace

std::size_t encodedSize(const CheckpointExport& r) noexcept {
  return 1 + (r.exported ? descriptionSize(r.description) : 3) + textSize(r.bytes);
}
void write(Writer& writer, const CheckpointExport& r) noexcept {
  writer.boolean(!r.exported);
  if (r.exported) {
    writeDescription(writer, r.description);
  } else {
    writer.boolean(r.failure.afterExport);
    writeEnum(writer, r.failure.kind, 9, "link checkpoint export: failure kind out of range");
    writer.boolean(r.failure.unusable);
  }
  writer.text(r.bytes);
}
std::expected<void, Error> read(Reader& reader, CheckpointExport& r) {
  bool notExported = false;
  TRY(notExported, reader.boolean());
  r.exported = !notExported;
  if (r.exported) {
    TRY_VOID(readDescription(reader, r.description));
  } else {
    TRY(r.failure.afterExport, reader.boolean());
    TRY(r.failure.kind, reader.enumeration(9));
    TRY(r.failure.unusable, reader.boolean());
  }
  TRY(r.bytes, reader.text());
  return {};
}

std::expected<payload::Buffer, Error> encodeExportResult(const CheckpointExport& result) noexcept {
  if (2 + encodedSize(result) <= kMaxCheckpointCallBytes) return encodeResult(result);
  try {
    ::logging::message(::engine::Level::warn,
                       "checkpoint export answered as a resource limit: a reply of " +
                           std::to_string(2 + encodedSize(result)) + " bytes; at most " +
                           std::to_string(kMaxCheckpointCallBytes));
  } catch (const std::bad_alloc&) {
  }
  CheckpointExport refused;
  refused.exported = false;
  refused.failure = {true, kExportResourceLimit, false};
  return encodeResult(refused);
}

#undef LINK_BYTE_ENUM_RECORD
#undef TRY
#undef TRY_NAMED
#undef TRY_VOID
#undef TRY_VOID_NAMED
#undef LINK_CONCAT
#undef LINK_CONCAT_INNER

}  // namespace harrowby::link::rpc
