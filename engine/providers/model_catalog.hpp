// What the engine knows about models by name: output-token limits and
// context windows (from the provider's catalog, a context-window table, a
// max_tokens override and the built-in table of Duvide models), the model
// family a name belongs to, the Duvide generation, Kimi and Mistral variants,
// version numbers after a prefix, and whether a model takes image input.
//
// Every name test folds only the ASCII letters A-Z to a-z; every other byte
// compares unchanged. Apart from the one "materially below" warning of
// maxOutputTokensFor, everything here is a pure function of its arguments.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/providers/dialect.hpp"

namespace varnell::text {

// First index of needle in haystack (ASCII case-insensitive); an empty needle
// is found at 0, a needle longer than the haystack nowhere.
std::optional<std::size_t> indexOfIgnoreCase(std::string_view haystack,
                                             std::string_view needle) noexcept;
bool containsIgnoreCase(std::string_view haystack, std::string_view needle) noexcept;
// Same length and the same bytes after folding.
bool equalsIgnoreCase(std::string_view a, std::string_view b) noexcept;
// The name's first bytes equal the prefix after folding (a shorter name does
// not match).
bool startsWithIgnoreCase(std::string_view name, std::string_view prefix) noexcept;
// The name has at least two bytes, they equal the two-byte token after
// folding, and the name either ends there or goes on with '-' or '.'.
bool startsWithToken(std::string_view name, std::string_view token) noexcept;

}  // namespace varnell::text

namespace varnell::model_catalog {

// One row of a context-window table.
struct LimitEntry {
  std::string model;
  std::uint32_t value = 0;
};

// One model of the catalog the provider was given.
struct CatalogEntry {
  std::string model;
  std::optional<std::uint32_t> maxOutputTokens;
  std::optional<std::uint32_t> contextWindow;
  std::optional<bool> imageInput;
  std::uint8_t thinkingMode = 0;  // low 2 bits
};

// One model the host declared for the session.
struct HostDeclaration {
  std::string model;
  std::optional<bool> imageInput;
};

// What a provider client knows about models besides the built-in tables;
// fixed once the provider is made.
struct ModelSources {
  // The context-window table; empty when the client has none (an empty table
  // and no table answer alike).
  std::vector<LimitEntry> contextWindows;
  std::vector<CatalogEntry> catalog;
  std::vector<HostDeclaration> declarations;
  std::optional<std::uint32_t> maxTokensOverride;
};

// The one-time "materially below catalog value" warning of a provider. The
// provider owns one; the first caller that finds the override too small
// claims it, so the line is written at most once per provider whatever the
// threads.
class OverrideWarning {
 public:
  OverrideWarning() = default;
  OverrideWarning(const OverrideWarning&) = delete;
  OverrideWarning& operator=(const OverrideWarning&) = delete;

  // True for exactly one caller.
  bool claim() noexcept {
    std::uint8_t expected = 0;
    return warned_.compare_exchange_strong(expected, 1, std::memory_order_acq_rel);
  }
  bool warned() const noexcept { return warned_.load(std::memory_order_acquire) != 0; }

