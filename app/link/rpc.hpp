// Calls over the link: the method table (the 43 codes of the engine port
// operations the UI process calls), the request head (u16 method, u64
// target, then the method's record), the reply envelope (u16 status, then
// the result record when the status is 0, else nothing), the calling side
// (pending slot, queued request, claimed and decoded reply), and the records
// that travel with a run: termination signals, the control port's requests
// and results, the run result and the engine event frame; and the runtime
// port's records: session routes, restore requests, close and admission,
// the skill catalog query and snapshot, and the MCP activation, selection
// and membership records. The session port's records are in
// rpc_session.hpp, the callbacks from the execution process in
// rpc_callback.hpp.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "app/link/channel.hpp"
#include "app/link/error_code.hpp"
#include "app/link/payload.hpp"
#include "app/link/pending.hpp"
#include "engine/base/secret.hpp"

namespace harrowby::link::rpc {

// ---- Method table --------------------------------------------------------

enum class Method : std::uint16_t {
  create_session_route = 1,
  restore_session_route = 2,
  release_closed_session = 3,
  request_run_termination = 4,
  restore_admission = 5,
  stop_event_delivery = 6,
  close_outcome = 7,
  clear_skill_policy = 8,
  set_model = 9,
  snapshot = 10,
  update_permission_mode = 11,
  conversation_bounds = 12,
  rewind_to_user_message = 13,
  update_credential = 14,
  request_termination = 15,
  prepare_run = 16,
  begin_run = 17,
  cancel_prepared_run = 18,
  prepare_compact = 19,
  cancel_prepared_compact = 20,
  execute_prepared_compact = 21,
  request_compact_cancellation = 22,
  respond_permission = 23,
  fail_ui_request_identity_contract = 24,
  pending_ui_observation = 25,
  permission_stop_request = 26,
  copy_pending_ui_request = 27,
  export_checkpoint = 28,
  run_execute = 29,
  control_submit_input = 30,
  control_input_observation = 31,
  control_request_termination = 32,
  activate_mcp = 33,
  create_mcp_admission_selection = 34,
  prepare_mcp_restore_selection = 35,
  apply_mcp_configuration = 36,
  probe_mcp = 37,
  capture_restore_inputs = 38,
  query_skill_catalog = 39,
  release_named = 40,
  refresh_skill_catalog = 41,
  skill_policy_matches = 42,
  set_instructions = 43,
};

inline constexpr std::uint16_t kMethodCount = 43;

enum class Port : std::uint8_t { runtime, session, control, run, none };

// What the request's target names.
enum class Target : std::uint8_t { zero, registry_id, lease_id };

struct MethodInfo {
  Method method;
  std::string_view member;  // "run_execute"
  Port port;
  std::uint8_t slot;        // the first slot when the method serves two
  Target target;
};

// The method of a code from 1 to 43.
std::optional<Method> methodFromCode(std::uint16_t code) noexcept;
// A method outside the table is a broken invariant.
const MethodInfo& methodInfo(Method method) noexcept;

// ---- Requests and replies --------------------------------------------------

inline constexpr std::size_t kRequestHeadBytes = 10;

struct RequestHead {
  Method method = Method::run_execute;
  std::uint64_t target = 0;
};

// Fewer than 10 bytes: Truncated; a method code outside 1 to 43: Malformed.
std::expected<RequestHead, payload::Error> decodeRequestHead(
    std::span<const std::uint8_t> request) noexcept;

// A call's whole request: its u16 code, the target and the record.
template <class Record>
std::expected<payload::Buffer, payload::Error> encodeCall(std::uint16_t code, std::uint64_t target,
                                                          const Record& record) noexcept {
  auto buffer = payload::Buffer::allocate(kRequestHeadBytes + encodedSize(record));
  if (!buffer) return buffer;
  payload::Writer writer(buffer->span());
  writer.u16(code);
  writer.u64(target);
  write(writer, record);
  writer.finish();
  return buffer;
}

template <class Record>
std::expected<payload::Buffer, payload::Error> encodeRequest(Method method, std::uint64_t target,
                                                             const Record& record) noexcept {
  return encodeCall(static_cast<std::uint16_t>(methodInfo(method).method), target, record);
}

// The request's record (from byte 10 on), which must use every byte.
template <class Record>
std::expected<Record, payload::Error> decodeRequestRecord(std::span<const std::uint8_t> request) {
  if (request.size() < kRequestHeadBytes) return std::unexpected(payload::Error::Truncated);
  return payload::decodeExact<Record>(request.subspan(kRequestHeadBytes));
}

// A decoded reply: the result, or the port error the peer answered with.
template <class Result>
using Response = std::expected<Result, error_code::PortError>;

// Fewer than 2 bytes: Truncated. Status 0: the result record from byte 2,
// which must use every byte. Another status followed by any byte:
// TrailingBytes; a status outside the error table: UnknownErrorCode.
template <class Result>
std::expected<Response<Result>, payload::Error> decodeResponse(std::span<const std::uint8_t> reply) {
  payload::Reader reader(reply);
  auto status = reader.u16();
  if (!status) return std::unexpected(status.error());
  if (*status != 0) {
    if (!reader.atEnd()) return std::unexpected(payload::Error::TrailingBytes);
    auto error = error_code::decode(*status);
    if (!error) return std::unexpected(payload::Error::UnknownErrorCode);
    return std::expected<Response<Result>, payload::Error>(std::in_place, std::unexpect, *error);
  }
  auto result = payload::decodeExact<Result>(reply.subspan(2));
  if (!result) return std::unexpected(result.error());
  // Built in place: a moved temporary of an empty result trips the
  // optimiser's uninitialised-value warning.
  return std::expected<Response<Result>, payload::Error>(std::in_place, std::in_place,
                                                         std::move(*result));
}

// Status 0 and the result record.
template <class Result>
std::expected<payload::Buffer, payload::Error> encodeResult(const Result& result) noexcept {
  auto buffer = payload::Buffer::allocate(2 + encodedSize(result));
  if (!buffer) return buffer;
  payload::Writer writer(buffer->span());
  writer.u16(0);
  write(writer, result);
  writer.finish();
  return buffer;
}

// The 2-byte reply that carries an error.
std::expected<payload::Buffer, payload::Error> encodeError(error_code::PortError error) noexcept;

// ---- The calling side ------------------------------------------------------

enum class CallError : std::uint8_t {
  LinkLost,         // the link is (now) lost: no answer will come
  RequestTooLarge,  // larger than the outbound data queue; nothing was sent
  OutOfMemory,      // the request could not be encoded
};

std::string_view callErrorName(CallError error) noexcept;

// Makes calls over one link: registers each call in the pending table,
// queues its request and waits for its reply. The first failure that means
// the peer can no longer be trusted (no slot, request not queued, a reply
// that does not decode) marks the link lost and runs `onLost` once; every
// later call fails at once.
class Caller {
 public:
  Caller(pending::Table& table, channel::Outbound& outbound, std::function<void()> onLost = {})
      : table_(table), outbound_(outbound), onLost_(std::move(onLost)) {}
  Caller(const Caller&) = delete;
  Caller& operator=(const Caller&) = delete;

