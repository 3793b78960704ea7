#include "engine/testing/model_script.hpp"

#include <algorithm>
#include <initializer_list>
#include <utility>

#include <nlohmann/json.hpp>

namespace varnell::testing {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t kMaxChunks = 64;
constexpr std::string_view kDefaultErrorMessage = "scripted failure";
// "scripted-signature" in base64, as a signature looks.
constexpr std::string_view kDefaultSignature = "c2NyaXB0ZWQtc2lnbmF0dXJl";

std::string dumped(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// ---------------------------------------------------------------------------
// Reading

class Reader {
 public:
  explicit Reader(std::string& problem) : problem_(problem) {}

  bool fail(std::string_view where, std::string_view what) {
    problem_ = std::string(where) + ": " + std::string(what);
    return false;
  }

  bool onlyKeys(const Json& object, std::string_view where,
                std::initializer_list<std::string_view> allowed) {
    for (const auto& [key, value] : object.items()) {
      if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
        return fail(where, "unknown member \"" + key + "\"");
      }
    }
    return true;
  }

  bool string(const Json& object, std::string_view key, std::string_view where, std::string& out,
              bool required) {
    const auto found = object.find(std::string(key));
    if (found == object.end()) {
      return required ? fail(where, "\"" + std::string(key) + "\" is missing") : true;
    }
    if (!found->is_string()) return fail(where, "\"" + std::string(key) + "\" must be a string");
    out = found->get<std::string>();
    return true;
  }

  bool count(const Json& object, std::string_view key, std::string_view where,
             std::optional<std::uint64_t>& out) {
    const auto found = object.find(std::string(key));
    if (found == object.end()) return true;
    if (!found->is_number_unsigned()) {
      return fail(where, "\"" + std::string(key) + "\" must be a whole number of 0 or more");
    }
    out = found->get<std::uint64_t>();
    return true;
  }

  bool count(const Json& object, std::string_view key, std::string_view where,
             std::uint64_t& out) {
    std::optional<std::uint64_t> value;
    if (!count(object, key, where, value)) return false;
    if (value) out = *value;
    return true;
  }

  bool block(const Json& value, const std::string& where, ScriptBlock& out) {
    if (!value.is_object()) return fail(where, "a block must be an object");
    std::string type;
    if (!string(value, "type", where, type, true)) return false;
    if (type == "text") {
      out.kind = ScriptBlock::Kind::text;
      return onlyKeys(value, where, {"type", "text"}) && string(value, "text", where, out.text, true);
    }
    if (type == "thinking") {
      out.kind = ScriptBlock::Kind::thinking;
      out.signature = kDefaultSignature;
      return onlyKeys(value, where, {"type", "thinking", "signature"}) &&
             string(value, "thinking", where, out.text, true) &&
             string(value, "signature", where, out.signature, false);
    }
    if (type == "tool_use") {
      out.kind = ScriptBlock::Kind::tool_use;
      if (!onlyKeys(value, where, {"type", "id", "name", "input"}) ||
          !string(value, "id", where, out.id, false) ||
          !string(value, "name", where, out.name, true)) {
        return false;
      }
      out.inputJson = "{}";
      if (const auto input = value.find("input"); input != value.end()) {
        if (!input->is_object()) return fail(where, "\"input\" must be an object");
        out.inputJson = dumped(*input);
      }
      return true;
    }
    return fail(where, "unknown block type \"" + type + "\"");
  }

  bool errorReply(const Json& value, const std::string& where, ScriptReply& out) {
    if (!onlyKeys(value, where, {"status", "retry_after", "error_type", "message"})) return false;
    const Json& status = value["status"];
    if (!status.is_number_unsigned() || status.get<std::uint64_t>() < 400 ||
        status.get<std::uint64_t>() > 599) {
      return fail(where, "\"status\" must be a whole number from 400 to 599");
    }
    out.status = static_cast<std::uint16_t>(status.get<std::uint64_t>());
    if (const auto retry = value.find("retry_after"); retry != value.end()) {
      if (retry->is_string()) {
        out.retryAfter = retry->get<std::string>();
      } else if (retry->is_number_unsigned()) {
        out.retryAfter = std::to_string(retry->get<std::uint64_t>());
      } else {
        return fail(where, "\"retry_after\" must be a string or a whole number");
      }
      if (out.retryAfter->find_first_of("\r\n") != std::string::npos) {
        return fail(where, "\"retry_after\" must not hold a line break");
      }
    }
    out.errorType = std::string(errorTypeForStatus(out.status));
    out.errorMessage = kDefaultErrorMessage;
    return string(value, "error_type", where, out.errorType, false) &&
           string(value, "message", where, out.errorMessage, false);
  }

  bool hangUpReply(const Json& value, const std::string& where, ScriptReply& out) {
    if (!onlyKeys(value, where, {"hang_up"})) return false;
    const Json& how = value["hang_up"];
    if (how == "close") {
      out.hangUp = ScriptReply::HangUp::close;
    } else if (how == "reset") {
      out.hangUp = ScriptReply::HangUp::reset;
    } else {
      return fail(where, "\"hang_up\" must be \"close\" or \"reset\"");
    }
    return true;
  }

  bool messageReply(const Json& value, const std::string& where, ScriptReply& out) {
    if (!onlyKeys(value, where,
                  {"content", "stop_reason", "usage", "model", "chunks", "ping", "error_event",
                   "stall_ms", "stall_after_events", "cut_after_bytes"})) {
      return false;
    }
    if (const auto content = value.find("content"); content != value.end()) {
      if (!content->is_array()) return fail(where, "\"content\" must be an array");
      for (std::size_t i = 0; i < content->size(); ++i) {
        ScriptBlock parsed;
        if (!block((*content)[i], where + ", block " + std::to_string(i), parsed)) return false;
        out.content.push_back(std::move(parsed));
      }
    }
    const bool anyToolUse = std::any_of(out.content.begin(), out.content.end(), [](const auto& b) {
      return b.kind == ScriptBlock::Kind::tool_use;
    });
    out.stopReason = anyToolUse ? "tool_use" : "end_turn";
    if (!string(value, "stop_reason", where, out.stopReason, false) ||
        !string(value, "model", where, out.model, false)) {
      return false;
    }
    if (const auto usage = value.find("usage"); usage != value.end()) {
      const std::string at = where + ", usage";
      if (!usage->is_object()) return fail(at, "must be an object");
      if (!onlyKeys(*usage, at,
                    {"input_tokens", "output_tokens", "cache_read_input_tokens",
                     "cache_creation_input_tokens"}) ||
          !count(*usage, "input_tokens", at, out.usage.inputTokens) ||
          !count(*usage, "output_tokens", at, out.usage.outputTokens) ||
          !count(*usage, "cache_read_input_tokens", at, out.usage.cacheReadInputTokens) ||
          !count(*usage, "cache_creation_input_tokens", at, out.usage.cacheCreationInputTokens)) {
        return false;
      }
    }
    std::optional<std::uint64_t> chunks;
    std::optional<std::uint64_t> stallAfter;
    if (!count(value, "chunks", where, chunks) || !count(value, "stall_ms", where, out.stallMs) ||
        !count(value, "stall_after_events", where, stallAfter) ||
        !count(value, "cut_after_bytes", where, out.cutAfterBytes)) {
      return false;
    }
    if (chunks) {
      if (*chunks == 0 || *chunks > kMaxChunks) return fail(where, "\"chunks\" must be 1 to 64");
      out.chunks = static_cast<std::size_t>(*chunks);
    }
    if (stallAfter) out.stallAfterEvents = static_cast<std::size_t>(*stallAfter);
    if (stallAfter && !out.stallMs) return fail(where, "\"stall_after_events\" needs \"stall_ms\"");
    if (const auto ping = value.find("ping"); ping != value.end()) {
      if (!ping->is_boolean()) return fail(where, "\"ping\" must be true or false");
      out.ping = ping->get<bool>();
    }
    if (const auto error = value.find("error_event"); error != value.end()) {
      const std::string at = where + ", error_event";
      if (!error->is_object()) return fail(at, "must be an object");
      out.errorEvent = true;
      out.errorMessage = kDefaultErrorMessage;
      if (!onlyKeys(*error, at, {"type", "message"}) ||
          !string(*error, "type", at, out.errorType, true) ||
          !string(*error, "message", at, out.errorMessage, false)) {
        return false;
      }
    }
    return true;
  }

 private:
  std::string& problem_;
};

// ---------------------------------------------------------------------------
// Writing

std::string event(std::string_view name, const Json& data) {
  std::string text = "event: ";
  text += name;
  text += "\ndata: ";
  text += dumped(data);
  text += "\n\n";
  return text;
}

std::string modelOf(const ScriptReply& reply, const ReplyContext& context) {
  if (!reply.model.empty()) return reply.model;
  if (!context.requestModel.empty()) return context.requestModel;
  return "duvide-haiku-4";
}

std::string messageId(const ReplyContext& context) {
  return "msg_scripted_" + std::to_string(context.sequence);
}

std::string toolIdOf(const ScriptBlock& block, const ReplyContext& context, std::size_t index) {
  if (!block.id.empty()) return block.id;
  return "toolu_scripted_" + std::to_string(context.sequence) + "_" + std::to_string(index);
}

Json errorObject(std::string_view type, std::string_view message) {
  Json error;
  error["type"] = "error";
  error["error"]["type"] = type;
  error["error"]["message"] = message;
  return error;
}

}  // namespace

