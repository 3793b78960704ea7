// Records with something in every field, and the answers the link peer
// program gives: shared by the peer and the tests, so that a record that
// crossed to the other process can be compared with what was sent.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/link/payload.hpp"
#include "app/link/rpc.hpp"
#include "app/link/rpc_callback.hpp"
#include "app/link/rpc_session.hpp"
#include "engine/base/secret.hpp"
#include "engine/base/wyhash.hpp"

namespace harrowby::link::samples {

// A record's encoding as its length and hash: equal on both sides exactly
// when every field crossed unchanged.
template <class Record>
rpc::SessionHandlePair fingerprint(const Record& record) {
  auto bytes = payload::encode(record);
  if (!bytes) return {};
  const std::string_view view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  return {bytes->size(), varnell::wyhash::hash(view, 0)};
}

template <std::size_t N>
rpc::Bytes<N> filled(std::uint8_t value) {
  rpc::Bytes<N> bytes;
  bytes.fill(value);
  return bytes;
}

inline std::uint8_t below(std::uint64_t seed, unsigned count) {
  return static_cast<std::uint8_t>(seed % count);
}

// ---- Session-port results, each made from one number ----

inline rpc::SessionSnapshot snapshot(std::uint64_t seed) {
  return {seed,
          static_cast<rpc::SessionState>(below(seed, 10)),
          "catalog-" + std::to_string(seed),
          seed + 1,
          seed + 2,
          seed % 2 ? std::optional<std::uint64_t>(seed + 3) : std::nullopt,
          {true, static_cast<std::uint32_t>(seed), 7, seed % 3 == 0}};
}

inline rpc::CompactResult compactResult(std::uint64_t seed) {
  rpc::CompactResult r;
  r.diagnostic = "compacted " + std::to_string(seed);
  r.diagnosticTruncated = seed % 2 == 0;
  r.status = 25;
  r.statusCode = static_cast<std::uint32_t>(seed);
  r.abortStatus = 27;
  r.abortCode = 3;
  r.disposition = below(seed, 4);
  r.counters = {seed, 2, 3, 4, 5, 6};
  r.cancelMode = 3;
  r.fault = seed % 2 == 1;
  r.outcome = below(seed, 3);
  return r;
}

inline rpc::PendingUiRequest pendingUiRequest(std::uint64_t seed) {
  return {seed, seed + 1, seed + 2, static_cast<std::uint32_t>(seed + 3),
          R"({"kind":"permission","tool":"Bash","n":)" + std::to_string(seed) + "}"};
}

inline std::optional<rpc::PendingObservation> pendingObservation(std::uint64_t seed) {
  if (seed == 0) return std::nullopt;
  return rpc::PendingObservation{seed, seed + 1, seed + 2, true, static_cast<std::uint32_t>(seed)};
}

inline rpc::RestoreInputs restoreInputs(std::uint64_t seed) {
  if (seed == 0) return {};
  return {std::vector<std::string>{"review", "deploy-" + std::to_string(seed)},
          rpc::McpRestoreSelection{seed, {{filled<32>(1), filled<32>(2), "a", "b", "c"}}},
          below(seed, 5), below(seed, 3), true};
}

inline rpc::CheckpointDescription description(std::uint64_t seed) {
  rpc::CheckpointDescription d;
  d.head = {seed, 2, 3};
  d.digest = filled<32>(0xab);
  d.firstText = "0123456789abcdef01234567";
  d.firstFlag = true;
  d.firstKind = 2;
  d.secondFlag = false;
  d.middle = {4, 5, 6};
  d.secondKind = 4;
  d.third = {7, 8};
  d.secondText = "claude-sonnet-4";
  d.fourth = {9, 10};
  d.optionalText = seed % 2 ? std::optional<std::string>("revision") : std::nullopt;
  d.thirdText = "fingerprint";
  d.budget = {11, 12, 13, 14};
  d.thirdFlag = true;
  d.thirdKind = 3;
  d.last = 15;
  d.fourthFlag = true;
  d.counts = {16, 17, 18};
  return d;
}

// What the peer answers an export with: exported with the description of
// the last run id, the model name as its second text and limit 1 bytes of
// checkpoint, unless limit 6 is 0: then not exported, the failure made of
// limits 4 and 5.
inline rpc::CheckpointExport exportAnswer(const rpc::ExportRequest& request) {
  rpc::CheckpointExport result;
  if (request.limits.limit6 == 0) {
    result.failure = {request.limits.limit4 % 2 == 1,
                      static_cast<std::uint8_t>(request.limits.limit5 % 10), true};
    result.bytes = "partial";
    return result;
  }
  result.exported = true;
  result.description = description(request.lastRunId);
  result.description.secondText = request.modelName;
  result.description.head[1] = request.lastCompactionId;
  result.bytes.assign(request.limits.limit1, 'c');
  return result;
}

// ---- Callbacks: the requests the peer sends and the UI side's answers ----

// The secret values the sample member holds.
inline const std::vector<varnell::Secret>& memberSecrets() {
  static const std::vector<varnell::Secret> secrets = {varnell::Secret("sk-member-secret"),
                                                       varnell::Secret("")};
  return secrets;
}

inline std::uint64_t hashOf(const auto& record) { return fingerprint(record).registryId; }

inline rpc::McpOpenResult openAnswer(const rpc::McpOpenRequest& r) {
  if (r.mode == 2) return rpc::McpOpenResult::failed(static_cast<std::uint8_t>(r.value % 8));
  return {true, hashOf(r), 0};
}

// The sample server answers with what it was sent; a message asking it to
// leak gets the member's secret back.
inline rpc::McpExchangeResult exchangeAnswer(const rpc::McpExchangeRequest& r) {
  return rpc::guardExchange(r.message, memberSecrets(), [&] {
    const std::string response =
        r.message == "leak" ? "token " + std::string(memberSecrets()[0].reveal())
                            : "echo:" + r.message;
    return rpc::McpExchangeResult{true, static_cast<std::uint32_t>(hashOf(r)), response, 0};
  });
}

inline rpc::McpNotifyResult notifyAnswer(const rpc::McpNotifyRequest& r) {
  return rpc::guardNotify(r.message, memberSecrets(), [&] {
    if (r.value == 0) return rpc::McpNotifyResult{};
    return rpc::McpNotifyResult::failed(static_cast<std::uint8_t>(r.value % 7));
  });
}

inline rpc::InstallPutResult installAnswer(const rpc::InstallPutRequest& r) {
  if (r.first != 0) return {static_cast<std::uint8_t>(1 + r.first % 4), 0};
  return {0, hashOf(r)};
}

inline rpc::InspectResult inspectAnswer(const rpc::EffectPathRequest& r) {
  if (r.path.empty()) return {false, 0, {}, 15};
  return {true, hashOf(r), filled<32>(static_cast<std::uint8_t>(r.path.size())), 0};
}

inline rpc::CredentialResult credentialAnswer(const rpc::CredentialRequest& r) {
  const std::string credential = "key-" + std::to_string(r.runId) + "-" + std::to_string(r.kind);
  if (credential.size() > r.maxLength) return {};
  return {varnell::Secret(credential)};
}

inline rpc::HttpPerformResult performAnswer(const rpc::HttpPerformRequest& r) {
  if (r.url.empty()) return {false, 0, {}, std::nullopt, 15};
  rpc::HttpPerformResult result{true, 200, std::to_string(hashOf(r)), std::nullopt, 0};
  if (r.streaming) {
    result.download = rpc::HttpDownload{r.headers.empty() ? std::nullopt
                                                          : std::optional(r.headers[0].value),
                                        r.body.size(), r.body};
  }
  return result;
}

inline rpc::CommitImageResult imageAnswer(const rpc::CommitImageRequest& r) {
  rpc::CommitImageResult result;
  const std::string path = "/work/images/" + std::to_string(r.runId) + ".png";
  if (r.bytes.empty()) {
    result.saved = false;
    result.failure = 3;
    std::copy(path.begin(), path.end(), result.path.begin());
    result.pathLength = path.size();
    return result;
  }
  std::copy(path.begin(), path.end(), result.image.path.begin());
  result.image.first = path.size();
  result.image.second = hashOf(r);
  result.image.format = r.format;
  return result;
}

inline rpc::CommitVideoResult videoAnswer(const rpc::CommitVideoRequest& r) {
  if (!r.declaredLength) return {false, {}, 15};
  rpc::CommitVideoResult result;
  result.video.path = filled<512>(0);
  result.video.first = r.bytes.size();
  result.video.second = hashOf(r);
  return result;
}

inline rpc::VisionResult visionAnswer(const rpc::EffectPathRequest& r) {
  if (r.path.empty()) return {false, 0, {}, 7};
  return {true, static_cast<std::uint8_t>(r.runId % 3), "image of " + r.path, 0};
}

// Every callback the peer sends, with what it must get back.
template <class Visit>
void forEachCallback(Visit&& visit) {
  using rpc::Callback;
  const rpc::McpOpenRequest opens[] = {{true, 0, 9}, {false, 2, 13}};
  for (const auto& r : opens) visit(Callback::mcp_open, 41, r, openAnswer(r));
  const rpc::McpExchangeRequest exchanges[] = {
      {R"({"jsonrpc":"2.0","method":"tools/list"})", 5, true},
      {"with sk-member-secret inside", 6, false},
      {"leak", 7, true},
  };
  for (const auto& r : exchanges) visit(Callback::mcp_exchange, 1, r, exchangeAnswer(r));
  const rpc::McpNotifyRequest notifies[] = {{"initialized", 0}, {"cancelled", 3},
                                            {"sk-member-secret", 0}};
  for (const auto& r : notifies) visit(Callback::mcp_notify, 1, r, notifyAnswer(r));
  visit(Callback::mcp_close, 1, payload::Empty{}, payload::Empty{});
  visit(Callback::mcp_release, 41, payload::Empty{}, payload::Empty{});
  const rpc::InstallPutRequest puts[] = {{0, 2, 3, "chunk"}, {3, 0, 0, ""}};
  for (const auto& r : puts) visit(Callback::install_put, 8, r, installAnswer(r));
  visit(Callback::install_wake, 8, payload::Empty{}, payload::Empty{});
  const rpc::EffectPathRequest paths[] = {{4, "/work/report.pdf"}, {4, ""}};
  for (const auto& r : paths) visit(Callback::inspect_file, 3, r, inspectAnswer(r));
  const rpc::CredentialRequest credentials[] = {{4, 2, 4096}, {4, 1, 3}};
  for (const auto& r : credentials) visit(Callback::read_credential, 3, r, credentialAnswer(r));
  const rpc::HttpPerformRequest performs[] = {
      {4, 2, "https://api.example.test/v1/images", {{"authorization", "Bearer x", true},
                                                    {"accept", "*/*", false}},
       R"({"prompt":"a lighthouse"})", false, true, true, 60'000, "velnor", 1 << 20},
      {4, 0, "", {}, "", true, false, false, 0, "", 0},
  };
  for (const auto& r : performs) visit(Callback::http_perform, 3, r, performAnswer(r));
  const rpc::CommitImageRequest images[] = {{4, std::string(2048, 'i'), 2}, {5, "", 0}};
  for (const auto& r : images) visit(Callback::commit_image, 3, r, imageAnswer(r));
  const rpc::CommitVideoRequest videos[] = {{4, std::string(rpc::kMaxVideoBytes, 'v'), 12},
                                            {4, "short", std::nullopt}};
  for (const auto& r : videos) visit(Callback::commit_video, 3, r, videoAnswer(r));
  for (const auto& r : paths) visit(Callback::read_vision, 3, r, visionAnswer(r));
}

template <class Request, class Answer>
std::expected<payload::Buffer, payload::Error> answerWith(std::span<const std::uint8_t> message,
                                                          Answer answer) {
  auto request = rpc::decodeRequestRecord<Request>(message);
  if (!request) return std::unexpected(request.error());
  return rpc::encodeResult(answer(*request));
}

// The UI side of the sample world: decodes a callback and answers it.
inline std::expected<payload::Buffer, payload::Error> serveCallback(
    std::span<const std::uint8_t> message) {
  using rpc::Callback;
  const auto head = rpc::decodeCallbackHead(message);
  if (!head) return std::unexpected(payload::Error::Malformed);
  const auto empty = [](const payload::Empty&) { return payload::Empty{}; };
  switch (head->callback) {
    case Callback::mcp_open: return answerWith<rpc::McpOpenRequest>(message, openAnswer);
    case Callback::mcp_exchange: return answerWith<rpc::McpExchangeRequest>(message, exchangeAnswer);
    case Callback::mcp_notify: return answerWith<rpc::McpNotifyRequest>(message, notifyAnswer);
    case Callback::install_put: return answerWith<rpc::InstallPutRequest>(message, installAnswer);
    case Callback::inspect_file: return answerWith<rpc::EffectPathRequest>(message, inspectAnswer);
    case Callback::read_credential:
      return answerWith<rpc::CredentialRequest>(message, credentialAnswer);
    case Callback::http_perform: return answerWith<rpc::HttpPerformRequest>(message, performAnswer);
    case Callback::commit_image: return answerWith<rpc::CommitImageRequest>(message, imageAnswer);
    case Callback::commit_video: return answerWith<rpc::CommitVideoRequest>(message, videoAnswer);
    case Callback::read_vision: return answerWith<rpc::EffectPathRequest>(message, visionAnswer);
    default: return answerWith<payload::Empty>(message, empty);
  }
}

}  // namespace harrowby::link::samples
