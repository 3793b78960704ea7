// The wire forms of the engine image block: the dialects' image slot writers
// fed with what content::parseImageBlock recognises.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "engine/base/content.hpp"
#include "engine/providers/dialect.hpp"

namespace varnell::dialect {
namespace {

using ImageWriter = std::expected<bool, Error> (*)(void*, const ModelTraits&, content::Image,
                                                  text::Buffer&);

struct Written {
  bool written = false;
  std::string text;
};

Written write(ImageWriter writer, content::Image image) {
  text::Buffer out;
  out.appendSlice("[");  // writers append to what is there
  auto r = writer(nullptr, ModelTraits{}, image, out);
  EXPECT_TRUE(r.has_value());
  return {r.value_or(false), std::string(out.view().substr(1))};
}

TEST(ImageBlockWire, FourEncodingsByteForByte) {
  const content::Image png{"image/png", "iVBORw0KGgo="};
  struct Row {
    const char* name;
    ImageWriter writer;
    std::string expected;
  };
  const Row rows[] = {
      {"messages", &writeAnthropicImage,
       R"({"type":"image","source":{"type":"base64","media_type":"image/png",)"
       R"("data":"iVBORw0KGgo="}})"},
      {"image_url", &writeImageUrlBlock,
       R"({"type":"image_url","image_url":{"url":"data:image/png;base64,iVBORw0KGgo="}})"},
      {"gemini", &writeGeminiInlineImage,
       R"({"inline_data":{"mime_type":"image/png","data":"iVBORw0KGgo="}})"},
      {"bedrock", &writeBedrockImage,
       R"({"image":{"format":"png","source":{"bytes":"iVBORw0KGgo="}}})"},
  };
  for (const Row& r : rows) {
    Written w = write(r.writer, png);
    EXPECT_TRUE(w.written) << r.name;
    EXPECT_EQ(w.text, r.expected) << r.name;
  }
}

TEST(ImageBlockWire, TextsAreEscapedForJson) {
  // The writers may be handed an image that did not come through the block
  // test; what they write must still be one JSON value.
  const content::Image odd{"image/\"x\"\n", "a\\b"};
  EXPECT_EQ(write(&writeImageUrlBlock, odd).text,
            R"({"type":"image_url","image_url":{"url":"data:image/\"x\"\n;base64,a\\b"}})");
  EXPECT_EQ(write(&writeGeminiInlineImage, odd).text,
            R"({"inline_data":{"mime_type":"image/\"x\"\n","data":"a\\b"}})");
  text::Buffer url;
  writeImageDataUrl(content::Image{"image/webp", "AA/+"}, url);
  EXPECT_EQ(url.view(), "data:image/webp;base64,AA/+");
}

TEST(ImageBlockWire, BedrockFormatFromTheMediaType) {
  struct Row {
    std::string_view mediaType;
    std::optional<std::string_view> format;
  };
  const Row rows[] = {
      {"image/png", "png"},           {"IMAGE/PNG", "png"},         {"image/jpeg", "jpeg"},
      {"Image/Gif", "gif"},           {"image/webp", "webp"},       {"image/jpg", std::nullopt},
      {"image/svg+xml", std::nullopt}, {"image/png ", std::nullopt}, {"", std::nullopt},
  };
  for (const Row& r : rows) {
    Written w = write(&writeBedrockImage, content::Image{r.mediaType, "AAAA"});
    EXPECT_EQ(w.written, r.format.has_value()) << r.mediaType;
    if (r.format) {
      EXPECT_EQ(w.text, R"({"image":{"format":")" + std::string(*r.format) +
                            R"(","source":{"bytes":"AAAA"}}})");
    } else {
      EXPECT_EQ(w.text, "") << r.mediaType;
    }
  }
  Written none = write(&writeNothing, content::Image{"image/png", "AAAA"});
  EXPECT_FALSE(none.written);
  EXPECT_EQ(none.text, "");
}

TEST(ImageBlockWire, RecognisedBlockGoesOutUnchanged) {
  // From the engine form to the wire: the slices of the block text are what
  // the writer sends.
  const std::string block = R"( {"data":"R0lGOD==", "media_type":"image/gif","type":"image"} )";
  auto image = content::parseImageBlock(block);
  ASSERT_TRUE(image);
  EXPECT_EQ(write(&writeGeminiInlineImage, *image).text,
            R"({"inline_data":{"mime_type":"image/gif","data":"R0lGOD=="}})");
}

}  // namespace
}  // namespace varnell::dialect
