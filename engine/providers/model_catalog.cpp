#include "engine/providers/model_catalog.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <limits>

#include "engine/base/log.hpp"

namespace varnell::text {
namespace {

constexpr unsigned char fold(char c) noexcept {
  const auto b = static_cast<unsigned char>(c);
  return (b >= 'A' && b <= 'Z') ? static_cast<unsigned char>(b + ('a' - 'A')) : b;
}

bool matchesAt(std::string_view haystack, std::size_t at, std::string_view needle) noexcept {
  for (std::size_t i = 0; i < needle.size(); ++i) {
    if (fold(haystack[at + i]) != fold(needle[i])) return false;
  }
  return true;
}

std::optional<std::size_t> plainIndex(std::string_view haystack, std::string_view needle) noexcept {
  for (std::size_t at = 0; at + needle.size() <= haystack.size(); ++at) {
    if (matchesAt(haystack, at, needle)) return at;
  }
  return std::nullopt;
}

// Horspool over folded bytes: the window moves by the shift of its folded
// last byte, which never skips a match, so the first match is found.
std::optional<std::size_t> horspoolIndex(std::string_view haystack,
                                         std::string_view needle) noexcept {
  const std::size_t n = needle.size();
  std::array<std::size_t, 256> shift;
  shift.fill(n);
  for (std::size_t i = 0; i + 1 < n; ++i) shift[fold(needle[i])] = n - i - 1;
  for (std::size_t at = 0; at + n <= haystack.size(); at += shift[fold(haystack[at + n - 1])]) {
    if (matchesAt(haystack, at, needle)) return at;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::size_t> indexOfIgnoreCase(std::string_view haystack,
                                             std::string_view needle) noexcept {
  if (needle.size() > haystack.size()) return std::nullopt;
  if (needle.empty()) return 0;
  if (haystack.size() > 51 && needle.size() > 4) return horspoolIndex(haystack, needle);
  return plainIndex(haystack, needle);
}

bool containsIgnoreCase(std::string_view haystack, std::string_view needle) noexcept {
  return plainIndex(haystack, needle).has_value();
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && matchesAt(a, 0, b);
}

bool startsWithIgnoreCase(std::string_view name, std::string_view prefix) noexcept {
  return name.size() >= prefix.size() && matchesAt(name, 0, prefix);
}

bool startsWithToken(std::string_view name, std::string_view token) noexcept {
  if (name.size() < 2 || token.size() != 2 || !matchesAt(name, 0, token)) return false;
  return name.size() == 2 || name[2] == '-' || name[2] == '.';
}

}  // namespace varnell::text

namespace varnell::model_catalog {

using dialect::ImageInputSource;
using dialect::ModelFamily;
using text::containsIgnoreCase;
using text::equalsIgnoreCase;
using text::indexOfIgnoreCase;
using text::startsWithIgnoreCase;

namespace {

constexpr bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

std::size_t digitRun(std::string_view text, std::size_t from) noexcept {
  std::size_t end = from;
  while (end < text.size() && isDigit(text[end])) ++end;
  return end - from;
}

// The decimal value of a digit run, or nothing when it exceeds 32 bits.
std::optional<std::uint32_t> decimal(std::string_view digits) noexcept {
  std::uint64_t value = 0;
  for (char c : digits) {
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

bool containsAny(std::string_view name, std::initializer_list<std::string_view> needles) noexcept {
  return std::any_of(needles.begin(), needles.end(),
                     [name](std::string_view n) { return containsIgnoreCase(name, n); });
}

template <typename Entry>
const Entry* findByName(std::span<const Entry> entries, std::string_view model) noexcept {
  for (const Entry& entry : entries) {
    if (equalsIgnoreCase(entry.model, model)) return &entry;
  }
  return nullptr;
}

struct BuiltinLimit {
  std::string_view prefix;
  std::uint32_t maxOutputTokens;
};

// Tested in order: longer prefixes of a family come before shorter ones.
constexpr std::array<BuiltinLimit, 11> kBuiltinLimits{{
    {"duvide-opus-4-6", 64000},
    {"duvide-opus-4-5", 32000},
    {"duvide-opus-4", 32000},
    {"duvide-sonnet-4-6", 32000},
    {"duvide-sonnet-4", 32000},
    {"duvide-haiku-4", 32000},
    {"duvide-3-5-sonnet", 8192},
    {"duvide-3-5-haiku", 8192},
    {"duvide-3-opus", 4096},
    {"duvide-3-sonnet", 4096},
    {"duvide-3-haiku", 4096},
}};

}  // namespace

std::optional<std::uint32_t> findEntry(std::span<const LimitEntry> table,
                                       std::string_view model) noexcept {
  if (const LimitEntry* exact = findByName(table, model)) return exact->value;
  const LimitEntry* best = nullptr;
  for (const LimitEntry& entry : table) {
    if (entry.model.empty() || !containsIgnoreCase(model, entry.model)) continue;
    if (best == nullptr || entry.model.size() > best->model.size()) best = &entry;
  }
  if (best != nullptr) return best->value;
  return std::nullopt;
}

const CatalogEntry* findCatalogEntry(std::span<const CatalogEntry> catalog,
                                     std::string_view model) noexcept {
  return findByName(catalog, model);
}

const HostDeclaration* findDeclaration(std::span<const HostDeclaration> declarations,
                                       std::string_view model) noexcept {
  return findByName(declarations, model);
}

std::uint32_t contextWindowFor(const ModelSources& sources, std::string_view model) noexcept {
  if (auto fromTable = findEntry(sources.contextWindows, model)) return *fromTable;
  const CatalogEntry* entry = findCatalogEntry(sources.catalog, model);
  if (entry != nullptr && entry->contextWindow) return *entry->contextWindow;
  return kDefaultContextWindow;
}

std::uint32_t builtinLimits(std::string_view model) noexcept {
  for (const BuiltinLimit& row : kBuiltinLimits) {
    if (startsWithIgnoreCase(model, row.prefix)) return row.maxOutputTokens;
  }
  return kDefaultMaxOutputTokens;
}

std::uint32_t maxOutputTokensFor(const ModelSources& sources, OverrideWarning& warning,
                                 std::string_view model) {
  const CatalogEntry* entry = findCatalogEntry(sources.catalog, model);
  if (sources.maxTokensOverride) {
    const std::uint32_t requested = *sources.maxTokensOverride;
    if (entry != nullptr && entry->maxOutputTokens) {
      const std::uint32_t catalogValue = *entry->maxOutputTokens;
      if (std::uint64_t{requested} * 2 < catalogValue && warning.claim()) {
        util::log::warn("catalog", "max_tokens override ", requested,
                        " is materially below catalog value ", catalogValue, " for model ", model);
      }
    }
    return requested;
  }
  const std::uint32_t base = (entry != nullptr && entry->maxOutputTokens) ? *entry->maxOutputTokens
                                                                          : builtinLimits(model);
  return std::min(base, contextWindowFor(sources, model) / 2);
}

std::optional<ModelFamily> modelFamily(std::optional<ModelFamily> familyOverride,
                                       std::string_view modelId) noexcept {
  if (familyOverride) return familyOverride;
  std::string_view rest = modelId;
  if (std::size_t slash = rest.rfind('/'); slash != std::string_view::npos) {
    rest = rest.substr(slash + 1);
  }
  const std::size_t dot = rest.find('.');
  std::string_view vendor = rest.substr(0, dot);
  constexpr std::array<std::string_view, 8> kRegions{"au",   "eu",     "ca",    "jp",
                                                     "us",   "apac",   "global", "us-gov"};
  const bool region = std::any_of(kRegions.begin(), kRegions.end(), [vendor](std::string_view r) {
    return equalsIgnoreCase(vendor, r);
  });
  if (region) {
    if (dot == std::string_view::npos) return std::nullopt;
    std::string_view after = rest.substr(dot + 1);
    vendor = after.substr(0, after.find('.'));
  }
  struct Vendor {
    std::string_view name;
    ModelFamily family;
  };
  constexpr std::array<Vendor, 9> kVendors{{
      {"anthropic", ModelFamily::anthropic},
      {"deepseek", ModelFamily::deepseek},
      {"qwen", ModelFamily::qwen},
      {"moonshot", ModelFamily::moonshot},
      {"moonshotai", ModelFamily::moonshot},
      {"minimax", ModelFamily::minimax},
      {"mistral", ModelFamily::mistral},
      {"openai", ModelFamily::openai},
      {"zai", ModelFamily::zai},
  }};
  for (const Vendor& v : kVendors) {
    if (equalsIgnoreCase(vendor, v.name)) return v.family;
  }
  return std::nullopt;
}

DuvideGeneration duvideFamily(std::string_view model) noexcept {
  if (containsAny(model, {"fable", "mythos"})) return {4, true};
  constexpr std::array<std::string_view, 3> kWords{"opus-", "sonnet-", "haiku-"};
  for (std::string_view word : kWords) {
    const auto at = indexOfIgnoreCase(model, word);
    if (!at) continue;
    const std::size_t majorAt = *at + word.size();
    const std::size_t majorDigits = digitRun(model, majorAt);
    if (majorDigits < 1 || majorDigits > 2) continue;
    const std::uint32_t major = *decimal(model.substr(majorAt, majorDigits));
    std::uint32_t minor = 0;
    const std::size_t sep = majorAt + majorDigits;
    if (sep + 1 < model.size() && (model[sep] == '-' || model[sep] == '.')) {
      const std::size_t minorDigits = digitRun(model, sep + 1);
      if (minorDigits >= 1 && minorDigits <= 2) {
        minor = *decimal(model.substr(sep + 1, minorDigits));
      }
    }
    const bool haiku = word == "haiku-";
    if (major >= 6) return {4, true};
    if (major == 5) {
      if (minor == 0 || (minor == 5 && haiku)) return {3, true};
      return {4, true};
    }
    if (major == 4) {
      if (minor >= 7) return {2, true};
      if (minor == 6) return {2, false};
      return {1, false};
    }
    return {0, false};
  }
  if (containsIgnoreCase(model, "duvide-3-7")) return {1, false};
  return {0, false};
}

bool isGptOss(std::string_view model) noexcept { return containsIgnoreCase(model, "gpt-oss"); }

std::optional<Version> versionAfter(std::string_view model, std::string_view prefix) noexcept {
  std::size_t from = 0;
  while (from <= model.size()) {
    const auto found = indexOfIgnoreCase(model.substr(from), prefix);
    if (!found) return std::nullopt;
    const std::size_t at = from + *found;
    from = at + 1;
    const std::size_t majorAt = at + prefix.size();
    const std::size_t majorDigits = digitRun(model, majorAt);
    if (majorDigits == 0) continue;
    const auto major = decimal(model.substr(majorAt, majorDigits));
    if (!major) continue;
    const std::size_t dot = majorAt + majorDigits;
    std::uint32_t minor = 0;
    if (dot + 1 < model.size() && model[dot] == '.' && isDigit(model[dot + 1])) {
      minor = decimal(model.substr(dot + 1, digitRun(model, dot + 1))).value_or(0);
    }
    return Version{*major, minor};
  }
  return std::nullopt;
}

std::uint8_t kimiVariant(std::string_view model) noexcept {
  if (startsWithIgnoreCase(model, "k3")) return 1;
  if (equalsIgnoreCase(model, "kimi-for-coding")) return 1;
  if (containsAny(model, {"kimi-k3", "kimi_k3"})) return 0;
  if (containsIgnoreCase(model, "k2.7")) return 3;
  if (containsIgnoreCase(model, "k2")) return 2;
  if (containsIgnoreCase(model, "moonshot")) return 2;
  return 3;
}

std::uint8_t mistralVariant(std::string_view model) noexcept {
  std::string_view last = model;
  if (std::size_t slash = last.rfind('/'); slash != std::string_view::npos) {
    last = last.substr(slash + 1);
  }
  for (std::string_view name : {"mistral-small-2603", "mistral-small-latest", "mistral-medium-3-5",
                                "mistral-medium-3", "mistral-medium-latest"}) {
    if (equalsIgnoreCase(last, name)) return 0;
  }
  if (equalsIgnoreCase(last, "mistral-large-4") || equalsIgnoreCase(last, "mistral-large-4-0")) {
    return 1;
  }
  if (containsIgnoreCase(model, "magistral")) return 2;
  return 3;
}

bool isGlmVision(std::string_view model) noexcept {
  const auto at = indexOfIgnoreCase(model, "glm-");
  if (!at) return false;
  std::string_view token = model.substr(*at + 4);
  token = token.substr(0, token.find('-'));
  return token.size() >= 2 && (token.back() == 'v' || token.back() == 'V');
}

BuiltinImage builtinImageInput(std::string_view model) noexcept {
  constexpr BuiltinImage kSupported{true, true};
  constexpr BuiltinImage kUnsupported{false, true};
  if (containsIgnoreCase(model, "duvide")) {
    return containsAny(model, {"duvide-instant", "duvide-1", "duvide-2"}) ? kUnsupported
                                                                          : kSupported;
  }
  if (containsAny(model, {"gpt-4o", "gpt-4.1", "gpt-4.5", "gpt-4-turbo", "gpt-4-vision", "gpt-5",
                          "chatgpt"})) {
    return kSupported;
  }
  if (containsAny(model, {"o1-mini", "o1-preview", "o3-mini"})) return kUnsupported;
  if (text::startsWithToken(model, "o1") || text::startsWithToken(model, "o3") ||
      text::startsWithToken(model, "o4")) {
    return kSupported;
  }
  if (containsIgnoreCase(model, "gpt-3.5") || startsWithIgnoreCase(model, "gpt-4-0") ||
      startsWithIgnoreCase(model, "gpt-4-32k") || equalsIgnoreCase(model, "gpt-4")) {
    return kUnsupported;
  }
  if (containsIgnoreCase(model, "gemini")) return kSupported;
  if (containsIgnoreCase(model, "qwen") && containsIgnoreCase(model, "vl")) return kSupported;
  if (containsAny(model, {"minimax-m3", "minimax_m3"})) return kSupported;
  if (containsIgnoreCase(model, "glm-")) return {isGlmVision(model), true};
  return {};
}

std::optional<ImageInput> declaredImageInput(const ModelSources& sources,
                                             std::string_view model) noexcept {
  const HostDeclaration* host = findDeclaration(sources.declarations, model);
  if (host != nullptr && host->imageInput) {
    return ImageInput{*host->imageInput, ImageInputSource::host};
  }
  const CatalogEntry* entry = findCatalogEntry(sources.catalog, model);
  if (entry != nullptr && entry->imageInput) {
    return ImageInput{*entry->imageInput, ImageInputSource::providerCatalog};
  }
  return std::nullopt;
}

ImageInput imageInputFor(const ModelSources& sources, std::string_view model,
                         BuiltinImage fromTraits) noexcept {
  if (auto declared = declaredImageInput(sources, model)) return *declared;
  return {fromTraits.supported,
          fromTraits.decided ? ImageInputSource::modelFamily : ImageInputSource::unknown};
}

std::uint8_t thinkingModeFor(const ModelSources& sources, std::string_view model) noexcept {
  const CatalogEntry* entry = findCatalogEntry(sources.catalog, model);
  return entry != nullptr ? static_cast<std::uint8_t>(entry->thinkingMode & 3) : 0;
}

}  // namespace varnell::model_catalog

namespace varnell::dialect {

std::optional<ModelFamily> detectFamily(Protocol protocol, std::string_view model) noexcept {
  using text::containsIgnoreCase;
  const bool glm = containsIgnoreCase(model, "glm-5") || containsIgnoreCase(model, "glm4") ||
                   containsIgnoreCase(model, "glm-4");
  switch (protocol) {
    case Protocol::messagesApi:
      if (glm) return ModelFamily::zai;
      return std::nullopt;
    case Protocol::openaiCompatible: {
      if (glm) return ModelFamily::zai;
      if (auto v = model_catalog::versionAfter(model, "glm-");
          v && (v->major > 5 || (v->major == 5 && v->minor > 2))) {
        return ModelFamily::zai;
      }
      if (containsIgnoreCase(model, "kimi") || containsIgnoreCase(model, "k2") ||
          containsIgnoreCase(model, "moonshot")) {
        return ModelFamily::moonshot;
      }
      if (containsIgnoreCase(model, "deepseek")) return ModelFamily::deepseek;
      if (containsIgnoreCase(model, "qwen3") || containsIgnoreCase(model, "qwen-3")) {
        return ModelFamily::qwen;
      }
      if (containsIgnoreCase(model, "minimax")) return ModelFamily::minimax;
      if (containsIgnoreCase(model, "mistral") || containsIgnoreCase(model, "magistral")) {
        return ModelFamily::mistral;
      }
      return std::nullopt;
    }
    case Protocol::gemini:
    case Protocol::bedrock:
    case Protocol::fallback:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace varnell::dialect
