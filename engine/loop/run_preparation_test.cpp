#include "engine/loop/run_preparation.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/base/log.hpp"
#include "engine/base/test_support.hpp"
#include "engine/loop/test_baseline.hpp"
#include "engine/loop/turn_testing.hpp"

namespace varnell::agent {
namespace {

using namespace turn_testing;

RunPreparation preparationOf(TurnHarness& h) {
  RunPreparation run;
  run.conversation = &h.conversation;
  run.provider = h.model.interface();
  run.sink = h.recorder.sink();
  run.settings = h.settings;
  run.answer = &h.answer;
  return run;
}

// Every reply asks for a tool and every tool round asks for another turn.
void scriptEndlessToolTurns(TurnHarness& h, int replies) {
  for (int i = 0; i < replies; ++i) {
    h.model.script.push_back(
        Response{{text("working"), toolUse("toolu_" + std::to_string(i), "Read", R"({"path":"a"})"),
                  usage(10, 5), done()}});
  }
  h.settings.toolRound = [](TurnState&, TurnResult& result) { result = TurnResult{}; };
}

TEST(RunPreparation, TurnLimitEndsTheRunAfterThatManyTurns) {
  TurnHarness h;
  scriptEndlessToolTurns(h, 5);
  h.settings.maxTurns = 3;
  const std::expected<RunOutcome, Error> outcome = prepareRun(preparationOf(h));
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->stopReason, StopReason::max_turns);
  EXPECT_EQ(outcome->turns, 3u);
  EXPECT_EQ(h.model.script.size(), 2u);  // three replies were taken
  EXPECT_EQ(h.recorder.of(RunEventKind::stop).size(), 1u);
}

TEST(RunPreparation, AbortBeforeTheFirstTurnNamesItsCause) {
  struct Case {
    std::uint8_t cause;
    StopReason expected;
  };
  for (const Case c : {Case{0, StopReason::aborted}, Case{2, StopReason::aborted},
                       Case{7, StopReason::budget}}) {
    TurnHarness h;
    scriptEndlessToolTurns(h, 2);
    AbortFlags flags;
    flags.request = 1;
    flags.cause = c.cause;
    RunPreparation run = preparationOf(h);
    run.abortFlags = &flags;
    const std::expected<RunOutcome, Error> outcome = prepareRun(run);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->stopReason, c.expected) << int(c.cause);
    EXPECT_EQ(outcome->turns, 0u);
    EXPECT_EQ(h.model.script.size(), 2u);  // no request was made
    EXPECT_EQ(h.recorder.of(RunEventKind::stop).size(), 1u);
  }
}

TEST(RunPreparation, AbortAfterTheSecondTurnStopsBeforeTheThird) {
  TurnHarness h;
  scriptEndlessToolTurns(h, 5);
  AbortFlags flags;
  int rounds = 0;
  h.settings.toolRound = [&](TurnState&, TurnResult& result) {
    result = TurnResult{};
    if (++rounds == 2) flags.request = 1;
  };
  RunPreparation run = preparationOf(h);
  run.abortFlags = &flags;
  const std::expected<RunOutcome, Error> outcome = prepareRun(run);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->stopReason, StopReason::aborted);
  EXPECT_EQ(outcome->turns, 2u);
}

TEST(RunPreparation, AbortLogsTheTurnItStoppedBefore) {
  auto child = varnell::testing::captureChildStderr(
      {{"QUILLMARKS_LOG", "agent:info"}, {"QUILLMARKS_LOG_FILE", nullptr}}, [] {
        util::log::resetForTest();
        TurnHarness h;
        scriptEndlessToolTurns(h, 1);
        AbortFlags flags;
        flags.request = 1;
        RunPreparation run = preparationOf(h);
        run.abortFlags = &flags;
        (void)prepareRun(run);
      });
  EXPECT_TRUE(child.exitedCleanly());
  EXPECT_NE(child.text.find("aborted before turn 1"), std::string::npos) << child.text;
}

TEST(RunPreparation, CommentPolicyIsAddedOnce) {
  const std::string policy(kCommentPolicy);
  EXPECT_EQ(policy.size(), 210u);
  EXPECT_EQ(withCommentPolicy(""), policy);
  EXPECT_EQ(withCommentPolicy("Be brief."), "Be brief.\n\n" + policy);
  const std::string holding = "Rules:\n" + policy + "\nMore.";
  EXPECT_EQ(withCommentPolicy(holding), holding);

  // The run's prompt carries it only when the feature bit is set, and the
  // caller's settings stay as they were.
  for (const std::uint8_t flags : {std::uint8_t{0}, kFeatureCommentPolicy}) {
    TurnHarness h;
    h.model.script.push_back(Response{{text("Done."), usage(1, 1), done()}});
    RunPreparation run = preparationOf(h);
    run.featureFlags = flags;
    ASSERT_TRUE(prepareRun(run).has_value());
    ASSERT_EQ(h.model.systems.size(), 1u);
    EXPECT_EQ(h.model.systems[0].find(policy) != std::string::npos, flags != 0);
    EXPECT_EQ(run.settings.systemPrompt, "You are a test.");
  }
}

