// The script of the scripted model server: the replies it gives, in order,
// to successive POST /v1/messages requests, and how one reply is written on
// the wire (the text/event-stream events of a streaming request, the JSON
// message object of a plain one, the JSON error body of an error status).
//
// A script is a JSON array of replies. A reply is one of:
//
//   a message
//     {"content": [block, ...],               // may be empty or left out
//      "stop_reason": "end_turn",             // default: "tool_use" when a
//                                             // tool_use block is present,
//                                             // else "end_turn"
//      "usage": {"input_tokens": 10, "output_tokens": 5,
//                "cache_read_input_tokens": 0,
//                "cache_creation_input_tokens": 0},   // each default 0
//      "model": "name",         // default: the request's "model", else
//                               // "duvide-haiku-4"
//      "chunks": 3,             // deltas per block, 1..64 (default 3)
//      "ping": true,            // a ping event after message_start
//      "error_event": {"type": "overloaded_error", "message": "..."},
//                               // ends the stream with an error event in
//                               // place of message_delta and message_stop
//      "stall_ms": 5000,        // see below
//      "stall_after_events": 3, // see below
//      "cut_after_bytes": 200}  // see below
//   with blocks
//     {"type": "text", "text": "..."}
//     {"type": "thinking", "thinking": "...", "signature": "..."}  // signature optional
//     {"type": "tool_use", "id": "toolu_1", "name": "read", "input": {...}}
//                               // id optional, input default {}
//
//   a hang-up
//     {"hang_up": "close"}      // the request is read and recorded, then the
//                               // connection ends before any response byte:
//                               // "close" shuts it down in order (no TLS
//                               // close_notify), "reset" aborts it (RST)
//
//   an error status
//     {"status": 529, "retry_after": "0", "error_type": "overloaded_error",
//      "message": "Overloaded"}
//     status 400..599; retry_after (a string or a whole number) becomes a
//     Retry-After header; error_type defaults by status (400
//     invalid_request_error, 401 authentication_error, 403
//     permission_error, 404 not_found_error, 413 request_too_large, 429
//     rate_limit_error, 529 overloaded_error, else api_error); message
//     defaults to "scripted failure".
//
// A streaming reply is message_start, [ping], then per block
// content_block_start, its deltas (text_delta; thinking_delta pieces and one
// signature_delta; input_json_delta pieces of the compact input text) and
// content_block_stop, then message_delta (stop_reason, usage output_tokens)
// and message_stop. Texts are cut into `chunks` pieces on character
// boundaries.
//
// stall_ms: the reply pauses once for that long (or until the client goes
// away or the server stops), then goes on. A streaming reply pauses after
// `stall_after_events` events (default: just after the first delta, or
// after message_start when there is none); a plain reply pauses before its
// response head.
//
// cut_after_bytes: only that many bytes of the response body (the event
// stream text, or the JSON body) are sent, then the connection is closed
// without a TLS close_notify. The response head always goes out whole.
//
// Unknown members are refused, so a misspelt key shows at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.hpp"

namespace varnell::testing {

struct ScriptBlock {
  enum class Kind : std::uint8_t { text, thinking, tool_use };
  Kind kind = Kind::text;
  std::string text;       // text, thinking
  std::string signature;  // thinking
  std::string id;         // tool_use; empty: one is made up
  std::string name;       // tool_use
  std::string inputJson;  // tool_use: the input as compact JSON text
};

struct ScriptUsage {
  std::uint64_t inputTokens = 0;
  std::uint64_t outputTokens = 0;
  std::uint64_t cacheReadInputTokens = 0;
  std::uint64_t cacheCreationInputTokens = 0;
};

struct ScriptReply {
  // A hang-up ends the connection before the response head; nothing else of
  // the reply is used then.
  enum class HangUp : std::uint8_t { none, close, reset };
  HangUp hangUp = HangUp::none;
  // 200 for a message; 400..599 for an error status.
  std::uint16_t status = 200;
  std::optional<std::string> retryAfter;
  // Of the error status, or of the error event.
  std::string errorType;
  std::string errorMessage;
  bool errorEvent = false;

  std::vector<ScriptBlock> content;
  std::string stopReason;
  ScriptUsage usage;
  std::string model;  // empty: the request's
  std::size_t chunks = 3;
  bool ping = false;
  std::optional<std::uint64_t> stallMs;
  std::optional<std::size_t> stallAfterEvents;
  std::optional<std::uint64_t> cutAfterBytes;
};

struct Script {
  std::vector<ScriptReply> replies;
};

// Reads a script. InvalidArgument when it is not a valid script; `problem`
// then says where and why.
std::expected<Script, Error> parseScript(std::string_view text, std::string& problem);

// What a reply is written for.
struct ReplyContext {
  std::uint64_t sequence = 0;  // the request's number, from 1
  std::string requestModel;    // the request's "model"; may be empty
};

struct RenderedStream {
  // Each a whole event: "event: <name>\ndata: <json>\n\n".
  std::vector<std::string> events;
  // The reply pauses after this many events (when it has stall_ms).
  std::size_t stallAfter = 0;
};

RenderedStream renderStream(const ScriptReply& reply, const ReplyContext& context);
// The JSON message object of a non-streaming reply; an error event reply
// gives the error body instead.
std::string renderMessage(const ScriptReply& reply, const ReplyContext& context);
// {"type":"error","error":{"type":<type>,"message":<message>}}
std::string renderErrorBody(std::string_view type, std::string_view message);
// The status an error event reply answers a non-streaming request with.
std::uint16_t statusForErrorType(std::string_view type) noexcept;
// The error type an error status gets when the script names none.
std::string_view errorTypeForStatus(std::uint16_t status) noexcept;

// Cuts UTF-8 text into at most `pieces` non-empty parts of about equal size,
// never inside a character; no parts for empty text.
std::vector<std::string_view> splitText(std::string_view text, std::size_t pieces);

}  // namespace varnell::testing