 private:
  std::atomic<std::uint8_t> warned_{0};
};

inline constexpr std::uint32_t kDefaultContextWindow = 200000;
inline constexpr std::uint32_t kDefaultMaxOutputTokens = 32000;

// Context-window table lookup: the first entry whose name equals the model
// (ignoring case), else the longest non-empty entry name contained in the
// model (the first of equal lengths), else nothing.
std::optional<std::uint32_t> findEntry(std::span<const LimitEntry> table,
                                       std::string_view model) noexcept;

// The first entry whose name equals the model ignoring case (no partial
// matching), or null.
const CatalogEntry* findCatalogEntry(std::span<const CatalogEntry> catalog,
                                     std::string_view model) noexcept;
const HostDeclaration* findDeclaration(std::span<const HostDeclaration> declarations,
                                       std::string_view model) noexcept;

// The table's value, else the catalog entry's context window, else 200000
// (also for an entry that has no context window).
std::uint32_t contextWindowFor(const ModelSources& sources, std::string_view model) noexcept;

// The built-in default max output tokens: the first Duvide prefix row the
// name starts with, else 32000.
std::uint32_t builtinLimits(std::string_view model) noexcept;

// The effective max output tokens. A max_tokens override is returned as it
// is; when it is less than half the catalog's max output tokens for the model,
// the provider's warning is claimed and one WARN line (scope "catalog") says
// so. Without an override: min(catalog max output tokens or builtinLimits,
// contextWindowFor / 2).
std::uint32_t maxOutputTokensFor(const ModelSources& sources, OverrideWarning& warning,
                                 std::string_view model);

// The vendor family of a Bedrock model id: the override when present, else
// the vendor segment after the last '/' (after a region prefix such as "us."
// or "global."), or nothing for an unknown vendor.
std::optional<dialect::ModelFamily> modelFamily(std::optional<dialect::ModelFamily> familyOverride,
                                                std::string_view modelId) noexcept;

// Which Duvide generation a name denotes; 0 means none with request-side
// reasoning control.
struct DuvideGeneration {
  std::uint8_t generation = 0;  // 0..4
  bool xhighAccepted = false;
  bool operator==(const DuvideGeneration&) const = default;
};
DuvideGeneration duvideFamily(std::string_view model) noexcept;

// The name contains "gpt-oss".
bool isGptOss(std::string_view model) noexcept;

struct Version {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  bool operator==(const Version&) const = default;
};
// The first occurrence of the prefix followed by a decimal number that fits
// in 32 bits gives the major version; ".<digits>" right after it gives the
// minor (0 when absent or too large).
std::optional<Version> versionAfter(std::string_view model, std::string_view prefix) noexcept;

// Kimi variant: 0 named K3, 1 K3, 2 K2, 3 other (K2.7 and later names).
std::uint8_t kimiVariant(std::string_view model) noexcept;
// Mistral variant: 0 small and medium reasoning models, 1 large 4,
// 2 magistral, 3 other.
std::uint8_t mistralVariant(std::string_view model) noexcept;

// Whether the built-in rules know if a model takes image input; decided
// false means they do not cover the model.
struct BuiltinImage {
  bool supported = false;
  bool decided = false;
  bool operator==(const BuiltinImage&) const = default;
};
BuiltinImage builtinImageInput(std::string_view model) noexcept;
// The token after the first "glm-" (up to the next '-') has two or more
// bytes and ends in 'v'.
bool isGlmVision(std::string_view model) noexcept;

// Whether a model takes image input and who said so.
struct ImageInput {
  bool supported = false;
  dialect::ImageInputSource source = dialect::ImageInputSource::unknown;
  bool operator==(const ImageInput&) const = default;
};

// What was declared for the model: the host's declaration when it states
// image input (source host), else the provider catalog's entry when it does
// (source providerCatalog), else nothing.
std::optional<ImageInput> declaredImageInput(const ModelSources& sources,
                                             std::string_view model) noexcept;

// The image-input answer of a model: a declaration first, else the answer of
// the model's traits (source modelFamily when they decide, else unknown).
ImageInput imageInputFor(const ModelSources& sources, std::string_view model,
                         BuiltinImage fromTraits) noexcept;

// The catalog entry's thinking mode (2 bits), 0 without an entry.
std::uint8_t thinkingModeFor(const ModelSources& sources, std::string_view model) noexcept;

}  // namespace varnell::model_catalog

namespace varnell::dialect {

// The model family a name shows for a protocol: on the Messages API only GLM
// names (zai); on OpenAI-compatible endpoints GLM, Kimi, DeepSeek, Qwen 3,
// MiniMax and Mistral names; nothing for Gemini, Bedrock (see
// model_catalog::modelFamily) and the fallback.
std::optional<ModelFamily> detectFamily(Protocol protocol, std::string_view model) noexcept;

}  // namespace varnell::dialect