// A tracker on a fixed zone whose clock the test moves, with a sentence
// shaped like the prompt's.
struct DateFixture {
  std::int64_t now = 0;
  DateTracker tracker;

  static std::int64_t noonOf(int daysAfter20250301) {
    return 1740787200 + 43200 + std::int64_t{86400} * daysAfter20250301;
  }

  DateFixture() {
    tracker.now = [this] { return now; };
    tracker.localZone = [](std::int64_t) {
      clock::LocalZone zone;
      zone.present = true;
      zone.offsetMinutes = 60;
      zone.name[0] = 'X';
      zone.nameLength = 1;
      return zone;
    };
    tracker.todayDate = [](std::int64_t seconds, const DateZone& zone) {
      const clock::CivilDate d = clock::civilFromEpoch(seconds, zone.offsetMinutes);
      char buf[96];
      const int n = std::snprintf(buf, sizeof buf, "Today's date is %d-%02u-%02u (%u). Time zone: %s.",
                                  static_cast<int>(d.year), static_cast<unsigned>(d.month),
                                  static_cast<unsigned>(d.day), static_cast<unsigned>(d.weekday),
                                  zone.name.c_str());
      return std::expected<std::string, Error>(std::string(buf, static_cast<std::size_t>(n)));
    };
    tracker.promptDate = TrackedDate{2025, 3, 1, 6};
    tracker.announced = tracker.promptDate;
  }
};

std::string reminderFor(std::string_view date, unsigned weekday) {
  return "<system-reminder>\nThe date has changed. Today's date is " + std::string(date) + " (" +
         std::to_string(weekday) +
         "). Time zone: X. Do not mention this to the user explicitly because they are already "
         "aware.\n</system-reminder>";
}

TEST(RunPreparation, DateReminderOncePerNewDay) {
  DateFixture f;
  conversation::Conversation conversation;
  conversation.appendText(conversation::Role::user, "hello");

  f.now = DateFixture::noonOf(0);  // the prompt's own day
  EXPECT_EQ(remindOfDateChange(f.tracker, conversation), false);

  f.now = DateFixture::noonOf(1);
  EXPECT_EQ(remindOfDateChange(f.tracker, conversation), true);
  EXPECT_EQ(remindOfDateChange(f.tracker, conversation), false);
  EXPECT_TRUE(sameDay(f.tracker.announced, TrackedDate{2025, 3, 2, 0}));
  EXPECT_EQ(f.tracker.announced.weekday, 0);

  f.now = DateFixture::noonOf(2);
  EXPECT_EQ(remindOfDateChange(f.tracker, conversation), true);
  EXPECT_EQ(injectedTexts(conversation),
            (std::vector<std::string>{reminderFor("2025-03-02", 0), reminderFor("2025-03-03", 1)}));

  // Once the announcement has left the live conversation the model no
  // longer knows the date: it is told again.
  std::vector<conversation::Message> kept;
  kept.push_back(conversation::Message::text(conversation::Role::user, "summary"));
  conversation.replaceMessages(std::move(kept), 0);
  EXPECT_EQ(remindOfDateChange(f.tracker, conversation), true);
  EXPECT_EQ(injectedTexts(conversation), std::vector<std::string>{reminderFor("2025-03-03", 1)});

  // Messages before the live start do not count either.
  conversation.replaceMessages(
      [&] {
        std::vector<conversation::Message> all;
        conversation::Message old = conversation::Message::text(conversation::Role::user,
                                                                 reminderFor("2025-03-03", 1));
        old.engineInjected = true;
        all.push_back(std::move(old));
        all.push_back(conversation::Message::text(conversation::Role::user, "later"));
        return all;
      }(),
      1);
  EXPECT_EQ(remindOfDateChange(f.tracker, conversation), true);
}

TEST(RunPreparation, DateReminderUsesUtcOutsideTheZoneRange) {
  DateFixture f;
  // 23:30 UTC on 2025-03-01: a zone of +15:00 would be the next day.
  f.now = 1740787200 + 84600;
  f.tracker.localZone = [](std::int64_t) {
    clock::LocalZone zone;
    zone.present = true;
    zone.offsetMinutes = 900;
    return zone;
  };
  conversation::Conversation conversation;
  EXPECT_EQ(remindOfDateChange(f.tracker, conversation), false);
}

