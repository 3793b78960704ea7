#include "engine/interface/content.hpp"

#include "engine/interface/panic.hpp"

namespace varnell::content {

std::string_view kindName(BlockKind kind) noexcept {
  switch (kind) {
    case BlockKind::text: return "text";
    case BlockKind::tool_use: return "tool_use";
    case BlockKind::tool_result: return "tool_result";
    case BlockKind::thinking: return "thinking";
    case BlockKind::image: return "image";
    case BlockKind::reasoning_item: return "reasoning_item";
  }
  panic("content block kind out of range");
}

std::optional<BlockKind> blockKindFromTag(std::uint8_t tag) noexcept {
  if (tag > 5) return std::nullopt;
  return static_cast<BlockKind>(tag);
}

Block::Block(BlockKind kind, std::string a, std::string b, std::string c)
    : a_(std::move(a)), b_(std::move(b)), c_(std::move(c)), kind_(kind) {}

Block Block::text(std::string text) { return Block(BlockKind::text, std::move(text), {}, {}); }

Block Block::toolUse(std::string id, std::string name, std::string inputJson) {
  return Block(BlockKind::tool_use, std::move(id), std::move(name), std::move(inputJson));
}

Block Block::toolResult(std::string toolUseId, std::string content, bool isError,
                        bool contextManagement) {
  std::string flags;
  flags.push_back(isError ? '\1' : '\0');
  flags.push_back(contextManagement ? '\1' : '\0');
  return Block(BlockKind::tool_result, std::move(toolUseId), std::move(content), std::move(flags));
}

Block Block::thinking(std::string text) { return Block(BlockKind::thinking, std::move(text), {}, {}); }

Block Block::image(std::string mediaType, std::string base64Data) {
  return Block(BlockKind::image, std::move(mediaType), std::move(base64Data), {});
}

Block Block::reasoningItem(std::string producerKey, std::string rawJson) {
  return Block(BlockKind::reasoning_item, std::move(producerKey), std::move(rawJson), {});
}

void Block::expectKind(BlockKind kind) const {
  if (kind_ != kind) panic("content block read under the wrong kind");
}

void Block::expectKind(BlockKind one, BlockKind other) const {
  if (kind_ != one && kind_ != other) panic("content block read under the wrong kind");
}

std::string_view Block::text() const {
  expectKind(BlockKind::text, BlockKind::thinking);
  return a_;
}
std::string_view Block::toolUseId() const {
  expectKind(BlockKind::tool_use);
  return a_;
}
std::string_view Block::toolName() const {
  expectKind(BlockKind::tool_use);
  return b_;
}
std::string_view Block::toolInput() const {
  expectKind(BlockKind::tool_use);
  return c_;
}
std::string_view Block::resultToolUseId() const {
  expectKind(BlockKind::tool_result);
  return a_;
}
std::string_view Block::resultContent() const {
  expectKind(BlockKind::tool_result);
  return b_;
}
bool Block::resultIsError() const {
  expectKind(BlockKind::tool_result);
  return c_[0] != '\0';
}
bool Block::resultContextManagement() const {
  expectKind(BlockKind::tool_result);
  return c_[1] != '\0';
}
void Block::setResultContextManagement(bool on) {
  expectKind(BlockKind::tool_result);
  c_[1] = on ? '\1' : '\0';
}
std::string_view Block::mediaType() const {
  expectKind(BlockKind::image);
  return a_;
}
std::string_view Block::imageData() const {
  expectKind(BlockKind::image);
  return b_;
}
std::string_view Block::producerKey() const {
  expectKind(BlockKind::reasoning_item);
  return a_;
}
std::string_view Block::rawJson() const {
  expectKind(BlockKind::reasoning_item);
  return b_;
}

RequestBlockKind requestKindOf(BlockKind kind) noexcept {
  switch (kind) {
    case BlockKind::text: return RequestBlockKind::text;
    case BlockKind::thinking: return RequestBlockKind::thinking;
    case BlockKind::tool_use: return RequestBlockKind::tool_use;
    case BlockKind::tool_result: return RequestBlockKind::tool_result;
    case BlockKind::image: return RequestBlockKind::image;
    case BlockKind::reasoning_item: return RequestBlockKind::reasoning_item;
  }
  panic("content block kind out of range");
}

RequestBlock toRequestBlock(const Block& block) {
  RequestBlock out;
  out.kind = requestKindOf(block.kind());
  switch (block.kind()) {
    case BlockKind::text:
    case BlockKind::thinking:
      out.a = block.text();
      break;
    case BlockKind::tool_use:
      out.a = block.toolUseId();
      out.b = block.toolName();
      out.c = block.toolInput();
      break;
    case BlockKind::tool_result:
      out.a = block.resultToolUseId();
      out.b = block.resultContent();
      out.isError = block.resultIsError();
      break;
    case BlockKind::image:
      out.a = block.mediaType();
      out.b = block.imageData();
      break;
    case BlockKind::reasoning_item:
      out.a = block.producerKey();
      out.b = block.rawJson();
      break;
  }
  return out;
}

}  // namespace varnell::content
