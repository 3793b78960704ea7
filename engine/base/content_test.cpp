#include "engine/base/content.hpp"

#include <gtest/gtest.h>

#include "engine/base/conversation.hpp"

namespace varnell::content {
namespace {

TEST(Content, KindNamesAndTags) {
  const char* names[] = {"text", "tool_use", "tool_result", "thinking", "image", "reasoning_item"};
  for (std::uint8_t tag = 0; tag < 6; ++tag) {
    auto kind = blockKindFromTag(tag);
    ASSERT_TRUE(kind);
    EXPECT_EQ(kindName(*kind), names[tag]);
  }
  EXPECT_FALSE(blockKindFromTag(6));
}

TEST(Content, RequestNumberingDiffersFromTheConversations) {
  // Tag 1 is tool_use in a conversation and thinking in a request list.
  EXPECT_EQ(static_cast<int>(BlockKind::tool_use), 1);
  EXPECT_EQ(static_cast<int>(RequestBlockKind::thinking), 1);

  struct Row {
    Block block;
    RequestBlockKind kind;
    std::string_view a, b, c;
    bool isError;
  };
  const Row rows[] = {
      {Block::text("hello"), RequestBlockKind::text, "hello", "", "", false},
      {Block::thinking("hmm"), RequestBlockKind::thinking, "hmm", "", "", false},
      {Block::toolUse("tu_1", "Read", R"({"path":"a"})"), RequestBlockKind::tool_use, "tu_1", "Read",
       R"({"path":"a"})", false},
      {Block::toolResult("tu_1", "denied", true, true), RequestBlockKind::tool_result, "tu_1",
       "denied", "", true},
      {Block::image("image/png", "iVBO"), RequestBlockKind::image, "image/png", "iVBO", "", false},
      {Block::reasoningItem("openai:resp", R"({"id":"r"})"), RequestBlockKind::reasoning_item,
       "openai:resp", R"({"id":"r"})", "", false},
  };
  for (const Row& r : rows) {
    RequestBlock rb = toRequestBlock(r.block);
    EXPECT_EQ(rb.kind, r.kind) << kindName(r.block.kind());
    EXPECT_EQ(rb.a, r.a);
    EXPECT_EQ(rb.b, r.b);
    EXPECT_EQ(rb.c, r.c);
    EXPECT_EQ(rb.isError, r.isError);
  }
}

TEST(Content, ToolResultFlags) {
  Block ok = Block::toolResult("id", "fine", false);
  EXPECT_FALSE(ok.resultIsError());
  EXPECT_FALSE(ok.resultContextManagement());
  ok.setResultContextManagement(true);
  EXPECT_TRUE(ok.resultContextManagement());
  EXPECT_FALSE(ok.resultIsError());
}

TEST(ContentDeathTest, ReadingUnderTheWrongKindStopsTheProcess) {
  Block use = Block::toolUse("id", "Bash", "{}");
  EXPECT_DEATH((void)use.text(), "wrong kind");
  Block text = Block::text("t");
  EXPECT_DEATH((void)text.resultIsError(), "wrong kind");
}

TEST(ContentImageBlock, RecognisesOnlyTheEngineImageForm) {
  struct Row {
    std::string text;
    bool image;
  };
  const Row rows[] = {
      {R"({"type":"image","media_type":"image/png","data":"iVBORw=="})", true},
      {" \t\r\n{ \"data\" : \"AAAA\" , \"media_type\":\"image/webp\",\"type\":\"image\" } \n", true},
      {R"({"type":"image","media_type":"image/gif","data":"AB+/"})", true},
      {R"({"type":"image","media_type":"image/jpeg","data":"AA=="})", true},
      // anything else is text
      {R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"AAAA"}})", false},
      {R"({"type":"image","media_type":"image/png","data":"AAAA","source":"x"})", false},
      {R"({"type":"image","type":"image","media_type":"image/png","data":"AAAA"})", false},
      {R"({"type":"image","media_type":"image/png","media_type":"image/png","data":"AAAA"})", false},
      {R"({"type":"image","media_type":"image/png","data":"AAAA","data":"AAAA"})", false},
      {R"({"type":"Image","media_type":"image/png","data":"AAAA"})", false},
      {R"({"type":"image","media_type":"IMAGE/PNG","data":"AAAA"})", false},
      {R"({"type":"image","media_type":"image/svg+xml","data":"AAAA"})", false},
      {R"({"type":"image","data":"AAAA"})", false},
      {R"({"media_type":"image/png","data":"AAAA"})", false},
      {R"({"type":"image","media_type":"image/png"})", false},
      {R"({"type":"image","media_type":"image/png","data":""})", false},
      {R"({"type":"image","media_type":"image/png","data":"AAAAAA"})", false},  // not 4n long
      {R"({"type":"image","media_type":"image/png","data":"AA=A"})", false},    // "=" inside
      {R"({"type":"image","media_type":"image/png","data":"A==="})", false},    // three "="
      {R"({"type":"image","media_type":"image/png","data":"AA-_"})", false},    // URL alphabet
      {R"({"type":"image","media_type":"image/png","data":"AA\/A"})", false},   // an escape
      {R"({"type":"image","media_type":"image/png","data":"AAAA"} x)", false},
      {R"({"type":"image","media_type":"image/png","data":"AAAA"},)", false},
      {R"({"type":"image","media_type":"image/png","data":"AAAA",})", false},
      {R"({"type":"image","media_type":"image/png","data":"AAAA")", false},
      {R"({"type":"image","media_type":"image/png","data":1})", false},
      {R"(["type","image"])", false},
      {"{}", false},
      {"", false},
      {"plain text", false},
  };
  for (const Row& r : rows) {
    auto image = parseImageBlock(r.text);
    EXPECT_EQ(image.has_value(), r.image) << r.text;
  }
  auto image = parseImageBlock(rows[0].text);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->mediaType, "image/png");
  EXPECT_EQ(image->data, "iVBORw==");
  EXPECT_EQ(image->data.data(), rows[0].text.data() + rows[0].text.find("iVBORw=="));  // a slice
}

