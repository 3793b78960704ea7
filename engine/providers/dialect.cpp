#include "engine/providers/dialect.hpp"

#include "engine/interface/json.hpp"

namespace varnell::dialect {

ModelTraits effectiveTraits(const Dialect& dialect, std::string_view model) {
  ModelTraits traits = dialect.modelTraits(dialect.context, model);
  if (dialect.overridesPresent != 0) {
    traits.imageInput = dialect.imageInputValue & 1;
    traits.imageInputSource = dialect.imageInputSource & 3;
  }
  if ((dialect.thinkingMode & 3) != 0) traits.thinkingMode = dialect.thinkingMode & 3;
  return traits;
}

std::expected<void, Error> writeAnthropicThinking(void*, const ModelTraits& traits,
                                                  provider::ReasoningEffort effort,
                                                  text::Buffer& body) {
  if (!effort.present) return {};
  const std::uint8_t mode = traits.thinkingMode & 3;
  std::string_view word;
  switch (static_cast<EffortLevel>(effort.level & 7)) {
    case EffortLevel::none:
    case EffortLevel::minimal:
      if (mode != 0) body.appendSlice(R"(,"thinking":{"type":"disabled"})");
      return {};
    case EffortLevel::low:
      word = "low";
      break;
    case EffortLevel::medium:
      word = traits.noMediumEffort != 0 ? "high" : "medium";
      break;
    case EffortLevel::high:
      word = "high";
      break;
    case EffortLevel::xhigh:
    case EffortLevel::max:
      word = "max";
      break;
    default:
      return {};
  }
  if (mode == 2) {
    body.appendSlice(R"(,"thinking":{"type":"enabled"})");
    return {};
  }
  body.appendSlice(R"(,"output_config":{"effort":)");
  json::appendQuoted(word, body);
  body.appendSlice(R"(},"thinking":{"type":"adaptive"})");
  return {};
}

std::expected<bool, Error> writeAnthropicImage(void*, const ModelTraits&, content::Image image,
                                               text::Buffer& out) {
  out.appendSlice(R"({"type":"image","source":{"type":"base64","media_type":)");
  json::appendQuoted(image.mediaType, out);
  out.appendSlice(R"(,"data":)");
  json::appendQuoted(image.data, out);
  out.appendSlice("}}");
  return true;
}

std::expected<void, Error> noSystemForEffort(void*, const ModelTraits&, provider::ReasoningEffort,
                                             text::Buffer&) {
  return {};
}

std::expected<void, Error> noSystemForTools(void*, const ModelTraits&, const anthropic::ToolScan&,
                                            text::Buffer&) {
  return {};
}

provider::ToolChoice keepToolChoice(void*, const ModelTraits&, const anthropic::ToolScan&, bool,
                                    const provider::ToolChoice& requested) {
  return requested;
}

ModelTraits messagesTraits(void*, std::string_view) {
  ModelTraits traits;
  traits.reasoningFormat = 1;
  traits.imageInput = 1;
  return traits;
}

Dialect messagesDialect() {
  Dialect d;
  d.modelTraits = &messagesTraits;
  d.writeEffort = &writeAnthropicThinking;
  d.extendSystemForEffort = &noSystemForEffort;
  d.extendSystemForTools = &noSystemForTools;
  d.resolveToolChoice = &keepToolChoice;
  d.writeImage = &writeAnthropicImage;
  return d;
}

}  // namespace varnell::dialect
