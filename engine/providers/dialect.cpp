#include "engine/providers/dialect.hpp"

#include <algorithm>
#include <charconv>
#include <initializer_list>

#include "engine/base/json.hpp"
#include "engine/providers/model_catalog.hpp"
#include "engine/providers/request_body.hpp"

namespace varnell::dialect {
namespace {

using text::containsIgnoreCase;

// ---- Effort names and fragments --------------------------------------------

constexpr std::array<std::string_view, 7> kEffortNames{"none", "minimal", "low", "medium",
                                                       "high", "xhigh",   "max"};

std::string_view effortName(EffortLevel level) {
  return kEffortNames[static_cast<std::size_t>(level) % kEffortNames.size()];
}

void appendName(text::Buffer& out, EffortLevel level) {
  json::appendQuoted(effortName(level), out);
}

void appendDecimal(text::Buffer& out, std::uint64_t n) {
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.appendSlice(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

// The pieces an effort writer is made of; the effort word matters only for
// RE, RO and OC.
enum class Frag : std::uint8_t { RE, RO, OC, TA, TD, TE, TK, TC, CT, RS, ET, EF };

struct Piece {
  Frag frag = Frag::RS;
  EffortLevel word = EffortLevel::none;
};

struct Row {
  std::array<Piece, 3> pieces{};
  std::uint8_t count = 0;
};

// One row per effort: absent, none, minimal, low, medium, high, xhigh, max.
using EffortTable = std::array<Row, 8>;

template <class... P>
constexpr Row row(P... pieces) {
  return Row{{pieces...}, static_cast<std::uint8_t>(sizeof...(pieces))};
}

constexpr Piece RE(EffortLevel x) { return {Frag::RE, x}; }
constexpr Piece RO(EffortLevel x) { return {Frag::RO, x}; }
constexpr Piece OC(EffortLevel x) { return {Frag::OC, x}; }
constexpr Piece TA{Frag::TA};
constexpr Piece TD{Frag::TD};
constexpr Piece TE{Frag::TE};
constexpr Piece TK{Frag::TK};
constexpr Piece TC{Frag::TC};
constexpr Piece CT{Frag::CT};
constexpr Piece RS{Frag::RS};
constexpr Piece ET{Frag::ET};
constexpr Piece EF{Frag::EF};

constexpr EffortLevel None = EffortLevel::none;
constexpr EffortLevel Minimal = EffortLevel::minimal;
constexpr EffortLevel Low = EffortLevel::low;
constexpr EffortLevel Medium = EffortLevel::medium;
constexpr EffortLevel High = EffortLevel::high;
constexpr EffortLevel Xhigh = EffortLevel::xhigh;
constexpr EffortLevel Max = EffortLevel::max;

void appendPiece(text::Buffer& out, Piece piece) {
  switch (piece.frag) {
    case Frag::RE:
      out.appendSlice(R"(,"reasoning_effort":)");
      appendName(out, piece.word);
      return;
    case Frag::RO:
      out.appendSlice(R"(,"reasoning":{"effort":)");
      appendName(out, piece.word);
      out.append('}');
      return;
    case Frag::OC:
      out.appendSlice(R"(,"output_config":{"effort":)");
      appendName(out, piece.word);
      out.append('}');
      return;
    case Frag::TA:
      out.appendSlice(R"(,"thinking":{"type":"adaptive"})");
      return;
    case Frag::TD:
      out.appendSlice(R"(,"thinking":{"type":"disabled"})");
      return;
    case Frag::TE:
      out.appendSlice(R"(,"thinking":{"type":"enabled"})");
      return;
    case Frag::TK:
      out.appendSlice(R"(,"thinking":{"type":"enabled","keep":"all"})");
      return;
    case Frag::TC:
      out.appendSlice(R"(,"thinking":{"type":"enabled"},"clear_thinking":false)");
      return;
    case Frag::CT:
      out.appendSlice(R"(,"clear_thinking":false)");
      return;
    case Frag::RS:
      out.appendSlice(R"(,"reasoning_split":true)");
      return;
    case Frag::ET:
      out.appendSlice(R"(,"enable_thinking":true)");
      return;
    case Frag::EF:
      out.appendSlice(R"(,"enable_thinking":false)");
      return;
  }
}

// The row of an optional effort: 0 absent, level + 1 otherwise; nothing for
// level 7.
std::optional<std::size_t> rowIndex(provider::ReasoningEffort effort) {
  if (!effort.present) return 0;
  const std::uint8_t level = effort.level & 7;
  if (level == 7) return std::nullopt;
  return static_cast<std::size_t>(level) + 1;
}

std::expected<void, Error> writeRow(const EffortTable& table, provider::ReasoningEffort effort,
                                    text::Buffer& body) {
  const std::optional<std::size_t> index = rowIndex(effort);
  if (!index) return {};
  const Row& r = table[*index];
  for (std::size_t i = 0; i < r.count; ++i) appendPiece(body, r.pieces[i]);
  return {};
}

// The level of a present effort other than 7.
std::optional<EffortLevel> presentLevel(provider::ReasoningEffort effort) {
  if (!effort.present || (effort.level & 7) == 7) return std::nullopt;
  return static_cast<EffortLevel>(effort.level & 7);
}

// The texts of the table writers, per effort: absent, none, minimal, low,
// medium, high, xhigh, max.
constexpr EffortTable kOpenaiReasoningEffort{row(),          row(),           row(),
                                             row(RE(Low)),   row(RE(Medium)), row(RE(High)),
                                             row(RE(Xhigh)), row(RE(Max))};
constexpr EffortTable kReasoningObjectEffort{row(),          row(RO(None)),   row(RO(Minimal)),
                                             row(RO(Low)),   row(RO(Medium)), row(RO(High)),
                                             row(RO(Xhigh)), row(RO(Max))};
constexpr EffortTable kMinimaxAdaptiveSplit{row(TA, RS),
                                            row(TA, RE(Low), RS),
                                            row(TA, RE(Low), RS),
                                            row(TA, RE(Low), RS),
                                            row(TA, RE(Medium), RS),
                                            row(TA, RE(High), RS),
                                            row(TA, RE(Xhigh), RS),
                                            row(TA, RE(Max), RS)};
constexpr EffortTable kMinimaxM3Split{row(TA, RS), row(TD, RS), row(TD, RS), row(TA, RS),
                                      row(TA, RS), row(TA, RS), row(TA, RS), row(TA, RS)};
constexpr EffortTable kReasoningSplit{row(RS), row(RS), row(RS), row(RS),
                                      row(RS), row(RS), row(RS), row(RS)};
constexpr EffortTable kMinimaxAdaptive{
    row(TA),           row(OC(Low), TA),   row(OC(Low), TA), row(OC(Low), TA), row(OC(Medium), TA),
    row(OC(High), TA), row(OC(Xhigh), TA), row(OC(Max), TA)};
constexpr EffortTable kMinimaxM3Thinking{row(TA), row(TD), row(TD), row(TA),
                                         row(TA), row(TA), row(TA), row(TA)};
constexpr EffortTable kEnableThinking{row(ET), row(EF), row(EF), row(ET),
                                      row(ET), row(ET), row(ET), row(ET)};
constexpr EffortTable kQwenMessagesThinking{row(TE),
                                            row(TD),
                                            row(TD),
                                            row(OC(Low), TE),
                                            row(OC(Medium), TE),
                                            row(OC(Xhigh), TE),
                                            row(OC(Xhigh), TE),
                                            row(OC(Xhigh), TE)};
constexpr EffortTable kDeepseekThinking{row(TE),          row(TD),           row(TD),
                                        row(TE, RE(Low)), row(TE, RE(High)), row(TE, RE(High)),
                                        row(TE, RE(Max)), row(TE, RE(Max))};
constexpr EffortTable kDeepseekMessagesThinking{row(),
                                                row(TD),
                                                row(TD),
                                                row(OC(Low), TE),
                                                row(OC(High), TE),
                                                row(OC(High), TE),
                                                row(OC(Max), TE),
                                                row(OC(Max), TE)};
constexpr EffortTable kKimiK3NamedEffort{row(RE(Max)),  row(RE(Max)),  row(RE(Max)), row(RE(Low)),
                                         row(RE(High)), row(RE(High)), row(RE(Max)), row(RE(Max))};
constexpr EffortTable kKimiK3Effort{row(),         row(),         row(),        row(RE(Low)),
                                    row(RE(High)), row(RE(High)), row(RE(Max)), row(RE(Max))};
constexpr EffortTable kKimiK2Thinking{row(TK), row(TD), row(TD), row(TK),
                                      row(TK), row(TK), row(TK), row(TK)};
constexpr EffortTable kKimiKeepAll{row(TK), row(TK), row(TK), row(TK),
                                   row(TK), row(TK), row(TK), row(TK)};
constexpr EffortTable kKimiMessagesEffort{row(),         row(OC(Max)),  row(OC(Max)), row(OC(Low)),
                                          row(OC(High)), row(OC(High)), row(OC(Max)), row(OC(Max))};
constexpr EffortTable kGlmNewThinking{row(TC),          row(TC, RE(Low)),  row(TC, RE(Low)),
                                      row(TC, RE(Low)), row(TC, RE(High)), row(TC, RE(High)),
                                      row(TC, RE(Max)), row(TC, RE(Max))};
constexpr EffortTable kGlmThinking{row(TE, CT),
                                   row(TD),
                                   row(TD),
                                   row(TE, CT, RE(Low)),
                                   row(TE, CT, RE(Medium)),
                                   row(TE, CT, RE(High)),
                                   row(TE, CT, RE(Xhigh)),
                                   row(TE, CT, RE(Max))};

// ---- Raw string scan of a delta ---------------------------------------------

bool isJsonBlank(char c) {
  return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ';
}

// The raw (still escaped) string value after the first "key": of the text:
// blanks may precede the value, which must be a string; a control byte in it
// or a missing closing quote gives nothing.
std::optional<std::string_view> stringAfterKey(std::string_view text, std::string_view key) {
  std::string pattern;
  pattern.reserve(key.size() + 3);
  pattern.push_back('"');
  pattern.append(key);
  pattern.append("\":");
  const std::size_t at = text.find(pattern);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t i = at + pattern.size();
  while (i < text.size() && isJsonBlank(text[i])) ++i;
  if (i >= text.size() || text[i] != '"') return std::nullopt;
  const std::size_t start = i + 1;
  for (std::size_t j = start; j < text.size(); ++j) {
    const auto byte = static_cast<unsigned char>(text[j]);
    if (byte < 0x20) return std::nullopt;
    if (byte == '"') return text.substr(start, j - start);
    if (byte == '\\') {
      ++j;
      if (j < text.size() && static_cast<unsigned char>(text[j]) < 0x20) return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<std::string> reasoningAfterKey(std::string_view delta, std::string_view key) {
  const std::optional<std::string_view> raw = stringAfterKey(delta, key);
  if (!raw) return std::nullopt;
  std::string value = json::unescapeString(*raw);
  if (value.empty()) return std::nullopt;
  return value;
}

// ---- Capability activation --------------------------------------------------

constexpr std::string_view kSkillsHeading = "# Available skills";
constexpr std::string_view kActivationHeading = "# Model-specific capability activation";
constexpr std::string_view kActivationParagraph =
    "# Model-specific capability activation\n"
    "When one available Skill clearly matches the current request, invoking that Skill is a\n"
    "blocking requirement: call the `Skill` tool before any other tool or task response, then\n"
    "follow the returned instructions. Do not merely imitate, mention, or summarize the Skill.\n"
    "Do not call Skill when no listed description clearly matches, and never guess a name.";

bool isAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A skill name that needs no escaping: 1 to 128 bytes, a letter, digit or
// '_' first, then letters, digits, '_', '-' or ':'.
bool isRequiredSkillName(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  if (!isAsciiAlnum(name[0]) && name[0] != '_') return false;
  return std::all_of(name.begin() + 1, name.end(),
                     [](char c) { return isAsciiAlnum(c) || c == '_' || c == '-' || c == ':'; });
}

std::optional<std::string_view> requiredFirstSkill(const CapabilityActivation& activation) {
  if (!activation.single || activation.name != "Skill") return std::nullopt;
  if (!activation.argumentKey || *activation.argumentKey != "name") return std::nullopt;
  if (!activation.argumentValue || !isRequiredSkillName(*activation.argumentValue)) {
    return std::nullopt;
  }
  return *activation.argumentValue;
}

// ---- Traits -----------------------------------------------------------------

void setImage(ModelTraits& traits, bool supported, bool decided) {
  traits.imageInput = supported ? 1 : 0;
  traits.imageInputSource =
      decided ? static_cast<std::uint8_t>(ImageInputSource::modelFamily) : std::uint8_t{0};
}

void setBuiltinImage(ModelTraits& traits, std::string_view model) {
  const model_catalog::BuiltinImage image = model_catalog::builtinImageInput(model);
  setImage(traits, image.supported, image.decided);
}

bool isDuvide4(std::string_view model) {
  return containsIgnoreCase(model, "duvide-opus-4") ||
         containsIgnoreCase(model, "duvide-sonnet-4") ||
         containsIgnoreCase(model, "duvide-haiku-4");
}

// GLM 5.3 and later (the newer thinking switches, medium sent as high).
bool isNewGlm(std::string_view model) {
  const std::optional<model_catalog::Version> v = model_catalog::versionAfter(model, "glm-");
  return v && (v->major >= 6 || (v->major == 5 && v->minor >= 3));
}

enum class MinimaxVersion : std::uint8_t { older, m3, later };

MinimaxVersion minimaxVersion(std::string_view model) {
  std::optional<model_catalog::Version> v = model_catalog::versionAfter(model, "minimax-m");
  if (!v) v = model_catalog::versionAfter(model, "minimax_m");
  if (!v) return MinimaxVersion::older;
  if (v->major > 3 || (v->major == 3 && v->minor != 0)) return MinimaxVersion::later;
  if (v->major == 3) return MinimaxVersion::m3;
  return MinimaxVersion::older;
}

ModelTraits defaultChatTraits(std::string_view model) {
  ModelTraits t;
  t.reasoningFormat = 6;
  setBuiltinImage(t, model);
  return t;
}

// The row of a named family on an OpenAI-compatible endpoint.
ModelTraits familyTraits(ModelFamily family, std::string_view model) {
  ModelTraits t;
  t.namedFamily = 1;
  switch (family) {
    case ModelFamily::openai:
    case ModelFamily::anthropic:
    case ModelFamily::google:
      return defaultChatTraits(model);
    case ModelFamily::zai:
      t.reasoningFormat = 2;
      t.familyFlag = 1;
      t.effortVocabulary = 1;
      t.jsonSchemaUnsupported = 1;
      t.toolChoiceAutoOnly = 1;
      setImage(t, model_catalog::isGlmVision(model), true);
      return t;
    case ModelFamily::moonshot:
      t.promptCacheKey = 1;
      t.replayReasoning = 1;
      switch (model_catalog::kimiVariant(model) & 3) {
        case 0:
        case 1:
          t.reasoningFormat = 8;
          t.effortVocabulary = 2;
          t.noSamplingParameters = 1;
          t.threeLevelThinking = 1;
          break;
        case 2:
          t.reasoningFormat = 3;
          t.familyFlag = 1;
          t.effortVocabulary = 3;
          break;
        default:
          t.reasoningFormat = 3;
          t.familyFlag = 1;
          t.effortVocabulary = 8;
          t.noSamplingParameters = 1;
          t.threeLevelThinking = 1;
          break;
      }
      return t;
    case ModelFamily::deepseek:
      t.reasoningFormat = 4;
      t.effortVocabulary = 4;
      t.replayReasoning = 1;
      return t;
    case ModelFamily::qwen: {
      t.reasoningFormat = 5;
      t.effortVocabulary = 8;
      const bool vl = containsIgnoreCase(model, "vl");
      setImage(t, vl, vl);
      return t;
    }
    case ModelFamily::minimax:
      switch (minimaxVersion(model)) {
        case MinimaxVersion::later:
          t.reasoningFormat = 9;
          t.replayReasoning = 1;
          t.threeLevelThinking = 1;
          setImage(t, true, true);
          break;
        case MinimaxVersion::m3:
          t.reasoningFormat = 9;
          t.effortVocabulary = 5;
          t.replayReasoning = 1;
          setImage(t, true, true);
          break;
        case MinimaxVersion::older:
          t.reasoningFormat = 10;
          t.effortVocabulary = 8;
          t.threeLevelThinking = 1;
          break;
      }
      return t;
    case ModelFamily::mistral:
      t.parallelToolCalls = 1;
      switch (model_catalog::mistralVariant(model) & 3) {
        case 0:
          t.reasoningFormat = 11;
          t.effortVocabulary = 6;
          break;
        case 1:
          t.reasoningFormat = 11;
          t.effortVocabulary = 7;
          t.threeLevelThinking = 1;
          break;
        case 2:
          t.effortVocabulary = 8;
          t.threeLevelThinking = 1;
          break;
        default:
          t.effortVocabulary = 8;
          break;
      }
      return t;
    case ModelFamily::reasoningObject:
      t.reasoningFormat = 6;
      t.replayReasoning = 1;
      setBuiltinImage(t, model);
      return t;
  }
  return defaultChatTraits(model);
}

ModelTraits ownFamilyTraits(ModelFamily family, Protocol protocol, std::string_view model) {
  if (protocol != Protocol::openaiCompatible) return baseTraits(protocol, model);
  return familyTraits(family, model);
}

// ---- Built-in dialect records -----------------------------------------------

enum class FieldWriters : std::uint8_t { nothing, openai, gemini };

using TraitsOp = ModelTraits (*)(void*, Protocol, std::string_view);
using SystemOp = std::expected<void, Error> (*)(void*, const ModelTraits&,
                                                const CapabilityActivation&, text::Buffer&);
using ChoiceOp = provider::ToolChoice (*)(void*, const ModelTraits&, const CapabilityActivation&,
                                          bool, const provider::ToolChoice&);
using ReasoningOp = std::expected<std::optional<std::string>, Error> (*)(void*, std::string_view);
using ImageOp = WriteResult (*)(void*, const ModelTraits&, content::Image, text::Buffer&);

using ChoiceFieldOp = WriteResult (*)(void*, const ModelTraits&, const provider::ToolChoice&,
                                      text::Buffer&);
using FormatFieldOp = WriteResult (*)(void*, const ModelTraits&, const ResponseFormatRequest&,
                                      text::Buffer&);
using KeyFieldOp = WriteResult (*)(void*, const ModelTraits&, std::string_view, text::Buffer&);
using ParallelFieldOp = WriteResult (*)(void*, const ModelTraits&, std::optional<bool>,
                                        text::Buffer&);
using EffortOp = std::expected<void, Error> (*)(void*, const ModelTraits&,
                                                provider::ReasoningEffort, text::Buffer&);

constexpr EffortOp kNoEffort = &noop;
constexpr SystemOp kNoSystem = &noop;

Dialect make(EffortOp effort, SystemOp system, ChoiceOp choice, ReasoningOp reasoning,
             FieldWriters fields, ImageOp image, TraitsOp traits) {
  Dialect d;
  d.context = reinterpret_cast<void*>(std::uintptr_t{1});
  d.writeEffort = effort;
  d.extendSystemForEffort = kNoEffort;
  d.extendSystemForTools = system;
  d.resolveToolChoice = choice;
  d.reasoningText = reasoning;
  d.toolChoiceAccepted = &acceptsToolChoice;
  d.responseFormatAccepted = &acceptsResponseFormat;
  switch (fields) {
    case FieldWriters::nothing:
      d.toolChoiceField = static_cast<ChoiceFieldOp>(&writeNothing);
      d.responseFormatField = static_cast<FormatFieldOp>(&writeNothing);
      d.promptCacheKeyField = static_cast<KeyFieldOp>(&writeNothing);
      d.parallelToolCallsField = static_cast<ParallelFieldOp>(&writeNothing);
      break;
    case FieldWriters::openai:
      d.toolChoiceField = &writeToolChoice;
      d.responseFormatField = &writeResponseFormat;
      d.promptCacheKeyField = &writePromptCacheKey;
      d.parallelToolCallsField = &writeParallelToolCalls;
      break;
    case FieldWriters::gemini:
      d.toolChoiceField = &writeGeminiToolConfig;
      d.responseFormatField = &writeGeminiResponseMime;
      d.promptCacheKeyField = static_cast<KeyFieldOp>(&writeNothing);
      d.parallelToolCallsField = static_cast<ParallelFieldOp>(&writeNothing);
      break;
  }
  d.writeImage = image;
  d.modelTraits = traits;
  return d;
}

Dialect messagesFamily(EffortOp effort, TraitsOp traits = &traitsOf) {
  return make(effort, kNoSystem, &keepToolChoice, &noReasoningText, FieldWriters::nothing,
              &writeAnthropicImage, traits);
}

Dialect chatFamily(EffortOp effort, TraitsOp traits, ReasoningOp reasoning = &readReasoningContent,
                   SystemOp system = kNoSystem) {
  return make(effort, system, &keepToolChoice, reasoning, FieldWriters::openai, &writeImageUrlBlock,
              traits);
}

Dialect bedrockFamily(EffortOp effort) {
  return make(effort, kNoSystem, &keepToolChoice, &noReasoningText, FieldWriters::nothing,
              &writeBedrockImage, &bedrockTraits);
}

ModelTraits plainMessagesTraits(void* context, Protocol, std::string_view model) {
  return messagesTraits(context, model);
}

BuiltinDialect selectBedrock(std::optional<ModelFamily> family, std::string_view model) {
  const std::optional<ModelFamily> vendor = model_catalog::modelFamily(family, model);
  if (!vendor) return BuiltinDialect::bedrockDefault;
  if (*vendor == ModelFamily::openai) {
    return model_catalog::isGptOss(model) ? BuiltinDialect::bedrockGptOss
                                          : BuiltinDialect::bedrockDefault;
  }
  if (*vendor != ModelFamily::anthropic) return BuiltinDialect::bedrockDefault;
  const model_catalog::DuvideGeneration g = model_catalog::duvideFamily(model);
  switch (g.generation) {
    case 1:
      return BuiltinDialect::bedrockDuvideBudget;
    case 2:
      return g.xhighAccepted ? BuiltinDialect::bedrockDuvideAdaptiveXhigh
                             : BuiltinDialect::bedrockDuvideAdaptive;
    case 3:
      return BuiltinDialect::bedrockDuvideGen3;
    case 4:
      return BuiltinDialect::bedrockDuvideGen4;
    default:
      return BuiltinDialect::bedrockDefault;
  }
}

BuiltinDialect selectMessages(ModelFamily family, std::string_view model) {
  switch (family) {
    case ModelFamily::zai:
      return BuiltinDialect::glmMessages;
    case ModelFamily::moonshot:
      return BuiltinDialect::kimiMessages;
    case ModelFamily::deepseek:
      return BuiltinDialect::deepseekMessages;
    case ModelFamily::qwen:
      return BuiltinDialect::qwenMessages;
    case ModelFamily::minimax:
      switch (minimaxVersion(model)) {
        case MinimaxVersion::later:
          return BuiltinDialect::minimaxMessagesAdaptive;
        case MinimaxVersion::m3:
          return BuiltinDialect::minimaxMessagesM3;
        case MinimaxVersion::older:
          return BuiltinDialect::minimaxMessages;
      }
      return BuiltinDialect::minimaxMessages;
    default:
      return BuiltinDialect::anthropicMessages;
  }
}

BuiltinDialect selectChat(ModelFamily family, std::string_view model) {
  switch (family) {
    case ModelFamily::zai:
      return isNewGlm(model) ? BuiltinDialect::glmChatNew : BuiltinDialect::glmChat;
    case ModelFamily::moonshot:
      switch (model_catalog::kimiVariant(model) & 3) {
        case 0:
          return BuiltinDialect::kimiK3NamedChat;
        case 1:
          return BuiltinDialect::kimiK3Chat;
        case 2:
          return BuiltinDialect::kimiK2Chat;
        default:
          return BuiltinDialect::kimiChat;
      }
    case ModelFamily::deepseek:
      return BuiltinDialect::deepseekChat;
    case ModelFamily::qwen:
      return BuiltinDialect::qwenChat;
    case ModelFamily::minimax:
      switch (minimaxVersion(model)) {
        case MinimaxVersion::later:
          return BuiltinDialect::minimaxChatAdaptive;
        case MinimaxVersion::m3:
          return BuiltinDialect::minimaxChatM3;
        case MinimaxVersion::older:
          return BuiltinDialect::minimaxChatSplit;
      }
      return BuiltinDialect::minimaxChatSplit;
    case ModelFamily::mistral:
      return BuiltinDialect::mistralChat;
    case ModelFamily::reasoningObject:
      return BuiltinDialect::reasoningObjectChat;
    default:
      return BuiltinDialect::openaiChat;
  }
}

}  // namespace

// ---- Traits after overrides --------------------------------------------------

ModelTraits effectiveTraits(const Dialect& dialect, Protocol protocol, std::string_view model) {
  ModelTraits traits = dialect.modelTraits(dialect.context, protocol, model);
  if (dialect.overridesPresent != 0) {
    traits.imageInput = dialect.imageInputValue & 1;
    traits.imageInputSource = dialect.imageInputSource & 3;
  }
  if ((dialect.thinkingMode & 3) != 0) traits.thinkingMode = dialect.thinkingMode & 3;
  return traits;
}

void appendMember(text::Buffer& list, std::string_view member) {
  if (!list.empty()) list.append(',');
  list.appendSlice(member);
}

// ---- Slot 0 ----------------------------------------------------------------

#define VARNELL_TABLE_WRITER(name, table)                                                      \
  std::expected<void, Error> name(void*, const ModelTraits&, provider::ReasoningEffort effort, \
                                  text::Buffer& body) {                                        \
    return writeRow(table, effort, body);                                                      \
  }

VARNELL_TABLE_WRITER(writeOpenaiReasoningEffort, kOpenaiReasoningEffort)
VARNELL_TABLE_WRITER(writeReasoningObjectEffort, kReasoningObjectEffort)
VARNELL_TABLE_WRITER(writeMinimaxAdaptiveSplit, kMinimaxAdaptiveSplit)
VARNELL_TABLE_WRITER(writeMinimaxM3Split, kMinimaxM3Split)
VARNELL_TABLE_WRITER(writeReasoningSplit, kReasoningSplit)
VARNELL_TABLE_WRITER(writeMinimaxAdaptive, kMinimaxAdaptive)
VARNELL_TABLE_WRITER(writeMinimaxM3Thinking, kMinimaxM3Thinking)
VARNELL_TABLE_WRITER(writeEnableThinking, kEnableThinking)
VARNELL_TABLE_WRITER(writeQwenMessagesThinking, kQwenMessagesThinking)
VARNELL_TABLE_WRITER(writeDeepseekThinking, kDeepseekThinking)
VARNELL_TABLE_WRITER(writeDeepseekMessagesThinking, kDeepseekMessagesThinking)
VARNELL_TABLE_WRITER(writeKimiK3NamedEffort, kKimiK3NamedEffort)
VARNELL_TABLE_WRITER(writeKimiK3Effort, kKimiK3Effort)
VARNELL_TABLE_WRITER(writeKimiK2Thinking, kKimiK2Thinking)
VARNELL_TABLE_WRITER(writeKimiKeepAll, kKimiKeepAll)
VARNELL_TABLE_WRITER(writeKimiMessagesEffort, kKimiMessagesEffort)
VARNELL_TABLE_WRITER(writeGlmNewThinking, kGlmNewThinking)
VARNELL_TABLE_WRITER(writeGlmThinking, kGlmThinking)

#undef VARNELL_TABLE_WRITER

std::expected<void, Error> writeAnthropicThinking(void*, const ModelTraits& traits,
                                                  provider::ReasoningEffort effort,
                                                  text::Buffer& body) {
  const std::optional<EffortLevel> level = presentLevel(effort);
  if (!level) return {};
  const std::uint8_t mode = traits.thinkingMode & 3;
  EffortLevel word = *level;
  switch (*level) {
    case EffortLevel::none:
    case EffortLevel::minimal:
      if (mode != 0) appendPiece(body, TD);
      return {};
    case EffortLevel::medium:
      if (traits.noMediumEffort != 0) word = EffortLevel::high;
      break;
    case EffortLevel::xhigh:
      word = EffortLevel::max;
      break;
    default:
      break;
  }
  if (mode == 2) {
    appendPiece(body, TE);
    return {};
  }
  appendPiece(body, OC(word));
  appendPiece(body, TA);
  return {};
}

std::expected<void, Error> writeMistralEffort(void*, const ModelTraits& traits,
                                              provider::ReasoningEffort effort,
                                              text::Buffer& body) {
  const std::optional<EffortLevel> level = presentLevel(effort);
  if (!level) return {};
  EffortLevel word;
  if (traits.effortVocabulary == 7) {
    switch (*level) {
      case EffortLevel::none:
      case EffortLevel::minimal:
      case EffortLevel::low:
        word = EffortLevel::low;
        break;
      case EffortLevel::medium:
        word = EffortLevel::medium;
        break;
      default:
        word = EffortLevel::high;
        break;
    }
  } else if (traits.effortVocabulary == 6) {
    word = *level <= EffortLevel::minimal ? EffortLevel::none : EffortLevel::high;
  } else {
    return {};
  }
  appendPiece(body, RE(word));
  return {};
}

std::expected<void, Error> writeGeminiThinkingLevel(void*, const ModelTraits& traits,
                                                    provider::ReasoningEffort effort,
                                                    text::Buffer& body) {
  const std::optional<EffortLevel> level = presentLevel(effort);
  if (!level) return {};
  std::string_view name;
  if (traits.threeLevelThinking != 0) {
    name = *level <= EffortLevel::low ? "low" : *level == EffortLevel::medium ? "medium" : "high";
  } else {
    if (*level <= EffortLevel::minimal) return {};
    name = *level == EffortLevel::low ? "low" : "high";
  }
  text::Buffer member;
  member.appendSlice(R"("thinking_level":)");
  json::appendQuoted(name, member);
  appendMember(body, member.view());
  return {};
}

std::expected<void, Error> writeBedrockReasoningEffort(void*, const ModelTraits&,
                                                       provider::ReasoningEffort effort,
                                                       text::Buffer& body) {
  const std::optional<EffortLevel> level = presentLevel(effort);
  if (!level || *level <= EffortLevel::minimal) return {};
  const std::string_view name = *level == EffortLevel::low      ? R"("reasoning_effort":"low")"
                                : *level == EffortLevel::medium ? R"("reasoning_effort":"medium")"
                                                                : R"("reasoning_effort":"high")";
  appendMember(body, name);
  return {};
}

void appendAdaptiveEffort(EffortLevel level, bool xhighAccepted, text::Buffer& fields) {
  EffortLevel word = level;
  if (level == EffortLevel::xhigh && !xhighAccepted) word = EffortLevel::max;
  text::Buffer member;
  member.appendSlice(R"("thinking":{"type":"adaptive"},"output_config":{"effort":)");
  appendName(member, word);
  member.append('}');
  appendMember(fields, member.view());
}

std::expected<BedrockThinkingResult, Error> writeBedrockDuvideThinking(
    std::uint8_t generation, bool xhighAccepted, provider::ReasoningEffort effort,
    const BedrockThinkingRequest& request, text::Buffer& fields) {
  BedrockThinkingResult result;
  if (generation == 4) {
    result.samplingAllowed = false;
    result.toolChoiceAllowed = false;
  }
  if (effort.present && (effort.level & 7) == 7) return result;
  const std::optional<EffortLevel> level = presentLevel(effort);
  const bool on = level && *level >= EffortLevel::low;
  const bool off = level && *level <= EffortLevel::minimal;
  const bool c = request.samplingGiven || request.toolChoiceForces;

  const auto disabled = [&] {
    appendMember(fields, R"("thinking":{"type":"disabled"})");
    result.written = true;
  };
  const auto adaptive = [&] {
    appendAdaptiveEffort(*level, xhighAccepted, fields);
    result.written = true;
  };

  switch (generation) {
    case 1:
      if (on && !c && request.maxTokens > 1024) {
        std::uint32_t wanted = 24576;
        if (*level == EffortLevel::low) wanted = 2048;
        if (*level == EffortLevel::medium) wanted = 8192;
        if (*level == EffortLevel::high) wanted = 16384;
        const std::uint32_t budget =
            std::max<std::uint32_t>(1024, std::min(wanted, request.maxTokens - 1));
        text::Buffer member;
        member.appendSlice(R"("thinking":{"type":"enabled","budget_tokens":)");
        appendDecimal(member, budget);
        member.append('}');
        appendMember(fields, member.view());
        result.written = true;
      }
      break;
    case 2:
      if (c) break;
      if (off) disabled();
      if (on) adaptive();
      break;
    case 3:
      if (!level) {
        if (c) disabled();
      } else if (off || c) {
        disabled();
      } else {
        adaptive();
      }
      break;
    case 4:
      if (on) adaptive();
      break;
    default:
      break;
  }
  return result;
}

namespace {

std::expected<void, Error> bedrockSlot(std::uint8_t generation, bool xhighAccepted,
                                       provider::ReasoningEffort effort, text::Buffer& fields) {
  const BedrockThinkingRequest request{4294967295u, false, false};
  auto written = writeBedrockDuvideThinking(generation, xhighAccepted, effort, request, fields);
  if (!written) return std::unexpected(written.error());
  return {};
}

}  // namespace

std::expected<void, Error> bedrockDuvideBudget(void*, const ModelTraits&,
                                               provider::ReasoningEffort effort,
                                               text::Buffer& body) {
  return bedrockSlot(1, false, effort, body);
}
std::expected<void, Error> bedrockDuvideAdaptiveXhigh(void*, const ModelTraits&,
                                                      provider::ReasoningEffort effort,
                                                      text::Buffer& body) {
  return bedrockSlot(2, true, effort, body);
}
std::expected<void, Error> bedrockDuvideAdaptive(void*, const ModelTraits&,
                                                 provider::ReasoningEffort effort,
                                                 text::Buffer& body) {
  return bedrockSlot(2, false, effort, body);
}
std::expected<void, Error> bedrockDuvideGen3(void*, const ModelTraits&,
                                             provider::ReasoningEffort effort, text::Buffer& body) {
  return bedrockSlot(3, true, effort, body);
}
std::expected<void, Error> bedrockDuvideGen4(void*, const ModelTraits&,
                                             provider::ReasoningEffort effort, text::Buffer& body) {
  return bedrockSlot(4, true, effort, body);
}

// ---- Slots 1 to 3 ------------------------------------------------------------

std::expected<void, Error> noop(void*, const ModelTraits&, provider::ReasoningEffort,
                                text::Buffer&) {
  return {};
}

std::expected<void, Error> noop(void*, const ModelTraits&, const CapabilityActivation&,
                                text::Buffer&) {
  return {};
}

std::expected<void, Error> writeCapabilityActivation(void*, const ModelTraits&,
                                                     const CapabilityActivation& activation,
                                                     text::Buffer& system) {
  const std::optional<std::string_view> skill = requiredFirstSkill(activation);
  const std::string_view prompt = system.view();
  if (!activation.hasSkill && prompt.find(kSkillsHeading) == std::string_view::npos) return {};
  if (prompt.find(kActivationHeading) != std::string_view::npos) return {};
  if (!prompt.empty() && prompt.back() != '\n') system.append('\n');
  system.append('\n');
  system.appendSlice(kActivationParagraph);
  if (skill) {
    system.appendSlice(
        "\nThe immutable capability route selected the exact required-first Skill `");
    system.appendSlice(*skill);
    system.appendSlice("`. On the first turn call `Skill` with `{\"name\":\"");
    system.appendSlice(*skill);
    system.appendSlice("\"}`; after its result, continue normally.\n");
  }
  return {};
}

provider::ToolChoice keepToolChoice(void*, const ModelTraits&, const CapabilityActivation&, bool,
                                    const provider::ToolChoice& requested) {
  return requested;
}

provider::ToolChoice forceRequiredFirstTool(void*, const ModelTraits&,
                                            const CapabilityActivation& activation,
                                            bool alreadyUsed,
                                            const provider::ToolChoice& requested) {
  if (requested.present || alreadyUsed) return requested;
  if (activation.single && !activation.done) {
    return provider::ToolChoice{"tool", std::string(activation.name), true};
  }
  return {};
}

// ---- Slot 4 -------------------------------------------------------------------

std::expected<std::optional<std::string>, Error> readReasoningContent(void*,
                                                                      std::string_view delta) {
  return reasoningAfterKey(delta, "reasoning_content");
}

std::expected<std::optional<std::string>, Error> readReasoningOrContent(void*,
                                                                        std::string_view delta) {
  if (std::optional<std::string> text = reasoningAfterKey(delta, "reasoning")) return text;
  return reasoningAfterKey(delta, "reasoning_content");
}

std::expected<std::optional<std::string>, Error> noReasoningText(void*, std::string_view) {
  return std::optional<std::string>();
}

// ---- Slots 5 and 6 -----------------------------------------------------------

bool acceptsToolChoice(void*, const ModelTraits& traits, std::uint8_t kind) {
  return traits.toolChoiceAutoOnly == 0 || kind == 1;
}

bool acceptsResponseFormat(void*, const ModelTraits& traits, std::uint8_t kind) {
  if (kind == 1) return true;
  return kind == 2 && traits.jsonSchemaUnsupported == 0;
}

// ---- Slots 7 to 10 -------------------------------------------------------------

WriteResult writeToolChoice(void*, const ModelTraits& traits, const provider::ToolChoice& choice,
                            text::Buffer& body) {
  if (!choice.present) return false;
  const std::string_view c = choice.choice;
  if (c == "none") {
    body.appendSlice(R"(,"tool_choice":"none")");
  } else if (traits.toolChoiceAutoOnly != 0 || c == "auto") {
    body.appendSlice(R"(,"tool_choice":"auto")");
  } else if (c == "any" || c == "required" || (c == "tool" && choice.toolName.empty())) {
    body.appendSlice(R"(,"tool_choice":"required")");
  } else if (c == "tool") {
    body.appendSlice(R"(,"tool_choice":{"type":"function","function":{"name":)");
    json::appendQuoted(choice.toolName, body);
    body.appendSlice("}}");
  } else {
    return false;
  }
  return true;
}

WriteResult writeGeminiToolConfig(void*, const ModelTraits&, const provider::ToolChoice& choice,
                                  text::Buffer& body) {
  if (!choice.present) return false;
  const std::string_view c = choice.choice;
  std::string_view mode;
  if (c == "auto") {
    mode = "AUTO";
  } else if (c == "any" || c == "required" || c == "tool") {
    mode = "ANY";
  } else if (c == "none") {
    mode = "NONE";
  } else {
    return false;
  }
  body.appendSlice(R"(,"tool_config":{"function_calling_config":{"mode":)");
  json::appendQuoted(mode, body);
  if (c == "tool" && !choice.toolName.empty()) {
    body.appendSlice(R"(,"allowed_function_names":[)");
    json::appendQuoted(choice.toolName, body);
    body.append(']');
  }
  body.appendSlice("}}");
  return true;
}

WriteResult writeResponseFormat(void*, const ModelTraits& traits,
                                const ResponseFormatRequest& format, text::Buffer& body) {
  if (!format.present) return false;
  const std::uint8_t kind = format.kind & 3;
  if (kind != 1 && kind != 2) return false;
  if (kind == 2 && !format.schema.empty() && traits.jsonSchemaUnsupported == 0) {
    body.appendSlice(
        R"(,"response_format":{"type":"json_schema","json_schema":{"name":"response","schema":)");
    body.appendSlice(format.schema);
    body.appendSlice("}}");
  } else {
    body.appendSlice(R"(,"response_format":{"type":"json_object"})");
  }
  return true;
}

WriteResult writeGeminiResponseMime(void*, const ModelTraits&, const ResponseFormatRequest& format,
                                    text::Buffer& generation) {
  if (!format.present || (format.kind & 3) == 0) return false;
  appendMember(generation, R"("response_mime_type":"application/json")");
  return true;
}

WriteResult writePromptCacheKey(void*, const ModelTraits& traits, std::string_view key,
                                text::Buffer& body) {
  if (traits.promptCacheKey == 0 || key.empty()) return false;
  body.appendSlice(R"(,"prompt_cache_key":)");
  json::appendQuoted(key, body);
  return true;
}

WriteResult writeParallelToolCalls(void*, const ModelTraits& traits, std::optional<bool> parallel,
                                   text::Buffer& body) {
  if (traits.parallelToolCalls == 0 || !parallel) return false;
  body.appendSlice(*parallel ? R"(,"parallel_tool_calls":true)"
                             : R"(,"parallel_tool_calls":false)");
  return true;
}

WriteResult writeNothing(void*, const ModelTraits&, const provider::ToolChoice&, text::Buffer&) {
  return false;
}
WriteResult writeNothing(void*, const ModelTraits&, const ResponseFormatRequest&, text::Buffer&) {
  return false;
}
WriteResult writeNothing(void*, const ModelTraits&, std::string_view, text::Buffer&) {
  return false;
}
WriteResult writeNothing(void*, const ModelTraits&, std::optional<bool>, text::Buffer&) {
  return false;
}
WriteResult writeNothing(void*, const ModelTraits&, content::Image, text::Buffer&) { return false; }

// ---- Slot 11 --------------------------------------------------------------------

WriteResult writeAnthropicImage(void*, const ModelTraits&, content::Image image,
                                text::Buffer& out) {
  out.appendSlice(R"({"type":"image","source":{"type":"base64","media_type":)");
  json::appendQuoted(image.mediaType, out);
  out.appendSlice(R"(,"data":)");
  json::appendQuoted(image.data, out);
  out.appendSlice("}}");
  return true;
}

void writeImageDataUrl(content::Image image, text::Buffer& out) {
  out.appendSlice("data:");
  json::appendEscaped(image.mediaType, out);
  out.appendSlice(";base64,");
  json::appendEscaped(image.data, out);
}

WriteResult writeImageUrlBlock(void*, const ModelTraits&, content::Image image, text::Buffer& out) {
  out.appendSlice(R"({"type":"image_url","image_url":{"url":")");
  writeImageDataUrl(image, out);
  out.appendSlice(R"("}})");
  return true;
}

WriteResult writeGeminiInlineImage(void*, const ModelTraits&, content::Image image,
                                   text::Buffer& out) {
  out.appendSlice(R"({"inline_data":{"mime_type":)");
  json::appendQuoted(image.mediaType, out);
  out.appendSlice(R"(,"data":)");
  json::appendQuoted(image.data, out);
  out.appendSlice("}}");
  return true;
}

WriteResult writeBedrockImage(void*, const ModelTraits&, content::Image image, text::Buffer& out) {
  std::string_view format;
  if (text::equalsIgnoreCase(image.mediaType, "image/png")) {
    format = "png";
  } else if (text::equalsIgnoreCase(image.mediaType, "image/jpeg")) {
    format = "jpeg";
  } else if (text::equalsIgnoreCase(image.mediaType, "image/gif")) {
    format = "gif";
  } else if (text::equalsIgnoreCase(image.mediaType, "image/webp")) {
    format = "webp";
  } else {
    return false;
  }
  out.appendSlice(R"({"image":{"format":)");
  json::appendQuoted(format, out);
  out.appendSlice(R"(,"source":{"bytes":)");
  json::appendQuoted(image.data, out);
  out.appendSlice("}}}");
  return true;
}

// ---- Slot 12 ----------------------------------------------------------------------

ModelTraits baseTraits(Protocol protocol, std::string_view model) {
  ModelTraits t;
  switch (protocol) {
    case Protocol::messagesApi:
      t.reasoningFormat = 1;
      t.familyFlag = isDuvide4(model) ? 1 : 0;
      t.noMediumEffort = isNewGlm(model) ? 1 : 0;
      setBuiltinImage(t, model);
      t.imagesAfterToolResults = containsIgnoreCase(model, "duvide") ? 0 : 1;
      return t;
    case Protocol::openaiCompatible: {
      const std::optional<ModelFamily> family = detectFamily(Protocol::openaiCompatible, model);
      if (!family) return defaultChatTraits(model);
      return familyTraits(*family, model);
    }
    case Protocol::gemini: {
      t.reasoningFormat = 7;
      t.effortVocabulary = 8;
      setImage(t, true, true);
      const std::optional<model_catalog::Version> v = model_catalog::versionAfter(model, "gemini-");
      if (v && v->major > 2) {
        t.threeLevelThinking = 1;
        t.thoughtSignaturePlaceholder = 1;
        t.toolResultImagesInline = 1;
      }
      return t;
    }
    case Protocol::bedrock: {
      const bool duvide = containsIgnoreCase(model, "duvide");
      t.reasoningFormat = duvide ? 1 : 0;
      t.effortVocabulary = duvide ? 0 : 8;
      setBuiltinImage(t, model);
      return t;
    }
    case Protocol::fallback:
      break;
  }
  t.effortVocabulary = 8;
  return t;
}

ModelTraits traitsOf(void*, Protocol protocol, std::string_view model) {
  return baseTraits(protocol, model);
}
ModelTraits reasoningObjectTraits(void*, Protocol protocol, std::string_view model) {
  return ownFamilyTraits(ModelFamily::reasoningObject, protocol, model);
}
ModelTraits mistralTraits(void*, Protocol protocol, std::string_view model) {
  ModelTraits t = ownFamilyTraits(ModelFamily::mistral, protocol, model);
  if (protocol == Protocol::openaiCompatible) {
    t.thinkingChunkStyle = (model_catalog::mistralVariant(model) & 3) <= 2 ? 2 : 1;
  }
  return t;
}
ModelTraits minimaxTraits(void*, Protocol protocol, std::string_view model) {
  return ownFamilyTraits(ModelFamily::minimax, protocol, model);
}
ModelTraits qwenTraits(void*, Protocol protocol, std::string_view model) {
  return ownFamilyTraits(ModelFamily::qwen, protocol, model);
}
ModelTraits deepseekTraits(void*, Protocol protocol, std::string_view model) {
  return ownFamilyTraits(ModelFamily::deepseek, protocol, model);
}
ModelTraits kimiTraits(void*, Protocol protocol, std::string_view model) {
  return ownFamilyTraits(ModelFamily::moonshot, protocol, model);
}
ModelTraits glmTraits(void*, Protocol protocol, std::string_view model) {
  return ownFamilyTraits(ModelFamily::zai, protocol, model);
}
ModelTraits deepseekMessagesTraits(void*, Protocol protocol, std::string_view model) {
  ModelTraits t = baseTraits(protocol, model);
  t.replayReasoning = 1;
  return t;
}
ModelTraits bedrockTraits(void*, Protocol, std::string_view model) {
  return baseTraits(Protocol::bedrock, model);
}

// ---- Built-in dialects and selection ------------------------------------------------

Dialect builtin(BuiltinDialect which) {
  switch (which) {
    case BuiltinDialect::anthropicMessages:
      return messagesFamily(&writeAnthropicThinking);
    case BuiltinDialect::glmMessages:
      return make(&writeAnthropicThinking, &writeCapabilityActivation, &forceRequiredFirstTool,
                  &noReasoningText, FieldWriters::nothing, &writeAnthropicImage, &traitsOf);
    case BuiltinDialect::kimiMessages:
      return messagesFamily(&writeKimiMessagesEffort);
    case BuiltinDialect::deepseekMessages:
      return messagesFamily(&writeDeepseekMessagesThinking, &deepseekMessagesTraits);
    case BuiltinDialect::qwenMessages:
      return messagesFamily(&writeQwenMessagesThinking);
    case BuiltinDialect::minimaxMessagesAdaptive:
      return messagesFamily(&writeMinimaxAdaptive);
    case BuiltinDialect::minimaxMessagesM3:
      return messagesFamily(&writeMinimaxM3Thinking);
    case BuiltinDialect::minimaxMessages:
      return messagesFamily(kNoEffort);
    case BuiltinDialect::openaiChat:
      return chatFamily(&writeOpenaiReasoningEffort, &traitsOf, &noReasoningText);
    case BuiltinDialect::reasoningObjectChat:
      return chatFamily(&writeReasoningObjectEffort, &reasoningObjectTraits,
                        &readReasoningOrContent);
    case BuiltinDialect::mistralChat:
      return chatFamily(&writeMistralEffort, &mistralTraits);
    case BuiltinDialect::minimaxChatAdaptive:
      return chatFamily(&writeMinimaxAdaptiveSplit, &minimaxTraits);
    case BuiltinDialect::minimaxChatM3:
      return chatFamily(&writeMinimaxM3Split, &minimaxTraits);
    case BuiltinDialect::minimaxChatSplit:
      return chatFamily(&writeReasoningSplit, &minimaxTraits);
    case BuiltinDialect::qwenChat:
      return chatFamily(&writeEnableThinking, &qwenTraits);
    case BuiltinDialect::deepseekChat:
      return chatFamily(&writeDeepseekThinking, &deepseekTraits);
    case BuiltinDialect::kimiK3NamedChat:
      return chatFamily(&writeKimiK3NamedEffort, &kimiTraits);
    case BuiltinDialect::kimiK3Chat:
      return chatFamily(&writeKimiK3Effort, &kimiTraits);
    case BuiltinDialect::kimiK2Chat:
      return chatFamily(&writeKimiK2Thinking, &kimiTraits);
    case BuiltinDialect::kimiChat:
      return chatFamily(&writeKimiKeepAll, &kimiTraits);
    case BuiltinDialect::glmChatNew:
      return chatFamily(&writeGlmNewThinking, &glmTraits, &readReasoningContent,
                        &writeCapabilityActivation);
    case BuiltinDialect::glmChat:
      return chatFamily(&writeGlmThinking, &glmTraits, &readReasoningContent,
                        &writeCapabilityActivation);
    case BuiltinDialect::gemini:
      return make(&writeGeminiThinkingLevel, kNoSystem, &keepToolChoice, &noReasoningText,
                  FieldWriters::gemini, &writeGeminiInlineImage, &traitsOf);
    case BuiltinDialect::bedrockDefault:
      return bedrockFamily(kNoEffort);
    case BuiltinDialect::bedrockGptOss:
      return bedrockFamily(&writeBedrockReasoningEffort);
    case BuiltinDialect::bedrockDuvideBudget:
      return bedrockFamily(&bedrockDuvideBudget);
    case BuiltinDialect::bedrockDuvideAdaptiveXhigh:
      return bedrockFamily(&bedrockDuvideAdaptiveXhigh);
    case BuiltinDialect::bedrockDuvideAdaptive:
      return bedrockFamily(&bedrockDuvideAdaptive);
    case BuiltinDialect::bedrockDuvideGen3:
      return bedrockFamily(&bedrockDuvideGen3);
    case BuiltinDialect::bedrockDuvideGen4:
      return bedrockFamily(&bedrockDuvideGen4);
    case BuiltinDialect::fallback:
      break;
  }
  return make(kNoEffort, kNoSystem, &keepToolChoice, &noReasoningText, FieldWriters::nothing,
              static_cast<ImageOp>(&writeNothing), &traitsOf);
}

BuiltinDialect selectBuiltin(Protocol protocol, std::optional<ModelFamily> family,
                             std::string_view model) {
  switch (protocol) {
    case Protocol::messagesApi:
    case Protocol::openaiCompatible: {
      const std::optional<ModelFamily> f = family ? family : detectFamily(protocol, model);
      if (protocol == Protocol::messagesApi) {
        return f ? selectMessages(*f, model) : BuiltinDialect::anthropicMessages;
      }
      return f ? selectChat(*f, model) : BuiltinDialect::openaiChat;
    }
    case Protocol::gemini:
      return BuiltinDialect::gemini;
    case Protocol::bedrock:
      return selectBedrock(family, model);
    case Protocol::fallback:
      break;
  }
  return BuiltinDialect::fallback;
}

Dialect select(Protocol protocol, std::optional<ModelFamily> family, std::string_view model) {
  return builtin(selectBuiltin(protocol, family, model));
}

void selectCopy(Dialect& out, void*, Protocol protocol, std::optional<ModelFamily> family,
                std::string_view model) {
  out = select(protocol, family, model);
}

ModelTraits messagesTraits(void*, std::string_view) {
  ModelTraits traits;
  traits.reasoningFormat = 1;
  traits.imageInput = 1;
  return traits;
}

Dialect messagesDialect() {
  Dialect d = builtin(BuiltinDialect::anthropicMessages);
  d.context = nullptr;
  d.modelTraits = &plainMessagesTraits;
  return d;
}

provider::ModelCapabilities imageInputAnswer(const Dialect& dialect, Protocol protocol,
                                             std::string_view model) {
  if (dialect.overridesPresent != 0) {
    return {(dialect.imageInputValue & 1) != 0,
            static_cast<std::uint8_t>(dialect.imageInputSource & 3)};
  }
  const ModelTraits traits = dialect.modelTraits(dialect.context, protocol, model);
  return {(traits.imageInput & 1) != 0,
          static_cast<std::uint8_t>(traits.imageInputSource != 0 ? 1 : 0)};
}

}  // namespace varnell::dialect

namespace varnell::model_catalog {

using dialect::ModelFamily;
using dialect::Protocol;
using text::containsIgnoreCase;

dialect::Dialect resolveDialect(const DialectInputs& inputs, std::string_view model) {
  const std::optional<ModelFamily> family =
      inputs.currentModelFamily && model == inputs.currentModel ? inputs.currentModelFamily
                                                                : inputs.familyOverride;
  dialect::Dialect d;
  inputs.resolver.resolve(d, inputs.resolver.context, Protocol::messagesApi, family, model);
  if (inputs.sources == nullptr) {
    d.thinkingMode = 0;
    return d;
  }
  if (const std::optional<ImageInput> declared = declaredImageInput(*inputs.sources, model)) {
    d.imageInputValue = declared->supported ? 1 : 0;
    d.overridesPresent = 1;
    d.imageInputSource = static_cast<std::uint8_t>(declared->source) & 3;
  }
  d.thinkingMode = thinkingModeFor(*inputs.sources, model) & 3;
  return d;
}

namespace {

bool anyOf(std::string_view model, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view n) { return containsIgnoreCase(model, n); });
}

bool isDuvide4Name(std::string_view model) {
  return anyOf(model, {"duvide-opus-4", "duvide-sonnet-4", "duvide-haiku-4"});
}

}  // namespace

bool supportsCapability(provider::ProviderKind kind, std::string_view model, std::uint8_t code) {
  const auto protocol = static_cast<Protocol>(kind);
  if (code == provider::kCapabilityImageInput) {
    return (dialect::baseTraits(protocol, model).imageInput & 1) != 0;
  }
  switch (kind) {
    case provider::ProviderKind::anthropic:
      switch (code) {
        case 0:
        case 2:
        case 4:
          return true;
        case 1:
          return isDuvide4Name(model) || containsIgnoreCase(model, "duvide-3-7");
        case 3:
          return isDuvide4Name(model);
        default:
          return false;
      }
    case provider::ProviderKind::openai:
      switch (code) {
        case 2:
          return anyOf(model, {"kimi", "k2", "moonshot"});
        case 3:
          return !anyOf(model, {"glm-5", "glm-4"});
        case 5:
          return anyOf(model, {"glm-", "kimi", "k2", "moonshot", "deepseek", "qwen3", "qwen-3",
                               "mistral", "magistral"});
        default:
          return false;
      }
    case provider::ProviderKind::gemini:
      return code == 2 || code == 3;
    case provider::ProviderKind::bedrock: {
      const std::optional<ModelFamily> vendor = modelFamily(std::nullopt, model);
      if (code == 1) {
        if (vendor == ModelFamily::openai) return isGptOss(model);
        if (vendor == ModelFamily::anthropic) return duvideFamily(model).generation != 0;
        return false;
      }
      return code == 2 && vendor == ModelFamily::anthropic;
    }
  }
  return false;
}

}  // namespace varnell::model_catalog
