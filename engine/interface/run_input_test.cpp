#include "engine/interface/run_input.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace varnell::run {

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.status << " \"" << r.message << "\""; }

namespace {

StringV1 str(std::string_view s) {
  return StringV1{reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A non-null pointer with no bytes: not canonical empty.
const char kSomewhere[1] = {'x'};
StringV1 emptyWithPointer() { return StringV1{reinterpret_cast<const std::uint8_t*>(kSomewhere), 0}; }
StringV1 lengthWithoutPointer(std::uint64_t len = 3) { return StringV1{nullptr, len}; }

RunInputV1 input(std::uint32_t kind) {
  RunInputV1 in{};
  in.struct_size = kRunInputSize;
  in.kind = kind;
  return in;
}

RunOptionsV1 options() {
  RunOptionsV1 o{};
  o.struct_size = kRunOptionsSize;
  o.max_turns = 10;
  return o;
}

ContextBlockV1 blockRecord(std::string_view label, std::string_view text) {
  ContextBlockV1 b{};
  b.struct_size = kContextBlockSize;
  b.label = str(label);
  b.text = str(text);
  return b;
}

RunOptionsV1 optionsWith(const std::vector<ContextBlockV1>& blocks) {
  RunOptionsV1 o = options();
  o.context_blocks = blocks.data();
  o.context_block_count = blocks.size();
  return o;
}

RunInputPartV1 textRecord(std::string_view text) {
  RunInputPartV1 p{};
  p.struct_size = kRunInputPartSize;
  p.kind = 1;
  p.text = str(text);
  return p;
}

RunInputPartV1 imageRecord(std::string_view mediaType, std::string_view data) {
  RunInputPartV1 p{};
  p.struct_size = kRunInputPartSize;
  p.kind = 2;
  p.media_type = str(mediaType);
  p.data = str(data);
  return p;
}

clock::LocalZone zoneNamed(std::string_view name, std::int32_t offset) {
  clock::LocalZone z;
  std::memcpy(z.name, name.data(), name.size());
  z.nameLength = name.size();
  z.present = true;
  z.offsetMinutes = offset;
  return z;
}

template <typename T>
Refusal refusalOf(const Checked<T>& result) {
  EXPECT_FALSE(result.has_value());
  return result.has_value() ? Refusal{} : result.error();
}

constexpr std::int64_t kNewYear2026 = 1767225600;  // 2026-01-01T00:00:00Z, a Thursday

// ---------------------------------------------------------------------------

TEST(RunInputArguments, PresenceLayoutAndLimits) {
  RunInputV1 in = input(1);
  RunOptionsV1 opt = options();
  RunResultV1 result{};
  EXPECT_TRUE(checkRunArguments(1, &in, &opt, &result).has_value());

  const Refusal invalid{1, "invalid run id, RunInputV1, or RunOptionsV1"};
  EXPECT_EQ(refusalOf(checkRunArguments(1, nullptr, nullptr, nullptr)),
            (Refusal{1, "RunInputV1 is required"}));
  EXPECT_EQ(refusalOf(checkRunArguments(1, &in, nullptr, nullptr)),
            (Refusal{1, "run options are required"}));
  EXPECT_EQ(refusalOf(checkRunArguments(1, &in, &opt, nullptr)), (Refusal{1, "out_result is required"}));
  EXPECT_EQ(refusalOf(checkRunArguments(0, &in, &opt, &result)), invalid);

  struct Case {
    const char* what;
    void (*spoil)(RunInputV1&, RunOptionsV1&);
    Refusal expected;
  };
  const Case cases[] = {
      {"input size", [](RunInputV1& i, RunOptionsV1&) { i.struct_size = 96; }, invalid},
      {"input reserved 0", [](RunInputV1& i, RunOptionsV1&) { i.reserved[0] = 1; }, invalid},
      {"input reserved 1", [](RunInputV1& i, RunOptionsV1&) { i.reserved[1] = 1; }, invalid},
      {"options size", [](RunInputV1&, RunOptionsV1& o) { o.struct_size = 48; }, invalid},
      {"max_turns 0", [](RunInputV1&, RunOptionsV1& o) { o.max_turns = 0; }, invalid},
      {"options reserved", [](RunInputV1&, RunOptionsV1& o) { o.reserved = 1; }, invalid},
      {"max_turns 1000", [](RunInputV1&, RunOptionsV1& o) { o.max_turns = 1000; }, {}},
      {"max_turns 1001", [](RunInputV1&, RunOptionsV1& o) { o.max_turns = 1001; },
       {10, "max_turns exceeds Varnell ABI v1 limit"}},
      {"budget 8", [](RunInputV1&, RunOptionsV1& o) { o.stream_retry_budget = 8; }, {}},
      {"budget 9", [](RunInputV1&, RunOptionsV1& o) { o.stream_retry_budget = 9; },
       {10, "stream_retry_budget exceeds Varnell ABI v1 limit"}},
  };
  for (const Case& c : cases) {
    RunInputV1 i = input(1);
    RunOptionsV1 o = options();
    c.spoil(i, o);
    Checked<void> r = checkRunArguments(7, &i, &o, &result);
    if (c.expected.status == 0) {
      EXPECT_TRUE(r.has_value()) << c.what;
    } else {
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_EQ(r.error(), c.expected) << c.what;
    }
  }
}

// ---------------------------------------------------------------------------

TEST(RunInputContextBlocks, CopyChecksListLayoutSizesThenContent) {
  EXPECT_TRUE(copyContextBlocks(options())->empty());

  std::vector<ContextBlockV1> one{blockRecord("Project", "text")};
  RunOptionsV1 pointerNoCount = optionsWith(one);
  pointerNoCount.context_block_count = 0;
  RunOptionsV1 countNoPointer = options();
  countNoPointer.context_block_count = 1;
  const Refusal invalidBlocks{1, "invalid argument: InvalidContextBlocks"};
  const Refusal limit{10, "resource limit: ResourceLimit"};
  EXPECT_EQ(refusalOf(copyContextBlocks(pointerNoCount)), invalidBlocks);
  EXPECT_EQ(refusalOf(copyContextBlocks(countNoPointer)), invalidBlocks);

  std::vector<ContextBlockV1> many(33, blockRecord("a", "b"));
  EXPECT_EQ(refusalOf(copyContextBlocks(optionsWith(many))), limit);

  const std::string label65(65, 'a');
  const std::string text65537(65537, 't');
  const char badUtf8[] = "\xC3\x28";
  struct Case {
    const char* what;
    ContextBlockV1 record;
    Refusal expected;
  };
  auto with = [](ContextBlockV1 b, auto change) {
    change(b);
    return b;
  };
  const Case cases[] = {
      {"size", with(blockRecord("a", "b"), [](ContextBlockV1& b) { b.struct_size = 48; }), invalidBlocks},
      {"reserved", with(blockRecord("a", "b"), [](ContextBlockV1& b) { b.reserved = 1; }), invalidBlocks},
      {"tail", with(blockRecord("a", "b"), [](ContextBlockV1& b) { b.reserved_tail[1] = 1; }),
       invalidBlocks},
      {"label 65", blockRecord(label65, "b"), limit},
      {"text 65537", blockRecord("a", text65537), limit},
      {"empty label with pointer",
       with(blockRecord("a", "b"), [](ContextBlockV1& b) { b.label = emptyWithPointer(); }),
       invalidBlocks},
      {"empty text with pointer",
       with(blockRecord("a", "b"), [](ContextBlockV1& b) { b.text = emptyWithPointer(); }),
       invalidBlocks},
      {"label without pointer",
       with(blockRecord("a", "b"), [](ContextBlockV1& b) { b.label = lengthWithoutPointer(); }),
       {1, "invalid argument: InvalidArgument"}},
      {"text not UTF-8", blockRecord("a", badUtf8), {1, "invalid argument: InvalidUtf8"}},
  };
  for (const Case& c : cases) {
    std::vector<ContextBlockV1> list{blockRecord("first", "ok"), c.record};
    EXPECT_EQ(refusalOf(copyContextBlocks(optionsWith(list))), c.expected) << c.what;
  }

  // Sizes of every record are checked before the content of any: a first
  // block with bad UTF-8 does not hide an oversized second one.
  std::vector<ContextBlockV1> sizeFirst{blockRecord("a", badUtf8), blockRecord("b", text65537)};
  EXPECT_EQ(refusalOf(copyContextBlocks(optionsWith(sizeFirst))), limit);

  // Null and zero on both fields copies as an empty block; the later check
  // names the fault.
  std::vector<ContextBlockV1> blank(1);
  blank[0].struct_size = kContextBlockSize;
  Checked<std::vector<ContextBlock>> copied = copyContextBlocks(optionsWith(blank));
  ASSERT_TRUE(copied.has_value());
  EXPECT_EQ(refusalOf(checkContextBlocks(*copied)),
            (Refusal{1, "context block 0: the label is not 1-64 bytes of [A-Za-z0-9 ._:/-] "
                        "starting with a letter or digit"}));
}

TEST(RunInputContextBlocks, TotalOfLabelsAndTextsIsBoundedAtExactly262144) {
  // 32 blocks of 8192 bytes each (label and text together) pass; one more
  // byte anywhere, even in a label, does not.
  std::vector<std::string> labels, texts;
  for (int i = 0; i < 32; ++i) {
    labels.push_back("block" + std::to_string(100 + i));  // 8 bytes
    texts.push_back(std::string(8192 - 8, 'x'));
  }
  auto records = [&] {
    std::vector<ContextBlockV1> r;
    for (int i = 0; i < 32; ++i) r.push_back(blockRecord(labels[i], texts[i]));
    return r;
  };
  std::vector<ContextBlockV1> full = records();
  RunOptionsV1 opt = optionsWith(full);
  opt.time_context = 2;
  Checked<std::vector<ContextBlock>> copied = copyContextBlocks(opt);
  ASSERT_TRUE(copied.has_value());
  EXPECT_TRUE(checkContextBlocks(*copied).has_value());
  EXPECT_TRUE(contextReminder(opt, kNewYear2026, clock::LocalZone{}).has_value());

  labels[31] += "x";
  std::vector<ContextBlockV1> over = records();
  EXPECT_EQ(refusalOf(copyContextBlocks(optionsWith(over))),
            (Refusal{10, "resource limit: ResourceLimit"}));
}

TEST(RunInputContextBlocks, TextCheckMessagesNameTheBlock) {
  const std::string labelFault =
      "the label is not 1-64 bytes of [A-Za-z0-9 ._:/-] starting with a letter or digit";
  struct Case {
    std::vector<ContextBlock> blocks;
    std::string message;
  };
  std::vector<ContextBlock> fiveBig(5, ContextBlock{"big", std::string(65536, 'x')});
  const Case cases[] = {
      {{{"-dash", "t"}}, "context block 0: " + labelFault},
      {{{"ok", "t"}, {"bad!", "t"}}, "context block 1: " + labelFault},
      {{{std::string(65, 'a'), "t"}}, "context block 0: " + labelFault},
      {{{"", "t"}}, "context block 0: " + labelFault},
      {{{"ok", ""}}, "context block 0: the block text is empty"},
      {{{"ok", std::string(65537, 'x')}}, "context block 0: the block text is larger than allowed"},
      {fiveBig, "context block 3: the blocks together are larger than allowed"},
      {{{"ok", "\xFF"}}, "context block 0: the block text is not valid UTF-8"},
      {{{"ok", "a<system-reminder>b"}}, "context block 0: the block text contains a system-reminder tag"},
      {{{"ok", "a</system-reminder>"}}, "context block 0: the block text contains a system-reminder tag"},
      {std::vector<ContextBlock>(33, ContextBlock{"a", "b"}),
       "context block 32: there are more context blocks than allowed"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refusalOf(checkContextBlocks(c.blocks)), (Refusal{1, c.message})) << c.message;
  }
  // Every character the label may hold, and case-sensitive tags.
  std::vector<ContextBlock> fine{{"Az09 ._:/-", "<System-Reminder> is not the tag"},
                                 {std::string(64, 'z'), std::string(65536, 'y')}};
  EXPECT_TRUE(checkContextBlocks(fine).has_value());
}

// ---------------------------------------------------------------------------

TEST(RunInputDate, SentenceForAFixedInstant) {
  auto sentence = [](const prompt::sections::TodayZone& zone) {
    text::Buffer out;
    EXPECT_TRUE(prompt::sections::writeTodayDate(out, kNewYear2026, zone).has_value());
    return std::string(out.view());
  };
  EXPECT_EQ(sentence({330, "Asia/Kolkata", true}),
            "Today's date is 2026-01-01 (Thursday). Time zone: Asia/Kolkata (UTC+05:30).");
  EXPECT_EQ(sentence({-300, "", true}),
            "Today's date is 2025-12-31 (Wednesday). Time zone: UTC-05:00.");
  // Unknown: the date is the UTC one, whatever offset the record carries.
  EXPECT_EQ(sentence({-300, "Ignored", false}),
            "Today's date is 2026-01-01 (Thursday). The date is in UTC; the user's time zone is "
            "unknown.");
}

TEST(RunInputDate, TimeContextRules) {
  const std::vector<ContextBlock> none;
  const std::vector<ContextBlock> hostDate{{"currentDate", "host's own"}};
  const clock::LocalZone kolkata = zoneNamed("Asia/Kolkata", 330);
  struct Case {
    std::uint32_t timeContext;
    std::int32_t offset;
    const std::vector<ContextBlock>* host;
    clock::LocalZone zone;
    std::string expected;  // sentence, "" for no block, or a refusal message
  };
  const std::string invalid = "invalid argument: InvalidTimeContext";
  const Case cases[] = {
      {0, 0, &none, kolkata,
       "Today's date is 2026-01-01 (Thursday). Time zone: Asia/Kolkata (UTC+05:30)."},
      {0, 0, &none, zoneNamed("", 330), "Today's date is 2026-01-01 (Thursday). Time zone: UTC+05:30."},
      {0, 0, &none, clock::LocalZone{},
       "Today's date is 2026-01-01 (Thursday). The date is in UTC; the user's time zone is unknown."},
      {0, 0, &none, zoneNamed("Far/East", 900),
       "Today's date is 2026-01-01 (Thursday). The date is in UTC; the user's time zone is unknown."},
      {0, 0, &hostDate, kolkata, ""},
      {0, 60, &none, kolkata, invalid},
      {1, 840, &none, kolkata, "Today's date is 2026-01-01 (Thursday). Time zone: UTC+14:00."},
      {1, -840, &none, kolkata, "Today's date is 2025-12-31 (Wednesday). Time zone: UTC-14:00."},
      {1, 841, &none, kolkata, invalid},
      {1, -841, &none, kolkata, invalid},
      {1, 0, &hostDate, kolkata, "invalid argument: ConflictingTimeContext"},
      {2, 0, &none, kolkata, ""},
      {2, 0, &hostDate, kolkata, ""},
      {2, 1, &none, kolkata, invalid},
      {3, 0, &none, kolkata, invalid},
  };
  for (const Case& c : cases) {
    RunOptionsV1 opt = options();
    opt.time_context = c.timeContext;
    opt.utc_offset_minutes = c.offset;
    auto r = buildDateBlock(opt, *c.host, kNewYear2026, c.zone);
    std::string where = std::to_string(c.timeContext) + "/" + std::to_string(c.offset);
    if (c.expected.starts_with("invalid argument")) {
      EXPECT_EQ(refusalOf(r), (Refusal{1, c.expected})) << where;
    } else if (c.expected.empty()) {
      ASSERT_TRUE(r.has_value()) << where;
      EXPECT_FALSE(r->has_value()) << where;
    } else {
      ASSERT_TRUE(r.has_value() && r->has_value()) << where;
      EXPECT_EQ((*r)->label, "currentDate");
      EXPECT_EQ((*r)->text, c.expected) << where;
    }
  }
}

// ---------------------------------------------------------------------------

TEST(RunInputReminder, ExactBytes) {
  EXPECT_FALSE(renderContextReminder({})->has_value());
  const std::vector<ContextBlock> blocks{{"currentDate", "Today."}, {"Repo", "line one\n"}};
  EXPECT_EQ(**renderContextReminder(blocks),
            "<system-reminder>\n"
            "The host application provided the following context for this request:\n"
            "# currentDate\n"
            "Today.\n"
            "# Repo\n"
            "line one\n"
            "\n"
            "      IMPORTANT: this context may or may not be relevant to your tasks. You should not "
            "respond to this context unless it is highly relevant to your task.\n"
            "</system-reminder>");
}

TEST(RunInputReminder, DateBlockComesFirstUnlessTheHostGaveOne) {
  std::vector<ContextBlockV1> host{blockRecord("Repo", "main")};
  RunOptionsV1 opt = optionsWith(host);
  auto reminder = contextReminder(opt, kNewYear2026, zoneNamed("Europe/Paris", 60));
  ASSERT_TRUE(reminder.has_value() && reminder->has_value());
  EXPECT_NE((*reminder)->find("this request:\n# currentDate\nToday's date is 2026-01-01 (Thursday). "
                              "Time zone: Europe/Paris (UTC+01:00).\n# Repo\nmain\n\n"),
            std::string::npos)
      << **reminder;

  std::vector<ContextBlockV1> ownDate{blockRecord("Repo", "main"), blockRecord("currentDate", "mine")};
  opt = optionsWith(ownDate);
  reminder = contextReminder(opt, kNewYear2026, zoneNamed("Europe/Paris", 60));
  ASSERT_TRUE(reminder.has_value() && reminder->has_value());
  EXPECT_NE((*reminder)->find("request:\n# Repo\nmain\n# currentDate\nmine\n\n      IMPORTANT"),
            std::string::npos);
  EXPECT_EQ((*reminder)->find("Today's date"), std::string::npos);

  opt.time_context = 1;
  EXPECT_EQ(refusalOf(contextReminder(opt, kNewYear2026, clock::LocalZone{})),
            (Refusal{1, "invalid argument: ConflictingTimeContext"}));

  // No host blocks and no date block: no reminder at all.
  RunOptionsV1 bare = options();
  bare.time_context = 2;
  auto nothing = contextReminder(bare, kNewYear2026, clock::LocalZone{});
  ASSERT_TRUE(nothing.has_value());
  EXPECT_FALSE(nothing->has_value());
}

// ---------------------------------------------------------------------------

TEST(RunInputText, ChecksAndTheInputHandedOn) {
  RunInputV1 in = input(1);
  in.text = emptyWithPointer();
  Checked<std::string> empty = decodeTextInput(in);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "");
  // Only the reminder reaches the model for an empty prompt.
  EXPECT_EQ(textPromptInput(std::string("R"), *empty),
            PromptInput(std::vector<InputPart>{InputPart::textPart("R")}));
  EXPECT_EQ(textPromptInput(std::string("R"), "P"),
            PromptInput(std::vector<InputPart>{InputPart::textPart("R"), InputPart::textPart("P")}));
  EXPECT_EQ(textPromptInput(std::nullopt, "P"), PromptInput(std::string("P")));

  in.text = str("hello");
  EXPECT_EQ(*decodeTextInput(in), "hello");

  struct Case {
    const char* what;
    void (*spoil)(RunInputV1&);
    Refusal expected;
  };
  const Refusal skillFields{1, "TextInput Skill fields must be canonical empty"};
  static const RunInputPartV1 part{};
  const Case cases[] = {
      {"skill id", [](RunInputV1& i) { i.skill_id = str("s"); }, skillFields},
      {"revision pointer", [](RunInputV1& i) { i.catalog_revision = emptyWithPointer(); }, skillFields},
      {"arguments", [](RunInputV1& i) { i.skill_arguments = str("a"); }, skillFields},
      {"parts pointer", [](RunInputV1& i) { i.parts = &part; },
       {1, "TextInput parts must be null with zero count"}},
      {"part count", [](RunInputV1& i) { i.part_count = 1; },
       {1, "TextInput parts must be null with zero count"}},
      // The limit is checked before any byte is read.
      {"too long", [](RunInputV1& i) { i.text = StringV1{i.text.ptr, kMaxPromptBytes + 1}; },
       {10, "prompt exceeds Varnell ABI v1 limit"}},
      {"no pointer", [](RunInputV1& i) { i.text = lengthWithoutPointer(); },
       {1, "invalid argument: InvalidArgument"}},
      {"bad UTF-8", [](RunInputV1& i) { i.text = str("\xED\xA0\x80"); },
       {1, "invalid argument: InvalidUtf8"}},
  };
  for (const Case& c : cases) {
    RunInputV1 i = input(1);
    i.text = str("x");
    c.spoil(i);
    EXPECT_EQ(refusalOf(decodeTextInput(i)), c.expected) << c.what;
  }
}

TEST(RunInputGoal, ChecksAndContinuationText) {
  RunInputV1 in = input(4);
  EXPECT_TRUE(checkGoalContinuationInput(in).has_value());
  in.text = emptyWithPointer();
  EXPECT_EQ(refusalOf(checkGoalContinuationInput(in)),
            (Refusal{1, "GoalContinuation text must be canonical empty"}));
  in = input(4);
  in.skill_id = str("s");
  EXPECT_EQ(refusalOf(checkGoalContinuationInput(in)),
            (Refusal{1, "TextInput Skill fields must be canonical empty"}));
  in = input(4);
  in.part_count = 2;
  EXPECT_EQ(refusalOf(checkGoalContinuationInput(in)),
            (Refusal{1, "TextInput parts must be null with zero count"}));

  EXPECT_EQ(refusalOf(goalContinuationPrompt(nullptr)), (Refusal{30, "goal conflict: NoGoal"}));
  GoalSnapshot goal{"ship <v2> & test", false, 1200, 5000};
  EXPECT_EQ(refusalOf(goalContinuationPrompt(&goal)), (Refusal{30, "goal conflict: GoalNotActive"}));

  const std::string tail =
      "Pick up where the conversation left off and make concrete progress. If the goal is complete "
      "or genuinely blocked, say so explicitly in your response: marking the goal is the user's "
      "decision, not yours. Do not start unrelated work.\n</system-reminder>";
  goal.active = true;
  EXPECT_EQ(*goalContinuationPrompt(&goal),
            "<system-reminder>\nContinue working toward the active goal.\n<objective>\n"
            "ship &lt;v2&gt; &amp; test\n</objective>\n"
            "Tokens used toward it so far: 1200 of 5000.\n" +
                tail);
  EXPECT_EQ(goalContinuationText("a&amp;b", 7, std::nullopt),
            "<system-reminder>\nContinue working toward the active goal.\n<objective>\n"
            "a&amp;amp;b\n</objective>\n" +
                tail);
}

TEST(RunInputSkill, ChecksInOrder) {
  const std::string id(64, 'a');
  const std::string revision(64, 'b');
  auto valid = [&] {
    RunInputV1 in = input(2);
    in.skill_id = str(id);
    in.catalog_revision = str(revision);
    in.skill_arguments = str("--fast");
    return in;
  };
  Checked<SkillInvocation> ok = decodeSkillInvocation(valid());
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, (SkillInvocation{id, revision, "--fast"}));

  RunInputV1 noArguments = valid();
  noArguments.skill_arguments = {};
  ASSERT_TRUE(decodeSkillInvocation(noArguments).has_value());
  EXPECT_EQ(decodeSkillInvocation(noArguments)->arguments, "");

  static const std::string id65(65, 'a');
  static const RunInputPartV1 part{};
  struct Case {
    const char* what;
    void (*spoil)(RunInputV1&);
    Refusal expected;
  };
  const Case cases[] = {
      {"text", [](RunInputV1& i) { i.text = emptyWithPointer(); },
       {1, "SkillInvocation text must be canonical empty"}},
      {"parts", [](RunInputV1& i) { i.parts = &part; },
       {1, "SkillInvocation parts must be null with zero count"}},
      {"id 65", [](RunInputV1& i) { i.skill_id = str(id65); },
       {1, "Skill identity exceeds its canonical length"}},
      {"revision 65", [](RunInputV1& i) { i.catalog_revision = str(id65); },
       {1, "Skill identity exceeds its canonical length"}},
      {"arguments too long",
       [](RunInputV1& i) { i.skill_arguments = StringV1{i.skill_arguments.ptr, kMaxSkillArgumentsBytes + 1}; },
       {10, "Skill arguments exceed Varnell ABI v1 limit"}},
      {"empty arguments with pointer", [](RunInputV1& i) { i.skill_arguments = emptyWithPointer(); },
       {14, "empty Skill arguments must be canonical"}},
      {"id without pointer", [](RunInputV1& i) { i.skill_id = lengthWithoutPointer(); },
       {1, "invalid argument: InvalidArgument"}},
      {"revision not UTF-8", [](RunInputV1& i) { i.catalog_revision = str("\x80"); },
       {1, "invalid argument: InvalidUtf8"}},
      {"arguments without pointer", [](RunInputV1& i) { i.skill_arguments = lengthWithoutPointer(); },
       {14, "invalid Skill arguments: InvalidArgument"}},
      {"arguments not UTF-8", [](RunInputV1& i) { i.skill_arguments = str("\xC0\xAF"); },
       {14, "invalid Skill arguments: InvalidUtf8"}},
      {"id empty", [](RunInputV1& i) { i.skill_id = emptyWithPointer(); },
       {1, "Skill id and catalog revision are required"}},
      {"revision missing", [](RunInputV1& i) { i.catalog_revision = {}; },
       {1, "Skill id and catalog revision are required"}},
      // Order: the length limit of the identity comes before the arguments'.
      {"id and arguments both too long",
       [](RunInputV1& i) {
         i.skill_id = str(id65);
         i.skill_arguments = emptyWithPointer();
       },
       {1, "Skill identity exceeds its canonical length"}},
  };
  for (const Case& c : cases) {
    RunInputV1 in = valid();
    c.spoil(in);
    EXPECT_EQ(refusalOf(decodeSkillInvocation(in)), c.expected) << c.what;
  }
}

// ---------------------------------------------------------------------------

TEST(RunInputParts, Base64Rules) {
  struct Case {
    const char* data;
    bool valid;
  };
  const Case cases[] = {
      {"AAAA", true},  {"ab+/", true},  {"AB==", true},  {"ABC=", true},  {"AAAAB", false},
      {"", false},     {"A=BC", false}, {"AB=C", false}, {"A===", false}, {"====", false},
      {"AB-_", false}, {"AB C", false}, {"AAAA====", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isValidBase64(c.data), c.valid) << c.data;
}

TEST(RunInputParts, ContentChecks) {
  const std::vector<RunInputPartV1> good{textRecord("look"), imageRecord("image/png", "AAAA"),
                                         imageRecord("image/jpeg", "AB=="),
                                         imageRecord("image/gif", "AAAA"),
                                         imageRecord("image/webp", "AAAA")};
  Checked<std::vector<InputPart>> decoded = validateInputParts(good.data(), good.size());
  ASSERT_TRUE(decoded.has_value());
  ASSERT_EQ(decoded->size(), 5u);
  EXPECT_EQ((*decoded)[0], InputPart::textPart("look"));
  EXPECT_EQ((*decoded)[2], InputPart::imagePart("image/jpeg", "AB=="));
  EXPECT_TRUE(hasImagePart(*decoded));
  EXPECT_EQ(multimodalPromptInput(std::string("R"), *decoded).front(), InputPart::textPart("R"));
  EXPECT_EQ(multimodalPromptInput(std::nullopt, *decoded), *decoded);

  auto with = [](RunInputPartV1 p, auto change) {
    change(p);
    return p;
  };
  struct Case {
    const char* what;
    RunInputPartV1 part;
    std::string message;
  };
  const Case cases[] = {
      {"size", with(textRecord("t"), [](RunInputPartV1& p) { p.struct_size = 64; }),
       "invalid argument: InvalidRunInputPart"},
      {"reserved", with(textRecord("t"), [](RunInputPartV1& p) { p.reserved[1] = 1; }),
       "invalid argument: InvalidRunInputPart"},
      {"text with media type", with(textRecord("t"), [](RunInputPartV1& p) { p.media_type = str("x"); }),
       "invalid argument: InvalidRunInputPart"},
      {"empty text", textRecord(""), "invalid argument: EmptyTextPart"},
      {"text without pointer", with(textRecord(""), [](RunInputPartV1& p) { p.text = lengthWithoutPointer(); }),
       "invalid argument: InvalidArgument"},
      {"text not UTF-8", textRecord("\xF5\x80\x80\x80"), "invalid argument: InvalidUtf8"},
      {"image with text", with(imageRecord("image/png", "AAAA"), [](RunInputPartV1& p) { p.text = str("t"); }),
       "invalid argument: InvalidRunInputPart"},
      {"media type without pointer",
       with(imageRecord("image/png", "AAAA"), [](RunInputPartV1& p) { p.media_type = lengthWithoutPointer(9); }),
       "invalid argument: InvalidArgument"},
      {"media type not UTF-8", imageRecord("image/\xFF", "AAAA"), "invalid argument: InvalidUtf8"},
      {"upper case", imageRecord("image/PNG", "AAAA"), "invalid argument: UnsupportedImageMediaType"},
      {"no media type", imageRecord("", "AAAA"), "invalid argument: UnsupportedImageMediaType"},
      {"svg", imageRecord("image/svg+xml", "AAAA"), "invalid argument: UnsupportedImageMediaType"},
      {"five characters", imageRecord("image/png", "AAAAA"), "invalid argument: InvalidImageBase64"},
      {"padding then character", imageRecord("image/png", "AA=A"), "invalid argument: InvalidImageBase64"},
      {"three padding", imageRecord("image/png", "A==="), "invalid argument: InvalidImageBase64"},
      {"no data", imageRecord("image/png", ""), "invalid argument: InvalidImageBase64"},
      {"data without pointer",
       with(imageRecord("image/png", ""), [](RunInputPartV1& p) { p.data = lengthWithoutPointer(8); }),
       "invalid argument: InvalidArgument"},
      {"kind 3", with(textRecord("t"), [](RunInputPartV1& p) { p.kind = 3; }),
       "invalid argument: UnknownRunInputPartKind"},
  };
  for (const Case& c : cases) {
    std::vector<RunInputPartV1> parts{textRecord("first"), c.part};
    EXPECT_EQ(refusalOf(validateInputParts(parts.data(), parts.size())), (Refusal{1, c.message}))
        << c.what;
  }
}

TEST(RunInputParts, ListAndSizeChecksComeFirst) {
  const Refusal limit{10, "resource limit: ResourceLimit"};
  std::vector<RunInputPartV1> parts(65, textRecord("t"));
  EXPECT_EQ(refusalOf(validateInputParts(parts.data(), 0)),
            (Refusal{1, "invalid argument: EmptyMultimodalInput"}));
  EXPECT_EQ(refusalOf(validateInputParts(parts.data(), 65)), limit);
  EXPECT_TRUE(validateInputParts(parts.data(), 64).has_value());
  EXPECT_EQ(refusalOf(validateInputParts(nullptr, 1)),
            (Refusal{1, "invalid argument: InvalidMultimodalInput"}));

  // An oversized later part is found before the bad content of an earlier one
  // (and before any of its bytes would be read).
  RunInputPartV1 huge = imageRecord("image/png", "AAAA");
  huge.data.len = kMaxImageDataBytes + 1;
  std::vector<RunInputPartV1> sizeFirst{imageRecord("image/png", "A==="), huge};
  EXPECT_EQ(refusalOf(validateInputParts(sizeFirst.data(), sizeFirst.size())), limit);

  // One image of exactly 5,000,000 bytes passes.
  const std::string big(kMaxImageDataBytes, 'A');
  std::vector<RunInputPartV1> bigImage{imageRecord("image/png", big)};
  EXPECT_TRUE(validateInputParts(bigImage.data(), 1).has_value());

  // The running total over all parts, texts, media types and data alike.
  RunInputPartV1 longText = textRecord("t");
  longText.text.len = kMaxInputPartsBytes - 8;
  std::vector<RunInputPartV1> total{longText, imageRecord("image/png", "AAAA")};  // 9 + 4 bytes more
  EXPECT_EQ(refusalOf(validateInputParts(total.data(), total.size())), limit);

  // Lengths that add up past 2^64 must not wrap around to a small total.
  RunInputPartV1 wrap = textRecord("t");
  wrap.text.len = std::uint64_t{1} << 63;
  wrap.media_type = StringV1{wrap.text.ptr, std::uint64_t{1} << 63};
  std::vector<RunInputPartV1> wrapping{wrap};
  EXPECT_EQ(refusalOf(validateInputParts(wrapping.data(), 1)), limit);
}

TEST(RunInputParts, MultimodalFieldsMustBeCanonicalEmpty) {
  std::vector<RunInputPartV1> parts{textRecord("t")};
  RunInputV1 in = input(3);
  in.parts = parts.data();
  in.part_count = 1;
  EXPECT_TRUE(decodeMultimodalInput(in).has_value());
  in.text = emptyWithPointer();
  EXPECT_EQ(refusalOf(decodeMultimodalInput(in)),
            (Refusal{1, "MultimodalInput text and Skill fields must be canonical empty"}));
  in.text = {};
  in.catalog_revision = str("r");
  EXPECT_EQ(refusalOf(decodeMultimodalInput(in)),
            (Refusal{1, "MultimodalInput text and Skill fields must be canonical empty"}));
}

TEST(RunInputParts, FramedSize) {
  const std::vector<InputPart> parts{InputPart::textPart("hi"), InputPart::imagePart("image/png", "AAAA")};
  EXPECT_EQ(measureContextBlocks(parts), 5u + (9 + 2) + (9 + 9 + 8 + 4));
  EXPECT_EQ(measureContextBlocks({}), std::unexpected(Error::Corrupt));
  const std::vector<InputPart> bad{InputPart::textPart("\xFF")};
  EXPECT_EQ(measureContextBlocks(bad), std::unexpected(Error::Corrupt));
}

TEST(RunInputParts, ImageCapabilityRefusals) {
  EXPECT_FALSE(imageCapabilityRefusal(true, 0).has_value());
  const std::string unknown =
      "image input capability of the Session model is unknown: no Host declaration, provider "
      "catalog entry or built-in model family covers it; declare it in "
      "SessionHostConfigV1.model_capabilities";
  EXPECT_EQ(imageCapabilityRefusal(false, 0), (Refusal{29, unknown}));
  EXPECT_EQ(imageCapabilityRefusal(false, 9), (Refusal{29, unknown}));
  EXPECT_EQ(imageCapabilityRefusal(false, 1),
            (Refusal{28, "the Session model does not take image input (built-in model family)"}));
  EXPECT_EQ(imageCapabilityRefusal(false, 2),
            (Refusal{28, "the Session model does not take image input (declared by the provider catalog)"}));
  EXPECT_EQ(imageCapabilityRefusal(false, 3),
            (Refusal{28, "the Session model does not take image input (declared by the Host)"}));
}

// ---------------------------------------------------------------------------

TEST(RunInputOutcome, StopCodesPhasesAndModelErrors) {
  struct Case {
    StopReason reason;
    std::optional<std::uint32_t> code;
    std::uint32_t phase;
    bool modelError;
  };
  const Case cases[] = {
      {StopReason::endTurn, 1, 7, false},           {StopReason::maxTurns, 2, 7, false},
      {StopReason::aborted, 3, 9, false},           {StopReason::toolError, 4, 8, false},
      {StopReason::apiError, 5, 8, true},           {StopReason::toolLoop, 6, 8, false},
      {StopReason::suspended, std::nullopt, 8, false}, {StopReason::backgrounded, std::nullopt, 8, false},
      {StopReason::budget, std::nullopt, 8, false}, {StopReason::maxTokensExhausted, 5, 8, true},
      {StopReason::stalled, 6, 8, false},
  };
  for (const Case& c : cases) {
    const int r = static_cast<int>(c.reason);
    EXPECT_EQ(abiStopCode(c.reason), c.code) << r;
    EXPECT_EQ(finalRunPhase(c.reason), c.phase) << r;
    EXPECT_EQ(needsModelErrorEvent(0, c.reason), c.modelError) << r;
    EXPECT_EQ(needsModelErrorEvent(1, c.reason), c.modelError) << r;
    EXPECT_FALSE(needsModelErrorEvent(2, c.reason)) << r;
    EXPECT_EQ(resultStopCode(1, c.reason), c.code) << r;
    EXPECT_EQ(resultStopCode(2, c.reason), 7u) << r;
    EXPECT_EQ(resultStopCode(3, c.reason), 8u) << r;
  }
  EXPECT_EQ(abiStopCode(static_cast<StopReason>(11)), std::nullopt);
}

TEST(RunInputOutcome, StatusOfRunError) {
  const std::pair<Error, std::uint32_t> table[] = {
      {Error::OutOfMemory, 2},         {Error::ImageInputUnsupported, 28},
      {Error::SessionBusy, 3},         {Error::InvalidSessionState, 6},
      {Error::CheckpointBudgetRequired, 18}, {Error::StaleRun, 4},
      {Error::CallbackFailed, 8},      {Error::ResourceLimit, 7},
      {Error::AdmittedCleanupFailed, 7},
  };
  for (auto [error, status] : table) {
    EXPECT_EQ(statusOfRunError(error, std::nullopt), status) << errorName(error);
  }
  EXPECT_EQ(statusOfRunError(Error::CallbackFailed, 10u), 10u);
  EXPECT_EQ(statusOfRunError(Error::SessionBusy, 10u), 3u);
}

}  // namespace
}  // namespace varnell::run
