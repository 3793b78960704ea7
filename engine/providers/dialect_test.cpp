#include "engine/providers/dialect.hpp"

#include <gtest/gtest.h>

#include <string>

#include "engine/providers/request_body.hpp"

namespace varnell::dialect {
namespace {

constexpr std::string_view kDisabled = R"(,"thinking":{"type":"disabled"})";
constexpr std::string_view kEnabled = R"(,"thinking":{"type":"enabled"})";

std::string adaptive(std::string_view word) {
  return std::string(R"(,"output_config":{"effort":")") + std::string(word) +
         R"("},"thinking":{"type":"adaptive"})";
}

std::string effortText(std::uint8_t level, bool present, std::uint8_t mode, bool noMedium = false) {
  ModelTraits traits;
  traits.thinkingMode = mode;
  traits.noMediumEffort = noMedium ? 1 : 0;
  text::Buffer body;
  auto r = writeAnthropicThinking(nullptr, traits, provider::ReasoningEffort{level, present}, body);
  EXPECT_TRUE(r.has_value());
  return std::string(body.view());
}

TEST(AnthropicThinking, EveryLevelAndMode) {
  struct Case {
    std::uint8_t level;
    bool present;
    std::uint8_t mode;
    bool noMedium;
    std::string expected;
  };
  const std::vector<Case> cases{
      {4, false, 1, false, ""},
      {0, true, 0, false, ""},
      {1, true, 0, false, ""},
      {0, true, 1, false, std::string(kDisabled)},
      {1, true, 2, false, std::string(kDisabled)},
      {2, true, 0, false, adaptive("low")},
      {3, true, 0, false, adaptive("medium")},
      {3, true, 0, true, adaptive("high")},
      {4, true, 1, false, adaptive("high")},
      {5, true, 0, false, adaptive("max")},
      {6, true, 0, false, adaptive("max")},
      {2, true, 2, false, std::string(kEnabled)},
      {6, true, 2, false, std::string(kEnabled)},
      {7, true, 0, false, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(effortText(c.level, c.present, c.mode, c.noMedium), c.expected)
        << "level " << int(c.level) << " mode " << int(c.mode);
  }
}

TEST(MessagesDialect, PlainOperations) {
  const Dialect d = messagesDialect();
  const ModelTraits traits = effectiveTraits(d, "any-model");
  EXPECT_EQ(traits.reasoningFormat, 1);
  EXPECT_EQ(traits.imageInput, 1);
  EXPECT_EQ(traits.imagesAfterToolResults, 0);
  EXPECT_EQ(traits.replayReasoning, 0);
  EXPECT_EQ(traits.thinkingMode, 0);

  text::Buffer out;
  auto wrote = d.writeImage(d.context, traits, content::Image{"image/jpeg", "a\"b/"}, out);
  ASSERT_TRUE(wrote.has_value());
  EXPECT_TRUE(*wrote);
  EXPECT_EQ(out.view(),
            R"({"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"a\"b/"}})");

  anthropic::ToolScan scan;
  scan.single = true;
  scan.name = "Skill";
  const provider::ToolChoice none = d.resolveToolChoice(d.context, traits, scan, false, {});
  EXPECT_FALSE(none.present);
  const provider::ToolChoice any = d.resolveToolChoice(d.context, traits, scan, true, {"any", "", true});
  EXPECT_EQ(any.choice, "any");
  EXPECT_TRUE(any.present);

  text::Buffer system;
  ASSERT_TRUE(d.extendSystemForEffort(d.context, traits, {4, true}, system).has_value());
  ASSERT_TRUE(d.extendSystemForTools(d.context, traits, scan, system).has_value());
  EXPECT_TRUE(system.empty());
}

TEST(MessagesDialect, OverridesMaskTheirBits) {
  Dialect d = messagesDialect();
  d.overridesPresent = 1;
  d.imageInputValue = 0xFE;  // bit 0 clear
  d.imageInputSource = 0xFF;
  d.thinkingMode = 0xFC;  // masks to 0: no override
  const ModelTraits traits = effectiveTraits(d, "m");
  EXPECT_EQ(traits.imageInput, 0);
  EXPECT_EQ(traits.imageInputSource, 3);
  EXPECT_EQ(traits.thinkingMode, 0);
}

}  // namespace
}  // namespace varnell::dialect
