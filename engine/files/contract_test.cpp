#include "engine/files/contract.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "engine/base/test_support.hpp"
#include "engine/tools/tool_context.hpp"

namespace varnell::files {
namespace {

TEST(ToolArguments, RawTextsWithOnePairOfQuotesDropped) {
  struct Case {
    const char* arguments;
    std::optional<std::string_view> text;
  };
  const Case cases[] = {
      {R"({"n":"5"})", "5"},
      {R"({"n":5})", "5"},
      {R"({"n":null})", "null"},
      {R"({"n":""})", ""},
      {R"({"n":"a\"b"})", R"(a\"b)"},
      {R"({"m":1})", std::nullopt},
      {R"(["n"])", std::nullopt},
      {R"({"inner":{"n":1}})", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(argumentText(c.arguments, "n"), c.text) << c.arguments;
  EXPECT_EQ(stringArgument(R"({"p":"a\"b\u00e9\n"})", "p"), "a\"b\xC3\xA9\n");
  EXPECT_EQ(stringArgument(R"({"q":1})", "p"), std::nullopt);
}

TEST(ToolArguments, UnsignedDecimals) {
  EXPECT_EQ(parseUnsigned("0"), 0u);
  EXPECT_EQ(parseUnsigned("18446744073709551615"), UINT64_MAX);
  for (const char* bad : {"", "-1", "+1", "1.5", "1e3", " 1", "1 ", "18446744073709551616", "x"}) {
    EXPECT_EQ(parseUnsigned(bad), std::nullopt) << bad;
  }
}

TEST(ToolPaths, NormalisedWithTheContextsSettings) {
  tools::ToolContext context;
  context.workingDirectory = "/work/project";
  context.homeDirectory = "/home/u";
  EXPECT_EQ(normalizeToolPath(context, "src/../a.txt"), "/work/project/a.txt");
  EXPECT_EQ(normalizeToolPath(context, "~/x"), "/home/u/x");
  context.resolveRelativePaths = false;
  EXPECT_EQ(normalizeToolPath(context, "src/a.txt"), "src/a.txt");
  EXPECT_EQ(normalizeToolPath(context, std::string("a\0b", 3)).error(), Error::EmbeddedNullByte);
}

TEST(ReadDescriptor, ReadsFromThePositionToTheEnd) {
  varnell::testing::TempDir dir;
  const std::string path = dir / "f";
  std::string content(200000, 'x');
  content[150000] = 'y';
  varnell::testing::writeText(path, content);
  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::lseek(fd, 10, SEEK_SET), 10);
  EXPECT_EQ(readDescriptor(fd), content.substr(10));
  ::close(fd);
  EXPECT_EQ(readDescriptor(-1).error(), Error::ReadError);
}

}  // namespace
}  // namespace varnell::files
