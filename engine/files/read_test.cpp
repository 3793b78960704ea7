#include "engine/files/read.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/agents/agent_config.hpp"
#include "engine/base/content.hpp"
#include "engine/base/test_support.hpp"
#include "engine/files/text_testing.hpp"
#include "engine/base/wyhash.hpp"
#include "engine/files/read_tracker.hpp"
#include "engine/shell/fs_helper.hpp"
#include "engine/tools/tool_context.hpp"

namespace varnell::files::read {
namespace {

using files::testing::linesOf;
using varnell::testing::TempDir;
using varnell::testing::writeText;

class ReadTool : public ::testing::Test {
 protected:
  ReadTool() {
    context_.workingDirectory = dir_.path();
    context_.homeDirectory = dir_.path();
    context_.readTracker = &tracker_;
  }

  std::expected<std::string, Error> read(const std::string& arguments) {
    context_.errorDetail.reset();
    tools::ToolOutcome outcome;
    return runRead(outcome, context_, arguments);
  }
  std::string readOk(const std::string& arguments) {
    auto out = read(arguments);
    EXPECT_TRUE(out.has_value()) << arguments << " -> " << (out ? "" : errorName(out.error()));
    return out ? *out : std::string("<error>");
  }
  Error readError(const std::string& arguments) {
    auto out = read(arguments);
    EXPECT_FALSE(out.has_value()) << arguments;
    return out ? Error::None : out.error();
  }
  std::string file(std::string_view name, std::string_view content) {
    const std::string path = dir_ / name;
    writeText(path, content);
    return path;
  }
  static std::string args(const std::string& path, const std::string& more = "") {
    return R"({"file_path":")" + path + "\"" + more + "}";
  }

