#include "engine/providers/dialect.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "engine/providers/model_catalog.hpp"
#include "engine/providers/request_body.hpp"

namespace varnell::dialect {
namespace {

// The member fragments, spelled out here independently of the writers.
std::string q(std::string_view word) { return "\"" + std::string(word) + "\""; }
std::string RE(std::string_view x) { return ",\"reasoning_effort\":" + q(x); }
std::string RO(std::string_view x) { return ",\"reasoning\":{\"effort\":" + q(x) + "}"; }
std::string OC(std::string_view x) { return ",\"output_config\":{\"effort\":" + q(x) + "}"; }
const std::string TA = R"(,"thinking":{"type":"adaptive"})";
const std::string TD = R"(,"thinking":{"type":"disabled"})";
const std::string TE = R"(,"thinking":{"type":"enabled"})";
const std::string TK = R"(,"thinking":{"type":"enabled","keep":"all"})";
const std::string TC = R"(,"thinking":{"type":"enabled"},"clear_thinking":false)";
const std::string CT = R"(,"clear_thinking":false)";
const std::string RS = R"(,"reasoning_split":true)";
const std::string ET = R"(,"enable_thinking":true)";
const std::string EF = R"(,"enable_thinking":false)";

// Index 0 is an absent effort, 1 to 7 the levels none to max.
provider::ReasoningEffort effortAt(std::size_t index) {
  if (index == 0) return {};
  return {static_cast<std::uint8_t>(index - 1), true};
}

std::string run(EffortWriter* writer, provider::ReasoningEffort effort,
                const ModelTraits& traits = {}) {
  text::Buffer body;
  body.appendSlice("{\"m\":1");  // writers only append after what is there
  auto r = writer(nullptr, traits, effort, body);
  EXPECT_TRUE(r.has_value());
  return std::string(body.view().substr(6));
}

TEST(EffortWriters, EveryTableWriterByteForByte) {
  struct Writer {
    const char* name;
    EffortWriter* writer;
    std::array<std::string, 8> texts;  // absent, none, minimal, low, medium, high, xhigh, max
  };
  const std::vector<Writer> writers{
      {"OpenaiReasoningEffort",
       &writeOpenaiReasoningEffort,
       {"", "", "", RE("low"), RE("medium"), RE("high"), RE("xhigh"), RE("max")}},
      {"ReasoningObjectEffort",
       &writeReasoningObjectEffort,
       {"", RO("none"), RO("minimal"), RO("low"), RO("medium"), RO("high"), RO("xhigh"),
        RO("max")}},
      {"MinimaxAdaptiveSplit",
       &writeMinimaxAdaptiveSplit,
       {TA + RS, TA + RE("low") + RS, TA + RE("low") + RS, TA + RE("low") + RS,
        TA + RE("medium") + RS, TA + RE("high") + RS, TA + RE("xhigh") + RS, TA + RE("max") + RS}},
      {"MinimaxM3Split",
       &writeMinimaxM3Split,
       {TA + RS, TD + RS, TD + RS, TA + RS, TA + RS, TA + RS, TA + RS, TA + RS}},
      {"ReasoningSplit", &writeReasoningSplit, {RS, RS, RS, RS, RS, RS, RS, RS}},
      {"MinimaxAdaptive",
       &writeMinimaxAdaptive,
       {TA, OC("low") + TA, OC("low") + TA, OC("low") + TA, OC("medium") + TA, OC("high") + TA,
        OC("xhigh") + TA, OC("max") + TA}},
      {"MinimaxM3Thinking", &writeMinimaxM3Thinking, {TA, TD, TD, TA, TA, TA, TA, TA}},
      {"EnableThinking", &writeEnableThinking, {ET, EF, EF, ET, ET, ET, ET, ET}},
      {"QwenMessagesThinking",
       &writeQwenMessagesThinking,
       {TE, TD, TD, OC("low") + TE, OC("medium") + TE, OC("xhigh") + TE, OC("xhigh") + TE,
        OC("xhigh") + TE}},
      {"DeepseekThinking",
       &writeDeepseekThinking,
       {TE, TD, TD, TE + RE("low"), TE + RE("high"), TE + RE("high"), TE + RE("max"),
        TE + RE("max")}},
      {"DeepseekMessagesThinking",
       &writeDeepseekMessagesThinking,
       {"", TD, TD, OC("low") + TE, OC("high") + TE, OC("high") + TE, OC("max") + TE,
        OC("max") + TE}},
      {"KimiK3NamedEffort",
       &writeKimiK3NamedEffort,
       {RE("max"), RE("max"), RE("max"), RE("low"), RE("high"), RE("high"), RE("max"), RE("max")}},
      {"KimiK3Effort",
       &writeKimiK3Effort,
       {"", "", "", RE("low"), RE("high"), RE("high"), RE("max"), RE("max")}},
      {"KimiK2Thinking", &writeKimiK2Thinking, {TK, TD, TD, TK, TK, TK, TK, TK}},
      {"KimiKeepAll", &writeKimiKeepAll, {TK, TK, TK, TK, TK, TK, TK, TK}},
      {"KimiMessagesEffort",
       &writeKimiMessagesEffort,
       {"", OC("max"), OC("max"), OC("low"), OC("high"), OC("high"), OC("max"), OC("max")}},
      {"GlmNewThinking",
       &writeGlmNewThinking,
       {TC, TC + RE("low"), TC + RE("low"), TC + RE("low"), TC + RE("high"), TC + RE("high"),
        TC + RE("max"), TC + RE("max")}},
      {"GlmThinking",
       &writeGlmThinking,
       {TE + CT, TD, TD, TE + CT + RE("low"), TE + CT + RE("medium"), TE + CT + RE("high"),
        TE + CT + RE("xhigh"), TE + CT + RE("max")}},
  };
  for (const Writer& w : writers) {
    for (std::size_t i = 0; i < 8; ++i) {
      EXPECT_EQ(run(w.writer, effortAt(i)), w.texts[i]) << w.name << " effort index " << i;
    }
    // Level 7 is no level: nothing, and only the low 3 bits count.
    EXPECT_EQ(run(w.writer, {7, true}), "") << w.name;
    EXPECT_EQ(run(w.writer, {0x0C, true}), w.texts[5]) << w.name << " (0x0C is high)";
  }
}

TEST(EffortWriters, OutputConfigThenEnabledIsOneRun) {
  EXPECT_EQ(run(&writeQwenMessagesThinking, {2, true}),
            R"(,"output_config":{"effort":"low"},"thinking":{"type":"enabled"})");
  EXPECT_EQ(run(&writeGlmThinking, {0, true}), TD) << "no clear_thinking member with none";
}

TEST(EffortWriters, AnthropicThinkingByModeAndMediumRule) {
  struct Case {
    std::size_t effort;
    std::uint8_t mode;
    bool noMedium;
    std::string expected;
  };
  const std::vector<Case> cases{
      {0, 1, false, ""},
      {1, 0, false, ""},
      {2, 0, false, ""},
      {1, 1, false, TD},
      {2, 2, false, TD},
      {3, 0, false, OC("low") + TA},
      {4, 0, false, OC("medium") + TA},
      {4, 0, true, OC("high") + TA},
      {5, 1, false, OC("high") + TA},
      {6, 0, false, OC("max") + TA},
      {7, 0, false, OC("max") + TA},
      {3, 2, false, TE},
      {7, 2, false, TE},
  };
  for (const Case& c : cases) {
    ModelTraits traits;
    traits.thinkingMode = c.mode;
    traits.noMediumEffort = c.noMedium ? 1 : 0;
    EXPECT_EQ(run(&writeAnthropicThinking, effortAt(c.effort), traits), c.expected)
        << "effort " << c.effort << " mode " << int(c.mode);
  }
  EXPECT_EQ(run(&writeAnthropicThinking, {4, true}),
            R"(,"output_config":{"effort":"high"},"thinking":{"type":"adaptive"})");
}

TEST(EffortWriters, MistralByVocabulary) {
  const std::array<std::string, 8> seven{"",           RE("low"),  RE("low"),  RE("low"),
                                         RE("medium"), RE("high"), RE("high"), RE("high")};
  const std::array<std::string, 8> six{"",         RE("none"), RE("none"), RE("high"),
                                       RE("high"), RE("high"), RE("high"), RE("high")};
  for (std::size_t i = 0; i < 8; ++i) {
    ModelTraits traits;
    traits.effortVocabulary = 7;
    EXPECT_EQ(run(&writeMistralEffort, effortAt(i), traits), seven[i]) << i;
    traits.effortVocabulary = 6;
    EXPECT_EQ(run(&writeMistralEffort, effortAt(i), traits), six[i]) << i;
    traits.effortVocabulary = 8;
    EXPECT_EQ(run(&writeMistralEffort, effortAt(i), traits), "") << i;
  }
}

std::string intoList(EffortWriter* writer, provider::ReasoningEffort effort, std::string_view list,
                     const ModelTraits& traits = {}) {
  text::Buffer members;
  members.appendSlice(list);
  auto r = writer(nullptr, traits, effort, members);
  EXPECT_TRUE(r.has_value());
  return std::string(members.view());
}

TEST(EffortWriters, GeminiThinkingLevelGoesIntoTheMemberList) {
  const std::string lo = R"("thinking_level":"low")";
  const std::string me = R"("thinking_level":"medium")";
  const std::string hi = R"("thinking_level":"high")";
  const std::array<std::string, 8> three{"", lo, lo, lo, me, hi, hi, hi};
  const std::array<std::string, 8> two{"", "", "", lo, hi, hi, hi, hi};
  ModelTraits threeLevel;
  threeLevel.threeLevelThinking = 1;
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(intoList(&writeGeminiThinkingLevel, effortAt(i), "", threeLevel), three[i]) << i;
    EXPECT_EQ(intoList(&writeGeminiThinkingLevel, effortAt(i), ""), two[i]) << i;
  }
  // A list that already has a member gets a comma first.
  EXPECT_EQ(intoList(&writeGeminiThinkingLevel, {4, true}, R"("a":1)"), R"("a":1,)" + hi);
}

TEST(EffortWriters, BedrockReasoningEffortForGptOss) {
  const std::array<std::string, 8> texts{"",
                                         "",
                                         "",
                                         R"("reasoning_effort":"low")",
                                         R"("reasoning_effort":"medium")",
                                         R"("reasoning_effort":"high")",
                                         R"("reasoning_effort":"high")",
                                         R"("reasoning_effort":"high")"};
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(intoList(&writeBedrockReasoningEffort, effortAt(i), ""), texts[i]) << i;
  }
}

