#include "engine/tools/artifact_publication.hpp"
#include "engine/tools/artifact_testing.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/base/log.hpp"
#include "engine/base/test_support.hpp"
#include "engine/tools/blob_store.hpp"

namespace varnell::tools::artifacts {
namespace {

using varnell::testing::TempDir;
using testing::exists;
using testing::fillStore;
using testing::stage;

// One call of a turn as publication sees it.
struct Call {
  OutputSpools spools;
  std::string tool = "Bash";
  std::string text;
  bool isError = false;

  void wholeResult(StagedArtifact staged, std::uint64_t retentionLimit, bool captureComplete) {
    OutputSlot& slot = spools.slots[0];
    slot.staged = std::move(staged);
    slot.inlineRetentionLimit = retentionLimit;
    slot.captureComplete = captureComplete;
    slot.present = true;
    spools.count = 1;
  }
  void field(std::size_t index, std::string prefix, StagedArtifact staged) {
    OutputSlot& slot = spools.slots[index];
    slot.staged = std::move(staged);
    slot.fieldPrefix = std::move(prefix);
    slot.captureComplete = true;
    slot.present = true;
    spools.count = static_cast<std::uint8_t>(index + 1);
  }
  CommitCall view() { return CommitCall{spools, tool, text, isError}; }
};

std::expected<void, Error> publish(std::vector<Call*> calls) {
  std::vector<CommitCall> views;
  for (Call* call : calls) views.push_back(call->view());
  return publishToolResults(views, "req000000001");
}

TEST(ArtifactPublication, WholeResultsArePublishedAndTheTextKept) {
  TempDir dir;
  Call call;
  StagedArtifact staged = stage(dir.path(), "full output");
  const std::string id = "sha256:" + staged.sha256;
  const std::string blob = blobPath(shaDirPath(dir.path()), staged.sha256);
  call.text = R"({"artifact_id":")" + id + "\"}";
  call.wholeResult(std::move(staged), 1 << 20, true);
  const std::string before = call.text;

  ASSERT_TRUE(publish({&call}));
  EXPECT_EQ(call.text, before);
  EXPECT_FALSE(call.isError);
  EXPECT_EQ(call.spools.count, 0u);
  EXPECT_FALSE(call.spools.slots[0].present);
  EXPECT_EQ(varnell::testing::readText(blob), "full output");
}

TEST(ArtifactPublication, AFullStoreRetainsSmallCompleteOutputsInlineOrReportsAToolError) {
  TempDir dir;
  fillStore(dir.path(), kStoreQuotaBytes);

  Call retained;
  retained.wholeResult(stage(dir.path(), "the whole output"), 16, true);
  retained.text = "names sha256:...";
  retained.isError = true;
  const std::string retainedTemp = retained.spools.slots[0].staged.temporaryPath;

  Call tooLarge;
  tooLarge.wholeResult(stage(dir.path(), "the whole output!"), 16, true);
  tooLarge.text = "names sha256:...";

  Call incomplete;
  incomplete.wholeResult(stage(dir.path(), "partial"), 1 << 20, false);
  incomplete.text = "names sha256:...";
  incomplete.tool = "WebFetch";

  Call untouched;  // no spools: nothing happens
  untouched.text = "plain";

  ASSERT_TRUE(publish({&retained, &tooLarge, &incomplete, &untouched}));

  EXPECT_EQ(retained.text, "the whole output");
  EXPECT_FALSE(retained.isError);
  EXPECT_FALSE(exists(retainedTemp));

  EXPECT_EQ(
      tooLarge.text,
      R"({"error":{"code":"io_error","category":"system_error","detail":"artifact publication for Bash )"
      R"(failed at the batch commit boundary (SessionQuotaExceeded); the result was not retained, retry )"
      R"(the call","recoverable":true}})");
  EXPECT_TRUE(tooLarge.isError);
  EXPECT_EQ(
      incomplete.text,
      R"({"error":{"code":"io_error","category":"system_error","detail":"artifact publication for WebFetch )"
      R"(failed at the batch commit boundary (SessionQuotaExceeded); the result was not retained, retry )"
      R"(the call","recoverable":true}})");
  EXPECT_EQ(untouched.text, "plain");
  for (Call* call : {&retained, &tooLarge, &incomplete}) EXPECT_EQ(call->spools.count, 0u);
  EXPECT_TRUE(varnell::testing::listDir(spoolDirPath(dir.path())).empty());
}

TEST(ArtifactPublication, ReadBackRefusesAFileThatIsNoLongerTheSealedOne) {
  TempDir dir;
  Call call;
  call.wholeResult(stage(dir.path(), "sealed bytes"), 1 << 20, true);
  call.text = "names an artifact";
  // Publication fails on an unsafe store; the sealed file was swapped for
  // another with the same size (the original is kept aside so that its inode
  // is not reused).
  const std::string temp = call.spools.slots[0].staged.temporaryPath;
  ASSERT_EQ(::rename(temp.c_str(), (dir / "aside").c_str()), 0);
  varnell::testing::writeText(temp, "forged bytes");
  ASSERT_EQ(::chmod(temp.c_str(), 0600), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);

  ASSERT_TRUE(publish({&call}));
  ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
  EXPECT_TRUE(call.isError);
  EXPECT_NE(call.text.find("(ArtifactDirectoryUnsafe)"), std::string::npos) << call.text;
  EXPECT_EQ(call.text.find("forged"), std::string::npos);
  EXPECT_FALSE(exists(temp));
}

