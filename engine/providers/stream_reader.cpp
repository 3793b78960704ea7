#include "engine/providers/stream_reader.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <new>
#include <utility>

#include "engine/base/clock.hpp"
#include "engine/base/json.hpp"
#include "engine/base/jsonscan.hpp"
#include "engine/base/log.hpp"
#include "engine/base/tool_digest.hpp"
#include "engine/providers/attempt_report.hpp"

namespace varnell::anthropic {
namespace {

using provider::NextResult;
using provider::StreamEvent;
using util::log::Level;

constexpr std::string_view kScope = "stream";
constexpr std::string_view kDataPrefix = "data: ";
constexpr std::string_view kEmptyInput = "{}";
constexpr std::size_t kMaxShownQueryBytes = 60;
constexpr std::string_view kIncompleteDetail =
    "The response stream ended before it reported how it stopped.";

template <typename... Pieces>
void logAt(Level level, const StreamState& state, const Pieces&... pieces) {
  util::log::writeWithRequest(level, kScope, state.requestId, pieces...);
}

bool enabled(Level level) { return util::log::enabled(level, kScope); }

// Outside text as a log line may show it.
std::string shown(const StreamState& state, std::string_view text) {
  return model_http::logSafe(text, state.credentialTag);
}

bool cancelled(const model_http::CancelFlag* cancel) noexcept {
  return cancel != nullptr && (cancel->load(std::memory_order_relaxed) & 1u) != 0;
}

std::string_view trimLine(std::string_view line) noexcept {
  constexpr std::string_view kTrimmed = " \r\n";
  const std::size_t first = line.find_first_not_of(kTrimmed);
  if (first == std::string_view::npos) return {};
  const std::size_t last = line.find_last_not_of(kTrimmed);
  return line.substr(first, last - first + 1);
}

std::string_view eventName(EventType type) noexcept {
  static constexpr std::array<std::string_view, 9> kNames = {
      "message_start", "content_block_start", "content_block_delta",
      "content_block_stop", "message_delta", "message_stop",
      "ping", "error_event", "unknown",
  };
  const auto index = static_cast<std::size_t>(type);
  return index < kNames.size() ? kNames[index] : "unknown";
}

std::optional<std::uint64_t> unsignedDecimal(std::string_view text) noexcept {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// `text` opens with "[": the array through its matching "]" (strings and
// their escapes skipped), or nothing when it is not closed.
std::optional<std::string_view> closedArray(std::string_view text) noexcept {
  if (text.empty() || text.front() != '[') return std::nullopt;
  std::size_t depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[') {
      ++depth;
    } else if (c == ']') {
      if (--depth == 0) return text.substr(0, i + 1);
    }
  }
  return std::nullopt;
}

StreamEvent makeEvent(StreamEvent::Kind kind, std::string a = {}, std::string b = {},
                      std::string c = {}) {
  StreamEvent event;
  event.kind = kind;
  event.a = std::move(a);
  event.b = std::move(b);
  event.c = std::move(c);
  return event;
}

NextResult usageEvent(const StreamState& state) {
  StreamEvent event = makeEvent(StreamEvent::Kind::usage);
  event.usage.inputTokens = state.inputTokens;
  event.usage.outputTokens = state.outputTokens;
  event.usage.cacheReadInputTokens = state.cacheReadInputTokens;
  event.usage.cacheCreationInputTokens = state.cacheCreationInputTokens;
  return NextResult::of(std::move(event));
}

NextResult doneEvent(model_http::Exchange& exchange, StreamState& state) {
  state.finished = true;
  exchange.done = true;
  return NextResult::of(makeEvent(StreamEvent::Kind::done));
}

void mergeUsage(StreamState& state, std::string_view usage) noexcept {
  const UsageCounters counters = parseUsage(usage);
  if (counters.inputTokens) state.inputTokens = *counters.inputTokens;
  if (counters.outputTokens) state.outputTokens = *counters.outputTokens;
  if (counters.cacheReadInputTokens) state.cacheReadInputTokens = *counters.cacheReadInputTokens;
  if (counters.cacheCreationInputTokens) {
    state.cacheCreationInputTokens = *counters.cacheCreationInputTokens;
  }
  state.usageSeen = true;
}

void clearToolBlock(StreamState& state) noexcept {
  state.toolId.clear();
  state.toolName.clear();
  state.toolInput.clear();
  state.toolBlockOpen = false;
}

std::int64_t nowMillis() noexcept {
  const std::uint64_t now = clock::monotonicMillis();
  return now > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(now);
}

// The query of the open or finished server tool use: the caller's when there
// is one, else the "query" string of the collected input (raw).
std::string_view searchQueryOf(const StreamState& state) noexcept {
  if (!state.callerQuery.empty()) return state.callerQuery;
  return jsonscan::valueAfterKey(state.serverToolInput.view(), "query").value_or(std::string_view());
}

// ---------------------------------------------------------------------------
// Failure outcomes.

NextResult stalled(StreamState& state, const stream_liveness::ShutdownRecord& record) {
  stream_liveness::reportStall(state.requestId, record);
  return NextResult::failure(Error::StreamStalled);
}

// A call after the stream finished without a done event.
NextResult finishing(model_http::Exchange& exchange, StreamState& state) {
  exchange.done = true;
  if (cancelled(state.cancel)) return NextResult::failure(Error::Aborted);
  const stream_liveness::ShutdownRecord record = stallSnapshot(exchange);
  if (record.present) return stalled(state, record);
  return NextResult::end();
}

// The stream stopped while a tool block was open or before a stop reason;
// the caller has logged which.
NextResult incomplete(const model_http::Exchange& exchange, StreamState& state) {
  if (cancelled(state.cancel)) return NextResult::failure(Error::Aborted);
  const stream_liveness::ShutdownRecord record = stallSnapshot(exchange);
  if (record.present) return stalled(state, record);
  reportIncompleteStream(state.requestId);
  return NextResult::failure(Error::StreamIncomplete);
}

NextResult otherErrors(const StreamState& state, Error error) {
  if (error == Error::Aborted) {
    logAt(Level::warn, state, "aborted during event read");
    return NextResult::failure(Error::Aborted);
  }
  if (cancelled(state.cancel)) {
    logAt(Level::warn, state, "event_iter.next failed after cancel (", errorName(error), ") → Aborted");
    return NextResult::failure(Error::Aborted);
  }
  logAt(Level::warn, state, "event_iter.next failed: ", errorName(error));
  return NextResult::failure(error);
}

NextResult readFailure(const model_http::Exchange& exchange, StreamState& state, Error error) {
  state.finished = true;
  logAt(Level::warn, state, "takeLine failed: ", errorName(error));
  if (error != Error::ReadFailed) return otherErrors(state, error);
  if (cancelled(state.cancel)) {
    logAt(Level::warn, state, "read failed after cancel → Aborted");
    return NextResult::failure(Error::Aborted);
  }
  const stream_liveness::ShutdownRecord record = stallSnapshot(exchange);
  if (record.present) return stalled(state, record);
  if (enabled(Level::warn)) {
    const model_http::TransportSnapshot snapshot = model_http::captureTransportSnapshot(
        exchange.response.connection(), state.body.lastError());
    logAt(Level::warn, state, "event_iter.next failed: ", errorName(error), " (",
          stream_liveness::describeTransport(snapshot), ")");
  }
  return NextResult::failure(Error::RequestFailed);
}

NextResult errorEvent(StreamState& state, std::string_view data) {
  const std::string_view error = jsonscan::findObjectLoose(data, "error").value_or(data);
  {
    // Formatted with this stream's credential tag first; the log line adds
    // the thread report's own.
    model_http::ReportText<8192> formatted;
    const std::string_view text =
        provider_errors::formatErrorBody(formatted, error, state.credentialTag);
    provider_errors::logApiErrorEvent(text, std::string_view(state.requestId));
  }
  provider_errors::streamErrorText(data);
  state.finished = true;
  if (provider_errors::mentionsTokenLimit(error)) {
    state.overflow = provider_errors::isContextOverflow(error);
    logAt(Level::warn, state, "context-window-exceeded error event surfaced");
    return NextResult::failure(Error::ContextWindowExceeded);
  }
  if (provider_errors::isOverloaded(error)) {
    logAt(Level::warn, state, "overloaded error event surfaced");
    return NextResult::failure(Error::ServiceUnavailable);
  }
  logAt(Level::warn, state, "API error event surfaced");
  return NextResult::failure(Error::ApiError);
}

// ---------------------------------------------------------------------------
// Events. Each handler gives a result to return, or nothing to read on.

using Step = std::optional<NextResult>;

void onMessageStart(StreamState& state, std::string_view data) {
  logAt(Level::info, state, "message_start");
  if (auto message = jsonscan::findObjectLoose(data, "message")) {
    if (auto usage = jsonscan::findObjectLoose(*message, "usage")) mergeUsage(state, *usage);
  }
}

void onMessageDelta(StreamState& state, std::string_view data) {
  if (auto delta = jsonscan::findObjectLoose(data, "delta")) {
    if (auto reason = jsonscan::findKeyLoose(*delta, "stop_reason")) {
      state.stopReason = stopReasonFromText(*reason);
      if (!reason->empty()) state.stopReasonReported = true;
      if (*reason == "max_tokens") {
        logAt(Level::warn, state,
              "response hit max_tokens limit — increase max_tokens in request to get longer replies");
      } else if (enabled(Level::info)) {
        logAt(Level::info, state, "stop_reason: ", shown(state, *reason));
      }
    }
  }
  if (auto usage = jsonscan::findObjectLoose(data, "usage")) mergeUsage(state, *usage);
}

Step onContentBlockStart(StreamState& state, std::string_view data) {
  const auto block = jsonscan::findObjectLoose(data, "content_block");
  if (!block) return std::nullopt;
  const auto type = jsonscan::findKeyLoose(*block, "type");
  if (!type) return std::nullopt;

  if (*type == "tool_use") {
    const auto id = jsonscan::findKeyLoose(*block, "id");
    const auto name = jsonscan::findKeyLoose(*block, "name");
    if (id && name) {
      // A block still open is dropped without an event.
      if (state.toolBlockOpen) clearToolBlock(state);
      state.toolId.assign(*id);
      state.toolName.assign(*name);
      state.toolInput.clear();
      state.toolBlockOpen = true;
      state.toolUseStarted = true;
      if (enabled(Level::info)) {
        logAt(Level::info, state, "tool_use_start id=", shown(state, *id),
              " name=", shown(state, *name));
      }
      return std::nullopt;
    }
  }
  if (*type == "server_tool_use") {
    if (const auto name = jsonscan::findKeyLoose(*block, "name")) {
      const std::string_view input = jsonscan::findObjectLoose(*block, "input").value_or(kEmptyInput);
      const std::string_view query = jsonscan::findKeyLoose(input, "query").value_or(std::string_view());
      if (enabled(Level::info)) {
        logAt(Level::info, state, "server_tool_use name=", shown(state, *name),
              " query=", shown(state, query));
      }
      state.searchStartMs = nowMillis();
      state.searchStartSet = true;
      state.serverToolOpen = true;
      state.serverToolInput.clear();
      return std::nullopt;
    }
  }
  if (*type == "web_search_tool_result") {
    const auto content = jsonscan::findObjectLoose(*block, "content");
    const auto results = content ? closedArray(*content) : std::nullopt;
    if (!results) return std::nullopt;  // an error object, or nothing usable
    logAt(Level::info, state, "web_search_tool_result content_len=", results->size());
    state.serverToolOpen = false;
    std::optional<std::int64_t> start;
    if (state.searchStartSet) start = state.searchStartMs;
    std::string text = renderWebSearchUse(searchQueryOf(state), start, nowMillis());
    return NextResult::of(
        makeEvent(StreamEvent::Kind::web_search_result, std::move(text), std::string(*results)));
  }
  return std::nullopt;
}

Step onContentBlockDelta(StreamState& state, std::string_view data) {
  const auto delta = jsonscan::findObjectLoose(data, "delta");
  if (!delta) return std::nullopt;
  const auto type = jsonscan::findKeyLoose(*delta, "type");

  if (type && *type == "input_json_delta") {
    const auto partial = jsonscan::findKeyLoose(*delta, "partial_json");
    if (!partial) return std::nullopt;
    const std::string fragment = json::unescapeString(*partial);
    if (state.serverToolOpen) {
      state.serverToolInput.appendSlice(fragment);
    } else if (state.toolBlockOpen) {
      state.toolInput.appendSlice(fragment);
      if (enabled(Level::debug)) {
        logAt(Level::debug, state, "input_json_delta partial=", shown(state, fragment));
      }
    }
    return std::nullopt;
  }
  if (!type || *type == "text_delta") {
    const auto text = jsonscan::findKeyLoose(*delta, "text");
    if (!text) return std::nullopt;
    std::string decoded = json::unescapeString(*text);
    logAt(Level::debug, state, "text_delta bytes=", decoded.size());
    return NextResult::of(makeEvent(StreamEvent::Kind::text, std::move(decoded)));
  }
  if (*type == "thinking_delta") {
    const auto thinking = jsonscan::findKeyLoose(*delta, "thinking");
    if (!thinking) return std::nullopt;
    std::string decoded = json::unescapeString(*thinking);
    logAt(Level::debug, state, "thinking_delta bytes=", decoded.size());
    return NextResult::of(makeEvent(StreamEvent::Kind::thinking, std::move(decoded)));
  }
  return std::nullopt;  // signature, citation and other deltas
}

Step onContentBlockStop(StreamState& state) {
  if (state.toolBlockOpen) {
    std::string input = state.toolInput.empty() ? std::string(kEmptyInput) : state.toolInput.take();
    if (!validateToolInput(input)) {
      logAt(Level::warn, state, "tool input invalid JSON (emitted anyway, repaired downstream): ",
            shown(state, input));
    }
    if (enabled(Level::info)) {
      logAt(Level::info, state, "tool_use complete id=", shown(state, state.toolId),
            " name=", shown(state, state.toolName), " input_bytes=", input.size());
    }
    if (enabled(Level::debug)) {
      logAt(Level::debug, state, "tool_use input_json=", shown(state, input));
    }
    StreamEvent event = makeEvent(StreamEvent::Kind::tool_use_start, std::move(state.toolId),
                                  std::move(state.toolName), std::move(input));
    clearToolBlock(state);
    return NextResult::of(std::move(event));
  }
  if (state.serverToolOpen) {
    // Stays open until its result block arrives.
    const std::string_view query = searchQueryOf(state);
    if (!query.empty()) {
      return NextResult::of(makeEvent(StreamEvent::Kind::web_search_query, std::string(query)));
    }
  }
  return std::nullopt;
}

NextResult onMessageStop(model_http::Exchange& exchange, StreamState& state) {
  if (!state.toolBlockOpen && state.stopReasonReported) {
    logAt(Level::info, state, "message_stop");
    if (state.usageSeen && !state.usageEmitted) {
      state.usageEmitted = true;
      state.pendingDone = true;
      return usageEvent(state);
    }
    return doneEvent(exchange, state);
  }
  state.finished = true;
  logAt(Level::warn, state, "message_stop before the stream finished (stop_reason reported=",
        state.stopReasonReported, ", tool_use block open=", state.toolBlockOpen, ")");
  return incomplete(exchange, state);
}

NextResult onEndOfInput(model_http::Exchange& exchange, StreamState& state) {
  state.finished = true;
  if (!state.toolBlockOpen && state.stopReasonReported) {
    logAt(Level::warn, state, "EOF after stop_reason=", stopReasonName(state.stopReason),
          " without message_stop; answer is complete");
    if (state.usageSeen && !state.usageEmitted) {
      state.usageEmitted = true;
      return usageEvent(state);  // the next call goes through finishing
    }
    return finishing(exchange, state);
  }
  logAt(Level::warn, state, "EOF before the stream finished (stop_reason reported=",
        state.stopReasonReported, ", tool_use block open=", state.toolBlockOpen, ")");
  return incomplete(exchange, state);
}

// Reads lines until one of them gives a result.
NextResult lineLoop(model_http::Exchange& exchange, StreamState& state) {
  for (;;) {
    if (cancelled(state.cancel)) {
      logAt(Level::warn, state, "aborted during event read");
      return NextResult::failure(Error::Aborted);
    }
    auto taken = sse::takeLine(state.lineSource, state.longLine, kScope,
                               std::string_view(state.requestId));
    if (!taken) return readFailure(exchange, state, taken.error());
    if (!*taken) return onEndOfInput(exchange, state);
    const std::string_view line = **taken;

    if (state.hooksInstalled) {
      switch (sse::parseLine(line)) {
        case sse::LineClass::model_output:
          stream_liveness::onOutput(*state.hookMonitor, state.hookKey);
          break;
        case sse::LineClass::keep_alive:
          stream_liveness::onKeepalive(*state.hookMonitor, state.hookKey);
          break;
        case sse::LineClass::blank:
          break;
      }
    }

    const std::string_view trimmed = trimLine(line);
    if (trimmed.size() < kDataPrefix.size() || !trimmed.starts_with(kDataPrefix)) continue;
    const std::string_view data = trimmed.substr(kDataPrefix.size());
    const EventType type = eventType(data);
    if (enabled(Level::debug)) {
      logAt(Level::debug, state, "event: ", eventName(type), " line_len=", line.size(),
            " data=", shown(state, data));
    }

    Step step;
    switch (type) {
      case EventType::message_start:
        onMessageStart(state, data);
        break;
      case EventType::message_delta:
        onMessageDelta(state, data);
        break;
      case EventType::content_block_start:
        step = onContentBlockStart(state, data);
        break;
      case EventType::content_block_delta:
        step = onContentBlockDelta(state, data);
        break;
      case EventType::content_block_stop:
        step = onContentBlockStop(state);
        break;
      case EventType::message_stop:
        return onMessageStop(exchange, state);
      case EventType::error:
        return errorEvent(state, data);
      case EventType::ping:
      case EventType::unknown:
        break;
    }
    if (step) return std::move(*step);
  }
}

}  // namespace

// ---------------------------------------------------------------------------

StopReason stopReasonFromText(std::string_view text) noexcept {
  static constexpr std::array<std::string_view, 6> kTexts = {
      "end_turn", "tool_use", "max_tokens", "stop_sequence", "pause_turn", "refusal",
  };
  for (std::size_t i = 0; i < kTexts.size(); ++i) {
    if (text == kTexts[i]) return static_cast<StopReason>(i + 1);
  }
  return StopReason::unknown;
}

std::string_view stopReasonName(StopReason reason) noexcept {
  static constexpr std::array<std::string_view, 7> kNames = {
      "unknown", "end_turn", "tool_use", "max_tokens", "stop_sequence", "pause_turn", "refusal",
  };
  const auto index = static_cast<std::size_t>(reason);
  return index < kNames.size() ? kNames[index] : "unknown";
}

UsageCounters parseUsage(std::string_view usageObject) noexcept {
  const auto read = [usageObject](std::string_view key) -> std::optional<std::uint64_t> {
    const auto raw = jsonscan::rawField(usageObject, key);
    return raw ? unsignedDecimal(*raw) : std::nullopt;
  };
  UsageCounters counters;
  counters.inputTokens = read("input_tokens");
  counters.outputTokens = read("output_tokens");
  counters.cacheReadInputTokens = read("cache_read_input_tokens");
  counters.cacheCreationInputTokens = read("cache_creation_input_tokens");
  return counters;
}

bool validateToolInput(std::string_view input) noexcept {
  // Without memory to check it, it goes out as it is.
  return tools::jsonKind(input).has_value();
}

std::string renderWebSearchUse(std::string_view query, std::optional<std::int64_t> searchStartMs,
                               std::int64_t nowMs) {
  std::int64_t elapsed = 0;
  if (searchStartMs && __builtin_sub_overflow(nowMs, *searchStartMs, &elapsed)) {
    elapsed = nowMs < *searchStartMs ? std::numeric_limits<std::int64_t>::min()
                                     : std::numeric_limits<std::int64_t>::max();
  }
  const bool wholeSeconds = elapsed >= 1000;
  const std::uint64_t clamped = elapsed < 0 ? 0 : static_cast<std::uint64_t>(elapsed);
  const std::string duration =
      wholeSeconds ? std::to_string(clamped / 1000 + (clamped % 1000 >= 500 ? 1 : 0)) + "s"
                   : std::to_string(clamped) + "ms";

  if (query.size() > kMaxShownQueryBytes) {
    std::size_t cut = kMaxShownQueryBytes;
    while (cut > 0 && (static_cast<unsigned char>(query[cut]) & 0xC0u) == 0x80u) --cut;
    query = query.substr(0, cut);
  }

  std::string text;
  text.reserve(50);
  text += "\n\u23fa Web Search(\"";
  text += query;
  text += "\")\n  \u23bf  Did 1 search in ";
  text += duration;
  text += '\n';
  return text;
}

// ---------------------------------------------------------------------------

StreamBody::StreamBody(http::Connection& connection, stream_liveness::Monitor* monitor,
                       stream_liveness::Key key)
    : body_(connection) {
  if (monitor != nullptr && key != nullptr) {
    counting_.emplace([this](std::span<char> buffer) { return body_.read(buffer); }, *monitor, key,
                      /*transportOnly=*/true);
  }
}

std::expected<std::size_t, Error> StreamBody::read(std::span<char> buffer) {
  auto got = counting_ ? counting_->read(buffer) : body_.read(buffer);
  if (got) return got;
  lastError_ = got.error();
  return std::unexpected(Error::ReadFailed);
}

StreamState::StreamState(model_http::Exchange& exchange)
    : body(exchange.response.connection(), exchange.response.monitor(), exchange.response.key()),
      lineSource(body, sse::kReaderCapacity) {
  cancel = exchange.cancel;
  if (exchange.response.monitor() != nullptr && exchange.response.key() != nullptr) {
    hookMonitor = exchange.response.monitor();
    hookKey = exchange.response.key();
    hooksInstalled = true;
  }
  credentialTag = exchange.response.credentialTag;
  requestId = exchange.response.localRequestId;
  requestIdPresent = true;
  callerQuery = exchange.searchQuery;
}

provider::NextResult readStream(model_http::Exchange& exchange) {
  if (exchange.done) return NextResult::end();
  try {
    if (!exchange.reader) exchange.reader = std::make_unique<StreamState>(exchange);
  } catch (const std::bad_alloc&) {
    util::log::writeWithRequest(Level::warn, kScope, exchange.response.localRequestId,
                                "event_iter.next failed: ", errorName(Error::OutOfMemory));
    return NextResult::failure(Error::OutOfMemory);
  }
  StreamState& state = *exchange.reader;
  if (state.pendingDone) {
    state.pendingDone = false;
    return doneEvent(exchange, state);
  }
  if (state.finished) return finishing(exchange, state);
  try {
    return lineLoop(exchange, state);
  } catch (const std::bad_alloc&) {
    // A copy, a decode or a buffer growth while handling an event.
    return otherErrors(state, Error::OutOfMemory);
  }
}

StopReason stopReason(const model_http::Exchange& exchange) noexcept {
  return exchange.reader ? exchange.reader->stopReason : StopReason::unknown;
}

bool toolUseStarted(const model_http::Exchange& exchange) noexcept {
  return exchange.reader && exchange.reader->toolUseStarted;
}

provider_errors::OverflowRecord overflowRecord(const model_http::Exchange& exchange) noexcept {
  return exchange.reader ? exchange.reader->overflow : provider_errors::OverflowRecord{};
}

stream_liveness::ShutdownRecord stallSnapshot(const model_http::Exchange& exchange) {
  stream_liveness::Monitor* monitor = exchange.response.monitor();
  const stream_liveness::Key key = exchange.response.key();
  if (monitor == nullptr || key == nullptr) return {};
  return monitor->snapshot(key);
}

void logStreamEndedEarly(std::string_view scope, std::string_view requestId) {
  util::log::writeWithRequest(
      Level::warn, scope, requestId,
      "stream ended before reporting how it stopped (no terminal event): treated as a mid-stream failure");
}

void reportIncompleteStream(std::string_view requestId) {
  logStreamEndedEarly(kScope, requestId);
  model_http::AttemptReport* report = model_http::AttemptReport::current();
  if (report == nullptr) return;
  report->beginFailure(/*carryOver=*/true);
  report->failure.kind = model_http::FailureKind::stream_interrupted;
  report->failure.retry = model_http::RetryHint::retryable;
  report->setDetail(kIncompleteDetail);
}

}  // namespace varnell::anthropic

namespace varnell::model_http {

TransportSnapshot captureTransportSnapshot(const http::Connection& connection, Error bodyError) {
  const http::ResponseHead& head = connection.response();
  TransportSnapshot snapshot;
  snapshot.framing = head.chunked                  ? "chunked"
                     : head.contentLength.has_value() ? "content-length"
                                                      : "close-delimited";
  snapshot.bodyError = bodyError;
  const http::TransportState transport = connection.transportState();
  snapshot.tlsError = transport.tlsError;
  snapshot.socketError = transport.socketError;
  snapshot.tlsEnded = transport.tlsEnded;
  snapshot.tlsInUse = transport.tls;
  snapshot.keepAlive = !head.connectionClose;
  return snapshot;
}

}  // namespace varnell::model_http