TEST(RunPreparation, RunAppendsTheDateReminderBeforeItsFirstRequest) {
  TurnHarness h;
  h.model.script.push_back(Response{{text("Done."), usage(1, 1), done()}});
  DateFixture f;
  f.now = DateFixture::noonOf(1);
  RunPreparation run = preparationOf(h);
  run.dateTracker = &f.tracker;
  ASSERT_TRUE(prepareRun(run).has_value());
  EXPECT_EQ(h.injectedCount("<system-reminder>\nThe date has changed."), 1u);
  h.conversation.read([](const std::vector<conversation::Message>& messages) {
    ASSERT_EQ(messages.size(), 3u);  // "hello", the reminder, the reply
    EXPECT_TRUE(messages[1].engineInjected);
    EXPECT_EQ(messages[2].role, conversation::Role::assistant);
  });

  h.model.script.push_back(Response{{text("Again."), usage(1, 1), done()}});
  ASSERT_TRUE(prepareRun(run).has_value());
  EXPECT_EQ(h.injectedCount("<system-reminder>\nThe date has changed."), 1u);
}

struct ScratchDir {
  std::filesystem::path path;
  ScratchDir() {
    char name[] = "/tmp/prep_test_XXXXXX";
    path = ::mkdtemp(name);
  }
  ~ScratchDir() { std::filesystem::remove_all(path); }
  void write(const std::string& relative, const std::string& text) const {
    std::filesystem::create_directories((path / relative).parent_path());
    std::ofstream(path / relative) << text;
  }
  bool git(const std::string& command) const {
    const std::string line = "cd '" + path.string() + "' && git " + command + " >/dev/null 2>&1";
    return std::system(line.c_str()) == 0;
  }
};

