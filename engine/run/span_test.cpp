#include "engine/run/span.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace varnell::telemetry {
namespace {

TEST(SpanStoreTest, PathDropsTrailingSeparators) {
  EXPECT_EQ(SpanStore::spansPath("/a/b//"), "/a/b/spans.jsonl");
  EXPECT_EQ(SpanStore::spansPath("/a/b\\"), "/a/b/spans.jsonl");
  EXPECT_EQ(SpanStore::spansPath("/a/b"), "/a/b/spans.jsonl");
}

TEST(SpanStoreTest, FinishedSpansAreAppendedAsJsonLines) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("span_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  SpanStore store;
  ASSERT_TRUE(store.openFile(dir.string() + "//"));
  std::vector<std::string> host;
  store.setHostSink([&host](std::string_view line) { host.emplace_back(line); });

  Span span(randomIds(), "invoke_agent quillmarks", 5);
  span.setStringAttribute("gen_ai.operation.name", "invoke_agent");
  span.setStringAttribute("session.id", "x\"y");
  span.setStringAttribute("gen_ai.operation.name", "again");  // replaced in place
  span.addUsage(3, 4);
  span.addUsage(1, 1);
  addUsageAttributes(span);
  store.exportLine(span.finish(9));

  std::ifstream in(dir / "spans.jsonl");
  std::stringstream text;
  text << in.rdbuf();
  const std::string line = text.str();
  EXPECT_NE(line.find(R"("name":"invoke_agent quillmarks","start_time_unix_nano":5,)"
                      R"("end_time_unix_nano":9,"attributes":{"gen_ai.operation.name":"again",)"
                      R"("session.id":"x\"y","gen_ai.usage.input_tokens":4,)"
                      R"("gen_ai.usage.output_tokens":5}})"),
            std::string::npos)
      << line;
  EXPECT_EQ(line.back(), '\n');
  ASSERT_EQ(host.size(), 1u);
  EXPECT_EQ(host[0] + "\n", line);
  std::filesystem::remove_all(dir);
}

TEST(SpanStoreTest, AnUnopenableDirectoryFails) {
  SpanStore store;
  EXPECT_EQ(store.openFile("/nonexistent/dir/for/spans").error(), Error::OpenFailed);
  EXPECT_TRUE(store.empty());
}

}  // namespace
}  // namespace varnell::telemetry
