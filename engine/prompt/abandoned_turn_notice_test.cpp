#include "engine/prompt/abandoned_turn_notice.hpp"

#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <string>

#include "engine/base/log.hpp"
#include "engine/base/test_support.hpp"
#include "engine/prompt/run_journal_stage.hpp"
#include "engine/tools/observation.hpp"

namespace varnell::prompt {
namespace {

constexpr i128 kSecond = 1000000000;
constexpr std::string_view kSession = "0123456789abcdef01234567";
constexpr std::string_view kOpening = "The previous turn in this session (started ";
constexpr std::string_view kToolTail =
    " was running. It is now closed as abandoned; what that tool did was never recorded, so check its effects "
    "before relying on them.";

journal::AbandonedRun runWith(i128 started, std::uint64_t elapsed, std::uint64_t dispatches, std::string_view tool) {
  journal::AbandonedRun run;
  run.started_wall_ns = started;
  run.last_monotonic_elapsed_ns = elapsed;
  run.open_dispatches = dispatches;
  run.tool_name_len = tool.size();
  std::copy(tool.begin(), tool.end(), run.tool_name.begin());
  return run;
}

TEST(AbandonedTurnNotice, ComposesTheFormFittingTheRecord) {
  const char* oldZone = std::getenv("TZ");
  const std::optional<std::string> savedZone = oldZone ? std::optional<std::string>(oldZone) : std::nullopt;
  ::setenv("TZ", "UTC0", 1);
  ::tzset();

  const i128 start = 1741501800 * kSecond;  // 2025-03-09 06:30 UTC
  const std::uint64_t elapsed = 26 * 60 * 1000000000ull;
  const std::string times = "2025-03-09 06:30, last active 2025-03-09 06:56)";
  const std::string name64(64, 'N');
  struct Case {
    const char* name;
    journal::AbandonedRun run;
    std::string notice;
  };
  const Case cases[] = {
      {"no open dispatch ignores a stored name", runWith(start, elapsed, 0, "Bash"),
       std::string(kOpening) + times + " ended when its process exited. It is now closed as abandoned."},
      {"open dispatch names its tool", runWith(start, elapsed, 1, "Bash"),
       std::string(kOpening) + times + " ended when its process exited while Bash" + std::string(kToolTail)},
      {"open dispatches without a name", runWith(start, elapsed, 2, ""),
       std::string(kOpening) + times + " ended when its process exited while a tool" + std::string(kToolTail)},
      {"a 64-byte name stands whole", runWith(start, elapsed, 1, name64),
       std::string(kOpening) + times + " ended when its process exited while " + name64 + std::string(kToolTail)},
      {"control characters and quotes are escaped", runWith(start, elapsed, 1, "Ba\nsh\"\x1b"),
       std::string(kOpening) + times + " ended when its process exited while Ba\\nsh\\\"\\u001b" +
           std::string(kToolTail)},
      {"a start before the epoch is unknown, its last activity is not",
       runWith(-1, 1700000000 * 1000000000ull + 1, 0, ""),
       std::string(kOpening) +
           "an unknown time, last active 2023-11-14 22:13) ended when its process exited. It is now closed as "
           "abandoned."},
      {"a sum beyond the range is unknown",
       runWith(static_cast<i128>(~static_cast<u128>(0) >> 1), 1, 0, ""),
       std::string(kOpening) +
           "an unknown time, last active an unknown time) ended when its process exited. It is now closed as "
           "abandoned."},
      {"an escaped name too long for the buffer gives the short form", runWith(start, elapsed, 1, std::string(64, '\x01')),
       std::string(kShortAbandonedNotice)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<char, kNoticeBufferBytes> buffer{};
    EXPECT_EQ(composeAbandonedTurnNotice(c.run, buffer), c.notice);
  }

  if (savedZone) {
    ::setenv("TZ", savedZone->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

// A run of the session that ended while its tool was running.
void leaveRunMidTool(const std::string& directory, std::string_view toolName) {
  auto crashed = journal::Journal::open(directory, kSession, journal::RunStart{});
  ASSERT_TRUE(crashed.has_value());
  tools::observe::DispatchStarted record;
  record.callId = "call-1";
  record.requestedName = toolName;
  record.dispatchedName = toolName;
  ASSERT_TRUE(crashed->recordObservation(tools::observe::observationJson(record)));
}

TEST(AbandonedTurnNotice, RunAfterAnAbandonedTurnLogsOneEscapedWarning) {
  testing::TempDir dir;
  leaveRunMidTool(dir.path(), "Ba\nsh");

  testing::ChildStderr child = testing::captureChildStderr(
      {{"QUILLMARKS_LOG", "agent_session:warn"}, {"QUILLMARKS_LOG_FILE", nullptr}}, [&] {
        util::log::resetForTest();
        auto stage = openRunJournal(dir.path(), true, kSession, SystemPrompt{});
        if (!stage || !stage->journal || !stage->report.abandoned_present) ::_exit(3);
        logAbandonedTurnNotice(stage->report);
      });
  ASSERT_TRUE(child.exitedCleanly()) << child.status;
  EXPECT_EQ(std::count(child.text.begin(), child.text.end(), '\n'), 1) << child.text;
  EXPECT_TRUE(child.text.starts_with("\x1b[33m[WARN agent_session]\x1b[0m " + std::string(kOpening)))
      << child.text;
  EXPECT_NE(child.text.find("while Ba\\nsh was running"), std::string::npos) << child.text;
}

TEST(AbandonedTurnNotice, DefaultLogSettingsWriteNothing) {
  journal::RunStartReport report;
  report.abandoned_present = true;
  report.abandoned = runWith(0, 0, 1, "Bash");
  testing::ChildStderr child =
      testing::captureChildStderr({{"QUILLMARKS_LOG", nullptr}, {"QUILLMARKS_LOG_FILE", nullptr}}, [&] {
        util::log::resetForTest();
        logAbandonedTurnNotice(report);
        report.abandoned_present = false;
        logAbandonedTurnNotice(report);
      });
  ASSERT_TRUE(child.exitedCleanly());
  EXPECT_EQ(child.text, "");

  testing::ChildStderr quiet =
      testing::captureChildStderr({{"QUILLMARKS_LOG", "warn"}, {"QUILLMARKS_LOG_FILE", nullptr}}, [&] {
        util::log::resetForTest();
        journal::RunStartReport none;
        logAbandonedTurnNotice(none);
      });
  ASSERT_TRUE(quiet.exitedCleanly());
  EXPECT_EQ(quiet.text, "");
}

}  // namespace
}  // namespace varnell::prompt