  bool lost() const;
  void markLost();

  // One whole request (head and record); the reply's bytes.
  std::expected<payload::Buffer, CallError> call(std::span<const std::uint8_t> request);
  // The same, calling `poll` every `interval` while the reply is missing
  // until it reports that it has acted (the execution process withdraws a
  // callback whose run was cancelled this way).
  std::expected<payload::Buffer, CallError> callWatching(std::span<const std::uint8_t> request,
                                                         std::chrono::milliseconds interval,
                                                         const std::function<bool()>& poll);

  // Encodes, calls and decodes; a reply that does not decode loses the link.
  template <class Result, class Record>
  std::expected<Response<Result>, CallError> invoke(Method method, std::uint64_t target,
                                                   const Record& record) {
    auto request = encodeRequest(method, target, record);
    if (!request) return std::unexpected(CallError::OutOfMemory);
    auto reply = send(std::move(*request), std::chrono::milliseconds(0), nullptr);
    if (!reply) return std::unexpected(reply.error());
    auto response = decodeResponse<Result>(reply->view());
    if (!response) {
      markLost();
      return std::unexpected(CallError::LinkLost);
    }
    return std::move(*response);
  }

 private:
  std::expected<payload::Buffer, CallError> send(payload::Buffer request,
                                                 std::chrono::milliseconds interval,
                                                 const std::function<bool()>* poll);

