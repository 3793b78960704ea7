// Request dialects: what differs between model families that speak the same
// wire protocol. A request-body writer builds the skeleton of the body and
// calls the dialect's operations at fixed places: the model's traits, the
// reasoning-effort and thinking members, additions to the system prompt, the
// tool choice actually sent, the tool-choice, response-format, prompt-cache
// and parallel-call members, the reasoning text of a streamed delta and the
// form of an image block.
//
// A dialect is a plain record: a context handed back as the first argument
// of every operation, thirteen operation slots and a flags word whose first
// four bytes the model catalog lays over the traits. The built-in dialects
// are constants chosen by select(); their operations ignore the context.
//
// Operations only append to the buffer they are given and never read back
// what others wrote. Allocation failure throws std::bad_alloc (the text
// written so far stays in the buffer); an error value ends the body being
// written.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/content.hpp"
#include "engine/base/error.hpp"
#include "engine/base/text.hpp"
#include "engine/providers/provider.hpp"

namespace varnell::anthropic {
struct ToolScan;
}

namespace varnell::model_catalog {
struct ModelSources;
}

namespace varnell::dialect {

// Reasoning-effort levels (low 3 bits of provider::ReasoningEffort::level);
// 7 is not a level. An optional effort is a provider::ReasoningEffort.
enum class EffortLevel : std::uint8_t {
  none = 0,
  minimal = 1,
  low = 2,
  medium = 3,
  high = 4,
  xhigh = 5,
  max = 6,
};

// The wire protocol a request is written for (low 3 bits). Codes 0 to 3
// equal the provider kinds; 4 selects the fallback dialect and the traits of
// no family.
enum class Protocol : std::uint8_t {
  messagesApi = 0,
  openaiCompatible = 1,
  gemini = 2,
  bedrock = 3,
  fallback = 4,
};

// The model family of a name (low 4 bits). reasoningObject (OpenAI-compatible
// endpoints that take a "reasoning" effort object) is never detected from a
// name, only given as an override. An optional family is
// std::optional<ModelFamily>.
enum class ModelFamily : std::uint8_t {
  openai = 0,
  anthropic = 1,
  google = 2,
  zai = 3,
  moonshot = 4,
  deepseek = 5,
  qwen = 6,
  minimax = 7,
  mistral = 8,
  reasoningObject = 9,
};

// Where an image-input answer came from (2 bits).
enum class ImageInputSource : std::uint8_t {
  unknown = 0,
  modelFamily = 1,
  providerCatalog = 2,
  host = 3,
};

// What the request writers know about a model, one byte each (22 bytes).
struct ModelTraits {
  // 0 none, 1 thinking blocks (Messages API, Duvide on Bedrock), 2 GLM,
  // 3 Kimi K2, 4 DeepSeek, 5 Qwen, 6 OpenAI-compatible default, 7 Gemini,
  // 8 Kimi K3, 9 MiniMax M3 and later, 10 older MiniMax, 11 Mistral.
  std::uint8_t reasoningFormat = 0;
  std::uint8_t reserved1 = 0;
  // Duvide 4 models on the Messages API; GLM, Kimi K2 and K2.7 models on
  // OpenAI-compatible endpoints.
  std::uint8_t familyFlag = 0;
  std::uint8_t reserved3 = 0;
  std::uint8_t reserved4 = 0;
  // 0..8; writeMistralEffort reads 6 (only none and high) and 7 (low,
  // medium and high).
  std::uint8_t effortVocabulary = 0;
  std::uint8_t jsonSchemaUnsupported = 0;
  std::uint8_t toolChoiceAutoOnly = 0;
  // The model takes prompt_cache_key.
  std::uint8_t promptCacheKey = 0;
  // The model takes parallel_tool_calls.
  std::uint8_t parallelToolCalls = 0;
  // Every named family on OpenAI-compatible endpoints, and reasoning-object
  // endpoints.
  std::uint8_t namedFamily = 0;
  // Bit 0: the reasoning of earlier assistant turns is sent back.
  std::uint8_t replayReasoning = 0;
  // Mistral only: 2 earlier reasoning as "thinking" chunks, 1 variant 3.
  std::uint8_t thinkingChunkStyle = 0;
  // Neither "temperature" nor "top_p" is sent.
  std::uint8_t noSamplingParameters = 0;
  // low, medium and high are distinct; none and minimal count as low.
  std::uint8_t threeLevelThinking = 0;
  // Gemini 3 and later: a function call without a stored thought signature
  // may carry the placeholder signature.
  std::uint8_t thoughtSignaturePlaceholder = 0;
  // Medium effort is sent as high.
  std::uint8_t noMediumEffort = 0;
  // Bit 0: the model reads image blocks.
  std::uint8_t imageInput = 0;
  // An ImageInputSource value (2 bits). The built-in traits set 1
  // (modelFamily) when their rules decide image input and 0 when they do
  // not; the dialect's overrides put their own source here.
  std::uint8_t imageInputSource = 0;
  // Gemini 3 and later: PNG, JPEG and WebP images of a tool result go inside
  // the function response part.
  std::uint8_t toolResultImagesInline = 0;
  // Bit 0: images held in tool results are sent as blocks after the tool
  // results of their message.
  std::uint8_t imagesAfterToolResults = 0;
  // 2 bits: 0 adaptive thinking, 2 thinking switched on without an effort.
  // 0 in every built-in trait; the dialect's override replaces it.
  std::uint8_t thinkingMode = 0;