TEST(ArtifactPublication, FailedFieldArtifactsAreRepairedInTheText) {
  TempDir dir;
  fillStore(dir.path(), kStoreQuotaBytes - 4);
  Call call;
  call.field(0, "stdout", stage(dir.path(), "stdout bytes"));
  call.field(1, "stderr", stage(dir.path(), "err"));
  const std::string out = "sha256:" + call.spools.slots[0].staged.sha256;
  const std::string err = "sha256:" + call.spools.slots[1].staged.sha256;
  const std::string outTemp = call.spools.slots[0].staged.temporaryPath;
  call.text =
      R"({"exit_code":0,"stdout_artifact_id":")" + out +
      R"(","stdout_recoverable":true,"stdout_read":{"tool":"ReadArtifact","artifact_id":")" + out +
      R"(","offset":0,"limit_max":32768},"stderr_artifact_id":")" + err +
      R"(","stderr_recoverable":true,"stderr_read":{"tool":"ReadArtifact","artifact_id":")" + err +
      R"(","offset":0,"limit_max":32768},"duration_ms":5})";

  ASSERT_TRUE(publish({&call}));
  // stdout (12 bytes) did not fit; stderr (3 bytes) did.
  EXPECT_EQ(
      call.text,
      R"({"exit_code":0,"stdout_artifact_id":null,)"
      R"("stdout_storage_error":"artifact_session_quota_exceeded","stdout_recoverable":false,)"
      R"("stderr_artifact_id":")" +
          err +
          R"(","stderr_recoverable":true,"stderr_read":{"tool":"ReadArtifact","artifact_id":")" +
          err + R"(","offset":0,"limit_max":32768},"duration_ms":5})");
  EXPECT_FALSE(call.isError);
  EXPECT_FALSE(exists(outTemp));
  EXPECT_TRUE(exists(blobPath(shaDirPath(dir.path()), err.substr(7))));
  EXPECT_EQ(call.spools.count, 0u);

  // Without a result text the staged files are simply removed.
  Call silent;
  silent.field(0, "stdout", stage(dir.path(), "dropped"));
  const std::string silentTemp = silent.spools.slots[0].staged.temporaryPath;
  ASSERT_TRUE(publish({&silent}));
  EXPECT_FALSE(exists(silentTemp));
  EXPECT_EQ(silent.text, "");
}

TEST(ArtifactPublication, ReplaceFirst) {
  EXPECT_EQ(replaceFirst("a-b-b", "b", "XY"), "a-XY-b");
  EXPECT_EQ(replaceFirst("abc", "z", "XY"), "abc");
  EXPECT_EQ(replaceFirst("abc", "abc", ""), "");
}

TEST(ArtifactPublication, PublicationWarningsAreLogged) {
  varnell::testing::expectInFreshProcess(
      [](varnell::testing::Scenario& s) -> std::vector<std::string> {
        fillStore(s.dir, kStoreQuotaBytes);
        Call retained;
        retained.wholeResult(stage(s.dir, "inline"), 100, true);
        Call failed;
        failed.tool = "Grep";
        failed.wholeResult(stage(s.dir, "gone"), 100, true);
        ::unlink(failed.spools.slots[0].staged.temporaryPath.c_str());
        s.check(publish({&retained, &failed}).has_value(), "publication ran");
        return {
            "sealed result of Bash could not be published (SessionQuotaExceeded); retained inline",
            "sealed result of Grep could not be read back (ArtifactSourceOpenFailed) after a "
            "failed publish "
            "(SessionQuotaExceeded)",
            "sealed result of Grep could not be published (SessionQuotaExceeded); reported as a "
            "tool error",
        };
      });
}

// ---------------------------------------------------------------------------
// Recovery allowance

