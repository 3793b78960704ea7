#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/interface/session.hpp"

namespace varnell::session {
namespace {

using conversation::Message;
using conversation::Role;

// One message as text: its blocks' texts, each kept apart.
struct Shape {
  std::vector<std::string> texts;
  bool operator==(const Shape&) const = default;
};

std::vector<Shape> shapes(const Session& s) {
  std::vector<Shape> out;
  s.conversation().read([&](const std::vector<Message>& messages) {
    for (const Message& m : messages) {
      EXPECT_EQ(m.role, Role::user);
      EXPECT_FALSE(m.engineInjected);
      EXPECT_FALSE(m.contextManagement);
      Shape shape;
      for (const content::Block& b : m.blocks) {
        EXPECT_EQ(b.kind(), content::BlockKind::text);
        shape.texts.emplace_back(b.text());
      }
      out.push_back(std::move(shape));
    }
  });
  return out;
}

struct InputCase {
  const char* name;
  std::optional<std::string_view> lead;
  std::vector<std::string_view> texts;
  std::vector<Shape> expected;
};

TEST(SessionAppendUserMessages, TextsBecomeUserMessagesWithTheLeadJoiningTheFirst) {
  const InputCase cases[] = {
      {"three texts", std::nullopt, {"one", "two", "three"}, {{{"one"}}, {{"two"}}, {{"three"}}}},
      {"lead and two texts", "lead", {"first", "second"}, {{{"lead", "first"}}, {{"second"}}}},
      {"lead and one text", "lead", {"only"}, {{{"lead", "only"}}}},
      {"lead without texts", "lead", {}, {}},
      {"no texts", std::nullopt, {}, {}},
      {"empty texts kept", std::nullopt, {"", "x", ""}, {{{""}}, {{"x"}}, {{""}}}},
      {"empty lead kept", "", {"a"}, {{{"", "a"}}}},
  };
  for (const InputCase& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    const std::uint64_t before = s.conversation().revision();
    ASSERT_TRUE(s.appendUserMessages(c.lead, c.texts));
    EXPECT_EQ(shapes(s), c.expected);
    // One revision per appended message.
    EXPECT_EQ(s.conversation().revision() - before, c.expected.size());
  }
}

TEST(SessionAppendUserMessages, AppendsAfterWhatIsThereAndCopiesTheTexts) {
  Session s;
  s.conversation().appendText(Role::assistant, "earlier");
  std::string lead = "lead";
  std::string text = "text";
  const std::string_view texts[] = {text};
  ASSERT_TRUE(s.appendUserMessages(std::string_view(lead), texts));
  lead.assign("XXXX");
  text.assign("YYYY");
  s.conversation().read([](const std::vector<Message>& messages) {
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].role, Role::assistant);
    ASSERT_EQ(messages[1].blocks.size(), 2u);
    EXPECT_EQ(messages[1].blocks[0].text(), "lead");
    EXPECT_EQ(messages[1].blocks[1].text(), "text");
  });
}

}  // namespace
}  // namespace varnell::session