  TempDir dir_;
  ReadTracker tracker_;
  tools::ToolContext context_;
};

TEST_F(ReadTool, NumberedLinesAndRanges) {
  const std::string abc = file("abc.txt", "a\nb\nc");
  EXPECT_EQ(readOk(args(abc)), "     1\ta\n     2\tb\n     3\tc");
  EXPECT_EQ(readOk(R"({"path":")" + abc + R"("})"), "     1\ta\n     2\tb\n     3\tc");
  EXPECT_EQ(readOk(args("abc.txt")), "     1\ta\n     2\tb\n     3\tc");  // relative to the working directory

  const std::string two = file("two.txt", "x\ny\n");
  struct Case {
    const char* more;
    std::string expected;
  };
  const Case cases[] = {
      {R"(,"offset":2)", "     2\ty\n"},
      {R"(,"offset":"2")", "     2\ty\n"},
      {R"(,"offset":3)", ""},                 // past the last line
      {R"(,"limit":0)", ""},                  // nothing selected
      {R"(,"limit":1)", "     1\tx\n"},
      {R"(,"offset":"two","limit":1)", "     1\tx\n"},  // not a number: 1
      {R"(,"offset":-1,"limit":1)", "     1\tx\n"},
      {R"(,"offset":1.5,"limit":1)", "     1\tx\n"},
      {R"(,"limit":99999999999999999999999)", "     1\tx\n     2\ty\n"},  // too large: 2000
  };
  for (const Case& c : cases) EXPECT_EQ(readOk(args(two, c.more)), c.expected) << c.more;
  EXPECT_EQ(readError(args(two, R"(,"offset":0)")), Error::InvalidOffset);
  EXPECT_EQ(readError(args(two, R"(,"offset":"0")")), Error::InvalidOffset);
}

TEST_F(ReadTool, ArgumentAndPathFailures) {
  EXPECT_EQ(readError("{}"), Error::MissingPath);
  EXPECT_EQ(readError("not json"), Error::MissingPath);
  EXPECT_EQ(readError(R"({"file_path":""})"), Error::EmptyPath);
  EXPECT_EQ(readError(args(dir_ / "missing.txt")), Error::FileNotFound);
  EXPECT_EQ(readError(args(dir_ / "no/such/dir.txt")), Error::FileNotFound);
  EXPECT_EQ(readError(args(varnell::testing::deepPath(dir_.path(), 1030))), Error::FileNotFound);
  EXPECT_EQ(readError(R"({"file_path":"a\u0000b"})"), Error::EmbeddedNullByte);
  for (const char* device : {"/dev/null", "/dev/zero", "/dev/urandom", "/dev/tty", "/dev/stdin",
                             "/dev/fd/0", "/dev/fd/7", "/dev/../dev/zero"}) {
    EXPECT_EQ(readError(args(device)), Error::DevicePathBlocked) << device;
  }
}

// A FIFO, socket or character device outside the refused list would hold a
// blocking open or read forever: Read opens without waiting and refuses
// anything but a regular file or a folder.
TEST_F(ReadTool, SpecialFilesAreRefusedWithoutBlocking) {
  const std::string fifo = dir_ / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(readError(args(fifo)), Error::DevicePathBlocked);
  EXPECT_EQ(readError(args(fifo, R"(,"offset":2)")), Error::DevicePathBlocked);
  const std::string fifoImage = dir_ / "pipe.png";
  ASSERT_EQ(::mkfifo(fifoImage.c_str(), 0600), 0);
  EXPECT_EQ(readError(args(fifoImage)), Error::DevicePathBlocked);
  EXPECT_EQ(readError(args("/dev/null/../full")), Error::DevicePathBlocked);  // /dev/full
  // A pipe reached through a path that is not on the refused list.
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  EXPECT_EQ(readError(args("/proc/self/fd/" + std::to_string(ends[0]))), Error::DevicePathBlocked);
  ::close(ends[0]);
  ::close(ends[1]);
  EXPECT_FALSE(tracker_.lookup(fifo).found);
  // A folder opens like a file and fails to read.
  EXPECT_EQ(readError(args(dir_.path())), Error::ReadError);
}

TEST_F(ReadTool, LargeFilesAskForARange) {
  std::string big(300000, 'a');
  for (std::size_t i = 99; i < big.size(); i += 100) big[i] = '\n';
  const std::string path = file("big.txt", big);
  EXPECT_EQ(readOk(args(path)),
            R"({"error":"file too large (300000 bytes, limit 262144). Read a range with offset+limit to inspect the lines you need."})");
  EXPECT_FALSE(tracker_.lookup(path).found);
  const std::string ten = readOk(args(path, R"(,"limit":10)"));
  EXPECT_TRUE(ten.starts_with("     1\t" + std::string(99, 'a') + "\n"));
  EXPECT_TRUE(ten.ends_with("    10\t" + std::string(99, 'a') + "\n"));
  EXPECT_EQ(std::count(ten.begin(), ten.end(), '\n'), 10);
  EXPECT_EQ(tooLargeText(300000), readOk(args(path)));

  const std::string pages = file("pages.txt", linesOf(2100, 1000));
  const std::string paged = readOk(args(pages, R"(,"offset":101)"));
  EXPECT_TRUE(paged.starts_with("   101\t101:"));
  EXPECT_NE(paged.find("\n   202\t202:"), std::string::npos);
  EXPECT_TRUE(paged.ends_with("with offset=203 (and an optional limit).]"));

  const std::string wide = file("wide.txt", std::string(200000, 'w') + "\nend\n");
  const std::string single = readOk(args(wide, R"(,"limit":5)"));
  EXPECT_TRUE(single.starts_with("     1\t" + std::string(2000, 'w') + " \xE2\x80\xA6 [line truncated]\n\xE2\x80\xA6 [output truncated: this content is a single line"));
}

TEST_F(ReadTool, TextIsRepairedAndRecorded) {
  const std::string raw = std::string("ok\n\xFF\xFEz\n", 7) + std::string("nul\0in\n", 7);
  const std::string path = file("notes.pdf", raw);
  const std::string replacement = "\xEF\xBF\xBD";
  EXPECT_EQ(readOk(args(path)), "     1\tok\n     2\t" + replacement + replacement + "z\n     3\t" +
                                    std::string("nul\0in\n", 7));
  const ReadTracker::Lookup seen = tracker_.lookup(path);
  ASSERT_TRUE(seen.found);
  EXPECT_EQ(seen.stamp.contentHash, wyhash::hash(raw, 0));
  EXPECT_EQ(seen.stamp.size, raw.size());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(seen.stamp.mtime, static_cast<i128>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);

  // Empty files and empty ranges record nothing.
  const std::string empty = file("empty.txt", "");
  EXPECT_EQ(readOk(args(empty)), "");
  EXPECT_FALSE(tracker_.lookup(empty).found);
  const std::string twoLines = file("two.txt", "a\nb\n");
  EXPECT_EQ(readOk(args(twoLines, R"(,"limit":0)")), "");
  EXPECT_FALSE(tracker_.lookup(twoLines).found);

  // Without a tracker nothing is recorded and the read still works.
  context_.readTracker = nullptr;
  EXPECT_EQ(readOk(args(twoLines)), "     1\ta\n     2\tb\n");
}

TEST_F(ReadTool, ExpiredCachedToolResults) {
  const std::string cached = dir_ / ".quillmarks/tool-results/sha256/abc.blob";
  EXPECT_EQ(readOk(args(cached)),
            R"({"error":"This cached tool-result file no longer exists (expired by cache TTL or evicted by size limit). Re-run the original tool to regenerate its output."})");
}

TEST_F(ReadTool, TheSandboxedHelperIsNotAvailableYet) {
  shell::sandbox::SandboxSettings viaHelper;
  viaHelper.enabled = true;
  context_.sandbox = &viaHelper;
  const std::string path = file("a.txt", "a");
  EXPECT_EQ(readError(args(path)), Error::SandboxHelperUnavailable);
  EXPECT_EQ(readError(args(dir_ / ".quillmarks/tool-results/x.blob")), Error::SandboxHelperUnavailable);
  EXPECT_EQ(readError(args(dir_ / "a.png")), Error::SandboxHelperUnavailable);
}

std::expected<std::vector<std::string>, Error> nineModels(const void*) {
  return std::vector<std::string>{"duvide-opus-4-6", "m2", "m3", "m4", "m5", "m6", "m7", "m8", "m9"};
}
std::expected<std::vector<std::string>, Error> twoModels(const void*) {
  return std::vector<std::string>{"duvide-opus-4-6", "duvide-sonnet-4-6"};
}
std::expected<std::vector<std::string>, Error> failingList(const void*) {
  return std::unexpected(Error::OutOfMemory);
}

TEST_F(ReadTool, ImagesComeBackAsImageBlocks) {
  const std::string png = file("shot.PNG", "\x89PNG\r\n\x1a\nabc");
  const std::string block = readOk(args(png, R"(,"offset":0,"outline":true)"));  // ignored for images
  EXPECT_EQ(block, R"({"type":"image","media_type":"image/png","data":"iVBORw0KGgphYmM="})");
  const auto image = content::parseImageBlock(block);
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->mediaType, "image/png");
  EXPECT_TRUE(tracker_.lookup(png).found);

