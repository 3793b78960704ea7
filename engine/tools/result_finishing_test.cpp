#include "engine/tools/result_finishing.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/base/test_support.hpp"
#include "engine/tools/tool_context.hpp"
#include "engine/tools/tool_error.hpp"
#include "engine/tools/tool_outcome.hpp"

namespace varnell::tools {
namespace {

using exec::FileChangeObservation;
using Json = nlohmann::json;

std::string detailOf(const std::string& toolErrorJson) {
  Json parsed = Json::parse(toolErrorJson);
  EXPECT_EQ(parsed["error"]["code"], "other");
  EXPECT_EQ(parsed["error"]["category"], "system_error");
  EXPECT_EQ(parsed["error"]["recoverable"], true);
  return parsed["error"]["detail"].get<std::string>();
}

TEST(HostFailureResultTest, CarriesTheHostTextOnlyWhenItIsUsable) {
  // The JSON around a detail, so that a text of a chosen JSON length can be
  // built from plain bytes (which need no escaping).
  const std::size_t overhead = validate::toolErrorJsonForName("HostToolFailed", "").size();
  const std::string fitsExactly(exec::kMaxHostFailureJsonBytes - overhead, 'a');
  const std::string oneTooMany(exec::kMaxHostFailureJsonBytes - overhead + 1, 'a');

  struct Case {
    const char* label;
    std::string_view errorName;
    std::string hostText;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"short UTF-8 text", "HostToolRejected", "user said no \xe2\x9c\x8b", "user said no \xe2\x9c\x8b"},
      {"empty text", "HostToolRejected", "", "Bash failed with HostToolRejected"},
      {"not UTF-8", "HostToolFailed", "bad \xff byte", "Bash failed with HostToolFailed"},
      {"JSON of exactly 1 MiB", "HostToolFailed", fitsExactly, fitsExactly},
      {"JSON one byte over 1 MiB", "HostToolFailed", oneTooMany, "Bash failed with HostToolFailed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string result = exec::hostFailureResult(c.errorName, "Bash", c.hostText);
    EXPECT_EQ(detailOf(result), c.detail);
    if (c.hostText == fitsExactly) {
      EXPECT_EQ(result.size(), exec::kMaxHostFailureJsonBytes);
    }
  }
  // Quotes and control bytes of the host's text are escaped.
  EXPECT_EQ(exec::hostFailureResult("HostToolFailed", "Bash", "a \"b\"\n"),
            R"({"error":{"code":"other","category":"system_error","detail":"a \"b\"\n","recoverable":true}})");
}

class ObserveFileChangeTest : public ::testing::Test {
 protected:
  ObserveFileChangeTest() {
    context.workingDirectory = "/work/repo";
    context.homeDirectory = "/home/me";
  }
  ToolContext context;
};

