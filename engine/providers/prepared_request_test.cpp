// A prepared request against the plain body writer: whatever it keeps from
// the body before, its body, report, digest and estimate tally are those of a
// body written whole.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "engine/base/content.hpp"
#include "engine/base/tool_digest.hpp"
#include "engine/providers/request_body.hpp"

namespace varnell::anthropic {
namespace {

using content::Block;
using content::RequestBlock;
using content::RequestBlockKind;
using conversation::RequestMessage;
using conversation::Role;

constexpr std::string_view kPng = R"({"type":"image","media_type":"image/png","data":"AAAA"})";

// Conversation blocks at fixed addresses, as a conversation keeps them; the
// request blocks made from them borrow their texts and may copy their JSON.
struct Blocks {
  std::deque<Block> all;
  RequestBlock add(Block block) {
    all.push_back(std::move(block));
    return content::toRequestBlock(all.back());
  }
};

// A dialect of the Messages API with the traits the test sets.
dialect::Dialect dialectWith(dialect::ModelTraits& traits) {
  dialect::Dialect d = dialect::messagesDialect();
  d.context = &traits;
  d.modelTraits = [](void* c, dialect::Protocol, std::string_view) {
    return *static_cast<dialect::ModelTraits*>(c);
  };
  d.writeImage = [](void*, const dialect::ModelTraits& t, content::Image image,
                    text::Buffer& out) -> std::expected<bool, Error> {
    return dialect::writeAnthropicImage(nullptr, t, image, out);
  };
  return d;
}

// The messages with every image replaced by what stands for it in an
// estimate, and how many were replaced.
std::vector<RequestMessage> standIns(std::span<const RequestMessage> messages, std::uint64_t& images) {
  std::vector<RequestMessage> out;
  for (const RequestMessage& m : messages) {
    RequestMessage copy{m.role, {}};
    for (const RequestBlock& b : m.blocks) {
      RequestBlock s = b;
      s.source = nullptr;
      if (b.kind == RequestBlockKind::image) {
        s = RequestBlock{RequestBlockKind::text, content::kImagePlaceholderText, {}, {}, false};
        ++images;
      } else if (b.kind == RequestBlockKind::tool_result && content::parseImageBlock(b.b)) {
        s.b = content::kImageToolResultPlaceholderText;
        ++images;
      }
      copy.blocks.push_back(s);
    }
    out.push_back(std::move(copy));
  }
  return out;
}

tools::Digest sha256(std::string_view bytes) {
  auto hasher = tools::Sha256::create();
  EXPECT_TRUE(hasher.has_value());
  hasher->update(bytes);
  return hasher->finish();
}

struct Step {
  std::size_t messages;  // the first n of the script
  std::size_t kept;      // as the request list says
  std::string model;
};

TEST(PreparedRequest, KeptMessagesGiveTheBodyWrittenWhole) {
  Blocks blocks;
  const std::vector<tools::ToolDefinition> toolList = [] {
    tools::ToolDefinition t;
    t.name = "Read";
    t.description = "Reads.";
    return std::vector<tools::ToolDefinition>{t};
  }();
  const RequestMessage m0{Role::user,
                          {blocks.add(Block::text("h\xc3\xa9llo \"q\"\n\x01")),
                           blocks.add(Block::image("image/png", "AAAA"))}};
  const RequestMessage m1{Role::assistant,
                          {blocks.add(Block::thinking("hmm")), blocks.add(Block::text("I'll read.")),
                           blocks.add(Block::toolUse("a", "Read", R"({"p":"x"})")),
                           blocks.add(Block::toolUse("b", "Read", ""))}};
  const RequestMessage m2{Role::user,
                          {blocks.add(Block::toolResult("a", std::string(kPng), false)),
                           blocks.add(Block::toolResult("b", "plain \xe2\x9c\x93", true))}};
  // A block the request made up has no conversation block behind it.
  const RequestMessage m3{Role::assistant, {RequestBlock{RequestBlockKind::text, "done", {}, {}, false}}};
  const RequestMessage m4{Role::user, {blocks.add(Block::text("next \xe6\x97\xa5"))}};
  const RequestMessage m4b{Role::user, {blocks.add(Block::text("other"))}};

  struct Case {
    const char* name;
    std::uint8_t imageInput;
    std::uint8_t afterResults;
  };
  const Case cases[] = {{"inline", 1, 0}, {"after the results", 1, 1}};
  const Step steps[] = {
      {1, 0, "m"}, {2, 1, "m"}, {3, 2, "m"}, {4, 3, "m"}, {5, 4, "m"},
      {5, 3, "m"},  // the last message replaced (script[4] -> m4b below)
      {5, 5, "n"},  // another model: nothing can stay
      {5, 5, "n"},  // all of it stays
      {3, 3, "n"},  // the list shrank
  };
  for (const Case& c : cases) {
    dialect::ModelTraits traits = dialect::messagesTraits(nullptr, "");
    traits.imageInput = c.imageInput;
    traits.imagesAfterToolResults = c.afterResults;
    const dialect::Dialect d = dialectWith(traits);
    provider::PreparedRequest prepared;
    for (std::size_t s = 0; s < std::size(steps); ++s) {
      const Step& step = steps[s];
      SCOPED_TRACE(std::string(c.name) + ", step " + std::to_string(s));
      std::vector<RequestMessage> script{m0, m1, m2, m3, s >= 5 ? m4b : m4};
      script.resize(step.messages);
      prepared.setRequest(script, "sys", provider::Tools(toolList), "", {}, step.kept);

      provider::ModelRequest request;
      request.model = step.model;
      request.maxTokens = 1024;
      request.messages = script;
      request.system = "sys";
      request.tools = provider::Tools(toolList);
      request.cacheControl = provider::defaultCacheControl();

      const std::uint64_t before = requestBodiesWritten();
      ASSERT_TRUE(writeRequestBody(request, d, prepared).has_value());
      EXPECT_EQ(requestBodiesWritten() - before, 1u);

      BodyReport report;
      const auto whole = writeRequestBody(request, d, report);
      ASSERT_TRUE(whole.has_value());
      ASSERT_TRUE(prepared.written());
      EXPECT_EQ(prepared.body(), *whole);
      EXPECT_EQ(prepared.report().toolResultImages, report.toolResultImages);
      EXPECT_EQ(prepared.report().omittedImages, report.omittedImages);
      EXPECT_EQ(prepared.report().omittedToolUseIds, report.omittedToolUseIds);
      ASSERT_NE(prepared.sha256(), nullptr);
      EXPECT_EQ(*prepared.sha256(), sha256(*whole));
      EXPECT_EQ(prepared.model(), step.model);

      std::uint64_t images = 0;
      const std::vector<RequestMessage> stood = standIns(script, images);
      request.messages = stood;
      const auto estimate = writeRequestBody(request, d, report);
      ASSERT_TRUE(estimate.has_value());
      EXPECT_EQ(prepared.estimateTally(), text::tally(*estimate));
      EXPECT_EQ(prepared.images(), images);
    }
  }
}

TEST(PreparedRequest, AFailedWriteLeavesNoBodyAndNothingToKeep) {
  Blocks blocks;
  dialect::ModelTraits traits = dialect::messagesTraits(nullptr, "");
  traits.imageInput = 0;
  const dialect::Dialect d = dialectWith(traits);
  const std::vector<RequestMessage> first{{Role::user, {blocks.add(Block::text("a"))}},
                                          {Role::assistant, {blocks.add(Block::text("b"))}}};
  std::vector<RequestMessage> second = first;
  second.push_back({Role::user, {blocks.add(Block::image("image/png", "AAAA"))}});
  std::vector<RequestMessage> third = first;
  third.push_back({Role::user, {blocks.add(Block::text("c"))}});

  provider::ModelRequest request;
  request.model = "m";
  provider::PreparedRequest prepared;
  auto write = [&](const std::vector<RequestMessage>& messages, std::size_t kept) {
    prepared.setRequest(messages, std::nullopt, std::nullopt, "", {}, kept);
    request.messages = messages;
    return writeRequestBody(request, d, prepared);
  };
  ASSERT_TRUE(write(first, 0).has_value());
  const auto refused = write(second, 2);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), Error::ImageInputUnsupported);
  EXPECT_FALSE(prepared.written());
  EXPECT_TRUE(prepared.body().empty());
  EXPECT_EQ(prepared.sha256(), nullptr);

  // The next body says two messages stay, but the one before was never
  // finished: it is written whole.
  ASSERT_TRUE(write(third, 2).has_value());
  BodyReport report;
  request.messages = third;
  EXPECT_EQ(prepared.body(), writeRequestBody(request, d, report).value());
}

}  // namespace
}  // namespace varnell::anthropic