  bool operator==(const ModelTraits&) const = default;
};

// The required-first tool of a request's tool list, as the tool scan of the
// Messages-API body writer finds it (anthropic::scanTools, request_body.hpp):
// the tool name, argument key and value; `done` is bit 0 of the tool's flags
// byte (do not force the tool choice); `single` says a required-first tool is
// present (exactly one carries the marker); `hasSkill` is the skills-heading
// waiver (a tool named "Skill" is offered, so the system text need not
// contain "# Available skills").
using CapabilityActivation = anthropic::ToolScan;

// A requested response format. An empty schema means none.
struct ResponseFormatRequest {
  std::string_view schema;
  std::uint8_t kind = 0;  // 2 bits: 0 none, 1 json_object, 2 json_schema
  bool present = false;
};

// What a field writer answers: whether it wrote anything, or an error.
using WriteResult = std::expected<bool, Error>;

// The operations one request body calls, in slot order. Every slot must be
// filled.
struct Dialect {
  void* context = nullptr;

  // 0: appends the effort and thinking members (each beginning with a comma,
  // or into the inner member list the protocol's body names).
  std::expected<void, Error> (*writeEffort)(void* context, const ModelTraits& traits,
                                            provider::ReasoningEffort effort,
                                            text::Buffer& body) = nullptr;
  // 1: a second effort hook; the Messages-API body hands it the system text.
  std::expected<void, Error> (*extendSystemForEffort)(void* context, const ModelTraits& traits,
                                                      provider::ReasoningEffort effort,
                                                      text::Buffer& system) = nullptr;
  // 2: may append to the system text.
  std::expected<void, Error> (*extendSystemForTools)(void* context, const ModelTraits& traits,
                                                     const CapabilityActivation& activation,
                                                     text::Buffer& system) = nullptr;
  // 3: the tool choice to send for the requested one; `alreadyUsed` says the
  // required-first tool has already succeeded.
  provider::ToolChoice (*resolveToolChoice)(void* context, const ModelTraits& traits,
                                            const CapabilityActivation& activation,
                                            bool alreadyUsed,
                                            const provider::ToolChoice& requested) = nullptr;
  // 4: the reasoning text of one streamed delta (its raw JSON text), or
  // nothing.
  std::expected<std::optional<std::string>, Error> (*reasoningText)(
      void* context, std::string_view delta) = nullptr;
  // 5, 6: whether a tool-choice kind / response-format kind (0..3) is
  // accepted.
  bool (*toolChoiceAccepted)(void* context, const ModelTraits& traits, std::uint8_t kind) = nullptr;
  bool (*responseFormatAccepted)(void* context, const ModelTraits& traits,
                                 std::uint8_t kind) = nullptr;
  // 7: the tool-choice member.
  WriteResult (*toolChoiceField)(void* context, const ModelTraits& traits,
                                 const provider::ToolChoice& choice, text::Buffer& body) = nullptr;
  // 8: the response-format member.
  WriteResult (*responseFormatField)(void* context, const ModelTraits& traits,
                                     const ResponseFormatRequest& format,
                                     text::Buffer& body) = nullptr;
  // 9: the prompt-cache-key member; an empty key means none was given.
  WriteResult (*promptCacheKeyField)(void* context, const ModelTraits& traits, std::string_view key,
                                     text::Buffer& body) = nullptr;
  // 10: the parallel-tool-calls member.
  WriteResult (*parallelToolCallsField)(void* context, const ModelTraits& traits,
                                        std::optional<bool> parallel, text::Buffer& body) = nullptr;
  // 11: appends one complete image block; answers whether it wrote it (when
  // it did not, it appended nothing).
  std::expected<bool, Error> (*writeImage)(void* context, const ModelTraits& traits,
                                           content::Image image, text::Buffer& out) = nullptr;
  // 12: the traits of the named model for the protocol of the caller (its
  // provider kind).
  ModelTraits (*modelTraits)(void* context, Protocol protocol, std::string_view model) = nullptr;