// ---- Bedrock Duvide thinking -------------------------------------------------

struct Thinking {
  std::string text;
  BedrockThinkingResult result;
};

Thinking duvide(std::uint8_t generation, bool xhigh, std::size_t effort, std::uint32_t maxTokens,
                bool sampling = false, bool forced = false) {
  text::Buffer fields;
  auto r = writeBedrockDuvideThinking(generation, xhigh, effortAt(effort),
                                      {maxTokens, sampling, forced}, fields);
  EXPECT_TRUE(r.has_value());
  return {std::string(fields.view()), r.value_or(BedrockThinkingResult{})};
}

std::string budget(std::uint32_t n) {
  return R"("thinking":{"type":"enabled","budget_tokens":)" + std::to_string(n) + "}";
}
std::string adaptive(std::string_view x) {
  return R"("thinking":{"type":"adaptive"},"output_config":{"effort":)" + q(x) + "}";
}
const std::string kDisabledMember = R"("thinking":{"type":"disabled"})";

TEST(BedrockDuvideThinking, BudgetIsClampedToTheOutputLimit) {
  struct Case {
    std::size_t effort;
    std::uint32_t maxTokens;
    std::string expected;
  };
  const std::vector<Case> cases{
      {7, 4096, budget(4095)},
      {3, 1500, budget(1499)},
      {3, 1024, ""},
      {5, 1025, budget(1024)},
      {3, 64000, budget(2048)},
      {4, 64000, budget(8192)},
      {5, 64000, budget(16384)},
      {6, 64000, budget(24576)},
      {7, 64000, budget(24576)},
      {0, 64000, ""},
      {1, 64000, ""},
      {2, 64000, ""},
  };
  for (const Case& c : cases) {
    const Thinking t = duvide(1, false, c.effort, c.maxTokens);
    EXPECT_EQ(t.text, c.expected) << c.effort << " " << c.maxTokens;
    EXPECT_EQ(t.result.written, !c.expected.empty());
    EXPECT_TRUE(t.result.samplingAllowed);
    EXPECT_TRUE(t.result.toolChoiceAllowed);
  }
  // Sampling parameters or a forced tool turn budget thinking off.
  EXPECT_EQ(duvide(1, false, 7, 64000, true).text, "");
  EXPECT_EQ(duvide(1, false, 7, 64000, false, true).text, "");
}