  pending::Table& table_;
  channel::Outbound& outbound_;
  std::function<void()> onLost_;
  mutable std::mutex mutex_;
  bool lost_ = false;
};

// ---- Run, control and event records -----------------------------------------

// Why a run is to stop or stopped: a tag and, for tags 0, 2, 3 and 5, one
// byte of value (0 for the others).
struct TerminationSignal {
  enum class Tag : std::uint8_t {
    stop_requested = 0,       // value: StopReason
    permission_required = 1,  // no value
    contract_failure = 2,     // value: boolean
    pipeline_failure = 3,     // value: PipelineFailure
    event_failure = 4,        // no value
    agent_failure = 5,        // value 0 to 2
  };
  Tag tag = Tag::stop_requested;
  std::uint8_t value = 0;

  friend bool operator==(const TerminationSignal&, const TerminationSignal&) = default;
};

// Values of a stop_requested signal.
enum class StopReason : std::uint8_t {
  user_cancel = 0,
  timeout = 1,
  session_close = 2,
  application_shutdown = 3,
};

// Values of a pipeline_failure signal.
enum class PipelineFailure : std::uint8_t {
  event_pipeline = 0,
  event_payload_too_large = 1,
  queue_capacity = 2,
  ui_pipeline = 3,
  agent = 4,
};

std::size_t encodedSize(const TerminationSignal& signal) noexcept;
void write(payload::Writer& writer, const TerminationSignal& signal) noexcept;
std::expected<void, payload::Error> read(payload::Reader& reader, TerminationSignal& signal) noexcept;

template <std::size_t N>
using Bytes = std::array<std::uint8_t, N>;

// A file handed to the UI process with an event or a run result: fixed
// buffers the link carries unchanged.
struct EventAttachment {
  Bytes<16> head{};
  Bytes<512> path{};
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  Bytes<32> digest{};

  friend bool operator==(const EventAttachment&, const EventAttachment&) = default;
};

// A short text stored in place: 128 bytes and a u64 (its length).
struct InlineText {
  Bytes<128> bytes{};
  std::uint64_t length = 0;

  friend bool operator==(const InlineText&, const InlineText&) = default;
};

// Media stored by the UI process: the path (0-filled after the text) and
// two values; images also carry their format (0 to 2).
struct CommittedImage {
  Bytes<512> path{};
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  std::uint8_t format = 0;

  friend bool operator==(const CommittedImage&, const CommittedImage&) = default;
};

struct CommittedVideo {
  Bytes<512> path{};
  std::uint64_t first = 0;
  std::uint64_t second = 0;

  friend bool operator==(const CommittedVideo&, const CommittedVideo&) = default;
};

inline constexpr std::size_t kCommittedImageBytes = 529;
inline constexpr std::size_t kCommittedVideoBytes = 528;

std::size_t encodedSize(const CommittedImage&) noexcept;
void write(payload::Writer& writer, const CommittedImage& image) noexcept;
std::expected<void, payload::Error> read(payload::Reader& reader, CommittedImage& image) noexcept;
std::size_t encodedSize(const CommittedVideo&) noexcept;
void write(payload::Writer& writer, const CommittedVideo& video) noexcept;
std::expected<void, payload::Error> read(payload::Reader& reader, CommittedVideo& video) noexcept;

// Method 4: the runtime port's termination of a run (target 0).
struct RuntimeTerminationRequest {
  std::uint64_t sessionId = 0;
  std::uint64_t runId = 0;
  TerminationSignal signal;
};

// Method 15: the session port's termination of a run.
struct SessionTerminationRequest {
  std::uint64_t runId = 0;
  TerminationSignal signal;
};

// Methods 29 and 31: the run named by its id and generation.
struct RunTarget {
  std::uint64_t runId = 0;
  std::uint64_t runGeneration = 0;
};

// Method 30: input for a running run.
struct SubmitInputRequest {
  std::uint64_t runId = 0;
  std::uint64_t runGeneration = 0;
  std::uint64_t inputId = 0;
  std::string text;
};

// Method 32: the control port's termination of a run.
struct ControlTerminationRequest {
  std::uint64_t runId = 0;
  std::uint64_t runGeneration = 0;
  TerminationSignal signal;
};

// Result of method 30.
struct InputReceipt {
  enum class Kind : std::uint8_t { accepted = 0, refused = 1, none = 2 };
  Kind kind = Kind::none;
  std::uint32_t number = 0;  // accepted: the receipt number
  std::uint8_t reason = 0;   // refused: 0 to 8