TEST(ContentImageBlock, SizeLimits) {
  auto block = [](std::size_t dataBytes, std::size_t blanks) {
    return std::string(blanks, ' ') + R"({"type":"image","media_type":"image/png","data":")" +
           std::string(dataBytes, 'A') + "\"}";
  };
  EXPECT_TRUE(parseImageBlock(block(kMaxImageDataBytes, 0)));
  EXPECT_FALSE(parseImageBlock(block(kMaxImageDataBytes + 4, 0)));
  std::string atCap = block(kMaxImageDataBytes, 0);
  atCap.insert(0, kMaxImageBlockBytes - atCap.size(), ' ');
  EXPECT_TRUE(parseImageBlock(atCap));
  atCap.insert(0, 1, ' ');
  EXPECT_FALSE(parseImageBlock(atCap));
}

TEST(Conversation, RequestListsBorrowAndLeaveTextsIntact) {
  conversation::Conversation conv;
  conversation::Message assistant;
  assistant.role = conversation::Role::assistant;
  assistant.blocks.push_back(Block::text("let me look"));
  assistant.blocks.push_back(Block::toolUse("tu_9", "Grep", R"({"pattern":"x"})"));
  conv.appendMessage(std::move(assistant));
  {
    std::vector<conversation::RequestMessage> request;
    conv.read([&](const std::vector<conversation::Message>& messages) {
      for (const auto& m : messages) {
        conversation::RequestMessage rm{m.role, {}};
        for (const auto& b : m.blocks) rm.blocks.push_back(toRequestBlock(b));
        request.push_back(std::move(rm));
      }
    });
    ASSERT_EQ(request.size(), 1u);
    EXPECT_EQ(request[0].blocks[1].kind, RequestBlockKind::tool_use);
    EXPECT_EQ(request[0].blocks[1].b, "Grep");
  }  // the request list goes; the conversation keeps its texts
  conv.read([](const std::vector<conversation::Message>& messages) {
    EXPECT_EQ(messages[0].blocks[0].text(), "let me look");
    EXPECT_EQ(messages[0].blocks[1].toolInput(), R"({"pattern":"x"})");
  });
}

TEST(Conversation, EngineInjectedAppendsMoveTheRevision) {
  conversation::Conversation conv;
  EXPECT_EQ(conv.revision(), 0u);
  conv.appendText(conversation::Role::user, "fix the bug");
  conv.appendInjected("<system-reminder>keep going</system-reminder>");
  EXPECT_EQ(conv.revision(), 2u);
  conv.read([](const std::vector<conversation::Message>& messages) {
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_FALSE(messages[0].engineInjected);
    EXPECT_TRUE(messages[1].engineInjected);
    EXPECT_EQ(messages[1].role, conversation::Role::user);
    EXPECT_EQ(messages[1].blocks[0].text(), "<system-reminder>keep going</system-reminder>");
  });
}

TEST(Conversation, ScriptContextIsReleasedWithTheConversation) {
  static int released = 0;
  released = 0;
  {
    conversation::Conversation conv;
    EXPECT_FALSE(conv.hasScriptContext());
    conv.attachScriptContext(&released, [](void* p) { ++*static_cast<int*>(p); });
    EXPECT_TRUE(conv.hasScriptContext());
  }
  EXPECT_EQ(released, 1);
}

}  // namespace
}  // namespace varnell::content