std::expected<Script, Error> parseScript(std::string_view text, std::string& problem) {
  Json document = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) {
    problem = "the script is not valid JSON";
    return std::unexpected(Error::InvalidArgument);
  }
  if (!document.is_array()) {
    problem = "the script must be a JSON array of replies";
    return std::unexpected(Error::InvalidArgument);
  }
  Reader reader(problem);
  Script script;
  for (std::size_t i = 0; i < document.size(); ++i) {
    const Json& value = document[i];
    const std::string where = "reply " + std::to_string(i);
    ScriptReply reply;
    bool ok = false;
    if (!value.is_object()) {
      ok = reader.fail(where, "must be an object");
    } else if (value.contains("hang_up")) {
      ok = reader.hangUpReply(value, where, reply);
    } else if (value.contains("status")) {
      ok = reader.errorReply(value, where, reply);
    } else {
      ok = reader.messageReply(value, where, reply);
    }
    if (!ok) return std::unexpected(Error::InvalidArgument);
    script.replies.push_back(std::move(reply));
  }
  return script;
}

std::vector<std::string_view> splitText(std::string_view text, std::size_t pieces) {
  std::vector<std::string_view> parts;
  if (text.empty() || pieces == 0) return parts;
  const std::size_t target = (text.size() + pieces - 1) / pieces;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = std::min(text.size(), start + target);
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0u) == 0x80u) ++end;
    parts.push_back(text.substr(start, end - start));
    start = end;
  }
  return parts;
}

