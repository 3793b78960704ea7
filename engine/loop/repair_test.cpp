#include "engine/loop/repair.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "engine/base/log.hpp"
#include "engine/base/test_support.hpp"

namespace varnell::conversation {
namespace {

using content::Block;
using content::RequestBlockKind;

const std::string kPngBlock = R"({"type":"image","media_type":"image/png","data":"iVBORw=="})";

Message message(Role role, std::vector<Block> blocks, bool injected = false) {
  Message m;
  m.role = role;
  m.blocks = std::move(blocks);
  m.engineInjected = injected;
  return m;
}
Message user(std::vector<Block> blocks) { return message(Role::user, std::move(blocks)); }
Message assistant(std::vector<Block> blocks) { return message(Role::assistant, std::move(blocks)); }
Message injected(std::vector<Block> blocks) { return message(Role::user, std::move(blocks), true); }

Block text(std::string t) { return Block::text(std::move(t)); }
Block use(std::string id) { return Block::toolUse(std::move(id), "Read", "{}"); }
Block result(std::string id, std::string content = "ok") {
  return Block::toolResult(std::move(id), std::move(content), false);
}
Block image(std::string data) { return Block::image("image/png", std::move(data)); }

// The list in one line: "user{text:hi} assistant{use:A use:B} user{result:A!}"
// ("!" marks is_error).
std::string describe(const std::vector<RequestMessage>& list) {
  std::string out;
  for (const RequestMessage& m : list) {
    if (!out.empty()) out += ' ';
    out += m.role == Role::user ? "user{" : "assistant{";
    bool first = true;
    for (const content::RequestBlock& b : m.blocks) {
      if (!first) out += ' ';
      first = false;
      switch (b.kind) {
        case RequestBlockKind::text: out += "text:" + std::string(b.a); break;
        case RequestBlockKind::thinking: out += "thinking:" + std::string(b.a); break;
        case RequestBlockKind::tool_use: out += "use:" + std::string(b.a); break;
        case RequestBlockKind::tool_result:
          out += "result:" + std::string(b.a) + (b.isError ? "!" : "");
          break;
        case RequestBlockKind::image: out += "image:" + std::string(b.b); break;
        case RequestBlockKind::reasoning_item: out += "reasoning"; break;
      }
    }
    out += '}';
  }
  return out;
}

struct Fixture {
  Conversation conv;
  explicit Fixture(std::vector<Message> messages, std::size_t liveStart = 0) {
    conv.replaceMessages(std::move(messages), liveStart);
  }
  std::string repaired(const RepairOptions& options = {}) { return describe(repair(conv, options)); }
};

TEST(Repair, MissingToolResultsGetPlaceholders) {
  struct Case {
    const char* name;
    std::vector<Block> reply;  // the user message after an assistant message using A and B
    const char* expected;
  };
  Case cases[] = {
      {"placeholder merged with the other result", {result("B")},
       "assistant{use:A use:B} user{result:A! result:B}"},
      {"no merge with a message holding text", {result("B"), text("go on")},
       "assistant{use:A use:B} user{result:A!} user{result:B text:go on}"},
      {"both missing", {text("stop")}, "assistant{use:A use:B} user{result:A! result:B!} user{text:stop}"},
      {"both answered", {result("A"), result("B")}, "assistant{use:A use:B} user{result:A result:B}"},
  };
  for (Case& c : cases) {
    std::vector<Message> messages;
    messages.push_back(assistant({use("A"), use("B")}));
    messages.push_back(user(std::move(c.reply)));
    Fixture f(std::move(messages));
    std::vector<RequestMessage> list = repair(f.conv, {});
    EXPECT_EQ(describe(list), c.expected) << c.name;
    for (const RequestMessage& m : list) {
      for (const content::RequestBlock& b : m.blocks) {
        if (b.kind == RequestBlockKind::tool_result && b.isError) {
          EXPECT_EQ(b.b, kMissingToolResultText);
          EXPECT_EQ(b.b.size(), 67u);
        }
      }
    }
  }
  // A tool use at the very end (the call is still running when the request
  // goes out) is answered too.
  Fixture tail({user({text("q")}), assistant({text("looking"), use("C")})});
  EXPECT_EQ(tail.repaired(), "user{text:q} assistant{text:looking use:C} user{result:C!}");
}

TEST(Repair, OrphanResultsAreDropped) {
  struct Case {
    const char* name;
    std::vector<Message> messages;
    const char* expected;
  };
  std::vector<Case> cases;
  cases.push_back({"result without a tool use", {}, "user{text:hi}"});
  cases.back().messages.push_back(user({text("hi")}));
  cases.back().messages.push_back(user({result("X")}));

  cases.push_back({"second result for one tool use", {}, "assistant{use:A} user{result:A}"});
  cases.back().messages.push_back(assistant({use("A")}));
  cases.back().messages.push_back(user({result("A"), result("A", "again")}));

  cases.push_back({"result after a later assistant message", {},
                   "assistant{use:A} user{result:A!} assistant{text:meanwhile}"});
  cases.back().messages.push_back(assistant({use("A")}));
  cases.back().messages.push_back(assistant({text("meanwhile")}));
  cases.back().messages.push_back(user({result("A")}));

  cases.push_back({"the message keeps its other blocks", {}, "assistant{use:A} user{result:A text:note}"});
  cases.back().messages.push_back(assistant({use("A")}));
  cases.back().messages.push_back(user({result("Z"), result("A"), text("note")}));

  for (Case& c : cases) {
    Fixture f(std::move(c.messages));
    EXPECT_EQ(f.repaired(), c.expected) << c.name;
  }
}

TEST(Repair, LeftOutMessagesAndNumbering) {
  std::vector<Message> messages;
  messages.push_back(user({}));  // no blocks
  messages.push_back(user({text("q")}));
  messages.push_back(assistant({Block::thinking("hmm"), Block::reasoningItem("k", "{}")}));
  messages.push_back(user({text("again")}));
  messages.push_back(assistant({Block::thinking("so"), text("answer"), Block::reasoningItem("k", "{}")}));
  Fixture f(std::move(messages));
  std::vector<RequestMessage> list = repair(f.conv, {});
  // The thinking-only reply is not sent, so the two user messages meet and merge.
  EXPECT_EQ(describe(list), "user{text:q text:again} assistant{thinking:so text:answer reasoning}");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(static_cast<int>(list[1].blocks[0].kind), 1);  // thinking in the request numbering
  EXPECT_EQ(static_cast<int>(list[1].blocks[2].kind), 5);
}

TEST(Repair, EngineOnlyInjectionsFollowTheKeepFlags) {
  const std::string skill = "<procedural-skill>\nsteps";
  const std::string authoring = "<ruvudorev-authoring>notes";
  struct Case {
    std::string text;
    bool engineInjected;
    bool keepAuthoring;
    bool keepProceduralSkill;
    bool sent;
  };
  const Case cases[] = {
      {skill, true, false, false, false},
      {skill, true, true, false, false},
      {skill, true, false, true, true},
      {skill, false, false, false, true},  // typed by the user
      {authoring, true, false, false, false},
      {authoring, true, false, true, false},
      {authoring, true, true, false, true},
      {authoring, false, false, false, true},
      {"<procedural-skill>", true, false, false, true},     // no newline
      {"<ruvudorev-authoring", true, false, false, true},   // 20 bytes
      {"note <procedural-skill>\n", true, false, false, true},
  };
  for (const Case& c : cases) {
    Fixture f({message(Role::user, {text(c.text)}, c.engineInjected)});
    RepairOptions options;
    options.keepAuthoring = c.keepAuthoring;
    options.keepProceduralSkill = c.keepProceduralSkill;
    EXPECT_EQ(f.repaired(options), c.sent ? "user{text:" + c.text + "}" : "")
        << c.text << " injected=" << c.engineInjected;
  }
  // Only one-block messages are withheld.
  Fixture two({injected({text(skill), text("more")})});
  EXPECT_EQ(two.repaired(), "user{text:" + skill + " text:more}");
}

TEST(Repair, OldImagesAreReplacedForModelsWithoutImageInput) {
  std::vector<Message> messages;
  messages.push_back(user({text("look"), image("OLD=")}));
  messages.push_back(assistant({text("seen")}));
  messages.push_back(user({text("and this"), image("NEW=")}));  // the last plain user message
  messages.push_back(assistant({text("ok")}));
  messages.push_back(injected({text("<system-reminder>r</system-reminder>")}));
  Fixture f(std::move(messages));

  RepairOptions options;
  options.noImageInput = true;
  EXPECT_EQ(f.repaired(options),
            "user{text:look text:" + std::string(kImageOmittedText) +
                "} assistant{text:seen} user{text:and this image:NEW=} assistant{text:ok} "
                "user{text:<system-reminder>r</system-reminder>}");
  EXPECT_EQ(kImageOmittedText.size(), 87u);
  EXPECT_EQ(f.repaired(),
            "user{text:look image:OLD=} assistant{text:seen} user{text:and this image:NEW=} "
            "assistant{text:ok} user{text:<system-reminder>r</system-reminder>}");

  // A message holding a tool result is not a plain user message, and without
  // one nothing is replaced.
  Fixture noPlain({assistant({use("A")}), user({result("A"), image("IMG=")})});
  EXPECT_EQ(noPlain.repaired(options), "assistant{use:A} user{result:A image:IMG=}");
}

TEST(Repair, LeadingStandingAndTrailingTexts) {
  RepairOptions first;
  first.leadingText = "lead";
  first.trailingText = "trail";
  {
    Fixture f({user({text("q")})});
    EXPECT_EQ(f.repaired(first), "user{text:lead text:q text:trail}");
    f.conv.setStandingAssistantText("standing");
    EXPECT_EQ(f.repaired(first), "user{text:lead} assistant{text:standing} user{text:q text:trail}");
    RepairOptions later;
    later.leadingText = "lead";
    EXPECT_EQ(f.repaired(later), "user{text:lead} assistant{text:standing} user{text:q}");
    RepairOptions empty;
    empty.leadingText = "";
    empty.trailingText = "";
    EXPECT_EQ(f.repaired(empty), "assistant{text:standing} user{text:q}");
  }
  {
    // After tool results the trailing text stays a message of its own.
    Fixture f({assistant({use("A")}), user({result("A")})});
    EXPECT_EQ(f.repaired(first), "user{text:lead} assistant{use:A} user{result:A} user{text:trail}");
  }
}

TEST(Repair, OnlyTheLiveRangeIsSent) {
  std::vector<Message> messages;
  messages.push_back(user({text("old")}));
  messages.push_back(assistant({use("A")}));
  messages.push_back(user({result("A")}));
  messages.push_back(user({text("new")}));
  {
    std::vector<Message> copy;
    for (const Message& m : messages) copy.push_back(Message{m.blocks, m.role, false, false, false});
    Fixture f(std::move(copy), 2);
    // The result's tool use lies before the live range: an orphan.
    EXPECT_EQ(f.repaired(), "user{text:new}");
  }
  Fixture past(std::move(messages), 99);
  EXPECT_EQ(past.repaired(), "");
}

TEST(Repair, BorrowedTextsSurviveLaterAppends) {
  // Short texts live inside their blocks; the list must still see them after
  // the message list has grown many times (AddressSanitizer checks the reads).
  Conversation conv;
  conv.appendText(Role::user, "hi");
  conv.appendMessage(assistant({use("A"), use("B")}));
  conv.setStandingAssistantText("st");
  std::vector<RequestMessage> list = repair(conv, {});
  for (int i = 0; i < 1000; ++i) conv.appendInjected("n");
  EXPECT_EQ(describe(list), "assistant{text:st} user{text:hi} assistant{use:A use:B} user{result:A! result:B!}");
}

// Runs `body` in a child process that logs scope "repair" at debug level and
// returns what it wrote to standard error.
std::string repairLog(const std::function<void()>& body) {
  auto child = testing::captureChildStderr(
      {{"QUILLMARKS_LOG", "repair:debug"}, {"QUILLMARKS_LOG_FILE", nullptr}}, [&body] {
        util::log::resetForTest();
        body();
      });
  EXPECT_TRUE(child.exitedCleanly());
  return child.text;
}

TEST(Repair, LogsWhatItChanged) {
  std::string log = repairLog([] {
    Conversation conv;
    conv.appendMessage(assistant({use("A"), use("B"), use("C")}));
    conv.appendMessage(user({result("C"), result("X"), result("C")}));
    conv.appendMessage(user({result("Y")}));
    conv.appendText(Role::assistant, "done");
    conv.appendText(Role::assistant, "really");
    (void)repair(conv, {});
  });
  EXPECT_NE(log.find("stripped 2 orphan tool_result block(s)"), std::string::npos) << log;
  EXPECT_NE(log.find("stripped 1 orphan tool_result block(s)"), std::string::npos) << log;
  EXPECT_NE(log.find("stubbed 2 missing tool_result(s)"), std::string::npos) << log;
  EXPECT_NE(log.find("merged consecutive user messages"), std::string::npos) << log;
  EXPECT_NE(log.find("merged consecutive assistant messages"), std::string::npos) << log;
  EXPECT_NE(log.find("[DEBUG repair]"), std::string::npos) << log;
}

TEST(StripImages, ReplacesImagesForTheEstimate) {
  std::vector<Message> messages;
  messages.push_back(user({text("see"), image("AAAA")}));
  messages.push_back(assistant({use("A"), use("B")}));
  messages.push_back(user({Block::toolResult("A", kPngBlock, true), result("B", "plain")}));
  Fixture f(std::move(messages));
  std::vector<RequestMessage> list = repair(f.conv, {});
  StrippedImages stripped = stripImages(list);
  ASSERT_TRUE(stripped.present);
  EXPECT_EQ(stripped.count, 2u);
  EXPECT_EQ(stripped.count * kImageTokenAllowance, 3200u);
  EXPECT_EQ(describe(stripped.messages),
            "user{text:see text:[image]} assistant{use:A use:B} user{result:A! result:B}");
  EXPECT_EQ(stripped.messages[2].blocks[0].b, kImageToolResultPlaceholderText);
  EXPECT_EQ(stripped.messages[2].blocks[1].b, "plain");
  EXPECT_EQ(list[2].blocks[0].b, kPngBlock);  // the request list itself is untouched

  Fixture none({user({text("no images")}), assistant({text("fine")})});
  StrippedImages nothing = stripImages(repair(none.conv, {}));
  EXPECT_FALSE(nothing.present);
  EXPECT_EQ(nothing.count, 0u);
  EXPECT_TRUE(nothing.messages.empty());
}

TEST(EstimateBody, ImagesBecomePlaceholdersWithTheirAllowance) {
  provider::ProviderInterface p;
  p.modelName = [](void*) { return std::string("current-model"); };
  p.maxOutputTokens = [](void*) -> std::uint32_t { return 1000; };
  p.maxOutputTokensFor = [](void*, std::string_view) -> std::uint32_t { return 2000; };
  std::vector<RequestMessage> messages(1);
  messages[0].role = Role::user;
  messages[0].blocks.push_back({content::RequestBlockKind::image, "image/png", "AAAA", "", false});
  messages[0].blocks.push_back({content::RequestBlockKind::text, "look", "", "", false});
  messages[0].blocks.push_back({content::RequestBlockKind::image, "image/gif", "BBBB", "", false});

  EstimateBody current = buildRequestBody(p, messages, "system text", {}, std::nullopt);
  EXPECT_EQ(current.imageTokens, 3200u);
  EXPECT_NE(current.body.find(R"("model":"current-model","max_tokens":1000)"), std::string::npos);
  std::size_t placeholders = 0;
  for (std::size_t at = current.body.find("[image]"); at != std::string::npos;
       at = current.body.find("[image]", at + 1)) {
    ++placeholders;
  }
  EXPECT_EQ(placeholders, 2u);
  EXPECT_EQ(current.body.find("AAAA"), std::string::npos);

  EstimateBody named = buildRequestBody(p, messages, "", {}, std::string_view("other-model"));
  EXPECT_NE(named.body.find(R"("model":"other-model","max_tokens":2000)"), std::string::npos);
}

}  // namespace
}  // namespace varnell::conversation

