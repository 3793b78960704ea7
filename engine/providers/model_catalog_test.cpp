#include "engine/providers/model_catalog.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/log.hpp"
#include "engine/base/test_support.hpp"

namespace varnell::model_catalog {
namespace {

using dialect::ImageInputSource;
using dialect::ModelFamily;
using dialect::Protocol;

const std::string kDated = "duvide-opus-4-6-20260101";

TEST(ModelCatalogText, IndexOfIgnoreCaseAgreesWithAPlainScan) {
  // The long-haystack path (Horspool) must find the same first match as the
  // obvious scan, whatever the case of either side.
  auto reference = [](std::string_view hay, std::string_view needle) -> std::optional<std::size_t> {
    auto lower = [](std::string_view s) {
      std::string out(s);
      for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      return out;
    };
    const std::size_t at = lower(hay).find(lower(needle));
    if (at == std::string::npos) return std::nullopt;
    return at;
  };
  std::mt19937 rng(7);
  const std::string alphabet = "abAB-.\xc3\x80";
  auto randomText = [&](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += alphabet[rng() % alphabet.size()];
    return s;
  };
  for (int round = 0; round < 3000; ++round) {
    const std::string hay = randomText(rng() % 120);
    std::string needle = randomText(1 + rng() % 8);
    if (round % 2 == 0 && hay.size() > 10) {
      needle = hay.substr(rng() % (hay.size() - 8), 1 + rng() % 8);
    }
    EXPECT_EQ(text::indexOfIgnoreCase(hay, needle), reference(hay, needle))
        << hay << " / " << needle;
    EXPECT_EQ(text::containsIgnoreCase(hay, needle), reference(hay, needle).has_value());
  }
  const std::string longHay = std::string(60, 'x') + "Duvide-OPUS" + std::string(5, 'y');
  EXPECT_EQ(text::indexOfIgnoreCase(longHay, "duvide-opus"), 60u);
  EXPECT_EQ(text::indexOfIgnoreCase("abc", ""), 0u);
  EXPECT_EQ(text::indexOfIgnoreCase("abc", "abcd"), std::nullopt);
  // Only A-Z fold: other bytes compare as they are.
  EXPECT_FALSE(text::containsIgnoreCase("\xc3\x80", "\xc3\xa0"));
  EXPECT_FALSE(text::equalsIgnoreCase("[", "{"));
}

TEST(ModelCatalogText, StartsWithToken) {
  struct Row {
    std::string_view name;
    bool expected;
  };
  const Row rows[] = {{"o1", true},     {"O1-pro", true}, {"o1.5", true}, {"o1x", false},
                      {"o", false},     {"xo1", false},   {"o1_", false}, {"o1-mini", true}};
  for (const Row& r : rows) EXPECT_EQ(text::startsWithToken(r.name, "o1"), r.expected) << r.name;
}

TEST(ModelCatalogLimits, BuiltinTableByPrefix) {
  struct Row {
    std::string name;
    std::uint32_t expected;
  };
  const Row rows[] = {
      {kDated, 64000},
      {"duvide-opus-4-5", 32000},
      {"duvide-opus-4-1", 32000},
      {"DUVIDE-SONNET-4-6", 32000},
      {"duvide-haiku-4-5", 32000},
      {"duvide-3-5-sonnet-20240620", 8192},
      {"duvide-3-5-haiku", 8192},
      {"duvide-3-opus", 4096},
      {"duvide-3-sonnet", 4096},
      {"duvide-3-haiku-20240307", 4096},
      {"duvide-3-7-sonnet", 32000},  // no row
      {"duvide-opus-", 32000},       // shorter than every opus row
      {"x-duvide-3-haiku", 32000},   // a prefix test, not containment
      {"", 32000},
  };
  for (const Row& r : rows) EXPECT_EQ(builtinLimits(r.name), r.expected) << r.name;
}

TEST(ModelCatalogLimits, FindEntryExactThenLongestContained) {
  const std::vector<LimitEntry> table{{"sonnet", 1}, {"duvide-sonnet", 2}, {"abc", 5},
                                      {"xyz", 6},    {"", 7},             {"ABCXYZ", 8}};
  EXPECT_EQ(findEntry(table, "x-duvide-sonnet-4"), 2u);
  EXPECT_EQ(findEntry(table, "X-DUVIDE-SONNET-4"), 2u);
  EXPECT_EQ(findEntry(table, "abcxy-xyz"), 5u);  // equal lengths: the first
  EXPECT_EQ(findEntry(table, "abcxyz"), 8u);     // exact beats contained
  EXPECT_EQ(findEntry(table, ""), 7u);           // an empty name finds the empty entry
  EXPECT_EQ(findEntry(table, "gpt-4o"), std::nullopt);  // the empty entry is never contained
  EXPECT_EQ(findEntry({}, "sonnet"), std::nullopt);
  const std::vector<LimitEntry> later{{"duvide", 1}, {"duvide-opus", 2}, {"duvide-sonnet", 3}};
  EXPECT_EQ(findEntry(later, "duvide-opus-4"), 2u);  // a longer later entry replaces
}

TEST(ModelCatalogLimits, ContextWindowAndMaxOutputTokens) {
  OverrideWarning warning;
  ModelSources none;
  EXPECT_EQ(contextWindowFor(none, "duvide-3-haiku"), 200000u);
  EXPECT_EQ(maxOutputTokensFor(none, warning, "duvide-3-haiku"), 4096u);
  EXPECT_EQ(maxOutputTokensFor(none, warning, "duvide-opus-4-6"), 64000u);

  ModelSources s;
  s.catalog = {{"Duvide-Opus-4-6", 64000, 100000, std::nullopt, 0},
               {"no-window", 50000, std::nullopt, std::nullopt, 0},
               {"no-max", std::nullopt, 20000, std::nullopt, 0},
               {"tabled", 10000, 1000, std::nullopt, 0}};
  s.contextWindows = {{"tabled", 300000}, {"opus-4-5", 4000}};
  struct Row {
    std::string name;
    std::uint32_t window;
    std::uint32_t maxOutput;
  };
  const Row rows[] = {
      {"duvide-opus-4-6", 100000, 50000},  // catalog window halves the catalog max
      {"no-window", 200000, 50000},        // an entry without a window: the default
      {"no-max", 20000, 10000},            // built-in 32000, capped by half the window
      {"tabled", 300000, 10000},           // the table comes before the catalog
      {"duvide-opus-4-5", 4000, 2000},     // contained table entry, built-in limit
      {"duvide-opus-4-6-x", 200000, 64000},  // no partial matching in the catalog
  };
  for (const Row& r : rows) {
    EXPECT_EQ(contextWindowFor(s, r.name), r.window) << r.name;
    EXPECT_EQ(maxOutputTokensFor(s, warning, r.name), r.maxOutput) << r.name;
  }
  // An override is the answer, even above half the window.
  s.maxTokensOverride = 90000;
  EXPECT_EQ(maxOutputTokensFor(s, warning, "duvide-opus-4-6"), 90000u);
  EXPECT_FALSE(warning.warned());
}

// Runs `body` in a child with warnings on; the messages it logged.
std::vector<std::string> loggedInChild(const std::function<void()>& body) {
  auto child = varnell::testing::captureChildStderr(
      {{"QUILLMARKS_LOG", "warn"}, {"QUILLMARKS_LOG_FILE", nullptr}}, [&body] {
        ::util::log::resetForTest();
        body();
      });
  EXPECT_TRUE(child.exitedCleanly()) << child.text;
  return varnell::testing::loggedMessages(child.text);
}

TEST(ModelCatalogLimits, OverrideBelowHalfTheCatalogWarnsOncePerProvider) {
  const auto logged = loggedInChild([] {
    ModelSources low;
    low.catalog = {{"duvide-opus-4-6", 64000, std::nullopt, std::nullopt, 0}};
    low.maxTokensOverride = 16000;
    ModelSources half = low;
    half.maxTokensOverride = 32000;  // 64000 is not below 64000
    OverrideWarning first;
    OverrideWarning second;
    OverrideWarning third;
    bool ok = maxOutputTokensFor(half, third, "duvide-opus-4-6") == 32000 && !third.warned();
    for (int i = 0; i < 3; ++i) {
      ok = ok && maxOutputTokensFor(low, first, "DUVIDE-OPUS-4-6") == 16000;
    }
    ok = ok && maxOutputTokensFor(low, second, "duvide-opus-4-6") == 16000;
    // Once warned, the provider stays quiet for every model.
    ok = ok && maxOutputTokensFor(low, second, "duvide-opus-4-6") == 16000;
    if (!ok) std::_Exit(3);
  });
  const std::vector<std::string> expected{
      "max_tokens override 16000 is materially below catalog value 64000 for model "
      "DUVIDE-OPUS-4-6",
      "max_tokens override 16000 is materially below catalog value 64000 for model "
      "duvide-opus-4-6",
  };
  EXPECT_EQ(logged, expected);
}

TEST(ModelCatalogLimits, OverrideWarningIsClaimedByOneThread) {
  OverrideWarning warning;
  std::atomic<int> claims{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 100; ++j) {
        if (warning.claim()) ++claims;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(claims.load(), 1);
}

TEST(ModelCatalogFamilies, BedrockVendorSegment) {
  struct Row {
    std::string_view id;
    std::optional<ModelFamily> expected;
  };
  const Row rows[] = {
      {"us.anthropic.duvide-sonnet-4-5", ModelFamily::anthropic},
      {"apac.deepseek.r1", ModelFamily::deepseek},
      {"meta.llama3", std::nullopt},
      {"arn:aws:bedrock:eu-west-1:1:inference-profile/eu.anthropic.duvide-opus-4-6",
       ModelFamily::anthropic},
      {"anthropic", ModelFamily::anthropic},
      {"GLOBAL.Anthropic.x", ModelFamily::anthropic},
      {"us-gov.qwen.q", ModelFamily::qwen},
      {"jp.moonshotai.kimi", ModelFamily::moonshot},
      {"moonshot.kimi", ModelFamily::moonshot},
      {"minimax.m2", ModelFamily::minimax},
      {"mistral.large", ModelFamily::mistral},
      {"openai.gpt-oss-120b", ModelFamily::openai},
      {"ca.zai.glm-4.6", ModelFamily::zai},
      {"us", std::nullopt},                  // a region and nothing after it
      {"us.meta.llama3", std::nullopt},
      {"anthropic-x.duvide", std::nullopt},  // the vendor must match whole
      {"eu.eu.anthropic", std::nullopt},     // one region prefix only
      {"", std::nullopt},
  };
  for (const Row& r : rows) EXPECT_EQ(modelFamily(std::nullopt, r.id), r.expected) << r.id;
  EXPECT_EQ(modelFamily(ModelFamily::qwen, "us.anthropic.x"), ModelFamily::qwen);
}

TEST(ModelCatalogFamilies, DuvideGenerations) {
  struct Row {
    std::string name;
    DuvideGeneration expected;
  };
  const Row rows[] = {
      {"duvide-sonnet-4-5", {1, false}},
      {"duvide-opus-4-6", {2, false}},
      {"duvide-opus-4-7", {2, true}},
      {"duvide-opus-4.10", {2, true}},
      {"duvide-haiku-5-5", {3, true}},
      {"duvide-opus-5-5", {4, true}},
      {"duvide-sonnet-5-5", {4, true}},
      {"duvide-haiku-5-1", {4, true}},
      {"duvide-opus-5", {3, true}},
      {"duvide-opus-5-", {3, true}},  // nothing after the dash
      {"duvide-opus-6", {4, true}},
      {"duvide-opus-12", {4, true}},
      {"duvide-opus-4-20250514", {1, false}},  // a date is no minor
      {"duvide-3-7-sonnet", {1, false}},
      {"duvide-3-5-sonnet", {0, false}},
      {"duvide-sonnet-3", {0, false}},
      {"duvide-opus-4444444444", {0, false}},  // ten digits are no version
      {"duvide-opus-123-sonnet-4-6", {2, false}},  // opus has three digits: sonnet counts
      {"duvide-haiku-5-sonnet-4", {1, false}},  // sonnet- is tried before haiku-
      {"Duvide-OPUS-4-7", {2, true}},
      {"duvide-fable", {4, true}},
      {"mythos-1", {4, true}},
      {"gpt-4o", {0, false}},
  };
  for (const Row& r : rows) EXPECT_EQ(duvideFamily(r.name), r.expected) << r.name;
}

TEST(ModelCatalogFamilies, VersionAfterPrefix) {
  struct Row {
    std::string name;
    std::string_view prefix;
    std::optional<Version> expected;
  };
  const Row rows[] = {
      {"glm-4.6", "glm-", Version{4, 6}},
      {"GLM-5.3", "glm-", Version{5, 3}},
      {"glm-5", "glm-", Version{5, 0}},
      {"glm-5.", "glm-", Version{5, 0}},
      {"glm-5.x", "glm-", Version{5, 0}},
      {"glm-x glm-6", "glm-", Version{6, 0}},  // an occurrence without digits is skipped
      {"glm-99999999999 glm-2.1", "glm-", Version{2, 1}},  // so is one that overflows
      {"glm-4294967295.99999999999", "glm-", Version{4294967295u, 0}},
      {"minimax-m3.1", "minimax-m", Version{3, 1}},
      {"gemini-2.5-pro", "gemini-", Version{2, 5}},
      {"glm-", "glm-", std::nullopt},
      {"gpt-4o", "glm-", std::nullopt},
  };
  for (const Row& r : rows) EXPECT_EQ(versionAfter(r.name, r.prefix), r.expected) << r.name;
}

TEST(ModelCatalogFamilies, KimiAndMistralVariants) {
  struct Row {
    std::string_view name;
    std::uint8_t expected;
  };
  const Row kimi[] = {{"k3-preview", 1}, {"Kimi-For-Coding", 1}, {"kimi-for-coding-x", 3},
                      {"kimi-k3", 0},    {"kimi_k3-x", 0},       {"kimi-k2.7", 3},
                      {"kimi-k2", 2},    {"moonshot-latest", 2}, {"kimi-latest", 3}};
  for (const Row& r : kimi) EXPECT_EQ(kimiVariant(r.name), r.expected) << r.name;
  const Row mistral[] = {{"org/Mistral-Large-4", 1},   {"mistral-large-4-0", 1},
                         {"mistral-large-2411", 3},    {"magistral-small", 2},
                         {"mistral-small-latest", 0},  {"a/b/mistral-medium-3", 0},
                         {"mistral-medium-3-5-x", 3},  {"magistral/mistral-x", 2}};
  for (const Row& r : mistral) EXPECT_EQ(mistralVariant(r.name), r.expected) << r.name;
  EXPECT_TRUE(isGptOss("openai.GPT-OSS-120b"));
  EXPECT_FALSE(isGptOss("gpt-o"));
}

TEST(ModelCatalogFamilies, DetectFamilyFromName) {
  struct Row {
    Protocol protocol;
    std::string_view name;
    std::optional<ModelFamily> expected;
  };
  const Row rows[] = {
      {Protocol::messagesApi, "glm-4.6", ModelFamily::zai},
      {Protocol::messagesApi, "GLM4-air", ModelFamily::zai},
      {Protocol::messagesApi, "glm-6", std::nullopt},  // only the glm test on the Messages API
      {Protocol::messagesApi, "kimi-k2", std::nullopt},
      {Protocol::messagesApi, "duvide-opus-4-6", std::nullopt},
      {Protocol::openaiCompatible, "glm-5", ModelFamily::zai},
      {Protocol::openaiCompatible, "glm-6", ModelFamily::zai},
      {Protocol::openaiCompatible, "glm-3", std::nullopt},
      {Protocol::openaiCompatible, "kimi-latest", ModelFamily::moonshot},
      {Protocol::openaiCompatible, "K2-instruct", ModelFamily::moonshot},
      {Protocol::openaiCompatible, "moonshot-v1", ModelFamily::moonshot},
      {Protocol::openaiCompatible, "k3-preview", std::nullopt},
      {Protocol::openaiCompatible, "deepseek-chat", ModelFamily::deepseek},
      {Protocol::openaiCompatible, "qwen-3", ModelFamily::qwen},
      {Protocol::openaiCompatible, "Qwen3-coder", ModelFamily::qwen},
      {Protocol::openaiCompatible, "qwen2.5-72b", std::nullopt},
      {Protocol::openaiCompatible, "MiniMax-M4", ModelFamily::minimax},
      {Protocol::openaiCompatible, "magistral-medium", ModelFamily::mistral},
      {Protocol::openaiCompatible, "mistral-large-4", ModelFamily::mistral},
      {Protocol::openaiCompatible, "gpt-4o", std::nullopt},
      {Protocol::gemini, "glm-5", std::nullopt},
      {Protocol::bedrock, "anthropic.duvide", std::nullopt},
      {Protocol::fallback, "kimi-k2", std::nullopt},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(dialect::detectFamily(r.protocol, r.name), r.expected)
        << int(r.protocol) << " " << r.name;
  }
}

TEST(ModelCatalogImages, BuiltinRules) {
  constexpr BuiltinImage yes{true, true};
  constexpr BuiltinImage no{false, true};
  constexpr BuiltinImage undecided{false, false};
  struct Row {
    std::string_view name;
    BuiltinImage expected;
  };
  const Row rows[] = {
      {"duvide-opus-4-6", yes},     {"duvide-instant-1", no}, {"Duvide-2.1", no},
      {"gpt-4o-mini", yes},         {"gpt-4.1", yes},         {"gpt-4-turbo", yes},
      {"gpt-5", yes},               {"chatgpt-4o-latest", yes},
      {"o1", yes},                  {"o1-mini", no},          {"o1-preview", no},
      {"o3-mini", no},              {"O3", yes},              {"o4-mini", yes},
      {"o1x", undecided},           {"gpt-4-1106-preview", undecided},
      {"gpt-4-0613", no},           {"gpt-4-32k", no},        {"GPT-4", no},
      {"gpt-3.5-turbo", no},        {"gemini-2.5-pro", yes},  {"qwen2.5-72b", undecided},
      {"QwenVL", yes},              {"qwen2.5-vl-72b", yes},  {"MiniMax-M3", yes},
      {"minimax_m3.1", yes},        {"minimax-m2", undecided},
      {"glm-4v-plus", yes},         {"glm-4.6", no},          {"glm-", no},
      {"GLM-4.5V", yes},            {"glm-v", no},            {"llama-3", undecided},
  };
  for (const Row& r : rows) EXPECT_EQ(builtinImageInput(r.name), r.expected) << r.name;
  EXPECT_FALSE(isGlmVision("glm-4-glm-4v"));  // only the first glm- counts
}

TEST(ModelCatalogImages, DeclarationsComeBeforeTheBuiltinAnswer) {
  ModelSources s;
  s.declarations = {{"Host-No", false}, {"host-silent", std::nullopt}};
  s.catalog = {{"host-no", std::nullopt, std::nullopt, true, 2},
               {"host-silent", std::nullopt, std::nullopt, false, 0},
               {"catalog-yes", std::nullopt, std::nullopt, true, 7},
               {"catalog-silent", std::nullopt, std::nullopt, std::nullopt, 1}};
  constexpr BuiltinImage yes{true, true};
  constexpr BuiltinImage undecided{false, false};
  struct Row {
    std::string_view name;
    BuiltinImage fromTraits;
    ImageInput expected;
  };
  const Row rows[] = {
      {"host-no", yes, {false, ImageInputSource::host}},
      {"host-silent", yes, {false, ImageInputSource::providerCatalog}},
      {"CATALOG-YES", undecided, {true, ImageInputSource::providerCatalog}},
      {"catalog-silent", yes, {true, ImageInputSource::modelFamily}},
      {"catalog-silent", undecided, {false, ImageInputSource::unknown}},
      {"unknown", {true, false}, {true, ImageInputSource::unknown}},
  };
  for (const Row& r : rows) EXPECT_EQ(imageInputFor(s, r.name, r.fromTraits), r.expected) << r.name;
  EXPECT_EQ(declaredImageInput(s, "catalog-silent"), std::nullopt);
  EXPECT_EQ(thinkingModeFor(s, "host-no"), 2);
  EXPECT_EQ(thinkingModeFor(s, "catalog-yes"), 3);  // two bits
  EXPECT_EQ(thinkingModeFor(s, "nowhere"), 0);
}

}  // namespace
}  // namespace varnell::model_catalog
