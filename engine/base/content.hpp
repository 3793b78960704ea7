// Content blocks: the typed parts of a message. A block holds a kind tag and
// up to three owned byte strings whose meaning depends on the kind. Request
// lists (what the model request writers read) number the kinds differently
// and borrow the conversation's texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/text.hpp"

namespace varnell::content {

// The conversation's numbering.
enum class BlockKind : std::uint8_t {
  text = 0,
  tool_use = 1,
  tool_result = 2,
  thinking = 3,
  image = 4,
  reasoning_item = 5,
};

// The numbering of request message lists.
enum class RequestBlockKind : std::uint8_t {
  text = 0,
  thinking = 1,
  tool_use = 2,
  tool_result = 3,
  image = 4,
  reasoning_item = 5,
};

// "text", "tool_use", "tool_result", "thinking", "image", "reasoning_item".
std::string_view kindName(BlockKind kind) noexcept;
// A tag above 5 is not a kind.
std::optional<BlockKind> blockKindFromTag(std::uint8_t tag) noexcept;

class Block {
 public:
  static Block text(std::string text);
  static Block toolUse(std::string id, std::string name, std::string inputJson);
  static Block toolResult(std::string toolUseId, std::string content, bool isError,
                          bool contextManagement = false);
  static Block thinking(std::string text);
  static Block image(std::string mediaType, std::string base64Data);
  static Block reasoningItem(std::string producerKey, std::string rawJson);

  BlockKind kind() const noexcept { return kind_; }

  // Field access under the block's own kind; any other kind stops the process.
  std::string_view text() const;             // text and thinking
  std::string_view toolUseId() const;        // tool_use
  std::string_view toolName() const;         // tool_use
  std::string_view toolInput() const;        // tool_use
  std::string_view resultToolUseId() const;  // tool_result
  std::string_view resultContent() const;    // tool_result
  bool resultIsError() const;                // tool_result
  bool resultContextManagement() const;      // tool_result
  void setResultContextManagement(bool on);  // tool_result
  std::string_view mediaType() const;        // image
  std::string_view imageData() const;        // image
  std::string_view producerKey() const;      // reasoning_item
  std::string_view rawJson() const;          // reasoning_item

  // The block as one JSON object of a request message's content (the form
  // of appendJson), written once when the block is made so that requests
  // copy it instead of escaping the texts again, with its tally (the
  // token estimate's count and the UTF-8 check, also done once). Empty for
  // an image, a reasoning item and a tool result whose content holds an
  // image: how those travel depends on the model.
  std::string_view json() const noexcept { return json_; }
  const text::Tally& jsonTally() const noexcept { return jsonTally_; }
  // A tool result whose content holds an image (parseImageBlock), decided
  // once when the block is made; false for every other block.
  bool resultHoldsImage() const noexcept { return resultImage_; }

 private:
  Block(BlockKind kind, std::string a, std::string b, std::string c);
  void expectKind(BlockKind kind) const;
  void expectKind(BlockKind one, BlockKind other) const;

  // A, B and C of the block record; a tool result keeps its two flags in C.
  std::string a_, b_, c_;
  std::string json_;
  text::Tally jsonTally_;
  BlockKind kind_;
  bool resultImage_ = false;
};

// A block of a request list: the request numbering and borrowed texts.
struct RequestBlock {
  RequestBlockKind kind = RequestBlockKind::text;
  std::string_view a;
  std::string_view b;
  std::string_view c;
  bool isError = false;
  // The conversation block it was made from (toRequestBlock), whose JSON
  // form a writer may copy while the request block still shows exactly that
  // block's texts; null for a block made up by the request's builder.
  const Block* source = nullptr;
};

// The JSON object of a request block in a message's content:
//   text         {"type":"text","text":A}
//   thinking     {"type":"thinking","thinking":A}
//   tool_use     {"type":"tool_use","id":A,"name":B,"input":C}  (C verbatim, {} when empty)
//   tool_result  {"type":"tool_result","tool_use_id":A,"content":B} with
//                ,"is_error":true before the brace when isError is set
// with every text but the tool input quoted (json::appendQuoted). Images,
// reasoning items and tool results holding images are the request writer's.
void appendJson(const RequestBlock& block, text::Buffer& out);

// The JSON object of a request block copied from its source block: present
// when the block has a source whose json() is not empty, of the same kind,
// and the block's texts are the source's own (the same bytes at the same
// addresses) with the same error flag.
struct CachedJson {
  std::string_view json;
  text::Tally tally;
};
std::optional<CachedJson> cachedJson(const RequestBlock& block) noexcept;

// Maps a conversation block to its request form: text A; thinking A; tool_use
// A, B, C; tool_result A, B and is_error; image A, B; reasoning_item A, B.
RequestBlock toRequestBlock(const Block& block);
RequestBlockKind requestKindOf(BlockKind kind) noexcept;

// An image as the engine passes it in a text (a tool result's content): one
// JSON object with exactly the members "type" ("image"), "media_type" (one of
// "image/png", "image/jpeg", "image/gif", "image/webp") and "data" (base64),
// in any order, whitespace allowed around the object and its tokens. Both
// fields are slices of the text.
struct Image {
  std::string_view mediaType;
  std::string_view data;
};

inline constexpr std::size_t kMaxImageBlockBytes = 5000512;
inline constexpr std::size_t kMaxImageDataBytes = 5000000;

// The image a text holds, or nothing when the text is anything else: longer
// than kMaxImageBlockBytes, another member or value type, a string with a
// backslash or a control byte, a repeated member, another media type, data
// that is empty, longer than kMaxImageDataBytes, not a multiple of 4 long or
// not base64 with at most two trailing "=", or text after the object.
// Allocates nothing.
std::optional<Image> parseImageBlock(std::string_view text) noexcept;

// What stands for an image in a token estimate: an image block counts as a
// text block of the first, a tool result holding an image as the same result
// with the second as its content.
inline constexpr std::string_view kImagePlaceholderText = "[image]";
inline constexpr std::string_view kImageToolResultPlaceholderText = "[image tool result]";

}  // namespace varnell::content