TEST_F(ObserveFileChangeTest, ObservesTheFileToolsByTargetKind) {
  const std::string longName(257, 'n');
  const std::string longestName(256, 'n');
  struct Case {
    const char* label;
    std::string_view tool;
    std::string arguments;
    std::uint8_t targetKind;
    bool observed;
    std::string path = {};
    std::uint8_t form = 0;
    std::string fileName = {};
    std::string kind = {};
  };
  const std::vector<Case> cases = {
      {"Write of a new file", "Write", R"({"file_path":"src/a.rs","content":"x"})", 1, true, "src/a.rs", 0,
       "a.rs", "created"},
      {"Edit of an existing file", "Edit", R"({"file_path":"/work/repo/src/b.rs"})", 2, true, "src/b.rs", 0,
       "b.rs", "modified"},
      {"Read, no target kind", "Read", R"({"file_path":"/etc/hosts"})", 0, true, "/etc/hosts", 1, "hosts",
       "read"},
      {"Read, whatever the kind", "Read", R"({"file_path":"x.txt"})", 4, true, "x.txt", 0, "x.txt", "read"},
      {"NotebookEdit of an existing notebook", "NotebookEdit", R"({"notebook_path":"nb/a.ipynb"})", 2, true,
       "nb/a.ipynb", 0, "a.ipynb", "notebook"},
      {"path member as fallback", "Write", R"({"path":"~/notes.md"})", 1, true, "/home/me/notes.md", 1,
       "notes.md", "created"},
      {"escaped path", "Write", R"({"file_path":"dir\/q\u0041.txt"})", 2, true, "dir/qA.txt", 0, "qA.txt",
       "modified"},
      {"file name of 256 bytes", "Write", R"({"file_path":")" + longestName + R"("})", 1, true, longestName,
       0, longestName, "created"},
      {"file name of 257 bytes", "Write", R"({"file_path":")" + longName + R"("})", 1, false},
      {"Edit, not a file target", "Edit", R"({"file_path":"a.rs"})", 0, false},
      {"Edit, target not a regular file", "Edit", R"({"file_path":"a.rs"})", 3, false},
      {"Edit, target unobserved", "Edit", R"({"file_path":"a.rs"})", 4, false},
      {"no path argument", "Write", R"({"content":"x"})", 1, false},
      {"not a file tool", "Bash", R"({"file_path":"a.rs"})", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<FileChangeObservation> seen = exec::observeFileChange(context, c.tool, c.arguments, c.targetKind);
    if (!c.observed) {
      EXPECT_TRUE(seen.empty());
      continue;
    }
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, c.path);
    EXPECT_EQ(seen[0].pathForm, c.form);
    EXPECT_EQ(seen[0].fileName, c.fileName);
    EXPECT_EQ(seen[0].kind, c.kind);
    EXPECT_EQ(seen[0].reserved0 | seen[0].reserved1 | seen[0].reserved2, 0u);
  }
}

TEST(UnavailablePacketOnEnrichmentErrorTest, OnlyAnEnrichableClaimedTaskGetsThePacket) {
  const std::string claimedGet = R"({"id":"kg-7","kg_status":"claimed","task_packet":{"a":1}})";
  auto enriched = exec::unavailablePacketOnEnrichmentError("TaskGet", R"({"taskId":"kg-7"})", claimedGet);
  ASSERT_TRUE(enriched.has_value());
  ASSERT_TRUE(enriched->has_value());
  Json result = Json::parse(**enriched);
  EXPECT_EQ(result["id"], "kg-7");
  EXPECT_EQ(result["task_packet"]["a"], 1);
  const Json& packet = result["experience_packet"];
  EXPECT_EQ(packet["status"], "unavailable");
  EXPECT_EQ(packet["unavailable_reason"], "adapter_internal_error");
  EXPECT_EQ(packet["query_task_id"], 7);
  EXPECT_TRUE(packet["history"].empty());

  struct Case {
    const char* label;
    std::string_view tool;
    std::string_view arguments;
    std::string_view result;
  };
  const std::vector<Case> kept = {
      {"another tool", "TaskList", R"({"taskId":"kg-7"})", claimedGet},
      {"not claimed", "TaskGet", R"({"taskId":"kg-7"})", R"({"kg_status":"open","task_packet":{}})"},
      {"already enriched", "TaskGet", R"({"taskId":"kg-7"})",
       R"({"kg_status":"claimed","task_packet":{},"experience_packet":{}})"},
      {"not a graph task id", "TaskGet", R"({"taskId":"7"})", claimedGet},
      {"graph task 0", "TaskGet", R"({"taskId":"kg-0"})", claimedGet},
      {"TaskUpdate without claimed true", "TaskUpdate", R"({"taskId":"kg-7"})",
       R"({"claimed":false,"task_packet":{}})"},
  };
  for (const Case& c : kept) {
    SCOPED_TRACE(c.label);
    auto none = exec::unavailablePacketOnEnrichmentError(c.tool, c.arguments, c.result);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
  }
}

