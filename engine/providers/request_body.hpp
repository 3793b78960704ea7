// The Messages-API request body: one model request turned into compact JSON
// (no whitespace, members in a fixed order, every string quoted by
// json::appendQuoted), with what differs between model families delegated to
// a request dialect. The tool-definition and schema writers and the image
// omission text are shared with the other providers' body writers.
//
// Allocation failure throws std::bad_alloc; the writers report only the
// failures named below.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.hpp"
#include "engine/base/text.hpp"
#include "engine/providers/dialect.hpp"
#include "engine/providers/provider.hpp"

namespace varnell::provider {

// The prompt-cache mark written once at the top level of the body.
struct CacheControl {
  std::string type;  // "ephemeral"
  std::optional<std::string> ttl;
  bool present = false;
};

// One model request as the body writers read it. The messages, system text
// and tools are borrowed and only read.
struct ModelRequest {
  std::string model;
  Messages messages;
  std::optional<std::string_view> system;  // absent and empty both write none
  std::optional<Tools> tools;              // absent: no "tools"; empty: "tools":[]
  ToolChoice toolChoice;                   // the name is written when not empty
  CacheControl cacheControl;
  std::uint32_t maxTokens = 0;
  bool stream = true;
  ReasoningEffort effort;
};

// The shared prompt-cache mark: type "ephemeral", no ttl, present.
CacheControl defaultCacheControl();

}  // namespace varnell::provider

namespace varnell::anthropic {

// The required-first tool of a tool list and whether a Skill tool is
// offered. The texts are borrowed from the tool definitions.
struct ToolScan {
  std::string_view name;
  std::optional<std::string_view> argumentKey;    // absent when the tool's key is empty
  std::optional<std::string_view> argumentValue;  // absent when the tool's value is empty
  bool done = false;    // bit 0 of the tool's required-first option byte
  bool single = false;  // exactly one tool carries the required-first marker
  bool hasSkill = false;
};

// What the body writer tells about images held in tool results. The caller
// starts it at zero; the writer adds to it, also before a failure.
struct BodyReport {
  std::uint64_t toolResultImages = 0;
  std::uint64_t omittedImages = 0;
  // tool_use ids (borrowed from the messages) whose image was replaced by
  // the omission text.
  std::vector<std::string_view> omittedToolUseIds;
};

// The body of one Messages-API call. Fails with ImageInputUnsupported when an
// image block is to be sent to a model whose traits refuse image input (or
// whose dialect declines to write it), or with the error of a dialect
// operation. Images held in tool results never fail the body: they are moved
// after the tool results, kept inline, or replaced by the omission text.
std::expected<std::string, Error> writeRequestBody(const provider::ModelRequest& request,
                                                   const dialect::Dialect& dialect,
                                                   BodyReport& report);

// A tool entry. A server tool takes the form of writeServerToolDefinition;
// any other is
//   {"name":N,"description":D,"input_schema":S}   (description always)
// with S written from its InputSchema, or, for a host tool, from the host's
// schema text rewritten compact in the same member order (type, properties,
// required, additionalProperties).
void writeToolDefinition(const tools::ToolDefinition& tool, text::Buffer& out);
// The entry of a tool the server itself implements: {"type":T,"name":N} plus
// "description" only when it is not empty; no input schema.
void writeServerToolDefinition(std::string_view type, std::string_view name,
                               std::string_view description, text::Buffer& out);
// {"type":T,"properties":{...}} ("properties":{} without a property list),
// then "required" whenever the list is present (even empty), then
// "additionalProperties" when present.
void writeJsonSchema(const tools::InputSchema& schema, text::Buffer& out);
// "name":{"type":T, description, items, properties, enum}.
void writeSchemaProperty(const tools::ToolProperty& property, text::Buffer& out);
// ,"required":[...] for a list with names; nothing for an absent or empty
// list.
void writeRequiredList(const std::optional<std::vector<std::string>>& names, text::Buffer& out);
// "[image (" media type ") was read successfully but omitted: this model
// does not support image input]", unquoted.
void imageOmittedText(std::string_view mediaType, text::Buffer& out);

// The tool scan of a tool list; absent or empty gives all flags clear.
ToolScan scanTools(const std::optional<provider::Tools>& tools);

}  // namespace varnell::anthropic

namespace varnell::conversation {

// Whether the scan's required-first tool has already succeeded: a tool_use
// of that tool (with the scan's argument, when it names both key and value)
// in a message that is not the last, answered by a later message's
// tool_result with the same id and is_error clear.
bool findToolResult(provider::Messages messages, const anthropic::ToolScan& scan);

}  // namespace varnell::conversation