TEST(BedrockDuvideThinking, GenerationsByEffortAndConflicts) {
  struct Case {
    std::uint8_t generation;
    bool xhigh;
    std::size_t effort;
    bool c;
    std::string expected;
  };
  const std::vector<Case> cases{
      {2, false, 0, false, ""},
      {2, false, 1, false, kDisabledMember},
      {2, false, 2, true, ""},
      {2, false, 4, false, adaptive("medium")},
      {2, false, 6, false, adaptive("max")},
      {2, true, 6, false, adaptive("xhigh")},
      {2, true, 7, false, adaptive("max")},
      {2, true, 5, true, ""},
      {3, true, 0, false, ""},
      {3, true, 0, true, kDisabledMember},
      {3, true, 1, false, kDisabledMember},
      {3, true, 2, true, kDisabledMember},
      {3, true, 3, false, adaptive("low")},
      {3, true, 5, true, kDisabledMember},
      {4, true, 0, true, ""},
      {4, true, 1, false, ""},
      {4, true, 6, true, adaptive("xhigh")},
      {0, true, 6, false, ""},
  };
  for (const Case& c : cases) {
    const Thinking t = duvide(c.generation, c.xhigh, c.effort, 64000, c.c);
    EXPECT_EQ(t.text, c.expected) << int(c.generation) << " effort " << c.effort << " c " << c.c;
    EXPECT_EQ(t.result.written, !c.expected.empty());
    EXPECT_EQ(t.result.samplingAllowed, c.generation != 4);
    EXPECT_EQ(t.result.toolChoiceAllowed, c.generation != 4);
  }
}

TEST(BedrockDuvideThinking, SlotFormsUseTheirGenerationAndNoLimit) {
  EXPECT_EQ(intoList(&bedrockDuvideBudget, {6, true}, ""), budget(24576));
  EXPECT_EQ(intoList(&bedrockDuvideAdaptiveXhigh, {5, true}, ""), adaptive("xhigh"));
  EXPECT_EQ(intoList(&bedrockDuvideAdaptive, {5, true}, ""), adaptive("max"));
  EXPECT_EQ(intoList(&bedrockDuvideAdaptive, {0, true}, R"("x":1)"), R"("x":1,)" + kDisabledMember);
  EXPECT_EQ(intoList(&bedrockDuvideGen3, {}, ""), "");
  EXPECT_EQ(intoList(&bedrockDuvideGen4, {1, true}, ""), "");
  EXPECT_EQ(intoList(&bedrockDuvideGen4, {2, true}, ""), adaptive("low"));
}

// ---- Capability activation and the forced first tool -------------------------

constexpr std::string_view kParagraph =
    "# Model-specific capability activation\n"
    "When one available Skill clearly matches the current request, invoking that Skill is a\n"
    "blocking requirement: call the `Skill` tool before any other tool or task response, then\n"
    "follow the returned instructions. Do not merely imitate, mention, or summarize the Skill.\n"
    "Do not call Skill when no listed description clearly matches, and never guess a name.";

CapabilityActivation skillRoute(std::string_view value) {
  CapabilityActivation a;
  a.name = "Skill";
  a.argumentKey = "name";
  a.argumentValue = value;
  a.single = true;
  return a;
}

std::string activate(std::string_view prompt, const CapabilityActivation& activation) {
  text::Buffer system;
  system.appendSlice(prompt);
  EXPECT_TRUE(writeCapabilityActivation(nullptr, {}, activation, system).has_value());
  return std::string(system.view());
}

TEST(CapabilityActivation, ParagraphOncePerPromptWithSkills) {
  ASSERT_EQ(kParagraph.size(), 390u);
  const CapabilityActivation none;
  const std::string base = "# Available skills\n- **pdf**: read PDFs";
  EXPECT_EQ(activate(base, none), base + "\n\n" + std::string(kParagraph));
  EXPECT_EQ(activate(base + "\n", none), base + "\n\n" + std::string(kParagraph));
  // Without the heading nothing is added, unless a Skill tool waives it.
  EXPECT_EQ(activate("plain prompt", none), "plain prompt");
  CapabilityActivation waived;
  waived.hasSkill = true;
  EXPECT_EQ(activate("", waived), "\n" + std::string(kParagraph));
  // Never twice.
  const std::string once = activate(base, none);
  EXPECT_EQ(activate(once, waived), once);
}

TEST(CapabilityActivation, RequiredFirstSentenceOnlyForAValidSkillName) {
  const std::string base = "# Available skills";
  const std::string sentence =
      "\nThe immutable capability route selected the exact required-first Skill `pdf:read_v-2`. "
      "On the first turn call `Skill` with `{\"name\":\"pdf:read_v-2\"}`; after its result, "
      "continue normally.\n";
  EXPECT_EQ(activate(base, skillRoute("pdf:read_v-2")),
            base + "\n\n" + std::string(kParagraph) + sentence);

  struct Case {
    const char* why;
    CapabilityActivation activation;
  };
  CapabilityActivation otherTool = skillRoute("pdf");
  otherTool.name = "Read";
  CapabilityActivation otherKey = skillRoute("pdf");
  otherKey.argumentKey = "skill";
  CapabilityActivation notSingle = skillRoute("pdf");
  notSingle.single = false;
  const std::vector<Case> cases{
      {"129 bytes", skillRoute(std::string(129, 'a'))},
      {"a dot", skillRoute("pdf.read")},
      {"leading dash", skillRoute("-pdf")},
      {"empty", skillRoute("")},
      {"another tool", otherTool},
      {"another key", otherKey},
      {"not the single route", notSingle},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(activate(base, c.activation), base + "\n\n" + std::string(kParagraph)) << c.why;
  }
  const std::string longest(128, 'b');
  EXPECT_NE(activate(base, skillRoute(longest)).find("Skill `" + longest + "`"), std::string::npos);
}

TEST(CapabilityActivation, ForcedFirstTool) {
  CapabilityActivation route = skillRoute("pdf");
  const provider::ToolChoice none;
  const provider::ToolChoice forced = forceRequiredFirstTool(nullptr, {}, route, false, none);
  EXPECT_TRUE(forced.present);
  EXPECT_EQ(forced.choice, "tool");
  EXPECT_EQ(forced.toolName, "Skill");

  const provider::ToolChoice asked{"auto", "", true};
  EXPECT_EQ(forceRequiredFirstTool(nullptr, {}, route, false, asked).choice, "auto");
  EXPECT_FALSE(forceRequiredFirstTool(nullptr, {}, route, true, none).present);
  route.done = true;  // flags bit 0: do not force
  EXPECT_FALSE(forceRequiredFirstTool(nullptr, {}, route, false, none).present);
  EXPECT_FALSE(forceRequiredFirstTool(nullptr, {}, CapabilityActivation{}, false, none).present);
  EXPECT_EQ(keepToolChoice(nullptr, {}, skillRoute("pdf"), false, none).present, false);
}

// ---- Reasoning text of a delta ----------------------------------------------

std::optional<std::string> reasoning(decltype(&readReasoningContent) reader,
                                     std::string_view delta) {
  auto r = reader(nullptr, delta);
  EXPECT_TRUE(r.has_value());
  return r.value_or(std::nullopt);
}