TEST(RecoveryAllowance, PlansChargeEachReadUpFront) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::uint8_t>> calls;  // tool, state
    std::uint64_t readLimit;
    std::uint64_t remaining;
    RecoveryPlan expected;
    std::vector<std::uint8_t> states;
  };
  const Case cases[] = {
      {"five reads, room for one",
       {{"ReadArtifact", 0},
        {"ReadArtifact", 0},
        {"ReadArtifact", 0},
        {"ReadArtifact", 0},
        {"ReadArtifact", 0}},
       100000,
       100000,
       {50000, 32768, 32768, 4},
       {0, 2, 2, 2, 2}},
      {"a read limit of 0 charges 1",
       {{"ReadArtifact", 0}, {"ReadArtifact", 0}},
       0,
       3,
       {1, 1, 1, 1},
       {0, 2}},
      {"only ReadArtifact calls still to run",
       {{"ReadArtifact", 2},
        {"Bash", 0},
        {"ReadArtifact", 1},
        {"readartifact", 0},
        {"ReadArtifact", 0}},
       1000,
       2000,
       {1000, 1000, 1000, 0},
       {2, 0, 1, 0, 0}},
      {"nothing remains", {{"ReadArtifact", 0}}, 10, 1, {0, 10, 0, 1}, {2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> states;
    for (const auto& call : c.calls) states.push_back(call.second);
    std::vector<RecoveryCall> views;
    for (std::size_t i = 0; i < c.calls.size(); ++i)
      views.push_back(RecoveryCall{c.calls[i].first, states[i]});
    RecoveryPlan plan = planRecoveryReads(views, c.readLimit, c.remaining);
    EXPECT_EQ(plan.allowance, c.expected.allowance);
    EXPECT_EQ(plan.chargePerRead, c.expected.chargePerRead);
    EXPECT_EQ(plan.charged, c.expected.charged);
    EXPECT_EQ(plan.deferred, c.expected.deferred);
    EXPECT_EQ(states, c.states);
  }
}

TEST(RecoveryAllowance, TheAnswerIsWrittenByteForByte) {
  struct Case {
    std::string arguments;
    std::string expected;
  };
  const std::string hint =
      R"("hint":"the recovery allowance for this turn is spent; call ReadArtifact again from this offset in the next turn"})";
  const Case cases[] = {
      {R"({"artifact_id":"sha256:abc","offset":4096,"limit":100})",
       R"({"error":"recovery_allowance_exhausted","artifact_id":"sha256:abc","offset":4096,)"
       R"("allowance_bytes":50000,"charged_bytes":32768,)" +
           hint},
      {R"({"limit":5})", R"({"error":"recovery_allowance_exhausted","artifact_id":null,"offset":0,)"
                         R"("allowance_bytes":50000,"charged_bytes":32768,)" +
                             hint},
      {R"({"artifact_id":"a\"b\u0041","offset":-5})",
       R"({"error":"recovery_allowance_exhausted","artifact_id":"a\"bA","offset":0,)"
       R"("allowance_bytes":50000,"charged_bytes":32768,)" +
           hint},
      {R"({"artifact_id":7,"offset":"12"})",
       R"({"error":"recovery_allowance_exhausted","artifact_id":null,"offset":0,)"
       R"("allowance_bytes":50000,"charged_bytes":32768,)" +
           hint},
      {"not json", R"({"error":"recovery_allowance_exhausted","artifact_id":null,"offset":0,)"
                   R"("allowance_bytes":50000,"charged_bytes":32768,)" +
                       hint},
  };
  for (const Case& c : cases) {
    auto answer = recoveryAllowanceExhaustedJson(c.arguments, 50000, 32768);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, c.expected) << c.arguments;
  }
}

TEST(RecoveryAllowance, IntegerArguments) {
  const auto valueOf = [](std::string_view arguments) {
    auto value = readIntegerArgument(arguments, "offset");
    EXPECT_TRUE(value) << arguments;
    return value ? *value : std::optional<std::uint64_t>(7);
  };
  EXPECT_EQ(valueOf(R"({"offset":12})"), std::optional<std::uint64_t>(12));
  EXPECT_EQ(valueOf(R"({"offset":18446744073709551615})"),
            std::optional<std::uint64_t>(UINT64_MAX));
  EXPECT_EQ(valueOf(R"({"limit":12})"), std::nullopt);
  for (std::string_view bad :
       {R"({"offset":-1})", R"({"offset":1.5})", R"({"offset":"3"})",
        R"({"offset":18446744073709551616})", R"([1])", "{", R"({"offset":1} x)"}) {
    auto value = readIntegerArgument(bad, "offset");
    ASSERT_FALSE(value) << bad;
    EXPECT_EQ(value.error(), Error::InvalidArtifactArgs) << bad;
  }
}

TEST(RecoveryAllowance, ConcurrentSuspendErrorAndTheAllowanceLogLine) {
  auto error = exec::concurrentSuspendError("AskUserQuestion");
  ASSERT_TRUE(error);
  EXPECT_EQ(
      *error,
      R"({"error":{"code":"other","category":"system_error","detail":"tool AskUserQuestion requested UI )"
      R"(while another suspended; not supported in MVP","recoverable":true}})");

  auto child = varnell::testing::captureChildStderr(
      {{"QUILLMARKS_LOG", "info"}, {"QUILLMARKS_LOG_FILE", nullptr}}, [] {
        util::log::resetForTest();
        exec::logRecoveryAllowance(32768, 50000, 4);
      });
  EXPECT_TRUE(child.exitedCleanly());
  EXPECT_NE(child.text.find("recovery allowance: charged=32768 allowance=50000 deferred=4\n"),
            std::string::npos)
      << child.text;
  EXPECT_NE(child.text.find("INFO agent]"), std::string::npos) << child.text;
}

}  // namespace
}  // namespace varnell::tools::artifacts
