#include "engine/providers/request_body.hpp"

#include <charconv>
#include <new>
#include <system_error>

#include "engine/base/json.hpp"
#include "engine/base/jsonscan.hpp"
#include "engine/base/panic.hpp"
#include "engine/base/tool_digest.hpp"

namespace varnell::provider {

CacheControl defaultCacheControl() { return CacheControl{"ephemeral", std::nullopt, true}; }

}  // namespace varnell::provider

namespace varnell::anthropic {
namespace {

using content::RequestBlock;
using content::RequestBlockKind;

constexpr std::string_view kImageAttachedText = "[image attached after the tool results]";

void quoted(text::Buffer& out, std::string_view s) { json::appendQuoted(s, out); }

void appendDecimal(text::Buffer& out, std::uint64_t n) {
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.appendSlice(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

void writeQuotedList(const std::vector<std::string>& names, text::Buffer& out) {
  out.append('[');
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out.append(',');
    quoted(out, names[i]);
  }
  out.append(']');
}

void writeProperties(const std::vector<tools::ToolProperty>& properties, text::Buffer& out) {
  out.appendSlice(R"(,"properties":{)");
  for (std::size_t i = 0; i < properties.size(); ++i) {
    if (i != 0) out.append(',');
    writeSchemaProperty(properties[i], out);
  }
  out.append('}');
}

// A parsed JSON value, compact: integers in decimal, other numbers in plain
// decimal notation with the shortest digits that read back to the same value
// (numbers beyond a double as written), strings re-quoted, members in their
// order.
void appendValue(const tools::CanonicalValue& value, text::Buffer& out) {
  using Kind = tools::CanonicalValue::Kind;
  switch (value.kind) {
    case Kind::null:
      out.appendSlice("null");
      return;
    case Kind::boolean:
      out.appendSlice(value.boolean ? "true" : "false");
      return;
    case Kind::integer: {
      char digits[24];
      const auto end = std::to_chars(digits, digits + sizeof digits, value.integer).ptr;
      out.appendSlice(std::string_view(digits, static_cast<std::size_t>(end - digits)));
      return;
    }
    case Kind::floating: {
      // The shortest fixed form of a finite double: a sign, at most 309
      // integer digits, or a point, up to 323 zeros and 17 digits.
      char digits[512];
      const auto result = std::to_chars(digits, digits + sizeof digits, value.floating,
                                        std::chars_format::fixed);
      if (result.ec != std::errc()) panic("request body: a number did not fit its buffer");
      out.appendSlice(std::string_view(digits, static_cast<std::size_t>(result.ptr - digits)));
      return;
    }
    case Kind::numberText:
      out.appendSlice(value.text);
      return;
    case Kind::string:
      quoted(out, value.text);
      return;
    case Kind::array:
      out.append('[');
      for (std::size_t i = 0; i < value.items.size(); ++i) {
        if (i != 0) out.append(',');
        appendValue(value.items[i], out);
      }
      out.append(']');
      return;
    case Kind::object:
      out.append('{');
      for (std::size_t i = 0; i < value.items.size(); ++i) {
        if (i != 0) out.append(',');
        quoted(out, value.keys[i]);
        out.append(':');
        appendValue(value.items[i], out);
      }
      out.append('}');
      return;
  }
  panic("request body: JSON value kind out of range");
}

// A host tool's schema, as checked when the tool was registered: an object
// with no members but "type", "properties", "required" and
// "additionalProperties". It goes out like every other schema, compact and
// in that member order whatever the host's layout, with "properties":{}
// when it has none.
void writeHostSchema(std::string_view schemaText, text::Buffer& out) {
  auto document = tools::parseCanonicalJson(schemaText);
  if (!document) {
    if (document.error() == Error::OutOfMemory) throw std::bad_alloc();
    panic("request body: a host tool schema that registration accepted does not parse");
  }
  const tools::CanonicalValue& root = document->root;
  if (root.kind != tools::CanonicalValue::Kind::object || document->overLimits) {
    panic("request body: a host tool schema that registration accepted is not a small object");
  }
  const auto member = [&root](std::string_view name) -> const tools::CanonicalValue* {
    for (std::size_t i = 0; i < root.keys.size(); ++i) {
      if (root.keys[i] == name) return &root.items[i];
    }
    return nullptr;
  };
  const tools::CanonicalValue* type = member("type");
  out.appendSlice(R"({"type":)");
  quoted(out, type != nullptr && type->kind == tools::CanonicalValue::Kind::string
                  ? std::string_view(type->text)
                  : std::string_view("object"));
  out.appendSlice(R"(,"properties":)");
  const tools::CanonicalValue* properties = member("properties");
  if (properties != nullptr) {
    appendValue(*properties, out);
  } else {
    out.appendSlice("{}");
  }
  for (std::string_view name : {std::string_view("required"), std::string_view("additionalProperties")}) {
    if (const tools::CanonicalValue* value = member(name)) {
      out.append(',');
      quoted(out, name);
      out.append(':');
      appendValue(*value, out);
    }
  }
  out.append('}');
}

// Writes one message's blocks. Images held in tool results may go to the
// deferred buffer, which the caller appends after the last block.
class MessageWriter {
 public:
  MessageWriter(const dialect::Dialect& dialect, const dialect::ModelTraits& traits,
                BodyReport& report, text::Buffer& body)
      : dialect_(dialect), traits_(traits), report_(report), body_(body) {}

  std::expected<void, Error> write(const conversation::RequestMessage& message) {
    body_.appendSlice(message.role == conversation::Role::assistant ? R"({"role":"assistant")"
                                                                    : R"({"role":"user")");
    body_.appendSlice(R"(,"content":[)");
    text::Buffer deferred;
    bool first = true;
    for (const RequestBlock& block : message.blocks) {
      if (skipped(block)) continue;
      if (!first) body_.append(',');
      first = false;
      if (auto written = writeBlock(block, deferred); !written) return written;
    }
    body_.appendSlice(deferred.view());
    body_.appendSlice("]}");
    return {};
  }

 private:
  bool skipped(const RequestBlock& block) const {
    switch (block.kind) {
      case RequestBlockKind::reasoning_item:
        return true;
      case RequestBlockKind::thinking:
        return (traits_.replayReasoning & 1) == 0 || block.a.empty();
      default:
        return false;
    }
  }

  std::expected<bool, Error> writeImage(content::Image image, text::Buffer& out) {
    if ((traits_.imageInput & 1) == 0) return false;
    return dialect_.writeImage(dialect_.context, traits_, image, out);
  }

  std::expected<void, Error> writeBlock(const RequestBlock& b, text::Buffer& deferred) {
    switch (b.kind) {
      case RequestBlockKind::text:
        body_.appendSlice(R"({"type":"text","text":)");
        quoted(body_, b.a);
        body_.append('}');
        return {};
      case RequestBlockKind::thinking:
        body_.appendSlice(R"({"type":"thinking","thinking":)");
        quoted(body_, b.a);
        body_.append('}');
        return {};
      case RequestBlockKind::tool_use:
        body_.appendSlice(R"({"type":"tool_use","id":)");
        quoted(body_, b.a);
        body_.appendSlice(R"(,"name":)");
        quoted(body_, b.b);
        body_.appendSlice(R"(,"input":)");
        // The arguments are stored as complete JSON; an empty text would
        // leave the body without a value.
        body_.appendSlice(b.c.empty() ? std::string_view("{}") : b.c);
        body_.append('}');
        return {};
      case RequestBlockKind::tool_result: {
        body_.appendSlice(R"({"type":"tool_result","tool_use_id":)");
        quoted(body_, b.a);
        body_.appendSlice(R"(,"content":)");
        if (auto content = writeResultContent(b, deferred); !content) return content;
        if (b.isError) body_.appendSlice(R"(,"is_error":true)");
        body_.append('}');
        return {};
      }
      case RequestBlockKind::image: {
        auto wrote = writeImage(content::Image{b.a, b.b}, body_);
        if (!wrote) return std::unexpected(wrote.error());
        if (!*wrote) return std::unexpected(Error::ImageInputUnsupported);
        return {};
      }
      case RequestBlockKind::reasoning_item:
        return {};
    }
    panic("request body: block kind out of range");
  }

  std::expected<void, Error> writeResultContent(const RequestBlock& b, text::Buffer& deferred) {
    const std::optional<content::Image> image = content::parseImageBlock(b.b);
    if (!image) {
      quoted(body_, b.b);
      return {};
    }
    ++report_.toolResultImages;
    if ((traits_.imagesAfterToolResults & 1) != 0) {
      const std::size_t mark = deferred.size();
      deferred.append(',');
      auto wrote = writeImage(*image, deferred);
      if (!wrote) return std::unexpected(wrote.error());
      if (*wrote) {
        quoted(body_, kImageAttachedText);
        return {};
      }
      deferred.shrinkTo(mark);
    }
    const std::size_t mark = body_.size();
    body_.append('[');
    auto wrote = writeImage(*image, body_);
    if (!wrote) return std::unexpected(wrote.error());
    if (*wrote) {
      body_.append(']');
      return {};
    }
    body_.shrinkTo(mark);
    ++report_.omittedImages;
    report_.omittedToolUseIds.push_back(b.a);
    text::Buffer notice;
    imageOmittedText(image->mediaType, notice);
    quoted(body_, notice.view());
    return {};
  }

  const dialect::Dialect& dialect_;
  const dialect::ModelTraits& traits_;
  BodyReport& report_;
  text::Buffer& body_;
};

}  // namespace

std::expected<std::string, Error> writeRequestBody(const provider::ModelRequest& request,
                                                   const dialect::Dialect& dialect,
                                                   BodyReport& report) {
  text::Buffer body;
  body.appendSlice(R"({"model":)");
  quoted(body, request.model);
  body.appendSlice(R"(,"max_tokens":)");
  appendDecimal(body, request.maxTokens);

  const dialect::ModelTraits traits =
      dialect::effectiveTraits(dialect, dialect::Protocol::messagesApi, request.model);

  body.appendSlice(R"(,"messages":[)");
  MessageWriter messages(dialect, traits, report, body);
  for (std::size_t i = 0; i < request.messages.size(); ++i) {
    if (i != 0) body.append(',');
    if (auto written = messages.write(request.messages[i]); !written) {
      return std::unexpected(written.error());
    }
  }
  body.append(']');

  const ToolScan scan = scanTools(request.tools);

  text::Buffer system;
  if (request.system) system.appendSlice(*request.system);
  if (auto r = dialect.extendSystemForEffort(dialect.context, traits, request.effort, system); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = dialect.extendSystemForTools(dialect.context, traits, scan, system); !r) {
    return std::unexpected(r.error());
  }
  if (!system.empty()) {
    body.appendSlice(R"(,"system":)");
    quoted(body, system.view());
  }

  body.appendSlice(request.stream ? R"(,"stream":true)" : R"(,"stream":false)");

  if (request.tools) {
    body.appendSlice(R"(,"tools":[)");
    for (std::size_t i = 0; i < request.tools->size(); ++i) {
      if (i != 0) body.append(',');
      writeToolDefinition((*request.tools)[i], body);
    }
    body.append(']');
  }

  const bool satisfied =
      scan.single && (scan.done || conversation::findToolResult(request.messages, scan));
  const provider::ToolChoice choice =
      dialect.resolveToolChoice(dialect.context, traits, scan, satisfied, request.toolChoice);
  if (choice.present) {
    body.appendSlice(R"(,"tool_choice":{"type":)");
    quoted(body, choice.choice);
    if (!choice.toolName.empty()) {
      body.appendSlice(R"(,"name":)");
      quoted(body, choice.toolName);
    }
    body.append('}');
  }

  if (request.effort.present) {
    const provider::ReasoningEffort effort{static_cast<std::uint8_t>(request.effort.level & 7), true};
    if (auto r = dialect.writeEffort(dialect.context, traits, effort, body); !r) {
      return std::unexpected(r.error());
    }
  }

  if (request.cacheControl.present) {
    body.appendSlice(R"(,"cache_control":{"type":)");
    quoted(body, request.cacheControl.type);
    if (request.cacheControl.ttl) {
      body.appendSlice(R"(,"ttl":)");
      quoted(body, *request.cacheControl.ttl);
    }
    body.append('}');
  }

  body.append('}');
  return body.take();
}

void writeToolDefinition(const tools::ToolDefinition& tool, text::Buffer& out) {
  if (tool.serverToolType) {
    writeServerToolDefinition(*tool.serverToolType, tool.name, tool.description, out);
    return;
  }
  out.appendSlice(R"({"name":)");
  quoted(out, tool.name);
  out.appendSlice(R"(,"description":)");
  quoted(out, tool.description);
  out.appendSlice(R"(,"input_schema":)");
  if (!tool.rawInputSchema.empty()) {
    writeHostSchema(tool.rawInputSchema, out);
  } else {
    writeJsonSchema(tool.inputSchema, out);
  }
  out.append('}');
}

void writeServerToolDefinition(std::string_view type, std::string_view name,
                               std::string_view description, text::Buffer& out) {
  out.appendSlice(R"({"type":)");
  quoted(out, type);
  out.appendSlice(R"(,"name":)");
  quoted(out, name);
  if (!description.empty()) {
    out.appendSlice(R"(,"description":)");
    quoted(out, description);
  }
  out.append('}');
}

void writeJsonSchema(const tools::InputSchema& schema, text::Buffer& out) {
  out.appendSlice(R"({"type":)");
  quoted(out, schema.type);
  if (schema.properties) {
    writeProperties(*schema.properties, out);
  } else {
    out.appendSlice(R"(,"properties":{})");
  }
  if (schema.required) {
    out.appendSlice(R"(,"required":)");
    writeQuotedList(*schema.required, out);
  }
  if (schema.additionalProperties) {
    out.appendSlice(*schema.additionalProperties ? R"(,"additionalProperties":true)"
                                                 : R"(,"additionalProperties":false)");
  }
  out.append('}');
}

void writeSchemaProperty(const tools::ToolProperty& property, text::Buffer& out) {
  quoted(out, property.name);
  out.appendSlice(R"(:{"type":)");
  quoted(out, property.type);
  if (!property.description.empty()) {
    out.appendSlice(R"(,"description":)");
    quoted(out, property.description);
  }
  if (property.itemProperties) {
    out.appendSlice(R"(,"items":{"type":"object")");
    writeProperties(*property.itemProperties, out);
    writeRequiredList(property.itemRequired, out);
    out.append('}');
  } else if (property.itemsType) {
    out.appendSlice(R"(,"items":{"type":)");
    quoted(out, *property.itemsType);
    if (*property.itemsType == "object") out.appendSlice(R"(,"properties":{})");
    out.append('}');
  }
  if (property.properties) {
    writeProperties(*property.properties, out);
    writeRequiredList(property.required, out);
  } else if (property.type == "object") {
    out.appendSlice(R"(,"properties":{})");
  }
  if (property.enumValues) {
    out.appendSlice(R"(,"enum":)");
    writeQuotedList(*property.enumValues, out);
  }
  out.append('}');
}

void writeRequiredList(const std::optional<std::vector<std::string>>& names, text::Buffer& out) {
  if (!names || names->empty()) return;
  out.appendSlice(R"(,"required":)");
  writeQuotedList(*names, out);
}

void imageOmittedText(std::string_view mediaType, text::Buffer& out) {
  out.appendSlice("[image (");
  out.appendSlice(mediaType);
  out.appendSlice(") was read successfully but omitted: this model does not support image input]");
}

ToolScan scanTools(const std::optional<provider::Tools>& tools) {
  ToolScan scan;
  if (!tools) return scan;
  std::size_t marked = 0;
  for (const tools::ToolDefinition& tool : *tools) {
    if (tool.name == "Skill") scan.hasSkill = true;
    if (tool.requiredFirst == 0) continue;
    ++marked;
    if (marked == 1) {
      scan.name = tool.name;
      if (!tool.requiredFirstKey.empty()) scan.argumentKey = tool.requiredFirstKey;
      if (!tool.requiredFirstValue.empty()) scan.argumentValue = tool.requiredFirstValue;
      scan.done = (tool.requiredFirstOption & 1) != 0;
      scan.single = true;
    } else if (marked == 2) {
      scan.name = {};
      scan.argumentKey.reset();
      scan.argumentValue.reset();
      scan.done = false;
      scan.single = false;
    }
  }
  return scan;
}

}  // namespace varnell::anthropic

namespace varnell::conversation {

namespace {

bool matchesRoute(const content::RequestBlock& use, const anthropic::ToolScan& scan) {
  if (use.b != scan.name) return false;
  if (!scan.argumentKey && !scan.argumentValue) return true;
  if (!scan.argumentKey || !scan.argumentValue) return false;
  const std::optional<std::string_view> value = jsonscan::rawStringField(use.c, *scan.argumentKey);
  return value && *value == *scan.argumentValue;
}

bool answeredAfter(provider::Messages messages, std::size_t index, std::string_view id) {
  for (std::size_t j = index + 1; j < messages.size(); ++j) {
    for (const content::RequestBlock& b : messages[j].blocks) {
      if (b.kind == content::RequestBlockKind::tool_result && !b.isError && b.a == id) return true;
    }
  }
  return false;
}

}  // namespace

bool findToolResult(provider::Messages messages, const anthropic::ToolScan& scan) {
  // The last message has no later one to hold an answer.
  for (std::size_t i = 0; i + 1 < messages.size(); ++i) {
    for (const content::RequestBlock& b : messages[i].blocks) {
      if (b.kind != content::RequestBlockKind::tool_use || !matchesRoute(b, scan)) continue;
      if (answeredAfter(messages, i, b.a)) return true;
    }
  }
  return false;
}

}  // namespace varnell::conversation