TEST(ReasoningText, ScansTheRawDelta) {
  struct Case {
    const char* delta;
    std::optional<std::string> content;  // readReasoningContent
    std::optional<std::string> either;   // readReasoningOrContent
  };
  const std::vector<Case> cases{
      {R"({"reasoning_content":"a\"b\n"})", "a\"b\n", "a\"b\n"},
      {R"({"reasoning":"","reasoning_content":"x"})", "x", "x"},
      {R"({"reasoning":"r","reasoning_content":"x"})", "x", "r"},
      {"{\"reasoning_content\": \t\r\n\v\f\"spaced\"}", "spaced", "spaced"},
      {"{\"reasoning\":\"raw\nline\"}", std::nullopt, std::nullopt},
      {R"({"reasoning_content":""})", std::nullopt, std::nullopt},
      {R"({"reasoning_content":null,"x":{"reasoning_content":"later"}})", std::nullopt,
       std::nullopt},
      {R"({"reasoning_content":"unterminated)", std::nullopt, std::nullopt},
      {R"({"reasoning_content" : "blank before colon"})", std::nullopt, std::nullopt},
      {R"({"delta":{"reasoning_content":"\u00e9\\"}})", "\xC3\xA9\\", "\xC3\xA9\\"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reasoning(&readReasoningContent, c.delta), c.content) << c.delta;
    EXPECT_EQ(reasoning(&readReasoningOrContent, c.delta), c.either) << c.delta;
    EXPECT_EQ(reasoning(&noReasoningText, c.delta), std::nullopt);
  }
}

// ---- Accepted kinds and OpenAI-compatible members ----------------------------

TEST(AcceptedKinds, ByTraits) {
  ModelTraits plain;
  ModelTraits restricted;
  restricted.toolChoiceAutoOnly = 1;
  restricted.jsonSchemaUnsupported = 1;
  for (std::uint8_t kind = 0; kind < 4; ++kind) {
    EXPECT_TRUE(acceptsToolChoice(nullptr, plain, kind));
    EXPECT_EQ(acceptsToolChoice(nullptr, restricted, kind), kind == 1);
    EXPECT_EQ(acceptsResponseFormat(nullptr, plain, kind), kind == 1 || kind == 2);
    EXPECT_EQ(acceptsResponseFormat(nullptr, restricted, kind), kind == 1);
  }
}

struct Field {
  bool written = false;
  std::string text;
};

template <class Writer, class Arg>
Field field(Writer writer, const ModelTraits& traits, const Arg& arg, std::string_view start = "") {
  text::Buffer body;
  body.appendSlice(start);
  auto r = writer(nullptr, traits, arg, body);
  EXPECT_TRUE(r.has_value());
  return {r.value_or(false), std::string(body.view())};
}

TEST(OpenaiMembers, ToolChoice) {
  ModelTraits autoOnly;
  autoOnly.toolChoiceAutoOnly = 1;
  const std::string fn = R"(,"tool_choice":{"type":"function","function":{"name":"Read\"x"}})";
  struct Case {
    provider::ToolChoice choice;
    std::string plain;
    std::string onlyAuto;
  };
  const std::vector<Case> cases{
      {{"none", "", true}, R"(,"tool_choice":"none")", R"(,"tool_choice":"none")"},
      {{"auto", "", true}, R"(,"tool_choice":"auto")", R"(,"tool_choice":"auto")"},
      {{"any", "", true}, R"(,"tool_choice":"required")", R"(,"tool_choice":"auto")"},
      {{"required", "", true}, R"(,"tool_choice":"required")", R"(,"tool_choice":"auto")"},
      {{"tool", "Read\"x", true}, fn, R"(,"tool_choice":"auto")"},
      {{"tool", "", true}, R"(,"tool_choice":"required")", R"(,"tool_choice":"auto")"},
      {{"Auto", "", true}, "", R"(,"tool_choice":"auto")"},
      {{"auto", "", false}, "", ""},
  };
  for (const Case& c : cases) {
    const Field plain = field(&writeToolChoice, ModelTraits{}, c.choice);
    EXPECT_EQ(plain.text, c.plain) << c.choice.choice;
    EXPECT_EQ(plain.written, !c.plain.empty());
    EXPECT_EQ(field(&writeToolChoice, autoOnly, c.choice).text, c.onlyAuto) << c.choice.choice;
  }
}

TEST(GeminiMembers, ToolConfigAndResponseMime) {
  const auto config = [](std::string_view mode, std::string_view names = "") {
    return R"(,"tool_config":{"function_calling_config":{"mode":")" + std::string(mode) + "\"" +
           std::string(names) + "}}";
  };
  struct Case {
    provider::ToolChoice choice;
    std::string expected;
  };
  const std::vector<Case> cases{
      {{"auto", "", true}, config("AUTO")},
      {{"any", "", true}, config("ANY")},
      {{"required", "x", true}, config("ANY")},
      {{"tool", "Read", true}, config("ANY", R"(,"allowed_function_names":["Read"])")},
      {{"tool", "", true}, config("ANY")},
      {{"none", "", true}, config("NONE")},
      {{"function", "", true}, ""},
      {{"auto", "", false}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(field(&writeGeminiToolConfig, ModelTraits{}, c.choice).text, c.expected)
        << c.choice.choice;
  }
  const std::string mime = R"("response_mime_type":"application/json")";
  EXPECT_EQ(
      field(&writeGeminiResponseMime, ModelTraits{}, ResponseFormatRequest{"{}", 2, true}).text,
      mime);
  EXPECT_EQ(
      field(&writeGeminiResponseMime, ModelTraits{}, ResponseFormatRequest{"", 3, true}, R"("t":1)")
          .text,
      R"("t":1,)" + mime);
  EXPECT_FALSE(
      field(&writeGeminiResponseMime, ModelTraits{}, ResponseFormatRequest{"", 0, true}).written);
  EXPECT_FALSE(
      field(&writeGeminiResponseMime, ModelTraits{}, ResponseFormatRequest{"", 1, false}).written);
}

TEST(OpenaiMembers, ResponseFormat) {
  const std::string object = R"(,"response_format":{"type":"json_object"})";
  const std::string schema =
      R"(,"response_format":{"type":"json_schema","json_schema":{"name":"response","schema":{"type":"object"}}})";
  ModelTraits noSchema;
  noSchema.jsonSchemaUnsupported = 1;
  struct Case {
    ResponseFormatRequest request;
    ModelTraits traits;
    std::string expected;
  };
  const std::vector<Case> cases{
      {{"", 1, true}, {}, object}, {{R"({"type":"object"})", 2, true}, {}, schema},
      {{"", 2, true}, {}, object}, {{R"({"type":"object"})", 2, true}, noSchema, object},
      {{"{}", 0, true}, {}, ""},   {{"{}", 3, true}, {}, ""},
      {{"{}", 2, false}, {}, ""},
  };
  for (const Case& c : cases) {
    const Field f = field(&writeResponseFormat, c.traits, c.request);
    EXPECT_EQ(f.text, c.expected) << int(c.request.kind);
    EXPECT_EQ(f.written, !c.expected.empty());
  }
}

