// Request dialects: what differs between model families that speak the same
// wire protocol. A request-body writer builds the skeleton of the body and
// calls the dialect's operations at fixed places: the model's traits, the
// reasoning-effort members, additions to the system prompt, the tool choice
// actually sent and the form of an image block.
//
// A dialect is a plain record: a context handed back as the first argument
// of every operation, the operation slots and four override bytes that the
// model catalog lays over the traits. Operations only append to the buffer
// they are given; allocation failure throws std::bad_alloc, and an error
// value ends the body being written.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "engine/interface/content.hpp"
#include "engine/interface/error.hpp"
#include "engine/interface/text.hpp"
#include "engine/providers/provider.hpp"

namespace varnell::anthropic {
struct ToolScan;
}

namespace varnell::dialect {

// Reasoning-effort levels (low 3 bits of provider::ReasoningEffort::level);
// 7 is not a level.
enum class EffortLevel : std::uint8_t {
  none = 0,
  minimal = 1,
  low = 2,
  medium = 3,
  high = 4,
  xhigh = 5,
  max = 6,
};

// Where an image-input answer came from (2 bits).
enum class ImageInputSource : std::uint8_t {
  unknown = 0,
  modelFamily = 1,
  providerCatalog = 2,
  host = 3,
};

// What the request writers know about a model, one byte each.
struct ModelTraits {
  std::uint8_t reasoningFormat = 0;  // 1: thinking blocks (Messages API)
  std::uint8_t reserved1 = 0;
  std::uint8_t familyFlag = 0;  // family-specific switch read by other writers
  std::uint8_t reserved3 = 0;
  std::uint8_t reserved4 = 0;
  std::uint8_t effortVocabulary = 0;
  std::uint8_t jsonSchemaUnsupported = 0;
  std::uint8_t toolChoiceAutoOnly = 0;
  std::uint8_t promptCacheKey = 0;
  std::uint8_t parallelToolCalls = 0;
  std::uint8_t namedFamily = 0;
  // Bit 0: earlier turns' non-empty thinking blocks are sent back.
  std::uint8_t replayReasoning = 0;
  std::uint8_t thinkingChunkStyle = 0;
  std::uint8_t noSamplingParameters = 0;
  std::uint8_t threeLevelThinking = 0;
  std::uint8_t thoughtSignaturePlaceholder = 0;
  // Medium effort is sent as high.
  std::uint8_t noMediumEffort = 0;
  // Bit 0: the model reads image blocks.
  std::uint8_t imageInput = 0;
  // An ImageInputSource value (2 bits).
  std::uint8_t imageInputSource = 0;
  std::uint8_t toolResultImagesInline = 0;
  // Bit 0: images held in tool results are sent as blocks after the tool
  // results of their message.
  std::uint8_t imagesAfterToolResults = 0;
  // 2 bits: 0 adaptive thinking, 2 thinking switched on without an effort.
  std::uint8_t thinkingMode = 0;
};

// The operations one request body calls. Every slot must be filled.
struct Dialect {
  void* context = nullptr;

  // The traits of the named model.
  ModelTraits (*modelTraits)(void* context, std::string_view model) = nullptr;
  // Appends the effort and thinking members (each beginning with a comma).
  std::expected<void, Error> (*writeEffort)(void* context, const ModelTraits& traits,
                                            provider::ReasoningEffort effort,
                                            text::Buffer& body) = nullptr;
  // May append to the system prompt.
  std::expected<void, Error> (*extendSystemForEffort)(void* context, const ModelTraits& traits,
                                                      provider::ReasoningEffort effort,
                                                      text::Buffer& system) = nullptr;
  std::expected<void, Error> (*extendSystemForTools)(void* context, const ModelTraits& traits,
                                                     const anthropic::ToolScan& scan,
                                                     text::Buffer& system) = nullptr;
  // The tool choice to send for the requested one.
  provider::ToolChoice (*resolveToolChoice)(void* context, const ModelTraits& traits,
                                            const anthropic::ToolScan& scan, bool satisfied,
                                            const provider::ToolChoice& requested) = nullptr;
  // Appends one complete image block; answers whether it wrote it (when it
  // did not, it appended nothing).
  std::expected<bool, Error> (*writeImage)(void* context, const ModelTraits& traits,
                                           content::Image image, text::Buffer& out) = nullptr;

  // Overrides laid over the traits by the model catalog. When
  // overridesPresent is not 0, bit 0 of imageInputValue replaces the
  // traits' image input and imageInputSource (2 bits) their source. A
  // thinkingMode (2 bits) other than 0 replaces the traits' thinking mode
  // whatever overridesPresent says.
  std::uint8_t imageInputValue = 0;
  std::uint8_t overridesPresent = 0;
  std::uint8_t imageInputSource = 0;
  std::uint8_t thinkingMode = 0;
};

// The traits after the dialect's overrides.
ModelTraits effectiveTraits(const Dialect& dialect, std::string_view model);

// Messages-API operations.
//
// Effort and thinking members: nothing for an absent effort. none and
// minimal: ,"thinking":{"type":"disabled"} when the thinking mode is not 0,
// else nothing. low to max: ,"thinking":{"type":"enabled"} for thinking
// mode 2, otherwise ,"output_config":{"effort":WORD} then
// ,"thinking":{"type":"adaptive"}; WORD is "low", "medium" ("high" when the
// traits have noMediumEffort), "high", "max" (for xhigh and max). Level 7
// writes nothing.
std::expected<void, Error> writeAnthropicThinking(void* context, const ModelTraits& traits,
                                                  provider::ReasoningEffort effort,
                                                  text::Buffer& body);
// {"type":"image","source":{"type":"base64","media_type":M,"data":D}};
// always written.
std::expected<bool, Error> writeAnthropicImage(void* context, const ModelTraits& traits,
                                               content::Image image, text::Buffer& out);
// Appends nothing.
std::expected<void, Error> noSystemForEffort(void* context, const ModelTraits& traits,
                                             provider::ReasoningEffort effort, text::Buffer& system);
std::expected<void, Error> noSystemForTools(void* context, const ModelTraits& traits,
                                            const anthropic::ToolScan& scan, text::Buffer& system);
// The requested tool choice unchanged.
provider::ToolChoice keepToolChoice(void* context, const ModelTraits& traits,
                                    const anthropic::ToolScan& scan, bool satisfied,
                                    const provider::ToolChoice& requested);

// The traits the plain Messages-API dialect gives every model: thinking
// blocks (reasoning format 1) and image input, everything else 0 (images
// in tool results stay inside them, thinking is not replayed).
ModelTraits messagesTraits(void* context, std::string_view model);

// The plain Messages-API dialect: the operations above, no overrides.
Dialect messagesDialect();

}  // namespace varnell::dialect