  friend bool operator==(const InputReceipt&, const InputReceipt&) = default;
};

// Result of method 31 (optional there); also the end of a session snapshot.
struct InputObservation {
  bool acceptsInputNow = false;
  std::uint32_t receiptedCount = 0;
  std::uint32_t lastAdoptedSequence = 0;
  bool submitInFlight = false;

  friend bool operator==(const InputObservation&, const InputObservation&) = default;
};

inline constexpr std::size_t kInputObservationBytes = 10;

// Result of method 32: 0 recorded now, 1 already recorded, 3 not the
// session's current run; 2, 4 and 5 further refusals.
enum class TerminationAnswer : std::uint8_t {
  recorded = 0,
  already_recorded = 1,
  refused_2 = 2,
  not_current_run = 3,
  refused_4 = 4,
  refused_5 = 5,
};

// A run result's record of a host callback the engine session refused.
struct CallbackRejection {
  struct Tail {
    std::uint64_t first = 0;
    std::uint32_t second = 0;
    std::uint32_t third = 0;
    friend bool operator==(const Tail&, const Tail&) = default;
  };
  std::uint8_t boundary = 0;                 // 0 to 12
  std::uint8_t reason = 0;                   // 0 to 21
  std::optional<std::uint8_t> eventKind;     // 0 to 20
  std::optional<std::uint16_t> errorCode;    // a wire code, as carried
  bool errorOutsideSet = false;
  std::optional<std::uint64_t> byteCount;
  std::uint64_t hostRunId = 0;
  std::optional<std::uint64_t> observedRunId;
  std::optional<bool> handleMatches;
  std::optional<bool> identityMatches;
  std::uint8_t state = 0;                    // 0 to 9
  std::optional<Tail> tail;

  friend bool operator==(const CallbackRejection&, const CallbackRejection&) = default;
};

// How a failed run is classed: tag 0 with a boolean, tag 1 with 0 to 4,
// tag 2 alone, tag 3 with 0 to 2.
struct FailureClass {
  std::uint8_t tag = 0;
  std::uint8_t value = 0;
  friend bool operator==(const FailureClass&, const FailureClass&) = default;
};

// The model provider's error that ended a run.
struct ModelError {
  std::uint64_t runId = 0;
  std::uint8_t category = 0;  // 0 to 13
  std::optional<InlineText> code;
  std::optional<InlineText> type;
  Bytes<1024> message{};
  std::uint64_t messageLength = 0;
  std::optional<std::uint16_t> httpStatus;
  std::optional<InlineText> requestId;
  std::uint8_t retry = 0;  // 0 to 2
  std::optional<std::uint64_t> retryAfterMs;
  std::uint32_t attempts = 0;
  bool truncated = false;

  friend bool operator==(const ModelError&, const ModelError&) = default;
};

struct ImageSlot {
  Bytes<32> digest{};
  CommittedImage image;
  friend bool operator==(const ImageSlot&, const ImageSlot&) = default;
};

struct VideoSlot {
  Bytes<32> digest{};
  CommittedVideo video;
  friend bool operator==(const VideoSlot&, const VideoSlot&) = default;
};

// Engine status codes carried in a run result: 0 to 33 except 26.
bool isEngineStatus(std::uint32_t status) noexcept;

// Result of method 29: the whole outcome of one run, in wire order.
struct RunResult {
  std::string diagnostic;
  bool diagnosticTruncated = false;
  std::optional<std::uint32_t> status;          // engine status
  std::optional<std::uint32_t> engineStatus;
  std::optional<std::uint32_t> stopReason;      // 1 to 8
  std::optional<std::uint32_t> reportedStopReason;
  std::optional<std::uint32_t> abortStatus;     // engine status
  std::optional<std::uint32_t> abortCode;
  std::optional<TerminationSignal> signal;
  bool eventsDegraded = false;
  bool consumerStopSeen = false;
  std::optional<std::array<std::uint64_t, 4>> visionUsage;
  std::array<std::optional<EventAttachment>, 8> deliveredFiles;
  std::array<std::optional<ImageSlot>, 4> images;
  std::optional<VideoSlot> video;
  std::optional<bool> fault;
  std::uint8_t disposition = 0;                 // 0 to 2
  std::optional<std::array<std::uint64_t, 2>> checkpointFigures;
  std::optional<std::array<std::uint32_t, 2>> inputCounts;
  std::optional<CallbackRejection> rejection;
  std::optional<FailureClass> failure;
  std::optional<std::uint8_t> closeMode;        // 0 to 3
  std::optional<ModelError> modelError;

