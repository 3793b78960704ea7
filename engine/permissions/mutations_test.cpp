#include "engine/permissions/mutations.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "engine/base/test_support.hpp"

namespace varnell::mutations {
namespace {

using varnell::testing::TempDir;
using varnell::testing::writeText;

TEST(NormalizePath, ResolvesHomeBaseAndDots) {
  struct Case {
    std::string_view path;
    bool resolve;
    std::expected<std::string, Error> expected;
  };
  const Case cases[] = {
      {"~/x/../y", true, "/h/y"},
      {"~", true, "/h"},
      {"src//a/./b", true, "/w/src/a/b"},
      {"/../etc", true, "/etc"},
      {"", true, "/w"},
      {"  /a/b/ \n", true, "/a/b"},
      {"  ./a/b  ", true, "/w/a/b"},
      {"/a/../..", false, "/"},
      {"a/b/../../..", false, std::unexpected(Error::PathTraversal)},
      {"~x/y", false, "~x/y"},
      {std::string_view("a \0", 3), false, std::unexpected(Error::EmbeddedNullByte)},
      {"~user/x", true, "/w/~user/x"},  // only "~" and "~/" expand
      {"a/../../b", false, std::unexpected(Error::PathTraversal)},
      {"a/./b/", false, "a/b"},
      {"", false, "."},
      {"../x", false, std::unexpected(Error::PathTraversal)},
      {std::string_view("a\0b", 3), true, std::unexpected(Error::EmbeddedNullByte)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalizePath(c.path, "/h", "/w", c.resolve), c.expected) << c.path;
  }
  EXPECT_EQ(normalizePath("~/x", "", "/w", true), std::unexpected(Error::NoHome));
}

TEST(FileTargetOfCall, DescribesTheTargetsPriorState) {
  TempDir root;
  TempDir outside;
  writeText(root / "file", "x");
  ASSERT_EQ(::mkdir((root / "dir").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((root / "file").c_str(), (root / "link").c_str()), 0);
  ASSERT_EQ(::symlink((root / "nowhere").c_str(), (root / "dangling").c_str()), 0);
  writeText(outside / "far", "x");
  const PathContext context{"/home/nobody", root.path(), true};

  struct Case {
    std::string_view tool;
    std::string arguments;
    FileTargetKind kind;
    bool inside;
  };
  const Case cases[] = {
      {"Read", R"({"file_path":"file"})", FileTargetKind::none, true},
      {"Write", R"({"file_path":"file"})", FileTargetKind::regular, true},
      {"Write", R"({"path":"new.txt"})", FileTargetKind::missing, true},
      {"Edit", R"({"file_path":"dir"})", FileTargetKind::other, true},
      {"Edit", R"({"file_path":"link"})", FileTargetKind::regular, true},
      {"Edit", R"({"file_path":"dangling"})", FileTargetKind::unobserved, false},
      {"Write", R"({"file_path":")" + (outside / "far") + R"("})", FileTargetKind::regular, false},
      {"Write", R"({"content":"x"})", FileTargetKind::unobserved, false},
      {"Write", R"({"file_path":""})", FileTargetKind::unobserved, false},
      {"NotebookEdit", R"({"notebook_path":"dir","file_path":"file"})", FileTargetKind::other, true},
  };
  for (const Case& c : cases) {
    const FileTarget target = fileTargetOfCall(context, c.tool, c.arguments);
    EXPECT_EQ(target.kind, c.kind) << c.tool << " " << c.arguments;
    EXPECT_EQ(target.inside, c.inside) << c.tool << " " << c.arguments;
  }
}

TEST(TargetPathOf, RecordsPathsRelativeToTheWorkingDirectory) {
  const PathContext context{"/h", "/w/", true};
  struct Case {
    std::string text;
    std::optional<std::pair<std::string, int>> expected;
  };
  const std::string longUrl = "https://example.test/" + std::string(8192, 'u');
  const Case cases[] = {
      {"/w", std::pair<std::string, int>{".", 0}},
      {"src/../a", std::pair<std::string, int>{"a", 0}},
      {"/w\\x", std::pair<std::string, int>{"x", 0}},  // continued with a backslash
      {"/wx", std::pair<std::string, int>{"/wx", 1}},
      {"~/y", std::pair<std::string, int>{"/h/y", 1}},
      {"HTTPS://Example.test/a b", std::pair<std::string, int>{"HTTPS://Example.test/a b", 2}},
      {longUrl, std::nullopt},
      {"", std::nullopt},
      {"../../..", std::pair<std::string, int>{"/", 1}},
      {"/" + std::string(4096, 'p'), std::nullopt},
  };
  for (const Case& c : cases) {
    const auto path = targetPathOf(context, c.text, 5);
    ASSERT_EQ(path.has_value(), c.expected.has_value()) << c.text.substr(0, 40);
    if (!path) continue;
    EXPECT_EQ(path->text, c.expected->first);
    EXPECT_EQ(path->form, c.expected->second) << c.text;
    EXPECT_EQ(path->code, 5);
  }
}

TEST(TargetCollector, CapsTargetsAndContent) {
  const PathContext context{"/h", "/w", true};
  TargetCollector collector(context, "ApplyPatch", "call-9", 3);
  const TargetReporter reporter = collector.reporter();
  ASSERT_TRUE(reporter.present);

  const std::string big(kMaxTargetContentBytes + 1, 'c');
  TargetSpec spec;
  spec.path = "big.txt";
  spec.content = big;
  spec.complete = true;
  spec.values = {7, 9};
  reporter.add(reporter.context, spec);
  ASSERT_EQ(collector.targets().size(), 1u);
  const MutationTarget& first = collector.targets()[0];
  EXPECT_EQ(first.content->size(), kMaxTargetContentBytes);
  EXPECT_FALSE(first.complete);
  EXPECT_EQ(first.values[0], 7u);
  EXPECT_EQ(first.values[1], 9u);
  EXPECT_EQ(first.contextFlag, 3);
  EXPECT_EQ(first.toolName, "ApplyPatch");
  EXPECT_EQ(first.callId, "call-9");

  // Without content, a record is complete only for a measured change or a delete.
  struct Case {
    TargetOperation operation;
    std::uint8_t changeCode;
    bool complete;
  };
  const Case cases[] = {
      {TargetOperation::modify, kChangeContentChanged, false},
      {TargetOperation::modify, kChangeContentUnchanged, true},
      {TargetOperation::create, kChangeNotMeasured, true},
      {TargetOperation::modify, kChangeCallFailed, false},
      {TargetOperation::remove, kChangeContentChanged, true},
  };
  for (const Case& c : cases) {
    TargetSpec plain;
    plain.path = "f";
    plain.operation = c.operation;
    plain.changeCode = c.changeCode;
    plain.complete = true;
    collector.add(plain);
    EXPECT_EQ(collector.targets().back().complete, c.complete)
        << static_cast<int>(c.operation) << " " << static_cast<int>(c.changeCode);
  }

  TargetSpec move;
  move.path = "/w/new";
  move.secondPath = "/elsewhere/old";
  move.operation = TargetOperation::move;
  collector.add(move);
  const MutationTarget& moved = collector.targets().back();
  EXPECT_EQ(moved.path.text, "new");
  ASSERT_TRUE(moved.secondPath);
  EXPECT_EQ(moved.secondPath->text, "/elsewhere/old");
  EXPECT_EQ(moved.secondPath->form, 1);

  TargetSpec unusable;
  unusable.path = "../outside";
  TargetCollector relative(PathContext{"", "", false}, "Write", "c", 0);
  relative.add(unusable);
  EXPECT_TRUE(relative.failed());
  EXPECT_TRUE(relative.targets().empty());

  TargetSpec filler;
  filler.path = "f";
  while (collector.targets().size() < kMaxTargetsPerCall) collector.add(filler);
  EXPECT_FALSE(collector.tooMany());
  collector.add(filler);  // the 65th
  EXPECT_TRUE(collector.tooMany());
  EXPECT_FALSE(collector.failed());
  reporter.markFailed(reporter.context);
  EXPECT_TRUE(collector.failed());

  const MutationTargets taken = collector.toOwnedSlice();
  EXPECT_EQ(taken.size(), kMaxTargetsPerCall);
  EXPECT_EQ(taken.capacity(), taken.size());
  EXPECT_TRUE(collector.targets().empty());
  EXPECT_TRUE(collector.tooMany());  // the flags stay
}

TEST(PredictFileTarget, RecordsTheTargetOfAFileWritingCall) {
  const PathContext context{"/h", "/w", true};
  struct Case {
    std::string_view tool;
    bool enabled;
    FileTargetKind prior;
    bool callFailed;
    std::uint8_t changeCode;
    std::optional<TargetOperation> operation;  // none: nothing recorded
    std::uint8_t storedCode;
    bool complete;
  };
  const Case cases[] = {
      {"Write", true, FileTargetKind::missing, false, kChangeNotMeasured, TargetOperation::create,
       kChangeNotMeasured, true},
      {"Write", true, FileTargetKind::regular, false, kChangeContentUnchanged,
       TargetOperation::modify, kChangeContentUnchanged, true},
      {"Edit", true, FileTargetKind::regular, true, kChangeContentChanged, TargetOperation::modify,
       kChangeCallFailed, false},
      {"Edit", true, FileTargetKind::regular, true, kChangeNotMeasured, TargetOperation::modify,
       kChangeNotMeasured, true},
      {"NotebookEdit", true, FileTargetKind::unobserved, false, kChangeNotMeasured,
       TargetOperation::modify, kChangeNotMeasured, true},
      {"Write", false, FileTargetKind::missing, true, kChangeCallFailed, std::nullopt, 0, false},
      {"Read", true, FileTargetKind::none, true, kChangeCallFailed, std::nullopt, 0, false},
  };
  for (const Case& c : cases) {
    TargetCollector collector(context, std::string(c.tool), "call-1", 2);
    const std::string arguments = c.tool == "NotebookEdit"
                                      ? R"({"notebook_path":"src/n.ipynb"})"
                                      : R"({"file_path":"src/a.txt"})";
    predictFileTarget(collector, context, c.tool, c.enabled, arguments, c.prior, c.callFailed,
                      c.changeCode);
    if (!c.operation) {
      EXPECT_TRUE(collector.targets().empty()) << c.tool;
      continue;
    }
    ASSERT_EQ(collector.targets().size(), 1u) << c.tool;
    const MutationTarget& target = collector.targets()[0];
    EXPECT_EQ(target.path.form, 0);
    EXPECT_EQ(target.operation, *c.operation) << c.tool;
    EXPECT_EQ(target.changeCode, c.storedCode) << c.tool;
    EXPECT_EQ(target.complete, c.complete) << c.tool;
    EXPECT_EQ(target.contextFlag, 2);
    EXPECT_EQ(target.values[0] + target.values[1], 0u);
    EXPECT_FALSE(target.content);
  }

  // A collector that holds a target gets no prediction.
  TargetCollector held(context, "Write", "call-2", 0);
  TargetSpec other;
  other.path = "other";
  held.add(other);
  predictFileTarget(held, context, "Write", true, R"({"file_path":"/x"})",
                    FileTargetKind::regular, true, kChangeCallFailed);
  ASSERT_EQ(held.targets().size(), 1u);
  EXPECT_EQ(held.targets()[0].path.text, "other");
}

TEST(IsFileTool, AsksTheResolverBeforeTheBuiltinTable) {
  struct Answer {
    ToolResolution resolution;
  };
  auto resolve = [](void* context, std::string_view) {
    return static_cast<Answer*>(context)->resolution;
  };
  auto table = [](std::string_view name) { return name != "Edit"; };
  Answer builtin{{true, true}};
  Answer host{{true, false}};
  const ToolResolver none;
  const ToolResolver toBuiltin{&builtin, resolve, true};
  const ToolResolver toHost{&host, resolve, true};
  EXPECT_TRUE(isFileTool(none, table, "Read"));
  EXPECT_FALSE(isFileTool(none, table, "Edit"));  // not in the table
  EXPECT_FALSE(isFileTool(none, nullptr, "Read"));
  EXPECT_TRUE(isFileTool(toBuiltin, table, "Edit"));
  EXPECT_FALSE(isFileTool(toHost, table, "Write"));  // a host tool of that name
  EXPECT_FALSE(isFileTool(toBuiltin, table, "Grep"));
}

}  // namespace
}  // namespace varnell::mutations