namespace varnell::conversation {
namespace {

// A list kept across requests matches a fresh repair after every change, and
// what it says it kept is the list before, borrowing the same texts.
TEST(RequestList, KeptRepairMatchesAWholeOne) {
  static const std::string lead = "lead";
  Conversation conv;
  RequestList list;
  RepairOptions options;
  options.leadingText = lead;
  struct Step {
    const char* name;
    std::function<void()> change;
    bool grows;  // an append: the list before its last assistant message stays
  };
  const std::vector<Step> steps = {
      {"question", [&] { conv.appendText(Role::user, "q"); }, false},
      {"tool uses", [&] { conv.appendMessage(assistant({text("look"), use("A"), use("B")})); }, false},
      {"one result", [&] { conv.appendMessage(user({result("A")})); }, true},
      {"the other result", [&] { conv.appendMessage(user({result("B")})); }, true},
      {"thinking only", [&] { conv.appendMessage(assistant({Block::thinking("t")})); }, true},
      {"text reply", [&] { conv.appendMessage(assistant({text("more")})); }, true},
      {"merged reply", [&] { conv.appendMessage(assistant({use("C")})); }, true},
      {"orphan", [&] { conv.appendMessage(user({result("X")})); }, true},
      {"withheld", [&] { conv.appendInjected("<procedural-skill>\nsteps"); }, true},
      {"late result", [&] { conv.appendMessage(user({result("C")})); }, true},
      {"rewind", [&] { conv.edit([](std::vector<Message>& m) { m.pop_back(); return true; }); }, false},
      {"standing text", [&] { conv.setStandingAssistantText("st"); }, false},
      {"keep skills", [&] { options.keepProceduralSkill = true; }, false},
      {"image", [&] { conv.appendMessage(user({text("see"), image("OLD=")})); }, true},
      {"seen", [&] { conv.appendMessage(assistant({text("ok")})); }, true},
      {"no image input", [&] { options.noImageInput = true; }, false},
      {"newer image", [&] { conv.appendMessage(user({text("again"), image("NEW=")})); }, false},
      {"answer", [&] { conv.appendMessage(assistant({text("fine")})); }, true},
      {"note", [&] { conv.appendText(Role::user, "thanks"); }, false},  // a new plain user message
      {"live start", [&] { conv.setLiveStart(4); }, false},
  };
  std::vector<RequestMessage> before;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    repair(conv, options, list);
    EXPECT_EQ(describe(list.messages()), describe(repair(conv, options)));
    if (step.grows) {
      EXPECT_GT(list.kept(), 0u);
    } else {
      EXPECT_EQ(list.kept(), 0u);
    }
    ASSERT_LE(list.kept(), before.size());
    for (std::size_t i = 0; i < list.kept(); ++i) {
      const RequestMessage& now = list.messages()[i];
      ASSERT_EQ(now.blocks.size(), before[i].blocks.size()) << i;
      for (std::size_t b = 0; b < now.blocks.size(); ++b) {
        EXPECT_EQ(now.blocks[b].a.data(), before[i].blocks[b].a.data()) << i << "/" << b;
        EXPECT_EQ(now.blocks[b].b.data(), before[i].blocks[b].b.data()) << i << "/" << b;
      }
    }
    before = list.messages();
  }
}

}  // namespace
}  // namespace varnell::conversation