  EXPECT_EQ(readOk(args(file("photo.JpEg", "xyz"))), R"({"type":"image","media_type":"image/jpeg","data":"eHl6"})");
  EXPECT_EQ(readOk(args(file("anim.gif", ""))), R"({"type":"image","media_type":"image/gif","data":""})");
  EXPECT_EQ(readOk(args(file("pic.webp", "ab"))), R"({"type":"image","media_type":"image/webp","data":"YWI="})");
  EXPECT_EQ(readOk(args(file("shot.png.txt", "text"))), "     1\ttext");
  EXPECT_EQ(readError(args(dir_ / "missing.png")), Error::FileNotFound);
}

TEST_F(ReadTool, ModelsWithoutImageInputGetTheRefusal) {
  const std::string png = file("shot.png", std::string(1234, 'p'));
  context_.imageInputDeclared = true;
  context_.imageInput = false;
  context_.modelName = "duvide-haiku-4";
  const std::string head = "Image file exists (image/png, 1234 bytes) but model \"duvide-haiku-4\"";

  EXPECT_EQ(readError(args(png)), Error::ImageInputUnsupported);
  EXPECT_EQ(context_.errorDetail,
            head + " cannot receive images on this route (image_input=false), and no model on this "
                   "route declares image input. Extract what you need without viewing it (OCR / "
                   "metadata / dimensions via a script), or ask the user to switch to a vision-capable "
                   "provider. Do not retry this Read with the same model.");
  EXPECT_FALSE(tracker_.lookup(png).found);

  context_.hostContext = this;
  context_.listImageModels = &nineModels;
  EXPECT_EQ(readError(args(png)), Error::ImageInputUnsupported);
  EXPECT_NE(context_.errorDetail->find("no model on this route"), std::string::npos);  // list not enabled
  context_.hasImageModelList = true;
  EXPECT_EQ(readError(args(png)), Error::ImageInputUnsupported);
  EXPECT_EQ(context_.errorDetail,
            head + " cannot receive images on this route (image_input=false). Models on this route "
                   "that declare image input: duvide-opus-4-6, m2, m3, m4, m5, m6, m7, m8, \xE2\x80\xA6 "
                   "(1 more). Switch with /model <id> and read the file again, or extract what you need "
                   "without viewing it (OCR / metadata / dimensions via a script). Do not retry this "
                   "Read with the same model.");
  context_.listImageModels = &twoModels;
  context_.modelName.clear();
  EXPECT_EQ(readError(args(png)), Error::ImageInputUnsupported);
  EXPECT_TRUE(context_.errorDetail->starts_with(
      "Image file exists (image/png, 1234 bytes) but model \"the active model\" cannot receive images "
      "on this route (image_input=false). Models on this route that declare image input: "
      "duvide-opus-4-6, duvide-sonnet-4-6. Switch"));
  context_.listImageModels = &failingList;
  EXPECT_EQ(readError(args(png)), Error::ImageInputUnsupported);
  EXPECT_NE(context_.errorDetail->find("no model on this route"), std::string::npos);

  // An undeclared capability returns the image; a declared one that takes
  // images too.
  context_.imageInputDeclared = false;
  EXPECT_TRUE(readOk(args(png)).starts_with(R"({"type":"image")"));
  context_.imageInputDeclared = true;
  context_.imageInput = true;
  EXPECT_TRUE(readOk(args(png)).starts_with(R"({"type":"image")"));
}