RenderedStream renderStream(const ScriptReply& reply, const ReplyContext& context) {
  RenderedStream out;
  std::optional<std::size_t> afterFirstDelta;
  auto delta = [&](std::size_t index, Json body) {
    Json data;
    data["type"] = "content_block_delta";
    data["index"] = index;
    data["delta"] = std::move(body);
    out.events.push_back(event("content_block_delta", data));
    if (!afterFirstDelta) afterFirstDelta = out.events.size();
  };

  {
    Json data;
    data["type"] = "message_start";
    Json& message = data["message"];
    message["id"] = messageId(context);
    message["type"] = "message";
    message["role"] = "assistant";
    message["model"] = modelOf(reply, context);
    message["content"] = Json::array();
    message["stop_reason"] = nullptr;
    message["stop_sequence"] = nullptr;
    message["usage"]["input_tokens"] = reply.usage.inputTokens;
    message["usage"]["cache_creation_input_tokens"] = reply.usage.cacheCreationInputTokens;
    message["usage"]["cache_read_input_tokens"] = reply.usage.cacheReadInputTokens;
    message["usage"]["output_tokens"] = std::min<std::uint64_t>(reply.usage.outputTokens, 1);
    out.events.push_back(event("message_start", data));
  }
  const std::size_t afterStart = out.events.size();
  if (reply.ping) out.events.push_back("event: ping\ndata: {\"type\": \"ping\"}\n\n");

  for (std::size_t index = 0; index < reply.content.size(); ++index) {
    const ScriptBlock& block = reply.content[index];
    Json start;
    start["type"] = "content_block_start";
    start["index"] = index;
    Json& opened = start["content_block"];
    switch (block.kind) {
      case ScriptBlock::Kind::text:
        opened["type"] = "text";
        opened["text"] = "";
        break;
      case ScriptBlock::Kind::thinking:
        opened["type"] = "thinking";
        opened["thinking"] = "";
        opened["signature"] = "";
        break;
      case ScriptBlock::Kind::tool_use:
        opened["type"] = "tool_use";
        opened["id"] = toolIdOf(block, context, index);
        opened["name"] = block.name;
        opened["input"] = Json::object();
        break;
    }
    out.events.push_back(event("content_block_start", start));

    switch (block.kind) {
      case ScriptBlock::Kind::text:
        for (std::string_view piece : splitText(block.text, reply.chunks)) {
          delta(index, Json{{"type", "text_delta"}, {"text", piece}});
        }
        break;
      case ScriptBlock::Kind::thinking:
        for (std::string_view piece : splitText(block.text, reply.chunks)) {
          delta(index, Json{{"type", "thinking_delta"}, {"thinking", piece}});
        }
        delta(index, Json{{"type", "signature_delta"}, {"signature", block.signature}});
        break;
      case ScriptBlock::Kind::tool_use:
        for (std::string_view piece : splitText(block.inputJson, reply.chunks)) {
          delta(index, Json{{"type", "input_json_delta"}, {"partial_json", piece}});
        }
        break;
    }
    Json stop;
    stop["type"] = "content_block_stop";
    stop["index"] = index;
    out.events.push_back(event("content_block_stop", stop));
  }

  if (reply.errorEvent) {
    out.events.push_back(event("error", errorObject(reply.errorType, reply.errorMessage)));
  } else {
    Json data;
    data["type"] = "message_delta";
    data["delta"]["stop_reason"] = reply.stopReason;
    data["delta"]["stop_sequence"] = nullptr;
    data["usage"]["output_tokens"] = reply.usage.outputTokens;
    out.events.push_back(event("message_delta", data));
    out.events.push_back(event("message_stop", Json{{"type", "message_stop"}}));
  }

  out.stallAfter = reply.stallAfterEvents ? std::min(*reply.stallAfterEvents, out.events.size())
                                          : afterFirstDelta.value_or(afterStart);
  return out;
}

