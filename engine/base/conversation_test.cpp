#include "engine/base/conversation.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace varnell::conversation {
namespace {

std::string_view onlyText(const Message& m) {
  EXPECT_EQ(m.blocks.size(), 1u);
  return m.blocks.empty() ? std::string_view() : m.blocks[0].text();
}

TEST(ConversationAppend, TextMessages) {
  Message empty = newTextMessage(Role::assistant, "");
  EXPECT_EQ(empty.role, Role::assistant);
  EXPECT_EQ(onlyText(empty), "");
  EXPECT_FALSE(empty.contextManagement);
  EXPECT_FALSE(empty.engineInjected);

  Conversation conv;
  conv.appendText(Role::user, "fix the bug");
  conv.appendInjected("<system-reminder>x</system-reminder>");
  conv.appendText(Role::assistant, "done");
  Message reply;
  reply.role = Role::assistant;
  reply.blocks.push_back(content::Block::toolUse("tu_1", "Read", "{}"));
  conv.appendMessage(std::move(reply));
  EXPECT_EQ(conv.revision(), 4u);
  conv.read([](const std::vector<Message>& messages) {
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[0].role, Role::user);
    EXPECT_FALSE(messages[0].engineInjected);
    EXPECT_EQ(onlyText(messages[0]), "fix the bug");
    EXPECT_EQ(messages[1].role, Role::user);
    EXPECT_TRUE(messages[1].engineInjected);
    EXPECT_EQ(messages[2].role, Role::assistant);
    EXPECT_FALSE(messages[2].engineInjected);
    EXPECT_EQ(messages[3].blocks[0].toolName(), "Read");
  });
}

TEST(ConversationAppend, AppendsFromSeveralThreads) {
  Conversation conv;
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&conv, t] {
      for (int i = 0; i < kEach; ++i) {
        if (t % 2 == 0) {
          conv.appendText(Role::user, std::to_string(t));
        } else {
          conv.appendInjected(std::to_string(t));
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(conv.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(conv.revision(), static_cast<std::uint64_t>(kThreads * kEach));
  conv.read([&](const std::vector<Message>& messages) {
    int perThread[kThreads] = {};
    for (const Message& m : messages) {
      int t = onlyText(m)[0] - '0';
      ++perThread[t];
      EXPECT_EQ(m.engineInjected, t % 2 == 1);
    }
    for (int count : perThread) EXPECT_EQ(count, kEach);
  });
}

// A summary can be present and empty; only clearing it makes it absent.
TEST(ConversationSummary, PresenceIsKeptApartFromTheText) {
  auto present = [](const Conversation& c) {
    bool out = false;
    c.readState([&](const Conversation::State& state) { out = state.standingAssistantTextPresent; });
    return out;
  };
  Conversation c;
  EXPECT_FALSE(present(c));
  c.setStandingAssistantText("");
  EXPECT_TRUE(present(c));
  c.clearStandingAssistantText();
  EXPECT_FALSE(present(c));
  c.appendToStandingAssistantText("");
  EXPECT_FALSE(present(c));
  c.appendToStandingAssistantText("summary");
  EXPECT_TRUE(present(c));

  Conversation::Replacement none;
  EXPECT_TRUE(c.replaceIf([](const auto&, std::uint64_t, auto&) { return true; }, std::move(none)));
  EXPECT_FALSE(present(c));
  Conversation::Replacement emptySummary;
  emptySummary.summaryPresent = true;
  EXPECT_TRUE(c.replaceIf([](const auto&, std::uint64_t, auto&) { return true; }, std::move(emptySummary)));
  EXPECT_TRUE(present(c));
  EXPECT_EQ(c.standingAssistantText(), "");
}

}  // namespace
}  // namespace varnell::conversation