TEST(OpenaiMembers, CacheKeyAndParallelCallsFollowTheTraits) {
  ModelTraits takes;
  takes.promptCacheKey = 1;
  takes.parallelToolCalls = 1;
  EXPECT_EQ(field(&writePromptCacheKey, takes, std::string_view("k\"1")).text,
            R"(,"prompt_cache_key":"k\"1")");
  EXPECT_FALSE(field(&writePromptCacheKey, takes, std::string_view()).written);
  EXPECT_FALSE(field(&writePromptCacheKey, ModelTraits{}, std::string_view("k")).written);
  EXPECT_EQ(field(&writeParallelToolCalls, takes, std::optional<bool>(false)).text,
            R"(,"parallel_tool_calls":false)");
  EXPECT_EQ(field(&writeParallelToolCalls, takes, std::optional<bool>(true)).text,
            R"(,"parallel_tool_calls":true)");
  EXPECT_FALSE(field(&writeParallelToolCalls, takes, std::optional<bool>()).written);
  EXPECT_FALSE(field(&writeParallelToolCalls, ModelTraits{}, std::optional<bool>(true)).written);
}

// ---- Selection ---------------------------------------------------------------

using B = BuiltinDialect;
using F = ModelFamily;

struct Selection {
  Protocol protocol;
  std::optional<F> family;
  const char* model;
  B expected;
};

TEST(Select, DialectsByProtocolFamilyAndName) {
  const std::vector<Selection> cases{
      // OpenAI-compatible endpoints by name.
      {Protocol::openaiCompatible, {}, "gpt-4o", B::openaiChat},
      {Protocol::openaiCompatible, {}, "duvide-opus-4-6", B::openaiChat},
      {Protocol::openaiCompatible, {}, "gemini-2.5-pro", B::openaiChat},
      {Protocol::openaiCompatible, {}, "glm-4.6", B::glmChat},
      {Protocol::openaiCompatible, {}, "glm-5", B::glmChat},
      {Protocol::openaiCompatible, {}, "GLM-5.3", B::glmChatNew},
      {Protocol::openaiCompatible, {}, "glm-6", B::glmChatNew},
      {Protocol::openaiCompatible, {}, "kimi-k2", B::kimiK2Chat},
      {Protocol::openaiCompatible, {}, "kimi-k2.7", B::kimiChat},
      {Protocol::openaiCompatible, {}, "kimi-k3", B::kimiK3NamedChat},
      {Protocol::openaiCompatible, {}, "kimi-for-coding", B::kimiK3Chat},
      {Protocol::openaiCompatible, {}, "k3-preview", B::openaiChat},
      {Protocol::openaiCompatible, {}, "deepseek-chat", B::deepseekChat},
      {Protocol::openaiCompatible, {}, "qwen-3", B::qwenChat},
      {Protocol::openaiCompatible, {}, "minimax-m2", B::minimaxChatSplit},
      {Protocol::openaiCompatible, {}, "minimax-m3", B::minimaxChatM3},
      {Protocol::openaiCompatible, {}, "minimax-m3.1", B::minimaxChatAdaptive},
      {Protocol::openaiCompatible, {}, "MiniMax-M4", B::minimaxChatAdaptive},
      {Protocol::openaiCompatible, {}, "minimax_m3", B::minimaxChatM3},
      {Protocol::openaiCompatible, {}, "minimax-text", B::minimaxChatSplit},
      {Protocol::openaiCompatible, {}, "magistral-medium", B::mistralChat},
      {Protocol::openaiCompatible, F::reasoningObject, "gpt-4o", B::reasoningObjectChat},
      {Protocol::openaiCompatible, F::google, "kimi-k2", B::openaiChat},
      // Messages API: only GLM names are detected.
      {Protocol::messagesApi, {}, "duvide-sonnet-4-6", B::anthropicMessages},
      {Protocol::messagesApi, {}, "kimi-k2", B::anthropicMessages},
      {Protocol::messagesApi, {}, "glm-5.3", B::glmMessages},
      {Protocol::messagesApi, {}, "GLM4-air", B::glmMessages},
      {Protocol::messagesApi, {}, "glm-4.6", B::glmMessages},
      {Protocol::messagesApi, F::minimax, "minimax-m3", B::minimaxMessagesM3},
      {Protocol::messagesApi, F::minimax, "minimax-m3.1", B::minimaxMessagesAdaptive},
      {Protocol::messagesApi, F::minimax, "minimax-m2", B::minimaxMessages},
      {Protocol::messagesApi, F::mistral, "magistral", B::anthropicMessages},
      {Protocol::messagesApi, F::moonshot, "k", B::kimiMessages},
      {Protocol::messagesApi, F::deepseek, "d", B::deepseekMessages},
      {Protocol::messagesApi, F::qwen, "q", B::qwenMessages},
      {Protocol::messagesApi, F::reasoningObject, "r", B::anthropicMessages},
      // Gemini and the fallback whatever the family.
      {Protocol::gemini, {}, "glm-5", B::gemini},
      {Protocol::gemini, F::zai, "x", B::gemini},
      {Protocol::fallback, {}, "kimi-k2", B::fallback},
      {Protocol::fallback, F::moonshot, "kimi-k2", B::fallback},
      // Bedrock by the vendor segment of the model id.
      {Protocol::bedrock, {}, "openai.gpt-oss-120b", B::bedrockGptOss},
      {Protocol::bedrock, {}, "openai.gpt-5", B::bedrockDefault},
      {Protocol::bedrock, {}, "anthropic.duvide-3-7-sonnet", B::bedrockDuvideBudget},
      {Protocol::bedrock, {}, "us.anthropic.duvide-opus-4-6", B::bedrockDuvideAdaptive},
      {Protocol::bedrock, {}, "global.anthropic.duvide-opus-4-7", B::bedrockDuvideAdaptiveXhigh},
      {Protocol::bedrock, {}, "anthropic.duvide-opus-5", B::bedrockDuvideGen3},
      {Protocol::bedrock, {}, "anthropic.duvide-opus-6", B::bedrockDuvideGen4},
      {Protocol::bedrock, {}, "anthropic.duvide-3-5-sonnet", B::bedrockDefault},
      {Protocol::bedrock, {}, "zai.glm-4.6", B::bedrockDefault},
      {Protocol::bedrock, {}, "meta.llama3", B::bedrockDefault},
      {Protocol::bedrock, {}, "duvide-sonnet-4-6", B::bedrockDefault},
      {Protocol::bedrock, F::anthropic, "duvide-sonnet-4-6", B::bedrockDuvideAdaptive},
  };
  for (const Selection& c : cases) {
    EXPECT_EQ(selectBuiltin(c.protocol, c.family, c.model), c.expected)
        << int(c.protocol) << " " << c.model;
    EXPECT_EQ(select(c.protocol, c.family, c.model), builtin(c.expected)) << c.model;
  }
}

