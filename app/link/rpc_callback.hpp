// Callbacks: the calls the execution process makes into the UI process for
// what only the UI process holds (its MCP servers' transports, MCP
// installation jobs and the run effects it lends a run: files, credentials,
// HTTP requests, generated media, images for vision). A callback request is
// a u16 callback code (1 to 13, a numbering of its own), a u64 target and
// the callback's record; the reply is the usual u16 status and, for status
// 0, the result. Failures of the work travel inside the result (tag 1 and a
// failure code); error statuses are for the callback machinery itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/link/payload.hpp"
#include "app/link/rpc.hpp"
#include "engine/base/secret.hpp"

namespace harrowby::link::rpc {

enum class Callback : std::uint16_t {
  mcp_open = 1,         // target: the member's connection id
  mcp_exchange = 2,     // target: the connection id callback 1 gave
  mcp_notify = 3,
  mcp_close = 4,
  mcp_release = 5,      // target: the member's connection id
  install_put = 6,      // target: the installation id
  install_wake = 7,
  inspect_file = 8,     // target: the effects id (the session's registry id)
  read_credential = 9,
  http_perform = 10,
  commit_image = 11,
  commit_video = 12,
  read_vision = 13,
};

inline constexpr std::uint16_t kCallbackCount = 13;

std::optional<Callback> callbackFromCode(std::uint16_t code) noexcept;

struct CallbackHead {
  Callback callback = Callback::mcp_close;
  std::uint64_t target = 0;
};

// A call message is a callback only when it has more than 9 bytes and its
// code is 1 to 13; anything else is none (the UI process stops reading).
std::optional<CallbackHead> decodeCallbackHead(std::span<const std::uint8_t> message) noexcept;

// The callback's whole request: code, target, record.
template <class Record>
std::expected<payload::Buffer, payload::Error> encodeCallbackRequest(
    Callback callback, std::uint64_t target, const Record& record) noexcept {
  return encodeCall(static_cast<std::uint16_t>(callback), target, record);
}

// Whether the execution side waits for the callback's reply watching its
// caller's cancellation (every 50 ms; once cancelled it withdraws the call
// and still waits for the reply): the exchange and notification of a
// transport and the run effects but the credential read.
bool callbackWatchesCancellation(Callback callback) noexcept;

inline constexpr std::chrono::milliseconds kCallbackWatchInterval{50};

// Whether an error status is an answer the callback may get at all: the
// transport's open and exchange are always answered with status 0.
bool callbackMayFail(Callback callback) noexcept;

// The execution side's strict reading of a callback reply: decodeResponse,
// and an error status to open or exchange is Malformed.
template <class Result>
std::expected<Response<Result>, payload::Error> decodeCallbackResponse(
    Callback callback, std::span<const std::uint8_t> reply) {
  auto response = decodeResponse<Result>(reply);
  if (response && !*response && !callbackMayFail(callback)) {
    return std::unexpected(payload::Error::Malformed);
  }
  return response;
}

// ---- MCP remote transports (callbacks 1 to 5) ----

// Callback 1.
struct McpOpenRequest {
  bool flag = false;
  std::uint8_t mode = 0;  // 0 to 2
  std::uint32_t value = 0;
  friend bool operator==(const McpOpenRequest&, const McpOpenRequest&) = default;
};

// Tag 0: the new connection's id; tag 1: a failure, 0 to 7.
struct McpOpenResult {
  bool opened = true;
  std::uint64_t connectionId = 0;
  std::uint8_t failure = 0;
  static McpOpenResult failed(std::uint8_t code) noexcept { return {false, 0, code}; }
  friend bool operator==(const McpOpenResult&, const McpOpenResult&) = default;
};

// Callback 2.
struct McpExchangeRequest {
  std::string message;
  std::uint32_t value = 0;
  bool flag = false;
  friend bool operator==(const McpExchangeRequest&, const McpExchangeRequest&) = default;
};

// Tag 0: a value and the server's response; tag 1: a failure, 0 to 7.
struct McpExchangeResult {
  bool ok = true;
  std::uint32_t value = 0;
  std::string response;
  std::uint8_t failure = 0;
  static McpExchangeResult failed(std::uint8_t code) { return {false, 0, {}, code}; }
  friend bool operator==(const McpExchangeResult&, const McpExchangeResult&) = default;
};

// Callback 3.
struct McpNotifyRequest {
  std::string message;
  std::uint32_t value = 0;
  friend bool operator==(const McpNotifyRequest&, const McpNotifyRequest&) = default;
};

// Tag 0 alone; tag 1: a failure, 0 to 7.
struct McpNotifyResult {
  bool ok = true;
  std::uint8_t failure = 0;
  static McpNotifyResult failed(std::uint8_t code) noexcept { return {false, code}; }
  friend bool operator==(const McpNotifyResult&, const McpNotifyResult&) = default;
};

// The failure code of a message that held one of the member's secrets.
inline constexpr std::uint8_t kSecretFailure = 7;

// Whether any of the secret values occurs in `bytes` as a byte substring;
// an empty value is no secret.
bool holdsSecret(std::string_view bytes, std::span<const varnell::Secret> secrets) noexcept;

// The secret guard around an exchange: a message that holds one of the
// member's secrets is answered with failure 7 and `exchange` is not run; a
// response that holds one is answered the same way and goes no further.
McpExchangeResult guardExchange(std::string_view message, std::span<const varnell::Secret> secrets,
                                const std::function<McpExchangeResult()>& exchange);
// The same before a notification.
McpNotifyResult guardNotify(std::string_view message, std::span<const varnell::Secret> secrets,
                            const std::function<McpNotifyResult()>& notify);

// ---- MCP installation (callbacks 6 and 7) ----

// Callback 6.
struct InstallPutRequest {
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  std::uint64_t third = 0;
  std::string data;
  friend bool operator==(const InstallPutRequest&, const InstallPutRequest&) = default;
};

// A result of 0 to 4; result 0 carries a value.
struct InstallPutResult {
  std::uint8_t result = 0;
  std::uint64_t value = 0;
  friend bool operator==(const InstallPutResult&, const InstallPutResult&) = default;
};

// ---- Run effects (callbacks 8 to 13) ----

// Callbacks 8 and 13: a file of the run's workspace.
struct EffectPathRequest {
  std::uint64_t runId = 0;
  std::string path;
  friend bool operator==(const EffectPathRequest&, const EffectPathRequest&) = default;
};

// Result of callback 8: the file's size and SHA-256, or a failure (0 to 15).
struct InspectResult {
  bool ok = true;
  std::uint64_t size = 0;
  Bytes<32> digest{};
  std::uint8_t failure = 0;
  friend bool operator==(const InspectResult&, const InspectResult&) = default;
};

// Callback 9: which of the run's three credential sources (0 to 2), and
// the longest credential the caller takes.
struct CredentialRequest {
  std::uint64_t runId = 0;
  std::uint8_t kind = 0;
  std::uint32_t maxLength = 0;
  friend bool operator==(const CredentialRequest&, const CredentialRequest&) = default;
};

// Tag 0: none (absent, or longer than asked for); tag 1: the credential.
struct CredentialResult {
  std::optional<varnell::Secret> credential;
  friend bool operator==(const CredentialResult& a, const CredentialResult& b) {
    if (a.credential.has_value() != b.credential.has_value()) return false;
    return !a.credential || a.credential->equals(b.credential->reveal());
  }
};

struct HttpHeader {
  std::string name;
  std::string value;
  bool sensitive = false;
  friend bool operator==(const HttpHeader&, const HttpHeader&) = default;
};

// Callback 10: one HTTP request with the run's credentials.
struct HttpPerformRequest {
  std::uint64_t runId = 0;
  std::uint8_t targetKind = 0;  // 0 image, 1 video, 2 vision
  std::string url;
  std::vector<HttpHeader> headers;
  std::string body;
  bool bodyless = false;
  bool identityEncoding = false;
  bool streaming = false;
  std::uint32_t timeoutMs = 0;
  std::string route;
  std::uint64_t capacity = 0;  // the caller's response buffer
  friend bool operator==(const HttpPerformRequest&, const HttpPerformRequest&) = default;
};

// A streamed download that came with the response.
struct HttpDownload {
  std::optional<std::string> contentType;
  std::optional<std::uint64_t> length;
  std::string bytes;
  friend bool operator==(const HttpDownload&, const HttpDownload&) = default;
};

// Tag 0: the HTTP status, the body and a download if any; tag 1: a
// failure (0 to 15).
struct HttpPerformResult {
  bool ok = true;
  std::uint16_t status = 0;
  std::string body;
  std::optional<HttpDownload> download;
  std::uint8_t failure = 0;
  friend bool operator==(const HttpPerformResult&, const HttpPerformResult&) = default;
};

// Callback 11: a generated image to store (format 0 to 2).
struct CommitImageRequest {
  std::uint64_t runId = 0;
  std::string bytes;
  std::uint8_t format = 0;
  friend bool operator==(const CommitImageRequest&, const CommitImageRequest&) = default;
};

// Tag 0: the stored image; tag 1: why not (0 to 3), the path tried (0
// after its end) and its length.
struct CommitImageResult {
  bool saved = true;
  CommittedImage image;
  std::uint8_t failure = 0;
  Bytes<512> path{};
  std::uint64_t pathLength = 0;
  friend bool operator==(const CommitImageResult&, const CommitImageResult&) = default;
};

// The largest video the execution process sends.
inline constexpr std::size_t kMaxVideoBytes = 67'108'864;

// Callback 12: a generated video, read whole, and the length it declared.
struct CommitVideoRequest {
  std::uint64_t runId = 0;
  std::string bytes;
  std::optional<std::uint64_t> declaredLength;
  friend bool operator==(const CommitVideoRequest&, const CommitVideoRequest&) = default;
};

// Callback 12's whole request; a video above 64 MiB is MessageTooLarge and
// nothing is encoded.
std::expected<payload::Buffer, payload::Error> encodeCommitVideoRequest(
    std::uint64_t effectsId, const CommitVideoRequest& request) noexcept;

// Tag 0: the stored video; tag 1: a failure (0 to 15).
struct CommitVideoResult {
  bool saved = true;
  CommittedVideo video;
  std::uint8_t failure = 0;
  friend bool operator==(const CommitVideoResult&, const CommitVideoResult&) = default;
};

// Result of callback 13: the image's format (0 to 2) and bytes, or a
// failure (0 to 7).
struct VisionResult {
  bool ok = true;
  std::uint8_t format = 0;
  std::string bytes;
  std::uint8_t failure = 0;
  friend bool operator==(const VisionResult&, const VisionResult&) = default;
};

HARROWBY_LINK_RECORD(McpOpenRequest)
HARROWBY_LINK_RECORD(McpOpenResult)
HARROWBY_LINK_RECORD(McpExchangeRequest)
HARROWBY_LINK_RECORD(McpExchangeResult)
HARROWBY_LINK_RECORD(McpNotifyRequest)
HARROWBY_LINK_RECORD(McpNotifyResult)
HARROWBY_LINK_RECORD(InstallPutRequest)
HARROWBY_LINK_RECORD(InstallPutResult)
HARROWBY_LINK_RECORD(EffectPathRequest)
HARROWBY_LINK_RECORD(InspectResult)
HARROWBY_LINK_RECORD(CredentialRequest)
HARROWBY_LINK_RECORD(CredentialResult)
HARROWBY_LINK_RECORD(HttpPerformRequest)
HARROWBY_LINK_RECORD(HttpPerformResult)
HARROWBY_LINK_RECORD(CommitImageRequest)
HARROWBY_LINK_RECORD(CommitImageResult)
HARROWBY_LINK_RECORD(CommitVideoRequest)
HARROWBY_LINK_RECORD(CommitVideoResult)
HARROWBY_LINK_RECORD(VisionResult)

}  // namespace harrowby::link::rpc
