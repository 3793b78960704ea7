#include "engine/base/content.hpp"

#include "engine/base/json.hpp"
#include "engine/base/panic.hpp"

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
    : a_(std::move(a)), b_(std::move(b)), c_(std::move(c)), kind_(kind) {
  if (kind_ == BlockKind::image || kind_ == BlockKind::reasoning_item) return;
  if (kind_ == BlockKind::tool_result && parseImageBlock(b_)) {
    resultImage_ = true;
    return;
  }
  text::Buffer out;
  appendJson(toRequestBlock(*this), out);
  json_ = out.take();
  jsonTally_ = text::tally(json_);
}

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
  out.source = &block;
  return out;
}

void appendJson(const RequestBlock& b, text::Buffer& out) {
  switch (b.kind) {
    case RequestBlockKind::text:
      out.appendSlice(R"({"type":"text","text":)");
      json::appendQuoted(b.a, out);
      out.append('}');
      return;
    case RequestBlockKind::thinking:
      out.appendSlice(R"({"type":"thinking","thinking":)");
      json::appendQuoted(b.a, out);
      out.append('}');
      return;
    case RequestBlockKind::tool_use:
      out.appendSlice(R"({"type":"tool_use","id":)");
      json::appendQuoted(b.a, out);
      out.appendSlice(R"(,"name":)");
      json::appendQuoted(b.b, out);
      out.appendSlice(R"(,"input":)");
      // The arguments are stored as complete JSON; an empty text would
      // leave the object without a value.
      out.appendSlice(b.c.empty() ? std::string_view("{}") : b.c);
      out.append('}');
      return;
    case RequestBlockKind::tool_result:
      out.appendSlice(R"({"type":"tool_result","tool_use_id":)");
      json::appendQuoted(b.a, out);
      out.appendSlice(R"(,"content":)");
      json::appendQuoted(b.b, out);
      if (b.isError) out.appendSlice(R"(,"is_error":true)");
      out.append('}');
      return;
    case RequestBlockKind::image:
    case RequestBlockKind::reasoning_item:
      break;
  }
  panic("content block JSON asked of an image or a reasoning item");
}

namespace {

bool sameText(std::string_view shown, std::string_view own) noexcept {
  return shown.data() == own.data() && shown.size() == own.size();
}

}  // namespace

std::optional<CachedJson> cachedJson(const RequestBlock& b) noexcept {
  const Block* s = b.source;
  if (s == nullptr || s->json().empty() || requestKindOf(s->kind()) != b.kind) return std::nullopt;
  bool same = false;
  switch (b.kind) {
    case RequestBlockKind::text:
    case RequestBlockKind::thinking:
      same = sameText(b.a, s->text());
      break;
    case RequestBlockKind::tool_use:
      same = sameText(b.a, s->toolUseId()) && sameText(b.b, s->toolName()) &&
             sameText(b.c, s->toolInput());
      break;
    case RequestBlockKind::tool_result:
      same = sameText(b.a, s->resultToolUseId()) && sameText(b.b, s->resultContent()) &&
             b.isError == s->resultIsError();
      break;
    case RequestBlockKind::image:
    case RequestBlockKind::reasoning_item:
      break;
  }
  if (!same) return std::nullopt;
  return CachedJson{s->json(), s->jsonTally()};
}

namespace {

constexpr bool isBlank(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

constexpr bool isBase64Symbol(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// A cursor over an image block's text.
class ImageScanner {
 public:
  explicit ImageScanner(std::string_view text) noexcept : text_(text) {}

  void skipBlanks() noexcept {
    while (pos_ < text_.size() && isBlank(text_[pos_])) ++pos_;
  }
  bool take(char c) noexcept {
    if (pos_ >= text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  bool atEnd() const noexcept { return pos_ == text_.size(); }

  // A string without backslashes or control bytes; its body without quotes.
  std::optional<std::string_view> string() noexcept {
    if (!take('"')) return std::nullopt;
    std::size_t start = pos_;
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c == '"') {
        std::string_view body = text_.substr(start, pos_ - start);
        ++pos_;
        return body;
      }
      if (c == '\\' || static_cast<unsigned char>(c) < 0x20) return std::nullopt;
      ++pos_;
    }
    return std::nullopt;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

bool isAcceptedImageMediaType(std::string_view type) noexcept {
  return type == "image/png" || type == "image/jpeg" || type == "image/gif" || type == "image/webp";
}

bool isImageData(std::string_view data) noexcept {
  if (data.empty() || data.size() > kMaxImageDataBytes || data.size() % 4 != 0) return false;
  std::size_t symbols = data.find('=');
  if (symbols == std::string_view::npos) symbols = data.size();
  if (data.size() - symbols > 2) return false;
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (i < symbols ? !isBase64Symbol(data[i]) : data[i] != '=') return false;
  }
  return true;
}

}  // namespace

std::optional<Image> parseImageBlock(std::string_view text) noexcept {
  if (text.size() > kMaxImageBlockBytes) return std::nullopt;
  ImageScanner scan(text);
  scan.skipBlanks();
  if (!scan.take('{')) return std::nullopt;
  bool sawType = false;
  std::optional<std::string_view> mediaType;
  std::optional<std::string_view> data;
  while (true) {
    scan.skipBlanks();
    std::optional<std::string_view> key = scan.string();
    if (!key) return std::nullopt;
    scan.skipBlanks();
    if (!scan.take(':')) return std::nullopt;
    scan.skipBlanks();
    std::optional<std::string_view> value = scan.string();
    if (!value) return std::nullopt;
    if (*key == "type") {
      if (sawType || *value != "image") return std::nullopt;
      sawType = true;
    } else if (*key == "media_type") {
      if (mediaType || !isAcceptedImageMediaType(*value)) return std::nullopt;
      mediaType = value;
    } else if (*key == "data") {
      if (data || !isImageData(*value)) return std::nullopt;
      data = value;
    } else {
      return std::nullopt;
    }
    scan.skipBlanks();
    if (scan.take(',')) continue;
    if (!scan.take('}')) return std::nullopt;
    break;
  }
  scan.skipBlanks();
  if (!scan.atEnd() || !sawType || !mediaType || !data) return std::nullopt;
  return Image{*mediaType, *data};
}

}  // namespace varnell::content