  // The flags word. When overridesPresent is not 0, bit 0 of
  // imageInputValue replaces the traits' image input and imageInputSource
  // (2 bits) their source. A thinkingMode (2 bits) other than 0 replaces the
  // traits' thinking mode whatever overridesPresent says. The four further
  // bytes are carried through unchanged.
  std::uint8_t imageInputValue = 0;
  std::uint8_t overridesPresent = 0;
  std::uint8_t imageInputSource = 0;
  std::uint8_t thinkingMode = 0;
  std::array<std::uint8_t, 4> carried{};

  bool operator==(const Dialect&) const = default;
};

// The traits of slot 12 for the protocol, after the dialect's overrides.
ModelTraits effectiveTraits(const Dialect& dialect, Protocol protocol, std::string_view model);

// ---- Member lists --------------------------------------------------------

// Appends a member to an inner member list (Gemini's thinking and generation
// configurations, Bedrock's additional model request fields): a comma first
// when the list is not empty.
void appendMember(text::Buffer& list, std::string_view member);

// ---- Slot 0: effort and thinking members ---------------------------------
//
// Fragments: RE(x) ,"reasoning_effort":x   RO(x) ,"reasoning":{"effort":x}
// OC(x) ,"output_config":{"effort":x}      TA ,"thinking":{"type":"adaptive"}
// TD ,"thinking":{"type":"disabled"}        TE ,"thinking":{"type":"enabled"}
// TK ,"thinking":{"type":"enabled","keep":"all"}
// TC ,"thinking":{"type":"enabled"},"clear_thinking":false
// CT ,"clear_thinking":false                RS ,"reasoning_split":true
// ET ,"enable_thinking":true                EF ,"enable_thinking":false
// (x is the effort name as a JSON string). Each writer's text per effort
// (absent, none, minimal, low, medium, high, xhigh, max) is listed in
// dialect.cpp; level 7 writes nothing.

using EffortWriter = std::expected<void, Error>(void* context, const ModelTraits& traits,
                                                provider::ReasoningEffort effort,
                                                text::Buffer& body);

EffortWriter writeOpenaiReasoningEffort;
EffortWriter writeReasoningObjectEffort;
EffortWriter writeMinimaxAdaptiveSplit;
EffortWriter writeMinimaxM3Split;
EffortWriter writeReasoningSplit;
EffortWriter writeMinimaxAdaptive;
EffortWriter writeMinimaxM3Thinking;
EffortWriter writeEnableThinking;
EffortWriter writeQwenMessagesThinking;
EffortWriter writeDeepseekThinking;
EffortWriter writeDeepseekMessagesThinking;
EffortWriter writeKimiK3NamedEffort;
EffortWriter writeKimiK3Effort;
EffortWriter writeKimiK2Thinking;
EffortWriter writeKimiKeepAll;
EffortWriter writeKimiMessagesEffort;
EffortWriter writeGlmNewThinking;
EffortWriter writeGlmThinking;

// Messages API, by the traits' thinking mode m: absent writes nothing; none
// and minimal write nothing when m is 0, TD otherwise; low to max write TE
// when m is 2, otherwise OC(x) then TA with x "low", "medium" ("high" under
// noMediumEffort), "high", "max" (xhigh and max).
EffortWriter writeAnthropicThinking;
// By effortVocabulary: 7 maps none, minimal and low to RE("low"), medium to
// RE("medium"), high and up to RE("high"); 6 maps none and minimal to
// RE("none"), low and up to RE("high"); any other vocabulary and an absent
// effort write nothing.
EffortWriter writeMistralEffort;
// Into Gemini's thinking configuration: "thinking_level":"low"|"medium"|
// "high". With threeLevelThinking: none to low "low", medium "medium", high
// and up "high"; without it: none and minimal nothing, low "low", medium and
// up "high".
EffortWriter writeGeminiThinkingLevel;
// Into Bedrock's additional fields (gpt-oss): "reasoning_effort":"low" for
// low, "medium" for medium, "high" for high to max; nothing otherwise.
EffortWriter writeBedrockReasoningEffort;

// Duvide thinking on Bedrock. `samplingGiven`: the request carries a
// temperature or top-p; `toolChoiceForces`: its tool choice is "any",
// "required" or "tool".
struct BedrockThinkingRequest {
  std::uint32_t maxTokens = 0;
  bool samplingGiven = false;
  bool toolChoiceForces = false;
};
struct BedrockThinkingResult {
  bool written = false;
  // Whether the body may send temperature / top-p, and a tool choice.
  bool samplingAllowed = true;
  bool toolChoiceAllowed = true;
};
// Appends to the additional-fields member list, by generation (1 to 4;
// anything else writes nothing and allows both), with c = samplingGiven or
// toolChoiceForces:
//   1: low to max: budget thinking when c is false and maxTokens > 1024.
//   2: none/minimal: disabled unless c; low to max: adaptive unless c.
//   3: absent: disabled when c; none/minimal: disabled; low to max:
//      adaptive, or disabled when c.
//   4: low to max: adaptive (c ignored); forbids sampling and tool choice.
// Budget thinking: "thinking":{"type":"enabled","budget_tokens":N} with N =
// max(1024, min(B, maxTokens - 1)), B 2048 low, 8192 medium, 16384 high,
// 24576 xhigh and max. Disabled: "thinking":{"type":"disabled"}.
std::expected<BedrockThinkingResult, Error> writeBedrockDuvideThinking(
    std::uint8_t generation, bool xhighAccepted, provider::ReasoningEffort effort,
    const BedrockThinkingRequest& request, text::Buffer& fields);
// "thinking":{"type":"adaptive"},"output_config":{"effort":x} with x "low",
// "medium", "high", for xhigh "xhigh" when accepted else "max", "max".
void appendAdaptiveEffort(EffortLevel level, bool xhighAccepted, text::Buffer& fields);
// Slot-0 forms with max tokens 4294967295 and c false: generation 1; 2 with
// xhigh; 2 without; 3; 4.
EffortWriter bedrockDuvideBudget;
EffortWriter bedrockDuvideAdaptiveXhigh;
EffortWriter bedrockDuvideAdaptive;
EffortWriter bedrockDuvideGen3;
EffortWriter bedrockDuvideGen4;

// ---- Slots 1 to 3 --------------------------------------------------------

// Slots 0 and 1: appends nothing.
std::expected<void, Error> noop(void* context, const ModelTraits& traits,
                                provider::ReasoningEffort effort, text::Buffer& buffer);
// Slot 2: appends nothing.
std::expected<void, Error> noop(void* context, const ModelTraits& traits,
                                const CapabilityActivation& activation, text::Buffer& system);

// GLM: the "# Model-specific capability activation" paragraph, once per
// prompt, when the prompt lists skills (or the waiver is set), followed by
// the required-first sentence when the activation's required-first tool is
// Skill with a valid "name" argument.
std::expected<void, Error> writeCapabilityActivation(void* context, const ModelTraits& traits,
                                                     const CapabilityActivation& activation,
                                                     text::Buffer& system);

// The requested tool choice unchanged.
provider::ToolChoice keepToolChoice(void* context, const ModelTraits& traits,
                                    const CapabilityActivation& activation, bool alreadyUsed,
                                    const provider::ToolChoice& requested);
// GLM on the Messages API: a present request or an already used tool keeps
// the request; otherwise a required-first tool without bit 0 of its flags
// is forced ({"tool", its name}); else no tool choice.
provider::ToolChoice forceRequiredFirstTool(void* context, const ModelTraits& traits,
                                            const CapabilityActivation& activation,
                                            bool alreadyUsed,
                                            const provider::ToolChoice& requested);

// ---- Slot 4: reasoning text of a streamed delta --------------------------

// The unescaped string after the first "reasoning_content": of the delta; an
// empty string, another value type or a control byte in the string gives
// nothing.
std::expected<std::optional<std::string>, Error> readReasoningContent(void* context,
                                                                      std::string_view delta);
// "reasoning" first; when it gives no text, "reasoning_content".
std::expected<std::optional<std::string>, Error> readReasoningOrContent(void* context,
                                                                        std::string_view delta);
// Always nothing.
std::expected<std::optional<std::string>, Error> noReasoningText(void* context,
                                                                 std::string_view delta);

// ---- Slots 5 and 6 -------------------------------------------------------

// toolChoiceAutoOnly accepts only kind 1; otherwise every kind.
bool acceptsToolChoice(void* context, const ModelTraits& traits, std::uint8_t kind);
// json_object (1) always; json_schema (2) unless jsonSchemaUnsupported;
// never 0 or 3.
bool acceptsResponseFormat(void* context, const ModelTraits& traits, std::uint8_t kind);

// ---- Slots 7 to 10 -------------------------------------------------------

// OpenAI-compatible ,"tool_choice": "none"; "auto" (also for anything under
// toolChoiceAutoOnly); "required" for "any" and "required";
// {"type":"function","function":{"name":N}} for "tool" with a name
// ("required" without); other choices and an absent one write nothing.
WriteResult writeToolChoice(void* context, const ModelTraits& traits,
                            const provider::ToolChoice& choice, text::Buffer& body);
// ,"tool_config":{"function_calling_config":{"mode":M[,"allowed_function_names":[N]]}}
// with M "AUTO", "ANY" (any, required, tool; the name only for tool),
// "NONE"; other choices write nothing.
WriteResult writeGeminiToolConfig(void* context, const ModelTraits& traits,
                                  const provider::ToolChoice& choice, text::Buffer& body);
// ,"response_format":{"type":"json_object"} for kind 1, and for kind 2
// without a schema or under jsonSchemaUnsupported; kind 2 with a schema:
// ,"response_format":{"type":"json_schema","json_schema":{"name":"response","schema":S}}
// with S as given; kinds 0 and 3 write nothing.
WriteResult writeResponseFormat(void* context, const ModelTraits& traits,
                                const ResponseFormatRequest& format, text::Buffer& body);
// Into Gemini's generation configuration, for any present kind but 0:
// "response_mime_type":"application/json" (the schema is not sent).
WriteResult writeGeminiResponseMime(void* context, const ModelTraits& traits,
                                    const ResponseFormatRequest& format, text::Buffer& generation);
// ,"prompt_cache_key":K when the traits take it and a key is given.
WriteResult writePromptCacheKey(void* context, const ModelTraits& traits, std::string_view key,
                                text::Buffer& body);
// ,"parallel_tool_calls":true|false when the traits take it and a value is
// given.
WriteResult writeParallelToolCalls(void* context, const ModelTraits& traits,
                                   std::optional<bool> parallel, text::Buffer& body);

// Slots 7 to 11 of dialects that send none of these: nothing, written false.
WriteResult writeNothing(void* context, const ModelTraits& traits,
                         const provider::ToolChoice& choice, text::Buffer& body);
WriteResult writeNothing(void* context, const ModelTraits& traits,
                         const ResponseFormatRequest& format, text::Buffer& body);
WriteResult writeNothing(void* context, const ModelTraits& traits, std::string_view key,
                         text::Buffer& body);
WriteResult writeNothing(void* context, const ModelTraits& traits, std::optional<bool> parallel,
                         text::Buffer& body);
WriteResult writeNothing(void* context, const ModelTraits& traits, content::Image image,
                         text::Buffer& out);

// ---- Slot 11: image blocks -----------------------------------------------

// {"type":"image","source":{"type":"base64","media_type":M,"data":D}}.
WriteResult writeAnthropicImage(void* context, const ModelTraits& traits, content::Image image,
                                text::Buffer& out);
// {"type":"image_url","image_url":{"url":"data:M;base64,D"}}.
WriteResult writeImageUrlBlock(void* context, const ModelTraits& traits, content::Image image,
                               text::Buffer& out);
// {"inline_data":{"mime_type":M,"data":D}}.
WriteResult writeGeminiInlineImage(void* context, const ModelTraits& traits, content::Image image,
                                   text::Buffer& out);
// {"image":{"format":F,"source":{"bytes":D}}} with F "png", "jpeg", "gif" or
// "webp" from the media type (ignoring case); any other media type writes
// nothing, written false.
WriteResult writeBedrockImage(void* context, const ModelTraits& traits, content::Image image,
                              text::Buffer& out);
// data:M;base64,D with both parts escaped for a JSON string, no quotes.
void writeImageDataUrl(content::Image image, text::Buffer& out);

// ---- Slot 12: traits -----------------------------------------------------

// The built-in traits of a model for a protocol (see dialect.cpp for the
// values): protocol 0 thinking blocks; protocol 1 by the detected family;
// protocol 2 Gemini; protocol 3 Bedrock; protocol 4 almost nothing.
ModelTraits baseTraits(Protocol protocol, std::string_view model);
// Slot forms. traitsOf is baseTraits. The family forms give, for protocol 1,
// their own family's row whatever the name (so an override takes effect) and
// baseTraits for other protocols; deepseekMessagesTraits is baseTraits with
// replayReasoning; bedrockTraits is always baseTraits(bedrock, name).
ModelTraits traitsOf(void* context, Protocol protocol, std::string_view model);
ModelTraits reasoningObjectTraits(void* context, Protocol protocol, std::string_view model);
ModelTraits mistralTraits(void* context, Protocol protocol, std::string_view model);
ModelTraits minimaxTraits(void* context, Protocol protocol, std::string_view model);
ModelTraits qwenTraits(void* context, Protocol protocol, std::string_view model);
ModelTraits deepseekTraits(void* context, Protocol protocol, std::string_view model);
ModelTraits kimiTraits(void* context, Protocol protocol, std::string_view model);
ModelTraits glmTraits(void* context, Protocol protocol, std::string_view model);
ModelTraits deepseekMessagesTraits(void* context, Protocol protocol, std::string_view model);
ModelTraits bedrockTraits(void* context, Protocol protocol, std::string_view model);

// ---- The built-in dialects -----------------------------------------------

// The 31 built-in dialects, named as select() reports them.
enum class BuiltinDialect : std::uint8_t {
  anthropicMessages,
  glmMessages,
  kimiMessages,
  deepseekMessages,
  qwenMessages,
  minimaxMessagesAdaptive,
  minimaxMessagesM3,
  minimaxMessages,
  openaiChat,
  reasoningObjectChat,
  mistralChat,
  minimaxChatAdaptive,
  minimaxChatM3,
  minimaxChatSplit,
  qwenChat,
  deepseekChat,
  kimiK3NamedChat,
  kimiK3Chat,
  kimiK2Chat,
  kimiChat,
  glmChatNew,
  glmChat,
  gemini,
  bedrockDefault,
  bedrockGptOss,
  bedrockDuvideBudget,
  bedrockDuvideAdaptiveXhigh,
  bedrockDuvideAdaptive,
  bedrockDuvideGen3,
  bedrockDuvideGen4,
  fallback,
};
inline constexpr std::size_t kBuiltinDialectCount = 31;

// The dialect record of a built-in dialect (context 1, flags clear).
Dialect builtin(BuiltinDialect which);
// Which built-in dialect select() takes for the arguments.
BuiltinDialect selectBuiltin(Protocol protocol, std::optional<ModelFamily> family,
                             std::string_view model);

// The request dialect of a model: the family is the override when present,
// else detected from the name (for Bedrock, the vendor segment of the model
// id); then the protocol's dialect for the family, version or variant.
Dialect select(Protocol protocol, std::optional<ModelFamily> family, std::string_view model);
// The same in the shape of a dialect resolver; the context is ignored.
void selectCopy(Dialect& out, void* context, Protocol protocol, std::optional<ModelFamily> family,
                std::string_view model);

// The plain Messages-API dialect: anthropicMessages' operations with the
// fixed traits of messagesTraits, no overrides. Test bodies start from it.
Dialect messagesDialect();
// Thinking blocks (reasoning format 1) and image input, everything else 0
// (images in tool results stay inside them, thinking is not replayed).
ModelTraits messagesTraits(void* context, std::string_view model);

// The image-input answer of a resolved dialect for a protocol: the override
// when present, else slot 12's image input with source modelFamily when the
// traits decide it and unknown otherwise.
provider::ModelCapabilities imageInputAnswer(const Dialect& dialect, Protocol protocol,
                                             std::string_view model);

}  // namespace varnell::dialect