TEST(RunPreparation, AuthoringBlockIsOfferedOncePerRequestWithItsJournal) {
  EXPECT_EQ(kAuthoringBlock.size(), 1250u);
  ScratchDir dir;
  TurnHarness h;
  h.model.script.push_back(Response{{text("One."), usage(1, 1), done()}});
  h.model.script.push_back(Response{{text("Two."), usage(1, 1), done()}});
  RunPreparation run = preparationOf(h);
  run.harnessAuthoring = true;
  run.artifactRoot = dir.path.string();
  // The runs are in harness-plan mode: every committed reply is read for a plan.
  int planReads = 0;
  run.settings.harnessPlan.parse = [&planReads](const conversation::Message&)
      -> std::expected<void, Error> {
    ++planReads;
    return {};
  };
  ASSERT_TRUE(prepareRun(run).has_value());
  ASSERT_TRUE(prepareRun(run).has_value());  // a continued run: the block still follows "hello"
  EXPECT_EQ(h.injectedCount("<ruvudorev-authoring>\n"), 1u);
  EXPECT_EQ(planReads, 2);
  struct stat info {};
  ASSERT_EQ(::stat((dir.path / "ruvudorev.jsonl").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  h.conversation.appendText(conversation::Role::user, "next request");
  h.model.script.push_back(Response{{text("Three."), usage(1, 1), done()}});
  ASSERT_TRUE(prepareRun(run).has_value());
  EXPECT_EQ(h.injectedCount("<ruvudorev-authoring>\n"), 2u);
}

TEST(RunPreparation, AuthoringNeedsAnAbsoluteRootAndAnOpenableJournal) {
  struct Case {
    std::string root;
    Error error;
  };
  const Case cases[] = {{"", Error::RuvudorEVNeedsArtifactRoot},
                        {"relative/dir", Error::RuvudorEVNeedsArtifactRoot},
                        {"/nonexistent/artifacts", Error::RuvudorEVJournalUnavailable}};
  for (const Case& c : cases) {
    TurnHarness h;
    RunPreparation run = preparationOf(h);
    run.harnessAuthoring = true;
    run.artifactRoot = c.root;
    const std::expected<RunOutcome, Error> outcome = prepareRun(run);
    ASSERT_FALSE(outcome.has_value()) << c.root;
    EXPECT_EQ(outcome.error(), c.error) << c.root;
    EXPECT_TRUE(h.recorder.of(RunEventKind::stop).empty());
    EXPECT_EQ(h.injectedCount("<ruvudorev-authoring>"), 0u);
  }
}

TEST(RunPreparation, LedgerScopeIsTheScopeTextElseOwnerElseRun) {
  TurnHarness h;
  RunPreparation run = preparationOf(h);
  task_list::TaskRecords ledger;
  run.requirementLedger = &ledger;
  run.ids.fill('r');
  for (int i = 0; i < 3; ++i) h.model.script.push_back(Response{{text("ok"), usage(1, 1), done()}});
  ASSERT_TRUE(prepareRun(run).has_value());
  EXPECT_EQ(ledger.scopeKey(), std::string(24, 'r'));
  run.ownerKey = std::array<char, 24>{};
  run.ownerKey->fill('o');
  ASSERT_TRUE(prepareRun(run).has_value());
  EXPECT_EQ(ledger.scopeKey(), std::string(24, 'o'));
  run.scopeText = "task-7";
  ASSERT_TRUE(prepareRun(run).has_value());
  EXPECT_EQ(ledger.scopeKey(), "task-7");
}

TEST(RunPreparation, EnumerationFlagFromTheRequestOrTheExtraText) {
  struct Case {
    std::string request;
    std::optional<std::string> extra;
    bool flag;
  };
  const Case cases[] = {{"How many files are left?", std::nullopt, true},
                        {"fix the bug", std::nullopt, false},
                        {"fix the bug", std::string("list all callers"), true},
                        {"somehow manyfold", std::nullopt, false},
                        {"列出所有文件", std::nullopt, true}};
  for (const Case& c : cases) {
    TurnHarness h;
    h.conversation.appendText(conversation::Role::user, c.request);
    bool seen = false;
    h.settings.toolRound = [](TurnState&, TurnResult& result) { result = TurnResult{}; };
    h.model.script.push_back(Response{{text("ok"), usage(1, 1), done()}});
    RunPreparation run = preparationOf(h);
    run.enumerationText = c.extra;
    run.settings.finishAttempt = [&seen](TurnState& turn, TurnResult& result) {
      seen = turn.context.settings->enumerationRequired;
      finishWith(result, turn.context.sink, turn.context.ids, turn.context.identity,
                 StopReason::end_turn, 1, 0);
    };
    ASSERT_TRUE(prepareRun(run).has_value());
    EXPECT_EQ(seen, c.flag) << c.request;
  }
}

TEST(TestBaseline, KeepsChangedTestFilesUpToTheLimit) {
  ScratchDir dir;
  if (!dir.git("init -q .")) GTEST_SKIP() << "git is not available";
  ASSERT_TRUE(dir.git("-c user.email=t@t -c user.name=t commit -q --allow-empty -m base"));
  for (int i = 0; i < 40; ++i) dir.write("tests/t" + std::to_string(i) + ".py", "assert True\n");
  dir.write("src/main.py", "print(1)\n");
  std::expected<gates::TestBaseline, Error> baseline = takeTestBaseline(dir.path.string(), nullptr);
  ASSERT_TRUE(baseline.has_value());
  EXPECT_EQ(baseline->coverage, gates::TestCoverage::git);
  EXPECT_EQ(baseline->topLevel, std::filesystem::canonical(dir.path).string());
  EXPECT_EQ(baseline->headCommit.size(), 40u);
  EXPECT_EQ(baseline->testFiles.size(), 32u);
  EXPECT_TRUE(baseline->overflow);
}

TEST(TestBaseline, DeletedFilesAreNotKeptAndAPrefixLimitsTheListing) {
  ScratchDir dir;
  if (!dir.git("init -q .")) GTEST_SKIP() << "git is not available";
  dir.write("app/tests/gone_test.py", "x\n");
  dir.write("app/tests/kept_test.py", "old\n");
  dir.write("other/test_outside.py", "x\n");
  ASSERT_TRUE(dir.git("add -A") && dir.git("-c user.email=t@t -c user.name=t commit -q -m base"));
  std::filesystem::remove(dir.path / "app/tests/gone_test.py");
  dir.write("app/tests/kept_test.py", "new\n");
  dir.write("other/test_outside.py", "changed\n");
  std::expected<gates::TestBaseline, Error> baseline =
      takeTestBaseline((dir.path / "app").string(), nullptr);
  ASSERT_TRUE(baseline.has_value());
  EXPECT_EQ(baseline->prefix, "app/");
  ASSERT_EQ(baseline->testFiles.size(), 1u);
  EXPECT_EQ(baseline->testFiles[0].path, "app/tests/kept_test.py");
  EXPECT_EQ(baseline->testFiles[0].contents, "new\n");
  EXPECT_FALSE(baseline->overflow);
}

TEST(TestBaseline, OutsideARepositoryCoverageIsNoGit) {
  ScratchDir dir;
  std::expected<gates::TestBaseline, Error> baseline = takeTestBaseline(dir.path.string(), nullptr);
  ASSERT_TRUE(baseline.has_value());
  EXPECT_EQ(baseline->coverage, gates::TestCoverage::no_git);
  EXPECT_TRUE(baseline->testFiles.empty());
}

}  // namespace
}  // namespace varnell::agent
