#include "engine/providers/attempt_report.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace varnell::model_http {
namespace {

// Reports are large; tests keep them on the heap.
std::unique_ptr<AttemptReport> freshReport() { return std::make_unique<AttemptReport>(); }

std::string hex(const std::array<std::uint8_t, 32>& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

TEST(AttemptReport, FreshReportHoldsTheTemplate) {
  auto report = freshReport();
  EXPECT_FALSE(report->present);
  EXPECT_EQ(report->failure.attempts, 1u);
  EXPECT_EQ(report->failure.kind, FailureKind::unknown);
  EXPECT_EQ(report->failure.retry, RetryHint::unknown);
  EXPECT_FALSE(report->failure.httpStatusPresent);
  EXPECT_FALSE(report->failure.contextWindow.present);
  EXPECT_EQ(report->entryCount, 0u);
  EXPECT_EQ(failureKindName(FailureKind::stream_interrupted), "stream_interrupted");
  EXPECT_EQ(failureKindName(FailureKind::payment_required), "payment_required");
  EXPECT_EQ(retryHintName(RetryHint::not_retryable), "not_retryable");
  EXPECT_EQ(attemptCauseName(AttemptCause::cache_control_retry), "cache_control_retry");
}

TEST(AttemptReport, InstallationsNestAndRestore) {
  EXPECT_EQ(AttemptReport::current(), nullptr);
  auto run = freshReport();
  {
    AttemptReport::Install runScope(*run);
    EXPECT_EQ(AttemptReport::current(), run.get());
    auto compaction = freshReport();
    {
      AttemptReport::Install compactionScope(*compaction);
      AttemptReport::current()->setEndpointFailure(FailureKind::connection, "compaction failed");
    }
    EXPECT_EQ(AttemptReport::current(), run.get());
    EXPECT_TRUE(compaction->present);
    EXPECT_FALSE(run->present);  // the nested failure left the run's report untouched
  }
  EXPECT_EQ(AttemptReport::current(), nullptr);
}

TEST(AttemptReport, CarryOverCopiesOnlyTheLatestResponse) {
  auto report = freshReport();
  report->latestStatus = 200;
  report->latestStatusPresent = true;
  report->latestRequestId.assignDetail("req_0123", {});

  report->setStall(FailureKind::timeout, RetryHint::retryable, "stalled");
  EXPECT_TRUE(report->present);
  EXPECT_TRUE(report->failure.httpStatusPresent);
  EXPECT_EQ(report->failure.httpStatus, 200);
  EXPECT_EQ(report->failure.requestId.view(), "req_0123");
  EXPECT_EQ(report->failure.message.view(), "stalled");

  report->latestStatus = 500;
  report->setEndpointFailure(FailureKind::timeout, "no head");
  EXPECT_FALSE(report->failure.httpStatusPresent);
  EXPECT_TRUE(report->failure.requestId.empty());
  EXPECT_EQ(report->failure.kind, FailureKind::timeout);
  EXPECT_EQ(report->failure.retry, RetryHint::retryable);
  EXPECT_EQ(report->failure.message.view(), "no head");

  // A new failure starts from the template: an earlier code does not survive.
  report->failure.code.assignDetail("overloaded_error", {});
  report->beginFailure(false);
  EXPECT_TRUE(report->failure.code.empty());
  report->reset();
  EXPECT_FALSE(report->present);
}

TEST(AttemptReport, DetailIsPrintableRedactedAndCut) {
  auto report = freshReport();
  report->credentialTag = CredentialTag::init("Bearer own-token-abcdef");
  report->setDetail("rejected key own-token-abcdef\nat line 2");
  EXPECT_EQ(report->failure.message.view(), "rejected key [REDACTED] at line 2");
  EXPECT_FALSE(report->failure.message.cut);
  EXPECT_FALSE(report->failure.truncated());

  report->setDetail(std::string(2000, 'x'));
  EXPECT_EQ(report->failure.message.length, 1024u);
  EXPECT_TRUE(report->failure.message.cut);
  EXPECT_TRUE(report->failure.truncated());

  report->setDetail("C1 \xC2\x80 control");
  EXPECT_EQ(report->failure.message.view(), "C1   control");
  EXPECT_TRUE(report->failure.message.cut);
}

TEST(AttemptReport, NotedRequestsKeepTheNewestSixteen) {
  auto report = freshReport();
  for (int i = 1; i <= 17; ++i) report->noteRequest(std::string(static_cast<std::size_t>(i), 'b'));
  EXPECT_EQ(report->entryCount, 16u);
  EXPECT_EQ(report->requestsNoted, 17u);
  EXPECT_EQ(report->noted().front().bodyLength, 2u);  // the first one was dropped
  EXPECT_EQ(report->newestEntry()->bodyLength, 17u);
  EXPECT_GT(report->newestEntry()->startNanos, 0u);

  report->beginModelCall();
  EXPECT_EQ(report->entryCount, 0u);
  EXPECT_EQ(report->requestsNoted, 0u);
  EXPECT_EQ(report->newestEntry(), nullptr);

  report->noteRequest("abc");
  EXPECT_EQ(hex(report->newestEntry()->bodySha256),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(AttemptReport, PendingCauseIsTakenByTheNextRequestOnly) {
  auto report = freshReport();
  report->noteRequest("{}");
  report->setPendingCause(AttemptCause::token_replay);
  report->noteRequest("{}");
  report->noteRequest("{}");
  auto entries = report->noted();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].cause, AttemptCause::first);
  EXPECT_EQ(entries[1].cause, AttemptCause::token_replay);
  EXPECT_EQ(entries[2].cause, AttemptCause::first);
  EXPECT_FALSE(report->pendingCausePresent);
}

TEST(AttemptReport, CountersSaturate) {
  auto report = freshReport();
  report->requestAttempts = UINT32_MAX;
  report->countRequestAttempt();
  EXPECT_EQ(report->requestAttempts, UINT32_MAX);
  report->requestsNoted = UINT32_MAX;
  report->noteRequest("x");
  EXPECT_EQ(report->requestsNoted, UINT32_MAX);
}

TEST(AttemptReport, LogSafeUsesTheInstalledCredentialTag) {
  EXPECT_EQ(logSafe("own-token-abcdef\n"), "own-token-abcdef\\n");  // no report: no tag
  auto report = freshReport();
  report->credentialTag = CredentialTag::init("own-token-abcdef");
  AttemptReport::Install scope(*report);
  EXPECT_EQ(logSafe("body own-token-abcdef\n"), "body [REDACTED]\\n");
}

}  // namespace
}  // namespace varnell::model_http