  friend bool operator==(const RunResult&, const RunResult&) = default;
};

// The payload of one event frame (kind 2).
struct EventFrame {
  std::uint64_t sequence = 0;   // not 0
  std::uint64_t sessionId = 0;  // not 0
  std::uint64_t runId = 0;      // not 0
  std::uint64_t accountedSize = 0;  // the length of the text
  std::string text;             // the engine event document
  std::optional<std::string> first;
  std::optional<std::string> second;
  std::optional<EventAttachment> attachment;

  friend bool operator==(const EventFrame&, const EventFrame&) = default;
};

// The largest event message a receiver accepts.
inline constexpr std::size_t kMaxEventBytes = channel::Limits{}.event;

// MessageTooLarge above 5,065,536 bytes: the receiver would end the link.
std::expected<payload::Buffer, payload::Error> encodeEvent(const EventFrame& event) noexcept;
// The codec's rules, then the receiver's: sequence, session id and run id
// not 0 and the accounted size equal to the text's length (Malformed).
std::expected<EventFrame, payload::Error> decodeEvent(std::span<const std::uint8_t> bytes);

// ---- MCP selection and membership records ---------------------------------

// A server binding's identity: the SHA-256 value itself, not its hex text.
using McpIdentity = Bytes<32>;

struct NamePair {
  std::string first;
  std::string second;
  friend bool operator==(const NamePair&, const NamePair&) = default;
};

// A catalog tool: its server's identity and its canonical name.
struct McpToolEntry {
  McpIdentity server{};
  std::string name;
  friend bool operator==(const McpToolEntry&, const McpToolEntry&) = default;
};

struct McpServerEntry {
  McpIdentity identity{};
  std::string nameSpace;
  bool fresh = false;
  std::uint64_t ttlRemainingMs = 0;
  std::uint32_t toolOffset = 0;
  std::uint32_t toolCount = 0;
  friend bool operator==(const McpServerEntry&, const McpServerEntry&) = default;
};

struct McpProblemEntry {
  McpIdentity server{};
  std::optional<std::string> tool;
  friend bool operator==(const McpProblemEntry&, const McpProblemEntry&) = default;
};

struct McpDetailEntry {
  std::string name;
  McpIdentity identity{};
  std::uint8_t protocolRevision = 0;  // 0 to 2
  std::uint32_t first = 0;
  std::uint32_t second = 0;
  std::uint32_t third = 0;
  friend bool operator==(const McpDetailEntry&, const McpDetailEntry&) = default;
};

// The tools a session may call.
struct McpSelection {
  std::uint64_t firstWord = 0;
  std::uint64_t secondWord = 0;
  std::vector<McpToolEntry> tools;
  std::vector<NamePair> pairs;
  friend bool operator==(const McpSelection&, const McpSelection&) = default;
};

// The MCP catalog as activated.
struct McpActivation {
  std::uint64_t activationId = 0;
  std::uint8_t state = 0;  // 0 to 2
  std::uint64_t catalogWord = 0;
  std::uint64_t catalogGeneration = 0;
  std::optional<std::uint64_t> catalogAgeNs;
  std::vector<McpServerEntry> servers;
  std::vector<McpToolEntry> tools;
  std::vector<McpProblemEntry> problems;
  std::optional<McpSelection> selection;
  std::vector<McpDetailEntry> details;
  std::vector<NamePair> pairs;
  friend bool operator==(const McpActivation&, const McpActivation&) = default;
};

// Result of methods 33 and 37.
struct McpActivationOutcome {
  enum class Kind : std::uint8_t { none = 0, activated = 1, not_activated = 2 };
  Kind kind = Kind::none;
  McpActivation activation;  // activated
  std::uint8_t reason = 0;   // not_activated: 0 to 6
  friend bool operator==(const McpActivationOutcome&, const McpActivationOutcome&) = default;
};

struct McpServerTools {
  std::string server;
  std::vector<std::string> tools;
  friend bool operator==(const McpServerTools&, const McpServerTools&) = default;
};

// Method 34.
struct McpAdmissionSelectionRequest {
  McpActivation activation;
  std::vector<McpServerTools> servers;
  friend bool operator==(const McpAdmissionSelectionRequest&,
                         const McpAdmissionSelectionRequest&) = default;
};

struct McpRestoreToolEntry {
  McpIdentity first{};
  McpIdentity second{};
  std::string a;
  std::string b;
  std::string c;
  friend bool operator==(const McpRestoreToolEntry&, const McpRestoreToolEntry&) = default;
};

// What a checkpointed session had selected.
struct McpRestoreSelection {
  std::uint64_t word = 0;
  std::vector<McpRestoreToolEntry> tools;
  friend bool operator==(const McpRestoreSelection&, const McpRestoreSelection&) = default;
};

// Method 35.
struct McpRestoreSelectionRequest {
  McpRestoreSelection restore;
  McpActivation activation;
  std::vector<NamePair> pairs;
  friend bool operator==(const McpRestoreSelectionRequest&,
                         const McpRestoreSelectionRequest&) = default;
};

// One MCP server the UI process runs; callbacks name it by its connection id.
struct McpMember {
  std::uint64_t connectionId = 0;
  std::string serverName;
  bool flag = false;
  std::uint8_t kind = 0;  // 0 to 2
  std::string second;
  std::string third;
  std::string fourth;
  std::uint32_t count = 0;
  McpIdentity identity{};
  std::vector<std::string> names;
  std::uint64_t lastWord = 0;
  friend bool operator==(const McpMember&, const McpMember&) = default;
};

// Methods 36 and 37.
struct McpMembership {
  std::uint64_t word = 0;
  std::vector<McpMember> members;
  friend bool operator==(const McpMembership&, const McpMembership&) = default;
};

// Result of method 36: 0 applied; 1 and 2 refusals.
enum class McpApplyAnswer : std::uint8_t { applied = 0, refused_1 = 1, refused_2 = 2 };

// ---- Runtime-port records: session routes, restore, close, admission -------

// One model a route declares (at least one of the optional fields set).
struct ModelDeclaration {
  std::string name;
  std::optional<bool> imageInput;
  std::optional<std::uint64_t> maxInputTokens;
  std::optional<std::uint64_t> maxOutputTokens;
  friend bool operator==(const ModelDeclaration&, const ModelDeclaration&) = default;
};

// The link's own protocol numbering (not the execution binding's).
enum class RouteProtocol : std::uint8_t {
  openai_responses = 0,
  openai_chat_completions = 1,
  messages_api = 2,
  gemini = 3,
};

struct ModelRoute {
  std::string source;
  RouteProtocol protocol = RouteProtocol::messages_api;
  std::string baseUrl;
  std::string model;
  friend bool operator==(const ModelRoute&, const ModelRoute&) = default;
};

// Methods 1 and 2: everything a new session is made from.
struct SessionRoute {
  std::array<std::uint64_t, 2> routeKey{};
  std::vector<ModelDeclaration> models;
  ModelRoute route;
  varnell::Secret credential;  // wiped when the route is released
  std::uint8_t permissionMode = 0;  // 0 to 4
  std::uint8_t shellPolicy = 0;     // 0 to 2
  bool nonInteractive = false;
  std::string workspace;
  std::optional<std::string> trustRoot;  // tag 0 with the path; tag 1 none
  std::string projectDirectory;
  std::string projectLabel;
  std::optional<std::uint64_t> skillCatalogLease;
  std::optional<std::vector<std::string>> skillPolicy;
  std::optional<McpSelection> mcpSelection;
  std::uint64_t lastRunId = 0;
  std::uint64_t lastCompactId = 0;
  std::uint64_t lastUiRequestId = 0;
  friend bool operator==(const SessionRoute& a, const SessionRoute& b) {
    const auto rest = [](const SessionRoute& r) {
      return std::tie(r.routeKey, r.models, r.route, r.permissionMode, r.shellPolicy, r.nonInteractive,
                      r.workspace, r.trustRoot, r.projectDirectory, r.projectLabel, r.skillCatalogLease,
                      r.skillPolicy, r.mcpSelection, r.lastRunId, r.lastCompactId, r.lastUiRequestId);
    };
    return a.credential.equals(b.credential.reveal()) && rest(a) == rest(b);
  }
};

// The engine's checkpoint limits, carried unchanged (44 bytes).
struct CheckpointLimits {
  std::uint64_t limit1 = 0;
  std::uint64_t limit2 = 0;
  std::uint64_t limit3 = 0;
  std::uint64_t limit4 = 0;
  std::uint64_t limit5 = 0;
  std::uint32_t limit6 = 0;
  friend bool operator==(const CheckpointLimits&, const CheckpointLimits&) = default;
};

inline constexpr std::size_t kCheckpointLimitsBytes = 44;

// What a session is restored from.
struct RestoreSource {
  std::string checkpoint;  // the checkpoint stream's bytes
  std::uint64_t checkpointGeneration = 0;
  std::uint64_t lastRunId = 0;
  std::uint64_t lastCompactionId = 0;
  std::string logicalSessionId;
  std::string modelName;
  std::uint8_t streamEnd = 0;         // 0 to 7
  std::uint64_t streamEndValue = 0;   // sent with tag 0 only
  friend bool operator==(const RestoreSource&, const RestoreSource&) = default;
};

// Method 2.
struct RestoreRequest {
  SessionRoute route;
  CheckpointLimits limits;
  RestoreSource source;
  friend bool operator==(const RestoreRequest&, const RestoreRequest&) = default;
};

// Checkpoints over the link: no call or reply is larger than this, and no
// checkpoint larger than 64 MiB is sent or asked for, which leaves 1 MiB for
// the rest of a restore request.
inline constexpr std::size_t kMaxCheckpointCallBytes = 68'157'440;
inline constexpr std::uint64_t kMaxCheckpointBytes = 67'108'864;

// Method 2's whole request. A checkpoint or limit 1 above 64 MiB, or a
// request above 68,157,440 bytes, is InvalidLimits and nothing is encoded.
std::expected<payload::Buffer, error_code::PortError> encodeRestoreRequest(
    const RestoreRequest& request) noexcept;

// Result of method 1.
struct SessionHandlePair {
  std::uint64_t sessionId = 0;
  std::uint64_t registryId = 0;
  friend bool operator==(const SessionHandlePair&, const SessionHandlePair&) = default;
};

// Result of method 2 (57 bytes): the pair, then the restore outcome.
struct RestoredSession {
  SessionHandlePair handles;
  bool flag = false;
  std::array<std::uint64_t, 3> words{};
  std::array<std::uint32_t, 4> counts{};
  friend bool operator==(const RestoredSession&, const RestoredSession&) = default;
};

inline constexpr std::size_t kRestoredSessionBytes = 57;

// Method 7's request: the stop reason a running run or pending request gets.
struct CloseReason {
  StopReason reason = StopReason::session_close;
  friend bool operator==(const CloseReason&, const CloseReason&) = default;
};

// Result of method 7: closed, or not closed with the error and the
// session's state class (0 to 2) at the time.
struct CloseOutcome {
  bool closed = true;
  error_code::PortError error = error_code::PortError::InvalidLimits;
  std::uint8_t stateClass = 0;
  friend bool operator==(const CloseOutcome&, const CloseOutcome&) = default;
};

// Method 5: the session to look for, if any.
struct AdmissionRequest {
  std::optional<std::uint64_t> sessionId;
  friend bool operator==(const AdmissionRequest&, const AdmissionRequest&) = default;
};

enum class AdmissionAnswer : std::uint8_t {
  admitted = 0,
  no_free_slot = 1,
  mcp_applying = 2,
  refused = 3,
};

// Session ids of one execution process lie in [floor, floor + 2^32); an id
// outside belongs to an earlier process.
bool sessionIdInRange(std::uint64_t floor, std::uint64_t sessionId) noexcept;

// Method 5's request for an id: absent when the id is not the process's.
AdmissionRequest admissionRequestFor(std::uint64_t floor, std::optional<std::uint64_t> sessionId) noexcept;

// ---- Skill catalog query and snapshot ---------------------------------------

struct SkillScope {
  std::string directory;
  bool flag = false;  // only with a project scope
  std::string label;
  std::uint32_t value = 0;
  friend bool operator==(const SkillScope&, const SkillScope&) = default;
};

struct ProjectScope {
  std::string directory;
  std::string label;
  friend bool operator==(const ProjectScope&, const ProjectScope&) = default;
};

// Method 39.
struct SkillCatalogQuery {
  std::string workspaceRoot;
  std::optional<ProjectScope> project;
  std::vector<SkillScope> scopes;
  std::uint32_t value = 0;
  friend bool operator==(const SkillCatalogQuery&, const SkillCatalogQuery&) = default;
};

inline constexpr std::size_t kMaxSkillScopes = 64;
inline constexpr std::size_t kMaxSkillQueryTextBytes = 4'194'304;

// The query's own rules: more than 64 scopes or more than 4 MiB of text is
// CatalogResourceLimit; a path that is not absolute or holds a NUL byte, a
// root that is not UTF-8, or a flagged scope without a project scope is
// InvalidCatalogQuery.
std::expected<void, error_code::PortError> checkSkillCatalogQuery(const SkillCatalogQuery& query) noexcept;

struct SkillEntry {
  std::array<std::string, 4> identity;  // the first is the skill's identifier
  bool flag = false;
  std::array<std::string, 3> moreIdentity;
  std::array<std::string, 2> presentation;
  std::vector<std::string> presentationList;
  std::uint32_t value = 0;
  friend bool operator==(const SkillEntry&, const SkillEntry&) = default;
};

struct SkillIssue {
  std::uint8_t kind = 0;   // 0 to 2
  std::uint8_t klass = 0;  // 0 to 3
  std::optional<std::uint8_t> code;  // 0 to 8
  std::optional<std::string> presentation;
  std::string first;
  bool flag = false;
  std::string second;
  friend bool operator==(const SkillIssue&, const SkillIssue&) = default;
};

// Result of method 39.
struct SkillCatalogSnapshot {
  std::uint64_t leaseId = 0;
  std::string catalogIdentity;
  bool degraded = false;
  std::vector<SkillEntry> skills;
  std::vector<SkillIssue> issues;
  friend bool operator==(const SkillCatalogSnapshot&, const SkillCatalogSnapshot&) = default;
};

// Declares a record's size function, writer and reader.
#define HARROWBY_LINK_RECORD(Type)                                              \
  std::size_t encodedSize(const Type& record) noexcept;                         \
  void write(payload::Writer& writer, const Type& record) noexcept;             \
  std::expected<void, payload::Error> read(payload::Reader& reader, Type& record);
HARROWBY_LINK_RECORD(RuntimeTerminationRequest)
HARROWBY_LINK_RECORD(SessionTerminationRequest)
HARROWBY_LINK_RECORD(RunTarget)
HARROWBY_LINK_RECORD(SubmitInputRequest)
HARROWBY_LINK_RECORD(ControlTerminationRequest)
HARROWBY_LINK_RECORD(InputReceipt)
HARROWBY_LINK_RECORD(InputObservation)
HARROWBY_LINK_RECORD(std::optional<InputObservation>)
HARROWBY_LINK_RECORD(TerminationAnswer)
HARROWBY_LINK_RECORD(RunResult)
HARROWBY_LINK_RECORD(McpSelection)
HARROWBY_LINK_RECORD(std::optional<McpSelection>)
HARROWBY_LINK_RECORD(McpActivation)
HARROWBY_LINK_RECORD(McpActivationOutcome)
HARROWBY_LINK_RECORD(McpAdmissionSelectionRequest)
HARROWBY_LINK_RECORD(McpRestoreSelection)
HARROWBY_LINK_RECORD(McpRestoreSelectionRequest)
HARROWBY_LINK_RECORD(McpMembership)
HARROWBY_LINK_RECORD(McpApplyAnswer)
HARROWBY_LINK_RECORD(ModelRoute)
HARROWBY_LINK_RECORD(SessionRoute)
HARROWBY_LINK_RECORD(CheckpointLimits)
HARROWBY_LINK_RECORD(RestoreSource)
HARROWBY_LINK_RECORD(RestoreRequest)
HARROWBY_LINK_RECORD(SessionHandlePair)
HARROWBY_LINK_RECORD(RestoredSession)
HARROWBY_LINK_RECORD(CloseReason)
HARROWBY_LINK_RECORD(CloseOutcome)
HARROWBY_LINK_RECORD(AdmissionRequest)
HARROWBY_LINK_RECORD(AdmissionAnswer)
HARROWBY_LINK_RECORD(SkillCatalogQuery)
HARROWBY_LINK_RECORD(SkillCatalogSnapshot)

}  // namespace harrowby::link::rpc
