#include "engine/loop/run_preparation.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engine/interface/log.hpp"
#include "engine/interface/test_support.hpp"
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

}  // namespace
}  // namespace varnell::agent
