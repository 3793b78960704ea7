#include "engine/providers/failure_texts.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/log.hpp"
#include "engine/base/test_support.hpp"
#include "engine/providers/attempt_report.hpp"
#include "engine/providers/stream_liveness.hpp"

namespace varnell::model_http {
namespace {

// The messages (without the coloured prefix) and the prefixes that a body
// logs at warn level, in a forked child.
struct Logged {
  std::vector<std::string> messages;
  std::string text;
};

Logged logOf(const std::function<void()>& body) {
  auto child = varnell::testing::captureChildStderr(
      {{"QUILLMARKS_LOG", "warn"}, {"QUILLMARKS_LOG_FILE", nullptr}}, [&body] {
        ::util::log::resetForTest();
        body();
      });
  EXPECT_TRUE(child.exitedCleanly());
  return {varnell::testing::loggedMessages(child.text), child.text};
}

// A report installed for one test.
class FailureReportTest : public ::testing::Test {
 protected:
  std::unique_ptr<AttemptReport> report_ = std::make_unique<AttemptReport>();
  AttemptReport::Install install_{*report_};
};

// ---------------------------------------------------------------------------
// Texts and log lines.

TEST(FailureTexts, UserTextsByteForByte) {
  EXPECT_EQ(stream_liveness::stalledText(300123, 300000),
            "No model output for 300123 ms (limit 300000 ms); the client closed the connection.");
  EXPECT_EQ(stream_liveness::deadConnectionText(125000, 120000),
            "The connection went silent for 125000 ms, keepalives included (limit 120000 ms), and was judged "
            "dead.");
  EXPECT_EQ(headTimeoutText(120007, 120000),
            "No response head within 120007 ms (limit 120000 ms); the client closed the connection.");
  // The largest numbers still fit their buffers.
  EXPECT_NE(stream_liveness::stalledText(UINT64_MAX, UINT64_MAX), stream_liveness::kStalledFallback);
  EXPECT_NE(stream_liveness::deadConnectionText(UINT64_MAX, UINT64_MAX),
            stream_liveness::kDeadConnectionFallback);
  EXPECT_NE(headTimeoutText(UINT64_MAX, UINT64_MAX), kHeadTimeoutFallback);
}

TEST(FailureTexts, TransportDescription) {
  TransportSnapshot plain{"chunked", Error::None, Error::None, Error::None, false, false, true};
  EXPECT_EQ(stream_liveness::describeTransport(plain), "body none, plain, socket none; chunked, keep-alive yes");
  TransportSnapshot tls{"content-length", Error::ReadFailed, Error::EndOfStream, Error::ConnectionResetByPeer,
                        true, true, false};
  EXPECT_EQ(stream_liveness::describeTransport(tls),
            "body ReadFailed, tls EndOfStream, tls ended yes, socket ConnectionResetByPeer; content-length, "
            "keep-alive no");
}

TEST(FailureTexts, LogLinesByteForByte) {
  Logged logged = logOf([] {
    stream_liveness::logStalled("stream", "0123456789ab", 300123, 300000, 2100);
    stream_liveness::logDead("gemini", "0123456789ab", 125000, 15000, 120000);
    logSendBodyFailed("client", "0123456789ab", Error::BrokenPipe);
    logHeadAfterCancel("client", "0123456789ab", Error::ReadFailed);
    logReceiveHeadFailed("openai", "0123456789ab", Error::ConnectionResetByPeer);
    logHeadTimeout("client", "0123456789ab", 120007, 120000);
    logConnectFailed("bedrock", 5, Error::ServiceUnavailable);
    ::util::log::info("client", "filtered out");
  });
  const std::vector<std::string> expected = {
      "no model output for 300123ms (body idle limit 300000ms, last transport byte 2100ms ago): stream "
      "stalled, connection shut down",
      "no byte for 125000ms, keepalives included (endpoint had pinged at least every 15000ms mid-stream, "
      "dead limit 120000ms): connection judged dead and shut down",
      "sendBody failed: BrokenPipe",
      "receiveHead failed after cancel (ReadFailed) → Aborted",
      "receiveHead failed: ConnectionResetByPeer",
      "no response head for 120007ms (head idle limit 120000ms): connection shut down, will retry",
      "stream connect failed after 5 attempt(s): ServiceUnavailable",
  };
  EXPECT_EQ(logged.messages, expected);
  EXPECT_NE(logged.text.find("[WARN stream req=0123456789ab]"), std::string::npos);
  EXPECT_NE(logged.text.find("[WARN gemini req=0123456789ab]"), std::string::npos);
  EXPECT_NE(logged.text.find("[ERROR client req=0123456789ab]"), std::string::npos);
  EXPECT_NE(logged.text.find("[ERROR bedrock]"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Reports.

TEST_F(FailureReportTest, HeadTimeoutIsATimeoutWithoutCarryOver) {
  report_->latestStatus = 500;
  report_->latestStatusPresent = true;
  Logged logged = logOf([] { reportHeadTimeout("0123456789ab", 120007, 120000); });
  EXPECT_EQ(logged.messages.size(), 1u);
  reportHeadTimeout("0123456789ab", 120007, 120000);
  EXPECT_TRUE(report_->present);
  EXPECT_EQ(report_->failure.kind, FailureKind::timeout);
  EXPECT_EQ(report_->failure.retry, RetryHint::retryable);
  EXPECT_FALSE(report_->failure.httpStatusPresent);
  EXPECT_EQ(report_->failure.message.view(),
            "No response head within 120007 ms (limit 120000 ms); the client closed the connection.");
}

TEST_F(FailureReportTest, StallReportsCarryTheLatestResponse) {
  report_->latestStatus = 200;
  report_->latestStatusPresent = true;
  report_->latestRequestId.assignDetail("req_abc", {});

  stream_liveness::ShutdownRecord idle{300123, 300000, 2100, 0, false, true};
  stream_liveness::reportStall("0123456789ab", idle);
  EXPECT_EQ(report_->failure.kind, FailureKind::timeout);
  EXPECT_EQ(report_->failure.retry, RetryHint::retryable);
  EXPECT_EQ(report_->failure.httpStatus, 200);
  EXPECT_EQ(report_->failure.requestId.view(), "req_abc");
  EXPECT_EQ(report_->failure.message.view(),
            "No model output for 300123 ms (limit 300000 ms); the client closed the connection.");

  stream_liveness::ShutdownRecord dead{130000, 120000, 125000, 15000, true, true};
  stream_liveness::reportStallWithScope("client", "0123456789ab", dead);
  EXPECT_EQ(report_->failure.kind, FailureKind::stream_interrupted);
  EXPECT_EQ(report_->failure.retry, RetryHint::retryable);
  EXPECT_EQ(report_->failure.message.view(),
            "The connection went silent for 125000 ms, keepalives included (limit 120000 ms), and was judged "
            "dead.");

  report_->reset();
  stream_liveness::reportStall("0123456789ab", stream_liveness::ShutdownRecord{});  // not present
  EXPECT_FALSE(report_->present);
}

TEST_F(FailureReportTest, RequestFailedTextClassifiesAndOnlyFillsAnEmptyReport) {
  struct Case {
    Error error;
    FailureKind kind;
    RetryHint retry;
  };
  const Case cases[] = {
      {Error::ConnectFailed, FailureKind::connection, RetryHint::retryable},
      {Error::TransientNetwork, FailureKind::connection, RetryHint::retryable},
      {Error::TlsInitializationFailed, FailureKind::connection, RetryHint::unknown},
      {Error::TokenExpired, FailureKind::authentication, RetryHint::not_retryable},
      {Error::InvalidUrl, FailureKind::invalid_request, RetryHint::not_retryable},
      {Error::ContextWindowExceeded, FailureKind::context_window, RetryHint::not_retryable},
      {Error::RateLimited, FailureKind::rate_limited, RetryHint::retryable},
      {Error::ServiceUnavailable, FailureKind::overloaded, RetryHint::retryable},
      {Error::BadGateway, FailureKind::server_error, RetryHint::retryable},
      {Error::OutOfMemory, FailureKind::unknown, RetryHint::unknown},
  };
  for (const Case& c : cases) {
    report_->reset();
    requestFailedText(c.error);
    EXPECT_TRUE(report_->present);
    EXPECT_EQ(report_->failure.kind, c.kind) << errorName(c.error);
    EXPECT_EQ(report_->failure.retry, c.retry) << errorName(c.error);
    EXPECT_EQ(report_->failure.message.view(), "The model request failed: " + std::string(errorName(c.error)) + ".");
  }
  // An earlier, more specific failure stays.
  report_->setEndpointFailure(FailureKind::timeout, "specific");
  requestFailedText(Error::ConnectFailed);
  EXPECT_EQ(report_->failure.message.view(), "specific");
}

TEST_F(FailureReportTest, ConnectFailureTextLeavesHttpErrorsToTheirOwnPath) {
  for (Error e : {Error::ServerError, Error::TransientNetwork, Error::Unauthorized, Error::RateLimited,
                  Error::BadGateway, Error::ServiceUnavailable, Error::ContextWindowExceeded, Error::HttpError}) {
    connectFailureText(e);
    EXPECT_FALSE(report_->present) << errorName(e);
  }
  connectFailureText(Error::ConnectFailed);
  EXPECT_EQ(report_->failure.message.view(), "The model request failed: ConnectFailed.");
  EXPECT_EQ(report_->failure.kind, FailureKind::connection);
}

TEST(FailureTexts, WritersDoNothingWithoutAReport) {
  ASSERT_EQ(AttemptReport::current(), nullptr);
  requestFailedText(Error::ConnectFailed);
  connectFailureText(Error::ConnectFailed);
  Logged logged = logOf([] {
    reportHeadTimeout("0123456789ab", 1, 2);
    stream_liveness::reportStall("0123456789ab", stream_liveness::ShutdownRecord{1, 2, 3, 0, false, true});
  });
  EXPECT_EQ(logged.messages.size(), 2u);  // the log lines are written all the same
}

// ---------------------------------------------------------------------------
// Back-off, waiting and retries.

TEST(ConnectRetry, TransientErrors) {
  for (Error e : {Error::WriteFailed, Error::ConnectionResetByPeer, Error::EndOfStream, Error::BrokenPipe,
                  Error::ReadFailed, Error::ConnectionRefused, Error::NetworkUnreachable,
                  Error::TlsInitializationFailed, Error::HttpConnectionClosing, Error::ServerError,
                  Error::TransientNetwork, Error::RateLimited, Error::BadGateway, Error::ServiceUnavailable,
                  Error::StreamStalled, Error::ConnectionTimedOut, Error::ConnectFailed,
                  Error::TemporaryNameServerFailure, Error::UnexpectedReadFailure, Error::UnexpectedWriteFailure}) {
    EXPECT_TRUE(isTransientConnectError(e)) << errorName(e);
  }
  for (Error e : {Error::None, Error::Aborted, Error::HttpError, Error::Unauthorized, Error::ContextWindowExceeded,
                  Error::HostUnreachable, Error::UnknownHostName, Error::OutOfMemory}) {
    EXPECT_FALSE(isTransientConnectError(e)) << errorName(e);
  }
}

TEST(ConnectRetry, BackoffDoublesUpToThirtyTwoSeconds) {
  struct Case {
    std::uint32_t attempt;
    std::uint64_t base;
    std::uint64_t backoff;
  };
  const Case cases[] = {
      {0, 500, 500},     {1, 500, 500},      {2, 500, 1000},     {3, 500, 2000},  {6, 500, 16000},
      {7, 500, 32000},   {1000, 500, 32000}, {1, 40000, 32000},  {1, 32000, 32000}, {3, 8000, 32000},
      {3, 8001, 32000},  {2, 7000, 14000},   {7, 501, 32000},    {1, 2, 2},       {0, 0, 0},
      {UINT32_MAX, UINT64_MAX, 32000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(backoffMillis(c.attempt, c.base), c.backoff) << c.attempt << " " << c.base;
  }
}

TEST(ConnectRetry, JitterAddsUpToAQuarter) {
  EXPECT_EQ(jitteredBackoff(1, 500, 0), 500u);
  EXPECT_EQ(jitteredBackoff(1, 500, 125), 625u);
  EXPECT_EQ(jitteredBackoff(1, 500, 126), 500u);  // 126 mod 126
  EXPECT_EQ(jitteredBackoff(7, 500, 8000), 40000u);
  EXPECT_EQ(jitteredBackoff(7, 500, UINT64_MAX), 32000u + UINT64_MAX % 8001u);
  EXPECT_EQ(jitteredBackoff(1, 2, UINT64_MAX), 2u);  // below 4: no jitter
  EXPECT_EQ(jitteredBackoff(1, 3, 12345), 3u);
  EXPECT_EQ(jitteredBackoff(1, 4, 1), 5u);
  EXPECT_EQ(jitteredBackoff(1, 4, 2), 4u);

  for (int i = 0; i < 50; ++i) {
    std::uint64_t first = randomJitter(1, 500);
    EXPECT_GE(first, 500u);
    EXPECT_LE(first, 625u);
    std::uint64_t late = randomJitter(9, 500);
    EXPECT_GE(late, 32000u);
    EXPECT_LE(late, 40000u);
  }
}

TEST(ConnectRetry, CancellableSleep) {
  CancelFlag flag{0};
  EXPECT_TRUE(sleepCancellable(0, nullptr));
  EXPECT_TRUE(sleepCancellable(0, &flag));
  EXPECT_TRUE(sleepCancellable(60, &flag));
  flag.store(1);
  EXPECT_FALSE(sleepCancellable(0, &flag));
  EXPECT_FALSE(sleepCancellable(60000, &flag));  // returns before the first slice
  flag.store(2);                                  // only bit 0 means cancelled
  EXPECT_TRUE(sleepCancellable(1, &flag));

  // A flag set while sleeping ends a long wait early.
  flag.store(0);
  auto start = std::chrono::steady_clock::now();
  std::thread canceller([&flag] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    flag.fetch_or(1);
  });
  EXPECT_FALSE(sleepCancellable(600000, &flag));
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

TEST(ConnectRetry, PauseAsksTheGateLogsAndSleeps) {
  std::vector<std::string> calls;
  RetryGate gate;
  gate.beforeRetry = [&calls](std::uint32_t n, std::uint32_t m, std::uint64_t d) {
    calls.push_back("before " + std::to_string(n) + "/" + std::to_string(m) + " " + std::to_string(d));
    return true;
  };
  gate.afterSleep = [&calls](std::uint32_t n, std::uint32_t m) {
    calls.push_back("after " + std::to_string(n) + "/" + std::to_string(m));
    return true;
  };
  EXPECT_TRUE(connectRetryPause(&gate, 3, 5, 1, nullptr, Error::ServiceUnavailable));
  EXPECT_EQ(calls, (std::vector<std::string>{"before 3/5 1", "after 4/5"}));

  // Declined before: no sleep, no after-sleep question.
  calls.clear();
  gate.beforeRetry = [&calls](std::uint32_t, std::uint32_t, std::uint64_t) {
    calls.push_back("declined");
    return false;
  };
  EXPECT_EQ(connectRetryPause(&gate, 1, 5, 600000, nullptr, Error::ConnectFailed),
            std::unexpected(Error::Aborted));
  EXPECT_EQ(calls, std::vector<std::string>{"declined"});

  // Declined after the sleep.
  RetryGate refusesAfter;
  refusesAfter.afterSleep = [](std::uint32_t, std::uint32_t) { return false; };
  EXPECT_EQ(connectRetryPause(&refusesAfter, 1, 5, 0, nullptr, Error::ConnectFailed),
            std::unexpected(Error::Aborted));

  // A zero wait only looks at the flag.
  CancelFlag flag{1};
  EXPECT_EQ(connectRetryPause(nullptr, 1, 5, 0, &flag, Error::ConnectFailed), std::unexpected(Error::Aborted));
  EXPECT_TRUE(connectRetryPause(nullptr, 1, 5, 0, nullptr, Error::ConnectFailed));
}

TEST(ConnectRetry, PauseLogLine) {
  Logged logged = logOf([] {
    (void)connectRetryPause(nullptr, 3, 5, 0, nullptr, Error::ServiceUnavailable);
    RetryGate declines;
    declines.beforeRetry = [](std::uint32_t, std::uint32_t, std::uint64_t) { return false; };
    (void)connectRetryPause(&declines, 4, 5, 0, nullptr, Error::ServiceUnavailable);
  });
  EXPECT_EQ(logged.messages,
            std::vector<std::string>{"stream connect retry 3/5 after ServiceUnavailable; sleeping 0ms"});
  EXPECT_NE(logged.text.find("[WARN client]"), std::string::npos);
}

// A scripted attempt: fails with the listed errors in turn (with a zero
// Retry-After, so no test sleeps), then succeeds; every attempt is noted in
// the thread's report.
struct Script {
  std::vector<Error> failures;
  std::size_t calls = 0;
  std::optional<std::uint64_t> retryAfter = 0;

  ConnectAttempt attempt() {
    return [this](std::optional<std::uint64_t>& retryAfterMs) -> std::expected<void, Error> {
      EXPECT_FALSE(retryAfterMs.has_value());  // cleared before every attempt
      if (auto* report = AttemptReport::current()) report->noteRequest("{}");
      std::size_t index = calls++;
      if (index >= failures.size()) return {};
      retryAfterMs = retryAfter;
      return std::unexpected(failures[index]);
    };
  }
};

TEST_F(FailureReportTest, RetriesTransientFailuresAndNotesTheCause) {
  Script script{{Error::ConnectFailed, Error::ServiceUnavailable}};
  ConnectRetrySettings settings{.maxAttempts = 5};
  EXPECT_TRUE(runConnectRetries(settings, script.attempt()));
  EXPECT_EQ(script.calls, 3u);
  auto entries = report_->noted();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].cause, AttemptCause::first);
  EXPECT_EQ(entries[1].cause, AttemptCause::transient_retry);
  EXPECT_EQ(entries[2].cause, AttemptCause::transient_retry);
  EXPECT_FALSE(report_->present);
}

TEST_F(FailureReportTest, AttemptLimits) {
  struct Case {
    std::vector<Error> failures;
    std::uint32_t maxAttempts;
    std::uint32_t alreadyMade;  // through a gate when not 0
    std::size_t expectedCalls;
    Error expected;
  };
  const std::vector<Error> tls(10, Error::TlsInitializationFailed);
  const std::vector<Error> refused(10, Error::ConnectionRefused);
  const Case cases[] = {
      {tls, 5, 0, 3, Error::TlsInitializationFailed},
      {tls, 2, 0, 2, Error::TlsInitializationFailed},
      {refused, 4, 0, 4, Error::ConnectionRefused},
      {refused, 1, 0, 1, Error::ConnectionRefused},
      {refused, 0, 0, 1, Error::ConnectionRefused},
      {refused, 3, 2, 1, Error::ConnectionRefused},
      {refused, 4, 2, 2, Error::ConnectionRefused},
      {{Error::HttpError}, 5, 0, 1, Error::HttpError},
      {{Error::Unauthorized}, 5, 0, 1, Error::Unauthorized},
  };
  for (const Case& c : cases) {
    Script script{c.failures};
    RetryGate gate{.attemptsMade = c.alreadyMade};
    ConnectRetrySettings settings{.maxAttempts = c.maxAttempts, .gate = c.alreadyMade ? &gate : nullptr};
    EXPECT_EQ(runConnectRetries(settings, script.attempt()), std::unexpected(c.expected));
    EXPECT_EQ(script.calls, c.expectedCalls) << errorName(c.expected) << " max " << c.maxAttempts;
  }
}

TEST_F(FailureReportTest, GivingUpLogsAndStoresTheRequestFailedText) {
  Script script{{Error::ConnectFailed}};
  ConnectRetrySettings settings{.maxAttempts = 1, .scope = "openai"};
  Logged logged = logOf([&] { (void)runConnectRetries(settings, script.attempt()); });
  EXPECT_EQ(logged.messages, std::vector<std::string>{"stream connect failed after 1 attempt(s): ConnectFailed"});
  EXPECT_NE(logged.text.find("[ERROR openai]"), std::string::npos);

  EXPECT_EQ(runConnectRetries(settings, script.attempt()), std::unexpected(Error::ConnectFailed));
  EXPECT_EQ(report_->failure.message.view(), "The model request failed: ConnectFailed.");

  // A final RateLimited keeps what the HTTP error path wrote.
  report_->setStall(FailureKind::rate_limited, RetryHint::retryable, "slow down");
  Script limited{{Error::RateLimited}};
  EXPECT_EQ(runConnectRetries(settings, limited.attempt()), std::unexpected(Error::RateLimited));
  EXPECT_EQ(report_->failure.message.view(), "slow down");
}

TEST_F(FailureReportTest, AbortAndCancelEndAtOnceWithoutAReport) {
  Script aborted{{Error::Aborted}};
  EXPECT_EQ(runConnectRetries({.maxAttempts = 5}, aborted.attempt()), std::unexpected(Error::Aborted));
  EXPECT_EQ(aborted.calls, 1u);

  CancelFlag flag{1};
  Script cancelled{{Error::ConnectFailed}};
  EXPECT_EQ(runConnectRetries({.maxAttempts = 5, .cancel = &flag}, cancelled.attempt()),
            std::unexpected(Error::ConnectFailed));
  EXPECT_EQ(cancelled.calls, 1u);
  EXPECT_FALSE(report_->present);

  // Cancelled during the back-off: Aborted, and no further attempt.
  CancelFlag later{0};
  Script waiting{{Error::ConnectFailed, Error::ConnectFailed}};
  waiting.retryAfter = 600000;
  std::thread canceller([&later] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    later.fetch_or(1);
  });
  EXPECT_EQ(runConnectRetries({.maxAttempts = 5, .cancel = &later}, waiting.attempt()),
            std::unexpected(Error::Aborted));
  canceller.join();
  EXPECT_EQ(waiting.calls, 1u);
}

TEST_F(FailureReportTest, DelayIsTheRetryAfterOrTheJitteredBackoff) {
  std::vector<std::uint64_t> delays;
  std::vector<std::uint32_t> attempts;
  RetryGate gate;
  gate.attemptsMade = 2;
  gate.beforeRetry = [&](std::uint32_t n, std::uint32_t, std::uint64_t d) {
    attempts.push_back(n);
    delays.push_back(d);
    return false;  // look only; no sleeping in tests
  };
  Script jittered{{Error::ServiceUnavailable}};
  jittered.retryAfter.reset();
  EXPECT_EQ(runConnectRetries({.maxAttempts = 5, .gate = &gate}, jittered.attempt()),
            std::unexpected(Error::Aborted));
  Script serverSaid{{Error::RateLimited}};
  serverSaid.retryAfter = 2000;
  EXPECT_EQ(runConnectRetries({.maxAttempts = 5, .gate = &gate}, serverSaid.attempt()),
            std::unexpected(Error::Aborted));
  ASSERT_EQ(delays.size(), 2u);
  EXPECT_EQ(attempts, (std::vector<std::uint32_t>{3, 3}));  // the third failed attempt of at most five
  EXPECT_GE(delays[0], 2000u);
  EXPECT_LE(delays[0], 2500u);
  EXPECT_EQ(delays[1], 2000u);
}

}  // namespace
}  // namespace varnell::model_http