std::string renderMessage(const ScriptReply& reply, const ReplyContext& context) {
  if (reply.errorEvent) return renderErrorBody(reply.errorType, reply.errorMessage);
  Json message;
  message["id"] = messageId(context);
  message["type"] = "message";
  message["role"] = "assistant";
  message["model"] = modelOf(reply, context);
  Json& content = message["content"] = Json::array();
  for (std::size_t index = 0; index < reply.content.size(); ++index) {
    const ScriptBlock& block = reply.content[index];
    switch (block.kind) {
      case ScriptBlock::Kind::text:
        content.push_back(Json{{"type", "text"}, {"text", block.text}});
        break;
      case ScriptBlock::Kind::thinking:
        content.push_back(
            Json{{"type", "thinking"}, {"thinking", block.text}, {"signature", block.signature}});
        break;
      case ScriptBlock::Kind::tool_use:
        content.push_back(Json{{"type", "tool_use"},
                               {"id", toolIdOf(block, context, index)},
                               {"name", block.name},
                               {"input", Json::parse(block.inputJson)}});
        break;
    }
  }
  message["stop_reason"] = reply.stopReason;
  message["stop_sequence"] = nullptr;
  Json& usage = message["usage"];
  usage["input_tokens"] = reply.usage.inputTokens;
  usage["cache_creation_input_tokens"] = reply.usage.cacheCreationInputTokens;
  usage["cache_read_input_tokens"] = reply.usage.cacheReadInputTokens;
  usage["output_tokens"] = reply.usage.outputTokens;
  return dumped(message);
}

std::string renderErrorBody(std::string_view type, std::string_view message) {
  return dumped(errorObject(type, message));
}

std::uint16_t statusForErrorType(std::string_view type) noexcept {
  if (type == "invalid_request_error") return 400;
  if (type == "authentication_error") return 401;
  if (type == "permission_error") return 403;
  if (type == "not_found_error") return 404;
  if (type == "request_too_large") return 413;
  if (type == "rate_limit_error") return 429;
  if (type == "overloaded_error") return 529;
  return 500;
}

std::string_view errorTypeForStatus(std::uint16_t status) noexcept {
  switch (status) {
    case 400:
      return "invalid_request_error";
    case 401:
      return "authentication_error";
    case 403:
      return "permission_error";
    case 404:
      return "not_found_error";
    case 413:
      return "request_too_large";
    case 429:
      return "rate_limit_error";
    case 529:
      return "overloaded_error";
    default:
      return "api_error";
  }
}

}  // namespace varnell::testing
