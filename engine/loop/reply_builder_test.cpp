#include "engine/loop/reply_builder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnell::agent {
namespace {

using content::BlockKind;

std::string describe(const std::vector<content::Block>& blocks) {
  std::string out;
  for (const content::Block& b : blocks) {
    if (!out.empty()) out += ' ';
    switch (b.kind()) {
      case BlockKind::text: out += "text:" + std::string(b.text()); break;
      case BlockKind::tool_use: out += "use:" + std::string(b.toolUseId()); break;
      default: out += std::string(content::kindName(b.kind())); break;
    }
  }
  return out;
}

TEST(ReplyBuilder, FinishAppendsTheTextLastAndDropsWhatIsPending) {
  ReplyBuilder builder;
  builder.appendText("let me ");
  builder.appendThinking("thinking...");
  builder.addReasoningItem("{\"id\":\"r1\"}");
  builder.addToolUse({"tu_1", "Read", R"({"path":"a"})"});
  builder.completeToolUses();
  EXPECT_TRUE(builder.toolUses().empty());
  builder.appendText("check");
  builder.addToolUse({"tu_2", "Bash", "{\"comm"});  // its input never completed

  std::vector<content::Block> blocks = builder.finish();
  EXPECT_EQ(describe(blocks), "use:tu_1 text:let me check");
  EXPECT_EQ(blocks[0].toolName(), "Read");
  EXPECT_EQ(blocks[0].toolInput(), R"({"path":"a"})");
  EXPECT_TRUE(builder.toolUses().empty());
  EXPECT_TRUE(builder.reasoningItems().empty());
  EXPECT_TRUE(builder.thinking().empty());
  EXPECT_TRUE(builder.blocks().empty());  // handed over
}

TEST(ReplyBuilder, FinishWithoutTextOrBlocksGivesNothing) {
  ReplyBuilder builder;
  builder.appendThinking("only thinking");
  builder.addReasoningItem("{}");
  builder.addToolUse({"tu_1", "Read", "{"});
  EXPECT_TRUE(builder.finish().empty());

  ReplyBuilder textOnly;
  textOnly.appendText("partial answer");
  EXPECT_EQ(describe(textOnly.finish()), "text:partial answer");
}

TEST(ReplyBuilder, ResetEmptiesEverything) {
  ReplyBuilder builder;
  builder.appendText("a");
  builder.appendThinking("b");
  builder.addReasoningItem("c");
  builder.addToolUse({"d", "e", "{}"});
  builder.addBlock(content::Block::thinking("f"));
  builder.reset();
  EXPECT_TRUE(builder.text().empty());
  EXPECT_TRUE(builder.thinking().empty());
  EXPECT_TRUE(builder.reasoningItems().empty());
  EXPECT_TRUE(builder.toolUses().empty());
  EXPECT_TRUE(builder.blocks().empty());
  EXPECT_TRUE(builder.finish().empty());
}

}  // namespace
}  // namespace varnell::agent