TEST(Select, BuiltinsAreDistinctAndComplete) {
  for (std::size_t i = 0; i < kBuiltinDialectCount; ++i) {
    const Dialect d = builtin(static_cast<B>(i));
    EXPECT_EQ(d.context, reinterpret_cast<void*>(std::uintptr_t{1}));
    EXPECT_NE(d.writeEffort, nullptr);
    EXPECT_NE(d.extendSystemForEffort, nullptr);
    EXPECT_NE(d.extendSystemForTools, nullptr);
    EXPECT_NE(d.resolveToolChoice, nullptr);
    EXPECT_NE(d.reasoningText, nullptr);
    EXPECT_NE(d.toolChoiceAccepted, nullptr);
    EXPECT_NE(d.responseFormatAccepted, nullptr);
    EXPECT_NE(d.toolChoiceField, nullptr);
    EXPECT_NE(d.responseFormatField, nullptr);
    EXPECT_NE(d.promptCacheKeyField, nullptr);
    EXPECT_NE(d.parallelToolCallsField, nullptr);
    EXPECT_NE(d.writeImage, nullptr);
    EXPECT_NE(d.modelTraits, nullptr);
    EXPECT_EQ(d.overridesPresent, 0);
    EXPECT_EQ(d.thinkingMode, 0);
    for (std::size_t j = 0; j < i; ++j) {
      EXPECT_FALSE(d == builtin(static_cast<B>(j))) << i << " equals " << j;
    }
  }
  Dialect copy;
  selectCopy(copy, nullptr, Protocol::openaiCompatible, std::nullopt, "glm-4.6");
  EXPECT_EQ(copy, builtin(B::glmChat));
}

TEST(Select, SlotsOfSelectedDialectsWriteTheirFamilysMembers) {
  // GLM 5.3 on an OpenAI-compatible endpoint: new thinking switches, tool
  // choice only "auto", no json_schema, the activation paragraph.
  const Dialect glm = select(Protocol::openaiCompatible, std::nullopt, "GLM-5.3");
  const ModelTraits traits = effectiveTraits(glm, Protocol::openaiCompatible, "GLM-5.3");
  text::Buffer body;
  ASSERT_TRUE(glm.writeEffort(glm.context, traits, {5, true}, body).has_value());
  EXPECT_EQ(body.view(), TC + RE("max"));
  EXPECT_EQ(field(glm.toolChoiceField, traits, provider::ToolChoice{"required", "", true}).text,
            R"(,"tool_choice":"auto")");
  EXPECT_FALSE(glm.responseFormatAccepted(glm.context, traits, 2));
  CapabilityActivation waived;
  waived.hasSkill = true;
  text::Buffer system;
  ASSERT_TRUE(glm.extendSystemForTools(glm.context, traits, waived, system).has_value());
  EXPECT_FALSE(system.empty());

  // Kimi K2.7: keep-all thinking whatever the effort, reasoning read back.
  const Dialect kimi = select(Protocol::openaiCompatible, std::nullopt, "kimi-k2.7");
  text::Buffer kimiBody;
  ASSERT_TRUE(kimi.writeEffort(kimi.context, {}, {0, true}, kimiBody).has_value());
  EXPECT_EQ(kimiBody.view(), TK);
  auto text = kimi.reasoningText(kimi.context, R"({"reasoning_content":"hm"})");
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, std::optional<std::string>("hm"));

  // MiniMax M3.1: adaptive split thinking.
  const Dialect minimax = select(Protocol::openaiCompatible, std::nullopt, "minimax-m3.1");
  text::Buffer minimaxBody;
  ASSERT_TRUE(minimax.writeEffort(minimax.context, {}, {4, true}, minimaxBody).has_value());
  EXPECT_EQ(minimaxBody.view(), TA + RE("high") + RS);

  // A Bedrock Duvide model takes budget thinking into its member list and
  // writes Bedrock image blocks.
  const Dialect bedrock = select(Protocol::bedrock, std::nullopt, "anthropic.duvide-3-7-sonnet");
  EXPECT_EQ(intoList(bedrock.writeEffort, {4, true}, ""), budget(16384));
  EXPECT_EQ(field(bedrock.writeImage, ModelTraits{}, content::Image{"image/png", "AAAA"}).text,
            R"({"image":{"format":"png","source":{"bytes":"AAAA"}}})");
}

// ---- Traits ------------------------------------------------------------------

TEST(Traits, MessagesApi) {
  const ModelTraits glm = baseTraits(Protocol::messagesApi, "glm-5.3");
  EXPECT_EQ(glm.reasoningFormat, 1);
  EXPECT_EQ(glm.noMediumEffort, 1);
  EXPECT_EQ(glm.imagesAfterToolResults, 1);
  EXPECT_EQ(glm.imageInput, 0);
  EXPECT_EQ(glm.imageInputSource, 1) << "glm- names are decided by the built-in rules";
  EXPECT_EQ(baseTraits(Protocol::messagesApi, "glm-5.2").noMediumEffort, 0);

  const ModelTraits duvide = baseTraits(Protocol::messagesApi, "duvide-sonnet-4-6");
  EXPECT_EQ(duvide.familyFlag, 1);
  EXPECT_EQ(duvide.imagesAfterToolResults, 0);
  EXPECT_EQ(duvide.imageInput, 1);
  EXPECT_EQ(duvide.imageInputSource, 1);

  const ModelTraits unknown = baseTraits(Protocol::messagesApi, "some-model");
  EXPECT_EQ(unknown.imageInput, 0);
  EXPECT_EQ(unknown.imageInputSource, 0);
  EXPECT_EQ(unknown.familyFlag, 0);
}

TEST(Traits, GeminiBedrockAndFallback) {
  const ModelTraits three = baseTraits(Protocol::gemini, "gemini-3-pro");
  EXPECT_EQ(three.reasoningFormat, 7);
  EXPECT_EQ(three.effortVocabulary, 8);
  EXPECT_EQ(three.threeLevelThinking, 1);
  EXPECT_EQ(three.thoughtSignaturePlaceholder, 1);
  EXPECT_EQ(three.toolResultImagesInline, 1);
  EXPECT_EQ(three.imageInput, 1);
  const ModelTraits two = baseTraits(Protocol::gemini, "gemini-2.5-pro");
  EXPECT_EQ(two.threeLevelThinking, 0);
  EXPECT_EQ(two.thoughtSignaturePlaceholder, 0);
  EXPECT_EQ(two.toolResultImagesInline, 0);

  const ModelTraits duvide = baseTraits(Protocol::bedrock, "anthropic.duvide-opus-4-6");
  EXPECT_EQ(duvide.reasoningFormat, 1);
  EXPECT_EQ(duvide.effortVocabulary, 0);
  EXPECT_EQ(duvide.imageInput, 1);
  const ModelTraits llama = baseTraits(Protocol::bedrock, "meta.llama3");
  EXPECT_EQ(llama.reasoningFormat, 0);
  EXPECT_EQ(llama.effortVocabulary, 8);

  ModelTraits fallback;
  fallback.effortVocabulary = 8;
  EXPECT_EQ(baseTraits(Protocol::fallback, "glm-5.3"), fallback);
}