class TakeFromOutcomeTest : public ::testing::Test {
 protected:
  artifacts::OutputSlot stagedSlot(std::string_view bytes, std::string_view field) {
    auto spool = artifacts::Spool::create(dir.path());
    EXPECT_TRUE(spool.has_value());
    EXPECT_TRUE(spool->append(bytes).has_value());
    auto staged = spool->finish();
    EXPECT_TRUE(staged.has_value());
    artifacts::OutputSlot slot;
    slot.staged = std::move(*staged);
    slot.fieldPrefix = field;
    slot.present = true;
    return slot;
  }
  // An outcome of the kind with two staged slots; their paths in `paths`.
  ToolOutcome outcomeWithTwoSlots(ResultKind kind, std::vector<std::string>& paths) {
    ToolOutcome outcome;
    outcome.outputSpools.slots[0] = stagedSlot("out", "stdout");
    outcome.outputSpools.slots[1] = stagedSlot("err", "stderr");
    outcome.outputSpools.count = 2;
    outcome.resultText = "text";
    outcome.resultKind = kind;
    paths = {outcome.outputSpools.slots[0].staged.temporaryPath, outcome.outputSpools.slots[1].staged.temporaryPath};
    return outcome;
  }
  static bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

  varnell::testing::TempDir dir{"varnell-finish-"};
};

TEST_F(TakeFromOutcomeTest, TextResultTakesTheWholeArea) {
  std::vector<std::string> paths;
  ToolOutcome outcome = outcomeWithTwoSlots(ResultKind::text, paths);
  artifacts::OutputSpools taken = artifacts::takeFromOutcome(outcome);
  EXPECT_EQ(taken.count, 2);
  EXPECT_EQ(taken.slots[0].staged.temporaryPath, paths[0]);
  EXPECT_EQ(taken.slots[1].fieldPrefix, "stderr");
  EXPECT_EQ(outcome.outputSpools.count, 0);
  EXPECT_FALSE(outcome.outputSpools.slots[0].present);
  EXPECT_EQ(outcome.resultText, "text");
  EXPECT_TRUE(exists(paths[0]) && exists(paths[1]));
}

TEST_F(TakeFromOutcomeTest, StagedArtifactResultTakesTheFirstSlotOnly) {
  std::vector<std::string> paths;
  ToolOutcome outcome = outcomeWithTwoSlots(ResultKind::stagedArtifact, paths);
  artifacts::OutputSpools taken = artifacts::takeFromOutcome(outcome);
  EXPECT_EQ(taken.count, 1);
  EXPECT_TRUE(taken.slots[0].present);
  EXPECT_EQ(taken.slots[0].staged.temporaryPath, paths[0]);
  EXPECT_EQ(taken.slots[0].fieldPrefix, "stdout");
  EXPECT_TRUE(taken.slots[0].staged.ownsFile());
  EXPECT_FALSE(taken.slots[1].present);
  EXPECT_EQ(outcome.outputSpools.count, 0);
  EXPECT_FALSE(outcome.outputSpools.slots[0].present);
  EXPECT_FALSE(outcome.outputSpools.slots[1].present);
  EXPECT_EQ(outcome.resultText, "");
  EXPECT_EQ(outcome.resultKind, ResultKind::text);
  EXPECT_TRUE(exists(paths[0]));
  // The slot the result does not keep leaves no temporary file behind.
  EXPECT_FALSE(exists(paths[1]));
}

TEST_F(TakeFromOutcomeTest, PublishedArtifactAndErrorTextKeepTheirArea) {
  for (ResultKind kind : {ResultKind::publishedArtifact, ResultKind::errorText}) {
    SCOPED_TRACE(static_cast<int>(kind));
    std::vector<std::string> paths;
    ToolOutcome outcome = outcomeWithTwoSlots(kind, paths);
    artifacts::OutputSpools taken = artifacts::takeFromOutcome(outcome);
    EXPECT_EQ(taken.count, 0);
    EXPECT_FALSE(taken.slots[0].present);
    EXPECT_EQ(outcome.outputSpools.count, 2);
    EXPECT_EQ(outcome.outputSpools.slots[0].staged.temporaryPath, paths[0]);
    EXPECT_EQ(outcome.resultText, "text");
    EXPECT_EQ(outcome.resultKind, kind);
  }
}

}  // namespace
}  // namespace varnell::tools