TEST_F(ReadTool, OversizedImagesAreRefusedBeforeTheCapabilityTest) {
  const std::string largest = file("largest.gif", std::string(3750000, 'g'));
  const std::string over = file("over.gif", std::string(3750001, 'g'));
  context_.imageInputDeclared = true;
  context_.imageInput = false;
  EXPECT_EQ(readError(args(over)), Error::ImageTooLarge);
  EXPECT_FALSE(context_.errorDetail.has_value());
  EXPECT_EQ(readError(args(largest)), Error::ImageInputUnsupported);
  context_.imageInput = true;
  const std::string block = readOk(args(largest));
  EXPECT_EQ(block.size(), std::string(R"({"type":"image","media_type":"image/gif","data":""})").size() + 5000000);
  EXPECT_TRUE(content::parseImageBlock(block).has_value());
}

TEST(DescribeRead, TheFixedDescription) {
  auto text = describeRead(subagent::AgentConfig{{"Read", "Write"}});
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->size(), 2086u);
  EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), 16);
  EXPECT_TRUE(text->starts_with("Reads a file from the local filesystem. You can access any file "
                                "directly by using this tool.\nAssume"));
  EXPECT_NE(text->find("\n\nUsage:\n- The file_path parameter"), std::string::npos);
  EXPECT_TRUE(text->ends_with("you will receive a system reminder warning in place of file contents."));
  EXPECT_EQ(*text, *describeRead(subagent::AgentConfig{}));
}

}  // namespace
}  // namespace varnell::files::read