namespace varnell::provider {

// How a provider client finds the dialect of a model. Sessions install one
// that looks up the dialects they registered first; the default is
// dialect::selectCopy.
struct DialectResolver {
  void* context = nullptr;
  void (*resolve)(dialect::Dialect& out, void* context, dialect::Protocol protocol,
                  std::optional<dialect::ModelFamily> family,
                  std::string_view model) = &dialect::selectCopy;
};

}  // namespace varnell::provider

namespace varnell::model_catalog {

// What resolveDialect reads of a Messages-API provider client.
struct DialectInputs {
  provider::DialectResolver resolver;
  // The client's current model and the family it holds for it.
  std::string_view currentModel;
  std::optional<dialect::ModelFamily> currentModelFamily;
  // The client's family override.
  std::optional<dialect::ModelFamily> familyOverride;
  // Catalog entries and host declarations; null reads as none.
  const ModelSources* sources = nullptr;
};

// The dialect of a model for the Messages-API provider: the client's
// resolver asked with protocol 0 and the family (the current model's family
// when the name is the current model byte for byte, else the client's
// override), with the image-input override taken from the host's
// declaration (source host), else the catalog entry (source
// providerCatalog), else left as the dialect has it, and the catalog entry's
// thinking mode (0 without an entry).
dialect::Dialect resolveDialect(const DialectInputs& inputs, std::string_view model);

// Capability codes 0 to 6 of a model for a provider kind; 6 (image input)
// from the built-in traits of the kind's protocol, the others from the name.
bool supportsCapability(provider::ProviderKind kind, std::string_view model, std::uint8_t code);

}  // namespace varnell::model_catalog
