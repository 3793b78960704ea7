#include "engine/providers/request_body.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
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

std::atomic<std::uint64_t> gBodiesWritten{0};

}  // namespace

std::uint64_t requestBodiesWritten() noexcept { return gBodiesWritten.load(std::memory_order_relaxed); }

}  // namespace varnell::anthropic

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

// What a prepared body keeps of its blocks: the tally of the bytes they
// wrote, with images counted as the texts that stand for them, how many body
// bytes those tallies cover, and how many images were so counted.
struct BlockTally {
  text::Tally tally;
  std::uint64_t bytes = 0;
  std::uint64_t images = 0;
};

// Writes one message's blocks. Images held in tool results may go to the
// deferred buffer, which is appended after the last block. A block whose
// conversation block holds its JSON form is copied from there.
class MessageWriter {
 public:
  MessageWriter(const dialect::Dialect& dialect, const dialect::ModelTraits& traits,
                BodyReport& report, text::Buffer& body)
      : dialect_(dialect), traits_(traits), report_(report), body_(body) {}

  // One message; its blocks are added to `tally` when one is given.
  std::expected<void, Error> write(const conversation::RequestMessage& message, BlockTally* tally) {
    tally_ = tally;
    body_.appendSlice(message.role == conversation::Role::assistant ? R"({"role":"assistant")"
                                                                    : R"({"role":"user")");
    body_.appendSlice(R"(,"content":[)");
    deferred_.clear();
    bool first = true;
    for (const RequestBlock& block : message.blocks) {
      if (skipped(block)) continue;
      if (!first) body_.append(',');
      first = false;
      if (const std::optional<content::CachedJson> cached = content::cachedJson(block)) {
        body_.appendSlice(cached->json);
        if (tally_ != nullptr) {
          tally_->tally += cached->tally;
          tally_->bytes += cached->json.size();
        }
        continue;
      }
      const std::size_t mark = body_.size();
      heldImage_ = false;
      if (auto written = writeBlock(block); !written) return written;
      if (tally_ != nullptr) account(block, mark);
    }
    // Images moved after the tool results stand for nothing in the estimate.
    if (tally_ != nullptr) tally_->bytes += deferred_.size();
    body_.appendSlice(deferred_.view());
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

  // Adds the block written from `mark` on to the tally: an image as the
  // text block "[image]", a tool result holding an image as the same result
  // with the content "[image tool result]", anything else as written.
  void account(const RequestBlock& block, std::size_t mark) {
    const std::uint64_t written = body_.size() - mark;
    tally_->bytes += written;
    if (block.kind == RequestBlockKind::image || heldImage_) {
      RequestBlock stand;
      if (block.kind == RequestBlockKind::image) {
        stand.kind = RequestBlockKind::text;
        stand.a = content::kImagePlaceholderText;
      } else {
        stand.kind = RequestBlockKind::tool_result;
        stand.a = block.a;
        stand.b = content::kImageToolResultPlaceholderText;
        stand.isError = block.isError;
      }
      scratch_.clear();
      content::appendJson(stand, scratch_);
      tally_->tally += text::tally(scratch_.view());
      ++tally_->images;
      return;
    }
    tally_->tally += text::tally(body_.view().substr(mark));
  }

  std::expected<bool, Error> writeImage(content::Image image, text::Buffer& out) {
    if ((traits_.imageInput & 1) == 0) return false;
    return dialect_.writeImage(dialect_.context, traits_, image, out);
  }

  std::expected<void, Error> writeBlock(const RequestBlock& b) {
    switch (b.kind) {
      case RequestBlockKind::text:
      case RequestBlockKind::thinking:
      case RequestBlockKind::tool_use:
        content::appendJson(b, body_);
        return {};
      case RequestBlockKind::tool_result: {
        const std::optional<content::Image> image = content::parseImageBlock(b.b);
        if (!image) {
          content::appendJson(b, body_);
          return {};
        }
        heldImage_ = true;
        body_.appendSlice(R"({"type":"tool_result","tool_use_id":)");
        quoted(body_, b.a);
        body_.appendSlice(R"(,"content":)");
        if (auto content = writeResultImage(b, *image); !content) return content;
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

  // The content of a tool result whose text holds an image.
  std::expected<void, Error> writeResultImage(const RequestBlock& b, const content::Image& image) {
    ++report_.toolResultImages;
    if ((traits_.imagesAfterToolResults & 1) != 0) {
      const std::size_t mark = deferred_.size();
      deferred_.append(',');
      auto wrote = writeImage(image, deferred_);
      if (!wrote) return std::unexpected(wrote.error());
      if (*wrote) {
        quoted(body_, kImageAttachedText);
        return {};
      }
      deferred_.shrinkTo(mark);
    }
    const std::size_t mark = body_.size();
    body_.append('[');
    auto wrote = writeImage(image, body_);
    if (!wrote) return std::unexpected(wrote.error());
    if (*wrote) {
      body_.append(']');
      return {};
    }
    body_.shrinkTo(mark);
    ++report_.omittedImages;
    report_.omittedToolUseIds.push_back(b.a);
    scratch_.clear();
    imageOmittedText(image.mediaType, scratch_);
    quoted(body_, scratch_.view());
    return {};
  }

  const dialect::Dialect& dialect_;
  const dialect::ModelTraits& traits_;
  BodyReport& report_;
  text::Buffer& body_;
  BlockTally* tally_ = nullptr;
  text::Buffer deferred_;
  text::Buffer scratch_;
  bool heldImage_ = false;  // the block just written was a tool result holding an image
};

// {"model":...,"max_tokens":...,"messages":[
void writeHead(const provider::ModelRequest& request, text::Buffer& body) {
  body.appendSlice(R"({"model":)");
  quoted(body, request.model);
  body.appendSlice(R"(,"max_tokens":)");
  appendDecimal(body, request.maxTokens);
  body.appendSlice(R"(,"messages":[)");
}

// From the "]" that closes the messages to the body's last "}".
std::expected<void, Error> writeTail(const provider::ModelRequest& request,
                                     const dialect::Dialect& dialect,
                                     const dialect::ModelTraits& traits, text::Buffer& body) {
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
  return {};
}

dialect::ModelTraits traitsOf(const provider::ModelRequest& request, const dialect::Dialect& dialect) {
  return dialect::effectiveTraits(dialect, dialect::Protocol::messagesApi, request.model);
}

}  // namespace

std::expected<std::string, Error> writeRequestBody(const provider::ModelRequest& request,
                                                   const dialect::Dialect& dialect,
                                                   BodyReport& report) {
  gBodiesWritten.fetch_add(1, std::memory_order_relaxed);
  text::Buffer body;
  writeHead(request, body);
  const dialect::ModelTraits traits = traitsOf(request, dialect);
  MessageWriter messages(dialect, traits, report, body);
  for (std::size_t i = 0; i < request.messages.size(); ++i) {
    if (i != 0) body.append(',');
    if (auto written = messages.write(request.messages[i], nullptr); !written) {
      return std::unexpected(written.error());
    }
  }
  if (auto tail = writeTail(request, dialect, traits, body); !tail) {
    return std::unexpected(tail.error());
  }
  return body.take();
}

std::expected<void, Error> writeRequestBody(const provider::ModelRequest& request,
                                            const dialect::Dialect& dialect,
                                            provider::PreparedRequest& into) {
  gBodiesWritten.fetch_add(1, std::memory_order_relaxed);
  const dialect::ModelTraits traits = traitsOf(request, dialect);
  const provider::PreparedRequest::Form form{request.model, request.maxTokens, traits,
                                             dialect.writeImage, dialect.context};
  // The messages the body before holds as they are stay; the rest is
  // written after them.
  const std::size_t keep = std::min(into.reusableMessages(form), request.messages.size());
  text::Buffer& body = into.beginBody(keep);
  if (keep == 0) {
    writeHead(request, body);
    into.headWritten();
  }
  MessageWriter messages(dialect, traits, into.reportForWriting(), body);
  for (std::size_t i = keep; i < request.messages.size(); ++i) {
    const std::size_t start = body.size();
    if (i != 0) body.append(',');
    BlockTally blocks;
    if (auto written = messages.write(request.messages[i], &blocks); !written) {
      return std::unexpected(written.error());
    }
    // The message's own punctuation is ASCII; its blocks as tallied.
    text::Tally tally;
    tally.addAscii(body.size() - start - blocks.bytes);
    tally += blocks.tally;
    into.messageWritten(tally, blocks.images);
  }
  const std::size_t messagesEnd = body.size();
  if (auto tail = writeTail(request, dialect, traits, body); !tail) {
    return std::unexpected(tail.error());
  }
  into.finishBody(form, request.cacheControl.present, messagesEnd);
  return {};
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

namespace varnell::provider {

// A hasher fed with the body up to the end of one message.
struct PreparedRequest::Checkpoint {
  std::size_t message = 0;
  tools::Sha256 hasher;
};

namespace {

// Checkpoints are kept for this many of the last messages of a body: the
// next body parts from this one at its last assistant message, a few
// messages before its end.
constexpr std::size_t kCheckpointMessages = 8;

}  // namespace

PreparedRequest::PreparedRequest() = default;
PreparedRequest::~PreparedRequest() = default;

void PreparedRequest::setRequest(Messages messages, std::optional<std::string_view> system,
                                 std::optional<Tools> tools, std::string_view modelOverride,
                                 ToolChoice toolChoice, std::size_t keptMessages) {
  messages_ = messages;
  system_ = system;
  tools_ = tools;
  modelOverride_ = modelOverride;
  toolChoice_ = std::move(toolChoice);
  keptMessages_ = std::min(keptMessages, messages.size());
  written_ = false;
}

void PreparedRequest::setTools(std::optional<Tools> tools) {
  tools_ = tools;
  written_ = false;
}

std::string_view PreparedRequest::body() const noexcept {
  return written_ ? buffer_.view() : std::string_view();
}

std::size_t PreparedRequest::reusableMessages(const Form& form) const noexcept {
  if (!complete_ || !(form == form_)) return 0;
  return std::min(keptMessages_, boundaries_.size());
}

text::Buffer& PreparedRequest::beginBody(std::size_t keep) {
  written_ = false;
  complete_ = false;
  digest_.reset();
  keep = std::min(keep, boundaries_.size());
  if (keep == 0) {
    buffer_.clear();
    boundaries_.clear();
    checkpoints_.clear();
    report_.toolResultImages = 0;
    report_.omittedImages = 0;
    report_.omittedToolUseIds.clear();
    headTally_ = text::Tally{};
  } else {
    const Boundary& last = boundaries_[keep - 1];
    buffer_.shrinkTo(last.end);
    report_.toolResultImages = last.toolResultImages;
    report_.omittedImages = last.omittedImages;
    report_.omittedToolUseIds.resize(last.omittedIds);
    boundaries_.resize(keep);
    while (!checkpoints_.empty() && checkpoints_.back().message >= keep) checkpoints_.pop_back();
  }
  return buffer_;
}

void PreparedRequest::headWritten() { headTally_ = text::tally(buffer_.view()); }

void PreparedRequest::messageWritten(const text::Tally& tally, std::uint64_t images) {
  Boundary next;
  if (!boundaries_.empty()) {
    next.tally = boundaries_.back().tally;
    next.images = boundaries_.back().images;
  }
  next.end = buffer_.size();
  next.tally += tally;
  next.images += images;
  next.toolResultImages = report_.toolResultImages;
  next.omittedImages = report_.omittedImages;
  next.omittedIds = report_.omittedToolUseIds.size();
  boundaries_.push_back(next);
}

void PreparedRequest::finishBody(const Form& form, bool cacheMark, std::size_t messagesEnd) {
  form_ = form;
  cacheMark_ = cacheMark;
  estimateTally_ = headTally_;
  images_ = 0;
  if (!boundaries_.empty()) {
    estimateTally_ += boundaries_.back().tally;
    images_ = boundaries_.back().images;
  }
  estimateTally_ += text::tally(buffer_.view().substr(messagesEnd));
  written_ = true;
  complete_ = true;
  computeDigest();
}

void PreparedRequest::computeDigest() {
  const std::string_view body = buffer_.view();
  // Resume from the last checkpoint the body still holds; without one, from
  // its start.
  std::size_t pos = 0;
  std::size_t message = 0;
  auto start = tools::Sha256::create();
  if (!checkpoints_.empty()) {
    start = checkpoints_.back().hasher.clone();
    message = checkpoints_.back().message + 1;
    pos = boundaries_[message - 1].end;
  }
  if (!start) {
    checkpoints_.clear();
    return;
  }
  tools::Sha256 hasher = std::move(*start);
  const std::size_t firstKept =
      boundaries_.size() > kCheckpointMessages ? boundaries_.size() - kCheckpointMessages : 0;
  std::erase_if(checkpoints_, [firstKept](const Checkpoint& c) { return c.message < firstKept; });
  for (; message < boundaries_.size(); ++message) {
    const std::size_t end = boundaries_[message].end;
    hasher.update(body.substr(pos, end - pos));
    pos = end;
    if (message < firstKept) continue;
    // Without a checkpoint the next body is only hashed from further back.
    if (auto checkpoint = hasher.clone()) checkpoints_.push_back(Checkpoint{message, std::move(*checkpoint)});
  }
  hasher.update(body.substr(pos));
  digest_ = hasher.finish();
}

}  // namespace varnell::provider
