#include "app/link/rpc_callback.hpp"

#include <utility>

#include "app/link/rpc_codec.hpp"

namespace harrowby::link::rpc {

using namespace codec;

std::optional<Callback> callbackFromCode(std::uint16_t code) noexcept {
  if (code < 1 || code > kCallbackCount) return std::nullopt;
  return static_cast<Callback>(code);
}

std::optional<CallbackHead> decodeCallbackHead(std::span<const std::uint8_t> message) noexcept {
  if (message.size() < kRequestHeadBytes) return std::nullopt;
  Reader reader(message);
  const auto code = reader.u16();
  const auto target = reader.u64();
  if (!code || !target) return std::nullopt;
  const auto callback = callbackFromCode(*code);
  if (!callback) return std::nullopt;
  return CallbackHead{*callback, *target};
}

bool callbackWatchesCancellation(Callback callback) noexcept {
  switch (callback) {
    case Callback::mcp_exchange:
    case Callback::mcp_notify:
    case Callback::inspect_file:
    case Callback::http_perform:
    case Callback::commit_image:
    case Callback::commit_video:
    case Callback::read_vision:
      return true;
    default:
      return false;
  }
}

bool callbackMayFail(Callback callback) noexcept {
  return callback != Callback::mcp_open && callback != Callback::mcp_exchange;
}

namespace {

// The tag of a result: 0 success, 1 failure; anything else Malformed.
std::expected<bool, Error> readOk(Reader& reader) {
  std::uint8_t tag = 0;
  TRY(tag, reader.enumeration(1));
  return tag == 0;
}

void writeFailure(Writer& writer, std::uint8_t code, std::uint8_t max) noexcept {
  writeEnum(writer, code, max, "link callback result: failure code out of range");
}

}  // namespace

// ---- MCP remote transports ----

std::size_t encodedSize(const McpOpenRequest&) noexcept { return 6; }
void write(Writer& writer, const McpOpenRequest& r) noexcept {
  writer.boolean(r.flag);
  writeEnum(writer, r.mode, 2, "link MCP open: mode out of range");
  writer.u32(r.value);
}
std::expected<void, Error> read(Reader& reader, McpOpenRequest& r) {
  TRY(r.flag, reader.boolean());
  TRY(r.mode, reader.enumeration(2));
  TRY(r.value, reader.u32());
  return {};
}

std::size_t encodedSize(const McpOpenResult& r) noexcept { return r.opened ? 9 : 2; }
void write(Writer& writer, const McpOpenResult& r) noexcept {
  writer.boolean(!r.opened);
  if (r.opened) {
    writer.u64(r.connectionId);
  } else {
    writeFailure(writer, r.failure, 7);
  }
}
std::expected<void, Error> read(Reader& reader, McpOpenResult& r) {
  r = McpOpenResult{};
  TRY(r.opened, readOk(reader));
  if (r.opened) return readU64(reader, r.connectionId);
  TRY(r.failure, reader.enumeration(7));
  return {};
}

std::size_t encodedSize(const McpExchangeRequest& r) noexcept { return textSize(r.message) + 5; }
void write(Writer& writer, const McpExchangeRequest& r) noexcept {
  writer.text(r.message);
  writer.u32(r.value);
  writer.boolean(r.flag);
}
std::expected<void, Error> read(Reader& reader, McpExchangeRequest& r) {
  TRY(r.message, reader.text());
  TRY(r.value, reader.u32());
  TRY(r.flag, reader.boolean());
  return {};
}

std::size_t encodedSize(const McpExchangeResult& r) noexcept {
  return r.ok ? 1 + 4 + textSize(r.response) : 2;
}
void write(Writer& writer, const McpExchangeResult& r) noexcept {
  writer.boolean(!r.ok);
  if (r.ok) {
    writer.u32(r.value);
    writer.text(r.response);
  } else {
    writeFailure(writer, r.failure, 7);
  }
}
std::expected<void, Error> read(Reader& reader, McpExchangeResult& r) {
  r = McpExchangeResult{};
  TRY(r.ok, readOk(reader));
  if (r.ok) {
    TRY(r.value, reader.u32());
    TRY(r.response, reader.text());
  } else {
    TRY(r.failure, reader.enumeration(7));
  }
  return {};
}

std::size_t encodedSize(const McpNotifyRequest& r) noexcept { return textSize(r.message) + 4; }
void write(Writer& writer, const McpNotifyRequest& r) noexcept {
  writer.text(r.message);
  writer.u32(r.value);
}
std::expected<void, Error> read(Reader& reader, McpNotifyRequest& r) {
  TRY(r.message, reader.text());
  TRY(r.value, reader.u32());
  return {};
}

std::size_t encodedSize(const McpNotifyResult& r) noexcept { return r.ok ? 1 : 2; }
void write(Writer& writer, const McpNotifyResult& r) noexcept {
  writer.boolean(!r.ok);
  if (!r.ok) writeFailure(writer, r.failure, 7);
}
std::expected<void, Error> read(Reader& reader, McpNotifyResult& r) {
  r = McpNotifyResult{};
  TRY(r.ok, readOk(reader));
  if (!r.ok) { TRY(r.failure, reader.enumeration(7)); }
  return {};
}

bool holdsSecret(std::string_view bytes, std::span<const varnell::Secret> secrets) noexcept {
  for (const varnell::Secret& secret : secrets) {
    if (!secret.empty() && bytes.find(secret.reveal()) != std::string_view::npos) return true;
  }
  return false;
}

McpExchangeResult guardExchange(std::string_view message, std::span<const varnell::Secret> secrets,
                                const std::function<McpExchangeResult()>& exchange) {
  if (holdsSecret(message, secrets)) return McpExchangeResult::failed(kSecretFailure);
  McpExchangeResult result = exchange();
  if (result.ok && holdsSecret(result.response, secrets)) {
    payload::wipe(result.response.data(), result.response.size());
    return McpExchangeResult::failed(kSecretFailure);
  }
  return result;
}

McpNotifyResult guardNotify(std::string_view message, std::span<const varnell::Secret> secrets,
                            const std::function<McpNotifyResult()>& notify) {
  if (holdsSecret(message, secrets)) return McpNotifyResult::failed(kSecretFailure);
  return notify();
}

// ---- MCP installation ----

std::size_t encodedSize(const InstallPutRequest& r) noexcept { return 24 + textSize(r.data); }
void write(Writer& writer, const InstallPutRequest& r) noexcept {
  writer.u64(r.first);
  writer.u64(r.second);
  writer.u64(r.third);
  writer.text(r.data);
}
std::expected<void, Error> read(Reader& reader, InstallPutRequest& r) {
  TRY(r.first, reader.u64());
  TRY(r.second, reader.u64());
  TRY(r.third, reader.u64());
  TRY(r.data, reader.text());
  return {};
}

std::size_t encodedSize(const InstallPutResult& r) noexcept { return r.result == 0 ? 9 : 1; }
void write(Writer& writer, const InstallPutResult& r) noexcept {
  writeEnum(writer, r.result, 4, "link installation put: result out of range");
  if (r.result == 0) {
    writer.u64(r.value);
  } else if (r.value != 0) {
    varnell::panic("link installation put: a value with a result other than 0");
  }
}
std::expected<void, Error> read(Reader& reader, InstallPutResult& r) {
  r = InstallPutResult{};
  TRY(r.result, reader.enumeration(4));
  if (r.result == 0) return readU64(reader, r.value);
  return {};
}

// ---- Run effects ----

std::size_t encodedSize(const EffectPathRequest& r) noexcept { return 8 + textSize(r.path); }
void write(Writer& writer, const EffectPathRequest& r) noexcept {
  writer.u64(r.runId);
  writer.text(r.path);
}
std::expected<void, Error> read(Reader& reader, EffectPathRequest& r) {
  TRY(r.runId, reader.u64());
  TRY(r.path, reader.text());
  return {};
}

std::size_t encodedSize(const InspectResult& r) noexcept { return r.ok ? 1 + 8 + 32 : 2; }
void write(Writer& writer, const InspectResult& r) noexcept {
  writer.boolean(!r.ok);
  if (r.ok) {
    writer.u64(r.size);
    writeFixed(writer, r.digest);
  } else {
    writeFailure(writer, r.failure, 15);
  }
}
std::expected<void, Error> read(Reader& reader, InspectResult& r) {
  r = InspectResult{};
  TRY(r.ok, readOk(reader));
  if (r.ok) {
    TRY(r.size, reader.u64());
    return reader.fixed(r.digest);
  }
  TRY(r.failure, reader.enumeration(15));
  return {};
}

std::size_t encodedSize(const CredentialRequest&) noexcept { return 13; }
void write(Writer& writer, const CredentialRequest& r) noexcept {
  writer.u64(r.runId);
  writeEnum(writer, r.kind, 2, "link credential read: kind out of range");
  writer.u32(r.maxLength);
}
std::expected<void, Error> read(Reader& reader, CredentialRequest& r) {
  TRY(r.runId, reader.u64());
  TRY(r.kind, reader.enumeration(2));
  TRY(r.maxLength, reader.u32());
  return {};
}

// The tag says whether a credential follows (1) or not (0).
std::size_t encodedSize(const CredentialResult& r) noexcept {
  return r.credential ? 1 + textSize(r.credential->reveal()) : 1;
}
void write(Writer& writer, const CredentialResult& r) noexcept {
  writeOptional(writer, r.credential,
                [&](const varnell::Secret& v) { writer.text(v.reveal()); });
}
std::expected<void, Error> read(Reader& reader, CredentialResult& r) {
  return readOptional(reader, r.credential,
                      [&](varnell::Secret& v) { return readSecret(reader, v); });
}

namespace {

constexpr std::size_t kMinHeaderBytes = 4 + 4 + 1;

}  // namespace

std::size_t encodedSize(const HttpPerformRequest& r) noexcept {
  return 8 + 1 + textSize(r.url) +
         listSize(r.headers,
                  [](const HttpHeader& h) { return textSize(h.name) + textSize(h.value) + 1; }) +
         textSize(r.body) + 3 + 4 + textSize(r.route) + 8;
}
void write(Writer& writer, const HttpPerformRequest& r) noexcept {
  writer.u64(r.runId);
  writeEnum(writer, r.targetKind, 2, "link HTTP request: target kind out of range");
  writer.text(r.url);
  payload::writeList(writer, r.headers, [&](const HttpHeader& h) {
    writer.text(h.name);
    writer.text(h.value);
    writer.boolean(h.sensitive);
  });
  writer.text(r.body);
  writer.boolean(r.bodyless);
  writer.boolean(r.identityEncoding);
  writer.boolean(r.streaming);
  writer.u32(r.timeoutMs);
  writer.text(r.route);
  writer.u64(r.capacity);
}
std::expected<void, Error> read(Reader& reader, HttpPerformRequest& r) {
  TRY(r.runId, reader.u64());
  TRY(r.targetKind, reader.enumeration(2));
  TRY(r.url, reader.text());
  TRY_VOID(payload::readList(reader, r.headers, kMinHeaderBytes,
                             [&](HttpHeader& h) -> std::expected<void, Error> {
                               TRY(h.name, reader.text());
                               TRY(h.value, reader.text());
                               TRY(h.sensitive, reader.boolean());
                               return {};
                             }));
  TRY(r.body, reader.text());
  TRY(r.bodyless, reader.boolean());
  TRY(r.identityEncoding, reader.boolean());
  TRY(r.streaming, reader.boolean());
  TRY(r.timeoutMs, reader.u32());
  TRY(r.route, reader.text());
  TRY(r.capacity, reader.u64());
  return {};
}

std::size_t encodedSize(const HttpPerformResult& r) noexcept {
  if (!r.ok) return 2;
  std::size_t size = 1 + 2 + textSize(r.body) + 1;
  if (r.download) {
    size += (r.download->contentType ? 1 + textSize(*r.download->contentType) : 1) +
            optionalSize(r.download->length, 8) + textSize(r.download->bytes);
  }
  return size;
}
void write(Writer& writer, const HttpPerformResult& r) noexcept {
  writer.boolean(!r.ok);
  if (!r.ok) {
    writeFailure(writer, r.failure, 15);
    return;
  }
  writer.u16(r.status);
  writer.text(r.body);
  writeOptional(writer, r.download, [&](const HttpDownload& d) {
    writeOptionalText(writer, d.contentType);
    writeOptionalInt(writer, d.length);
    writer.text(d.bytes);
  });
}
std::expected<void, Error> read(Reader& reader, HttpPerformResult& r) {
  r = HttpPerformResult{};
  TRY(r.ok, readOk(reader));
  if (!r.ok) {
    TRY(r.failure, reader.enumeration(15));
    return {};
  }
  TRY(r.status, reader.u16());
  TRY(r.body, reader.text());
  return readOptional(reader, r.download, [&](HttpDownload& d) -> std::expected<void, Error> {
    TRY_VOID(readOptionalText(reader, d.contentType));
    TRY_VOID(readOptionalU64(reader, d.length));
    TRY(d.bytes, reader.text());
    return {};
  });
}

std::size_t encodedSize(const CommitImageRequest& r) noexcept { return 8 + textSize(r.bytes) + 1; }
void write(Writer& writer, const CommitImageRequest& r) noexcept {
  writer.u64(r.runId);
  writer.text(r.bytes);
  writeEnum(writer, r.format, 2, "link image commit: format out of range");
}
std::expected<void, Error> read(Reader& reader, CommitImageRequest& r) {
  TRY(r.runId, reader.u64());
  TRY(r.bytes, reader.text());
  TRY(r.format, reader.enumeration(2));
  return {};
}

std::size_t encodedSize(const CommitImageResult& r) noexcept {
  return r.saved ? 1 + kCommittedImageBytes : 1 + 1 + 512 + 8;
}
void write(Writer& writer, const CommitImageResult& r) noexcept {
  writer.boolean(!r.saved);
  if (r.saved) {
    write(writer, r.image);
    return;
  }
  writeEnum(writer, r.failure, 3, "link image commit: failure kind out of range");
  writeFixed(writer, r.path);
  writer.u64(r.pathLength);
}
std::expected<void, Error> read(Reader& reader, CommitImageResult& r) {
  r = CommitImageResult{};
  TRY(r.saved, readOk(reader));
  if (r.saved) return read(reader, r.image);
  TRY(r.failure, reader.enumeration(3));
  TRY_VOID(reader.fixed(r.path));
  TRY(r.pathLength, reader.u64());
  return {};
}

std::size_t encodedSize(const CommitVideoRequest& r) noexcept {
  return 8 + textSize(r.bytes) + optionalSize(r.declaredLength, 8);
}
void write(Writer& writer, const CommitVideoRequest& r) noexcept {
  writer.u64(r.runId);
  writer.text(r.bytes);
  writeOptionalInt(writer, r.declaredLength);
}
std::expected<void, Error> read(Reader& reader, CommitVideoRequest& r) {
  TRY(r.runId, reader.u64());
  TRY(r.bytes, reader.text());
  return readOptionalU64(reader, r.declaredLength);
}

std::expected<payload::Buffer, Error> encodeCommitVideoRequest(
    std::uint64_t effectsId, const CommitVideoRequest& request) noexcept {
  if (request.bytes.size() > kMaxVideoBytes) return std::unexpected(Error::MessageTooLarge);
  return encodeCallbackRequest(Callback::commit_video, effectsId, request);
}

std::size_t encodedSize(const CommitVideoResult& r) noexcept {
  return r.saved ? 1 + kCommittedVideoBytes : 2;
}
void write(Writer& writer, const CommitVideoResult& r) noexcept {
  writer.boolean(!r.saved);
  if (r.saved) {
    write(writer, r.video);
  } else {
    writeFailure(writer, r.failure, 15);
  }
}
std::expected<void, Error> read(Reader& reader, CommitVideoResult& r) {
  r = CommitVideoResult{};
  TRY(r.saved, readOk(reader));
  if (r.saved) return read(reader, r.video);
  TRY(r.failure, reader.enumeration(15));
  return {};
}

std::size_t encodedSize(const VisionResult& r) noexcept {
  return r.ok ? 1 + 1 + textSize(r.bytes) : 2;
}
void write(Writer& writer, const VisionResult& r) noexcept {
  writer.boolean(!r.ok);
  if (r.ok) {
    writeEnum(writer, r.format, 2, "link vision image: format out of range");
    writer.text(r.bytes);
  } else {
    writeFailure(writer, r.failure, 7);
  }
}
std::expected<void, Error> read(Reader& reader, VisionResult& r) {
  r = VisionResult{};
  TRY(r.ok, readOk(reader));
  if (r.ok) {
    TRY(r.format, reader.enumeration(2));
    TRY(r.bytes, reader.text());
  } else {
    TRY(r.failure, reader.enumeration(7));
  }
  return {};
}

#undef LINK_BYTE_ENUM_RECORD
#undef TRY
#undef TRY_NAMED
#undef TRY_VOID
#undef TRY_VOID_NAMED
#undef LINK_CONCAT
#undef LINK_CONCAT_INNER

}  // namespace harrowby::link::rpc