TEST(Traits, OpenaiCompatibleFamilyRows) {
  struct Case {
    const char* model;
    std::uint8_t format, flag, vocabulary, schemaOff, autoOnly, cacheKey, parallel, named, replay,
        noSampling, threeLevel, image, decided;
  };
  const std::vector<Case> cases{
      {"gpt-4o", 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1},
      {"some-model", 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {"glm-4.6", 2, 1, 1, 1, 1, 0, 0, 1, 0, 0, 0, 0, 1},
      {"glm-4.5v", 2, 1, 1, 1, 1, 0, 0, 1, 0, 0, 0, 1, 1},
      {"kimi-k3", 8, 0, 2, 0, 0, 1, 0, 1, 1, 1, 1, 0, 0},
      {"kimi-k2", 3, 1, 3, 0, 0, 1, 0, 1, 1, 0, 0, 0, 0},
      {"kimi-k2.7", 3, 1, 8, 0, 0, 1, 0, 1, 1, 1, 1, 0, 0},
      {"deepseek-chat", 4, 0, 4, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0},
      {"qwen3-vl-plus", 5, 0, 8, 0, 0, 0, 0, 1, 0, 0, 0, 1, 1},
      {"qwen3-coder", 5, 0, 8, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0},
      {"minimax-m4", 9, 0, 0, 0, 0, 0, 0, 1, 1, 0, 1, 1, 1},
      {"minimax-m3", 9, 0, 5, 0, 0, 0, 0, 1, 1, 0, 0, 1, 1},
      {"minimax-m2", 10, 0, 8, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0},
      {"mistral-medium-3", 11, 0, 6, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0},
      {"mistral-large-4", 11, 0, 7, 0, 0, 0, 1, 1, 0, 0, 1, 0, 0},
      {"magistral-small", 0, 0, 8, 0, 0, 0, 1, 1, 0, 0, 1, 0, 0},
      {"mistral-large-2411", 0, 0, 8, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    const ModelTraits t = baseTraits(Protocol::openaiCompatible, c.model);
    EXPECT_EQ(t.reasoningFormat, c.format) << c.model;
    EXPECT_EQ(t.familyFlag, c.flag) << c.model;
    EXPECT_EQ(t.effortVocabulary, c.vocabulary) << c.model;
    EXPECT_EQ(t.jsonSchemaUnsupported, c.schemaOff) << c.model;
    EXPECT_EQ(t.toolChoiceAutoOnly, c.autoOnly) << c.model;
    EXPECT_EQ(t.promptCacheKey, c.cacheKey) << c.model;
    EXPECT_EQ(t.parallelToolCalls, c.parallel) << c.model;
    EXPECT_EQ(t.namedFamily, c.named) << c.model;
    EXPECT_EQ(t.replayReasoning, c.replay) << c.model;
    EXPECT_EQ(t.noSamplingParameters, c.noSampling) << c.model;
    EXPECT_EQ(t.threeLevelThinking, c.threeLevel) << c.model;
    EXPECT_EQ(t.imageInput, c.image) << c.model;
    EXPECT_EQ(t.imageInputSource, c.decided) << c.model;
    EXPECT_EQ(t.thinkingChunkStyle, 0) << c.model;
  }
}

TEST(Traits, FamilySlotsKeepTheirFamilyForAnyName) {
  // With a family override the name need not show the family.
  const ModelTraits kimi = kimiTraits(nullptr, Protocol::openaiCompatible, "my-endpoint");
  EXPECT_EQ(kimi.reasoningFormat, 3);
  EXPECT_EQ(kimi.promptCacheKey, 1);
  EXPECT_EQ(reasoningObjectTraits(nullptr, Protocol::openaiCompatible, "x").replayReasoning, 1);
  EXPECT_EQ(glmTraits(nullptr, Protocol::openaiCompatible, "x").toolChoiceAutoOnly, 1);
  // Other protocols get the base traits.
  EXPECT_EQ(kimiTraits(nullptr, Protocol::messagesApi, "kimi-k2"),
            baseTraits(Protocol::messagesApi, "kimi-k2"));
  // Mistral chunk style: 2 for variants 0 to 2, 1 for variant 3.
  EXPECT_EQ(
      mistralTraits(nullptr, Protocol::openaiCompatible, "magistral-small").thinkingChunkStyle, 2);
  EXPECT_EQ(
      mistralTraits(nullptr, Protocol::openaiCompatible, "mistral-large-2411").thinkingChunkStyle,
      1);
  EXPECT_EQ(mistralTraits(nullptr, Protocol::gemini, "mistral-large-2411").thinkingChunkStyle, 0);
  // DeepSeek on the Messages API replays its reasoning.
  const ModelTraits deepseek =
      deepseekMessagesTraits(nullptr, Protocol::messagesApi, "deepseek-v4");
  EXPECT_EQ(deepseek.replayReasoning, 1);
  EXPECT_EQ(deepseek.reasoningFormat, 1);
  EXPECT_EQ(bedrockTraits(nullptr, Protocol::messagesApi, "anthropic.duvide-opus-4-6"),
            baseTraits(Protocol::bedrock, "anthropic.duvide-opus-4-6"));
}

TEST(Traits, OverridesMaskTheirBits) {
  Dialect d = messagesDialect();
  d.overridesPresent = 1;
  d.imageInputValue = 0xFE;  // bit 0 clear
  d.imageInputSource = 0xFF;
  d.thinkingMode = 0xFC;  // masks to 0: no override
  const ModelTraits traits = effectiveTraits(d, Protocol::messagesApi, "m");
  EXPECT_EQ(traits.imageInput, 0);
  EXPECT_EQ(traits.imageInputSource, 3);
  EXPECT_EQ(traits.thinkingMode, 0);
}

// ---- Resolution against declarations and the catalog ------------------------

// {supported, source} of the image-input answer.
std::pair<bool, int> imageAnswer(const Dialect& d, std::string_view model) {
  const provider::ModelCapabilities a = imageInputAnswer(d, Protocol::messagesApi, model);
  return {a.imageInput, a.source};
}

TEST(ResolveDialect, HostBeforeCatalogBeforeBuiltIn) {
  model_catalog::ModelSources sources;
  sources.catalog.push_back({"duvide-opus-4-6", {}, {}, true, 2});
  sources.catalog.push_back({"glm-5.3", {}, {}, std::nullopt, 1});
  sources.declarations.push_back({"DUVIDE-OPUS-4-6", false});
  sources.declarations.push_back({"glm-5.3", std::nullopt});

  model_catalog::DialectInputs inputs;
  inputs.sources = &sources;

  // The host says no, the catalog yes: the host wins.
  const Dialect host = model_catalog::resolveDialect(inputs, "duvide-opus-4-6");
  EXPECT_EQ(imageAnswer(host, "duvide-opus-4-6"), std::make_pair(false, 3));
  EXPECT_EQ(host.thinkingMode, 2);
  EXPECT_EQ(host.writeEffort, builtin(B::anthropicMessages).writeEffort);

  // No image pair anywhere: the built-in rules answer (glm-5.3 is decided, no).
  const Dialect glm = model_catalog::resolveDialect(inputs, "glm-5.3");
  EXPECT_EQ(glm.extendSystemForTools, builtin(B::glmMessages).extendSystemForTools);
  EXPECT_EQ(glm.overridesPresent, 0);
  EXPECT_EQ(glm.thinkingMode, 1);
  EXPECT_EQ(imageAnswer(glm, "glm-5.3"), std::make_pair(false, 1));
  const Dialect unknown = model_catalog::resolveDialect(inputs, "other-model");
  EXPECT_EQ(imageAnswer(unknown, "other-model"), std::make_pair(false, 0));
  EXPECT_EQ(unknown.thinkingMode, 0);

  // Only the catalog speaks.
  sources.declarations.clear();
  EXPECT_EQ(
      imageAnswer(model_catalog::resolveDialect(inputs, "duvide-opus-4-6"), "duvide-opus-4-6"),
      std::make_pair(true, 2));
}

TEST(ResolveDialect, FamilyOfTheCurrentModelOrTheOverride) {
  model_catalog::DialectInputs inputs;
  inputs.currentModel = "minimax-m3";
  inputs.currentModelFamily = F::minimax;
  EXPECT_EQ(model_catalog::resolveDialect(inputs, "minimax-m3"), builtin(B::minimaxMessagesM3));
  // Another name (even differing only in case) falls back to the override.
  EXPECT_EQ(model_catalog::resolveDialect(inputs, "MiniMax-M3"), builtin(B::anthropicMessages));
  inputs.familyOverride = F::qwen;
  EXPECT_EQ(model_catalog::resolveDialect(inputs, "other"), builtin(B::qwenMessages));

  // A session resolver is asked with protocol 0.
  static Protocol seen = Protocol::fallback;
  inputs.resolver.resolve = [](Dialect& out, void*, Protocol protocol,
                               std::optional<ModelFamily> family, std::string_view model) {
    seen = protocol;
    out = select(Protocol::openaiCompatible, family, model);
  };
  EXPECT_EQ(model_catalog::resolveDialect(inputs, "other"), builtin(B::qwenChat));
  EXPECT_EQ(seen, Protocol::messagesApi);
}

// ---- Capabilities ------------------------------------------------------------

TEST(SupportsCapability, ByKindAndName) {
  using K = provider::ProviderKind;
  struct Case {
    K kind;
    const char* model;
    std::array<bool, 7> codes;
  };
  const std::vector<Case> cases{
      {K::anthropic, "duvide-sonnet-4-6", {true, true, true, true, true, false, true}},
      {K::anthropic, "duvide-3-7-sonnet", {true, true, true, false, true, false, true}},
      {K::anthropic, "glm-4.6", {true, false, true, false, true, false, false}},
      {K::openai, "kimi-k2", {false, false, true, true, false, true, false}},
      {K::openai, "glm-5", {false, false, false, false, false, true, false}},
      {K::openai, "gpt-4o", {false, false, false, true, false, false, true}},
      {K::openai, "Magistral-small", {false, false, false, true, false, true, false}},
      {K::gemini, "gemini-2.5-pro", {false, false, true, true, false, false, true}},
      {K::bedrock, "us.anthropic.duvide-opus-4-6", {false, true, true, false, false, false, true}},
      {K::bedrock, "anthropic.duvide-3-5-sonnet", {false, false, true, false, false, false, true}},
      {K::bedrock, "openai.gpt-oss-120b", {false, true, false, false, false, false, false}},
      {K::bedrock, "duvide-opus-4-6", {false, false, false, false, false, false, true}},
  };
  for (const Case& c : cases) {
    for (std::uint8_t code = 0; code < 7; ++code) {
      EXPECT_EQ(model_catalog::supportsCapability(c.kind, c.model, code), c.codes[code])
          << c.model << " code " << int(code);
    }
  }
}

// ---- The Messages-API body through the selected dialect -------------------

TEST(MessagesBody, SelectedDialectShapesTheBody) {
  const std::vector<conversation::RequestMessage> messages{
      {conversation::Role::user, {{content::RequestBlockKind::text, "hi", {}, {}, false}}}};
  tools::ToolDefinition skill;
  skill.name = "Skill";
  skill.requiredFirst = 1;
  skill.requiredFirstKey = "name";
  skill.requiredFirstValue = "pdf";
  const std::vector<tools::ToolDefinition> tools{skill};

  provider::ModelRequest request;
  request.model = "glm-5.3";
  request.messages = messages;
  request.tools = provider::Tools(tools);
  request.effort = {3, true};  // medium, sent as high by GLM 5.3
  anthropic::BodyReport report;
  auto body = anthropic::writeRequestBody(
      request, select(Protocol::messagesApi, std::nullopt, request.model), report);
  ASSERT_TRUE(body.has_value());
  EXPECT_NE(body->find("Model-specific capability activation"), std::string::npos) << *body;
  EXPECT_NE(body->find("required-first Skill `pdf`"), std::string::npos) << *body;
  EXPECT_NE(body->find(R"(,"tool_choice":{"type":"tool","name":"Skill"})"), std::string::npos)
      << *body;
  EXPECT_NE(body->find(OC("high") + TA), std::string::npos) << *body;

  // The same request to a Duvide model: no paragraph, no forced tool.
  request.model = "duvide-sonnet-4-6";
  body = anthropic::writeRequestBody(
      request, select(Protocol::messagesApi, std::nullopt, request.model), report);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(body->find("capability activation"), std::string::npos);
  EXPECT_EQ(body->find("tool_choice"), std::string::npos);
  EXPECT_NE(body->find(OC("medium") + TA), std::string::npos) << *body;
}

}  // namespace
}  // namespace varnell::dialect
