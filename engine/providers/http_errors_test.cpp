#include "engine/providers/http_errors.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "engine/base/log.hpp"
#include "engine/base/test_support.hpp"

namespace varnell::model_http {
namespace {

using namespace std::string_view_literals;

// A body handed out in reads of at most `step` bytes; fails with ReadFailed
// once `failAfter` bytes were given.
class BodySource : public sse::ByteSource {
 public:
  explicit BodySource(std::string body, std::size_t step = 1000,
                      std::size_t failAfter = static_cast<std::size_t>(-1))
      : body_(std::move(body)), step_(step), failAfter_(failAfter) {}

  std::expected<std::size_t, Error> read(std::span<char> buffer) override {
    if (given_ >= failAfter_) return std::unexpected(Error::ReadFailed);
    const std::size_t n = std::min({buffer.size(), step_, body_.size() - given_, failAfter_ - given_});
    std::memcpy(buffer.data(), body_.data() + given_, n);
    given_ += n;
    return n;
  }
  std::size_t given() const { return given_; }

 private:
  std::string body_;
  std::size_t step_;
  std::size_t failAfter_;
  std::size_t given_ = 0;
};

Error errorFor(std::uint16_t status, std::string_view body) {
  return errorForStatusClass(statusClass(status), classifyRejection(status, body));
}

TEST(HttpErrorClass, StatusAndBodyGiveTheEngineError) {
  struct Case {
    std::uint16_t status;
    std::string_view body;
    Error expected;
  };
  const Case cases[] = {
      {200, "", Error::None},
      {401, R"({"error":{"code": "token_expired"}})", Error::TokenExpired},
      {401, "{\"code\"\t:\r\n\"token_expired\"}", Error::TokenExpired},
      {401, R"({"code":"other","detail":{"code":"token_expired"}})", Error::TokenExpired},
      {401, R"({"code":"invalid_api_key"})", Error::CredentialRejected},
      {401, R"({"error":{"code":"invalid_token"}})", Error::CredentialRejected},
      {401, R"({"code":"token_expired_soon"})", Error::Unauthorized},
      {401, R"({"code":"Token_Expired"})", Error::Unauthorized},
      {401, R"({"code":["token_expired"]})", Error::Unauthorized},
      {401, R"({"message":"bad key"})", Error::Unauthorized},
      {401, "", Error::Unauthorized},
      {429, "", Error::RateLimited},
      {429, "prompt is too long", Error::RateLimited},
      {500, "", Error::ServerError},
      {502, "", Error::BadGateway},
      {503, "", Error::ServiceUnavailable},
      {529, "", Error::ServiceUnavailable},
      {413, "prompt is too long: 250000 tokens > 200000 maximum", Error::ContextWindowExceeded},
      {400, R"({"error":{"message":"input exceeds the context window"}})",
       Error::ContextWindowExceeded},
      {400, R"({"error":{"code":"token_expired"}})", Error::HttpError},
      {404, "not found", Error::HttpError},
      {504, "", Error::HttpError},
      {302, "", Error::HttpError},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(errorFor(c.status, c.body), c.expected) << c.status << " " << c.body;
  }
}

TEST(HttpErrorClass, RecordFlagsAndFigures) {
  const ErrorRecord overflow =
      classifyRejection(413, "prompt is too long: 250000 tokens > 200000 maximum");
  EXPECT_TRUE(overflow.tokenLimit);
  EXPECT_EQ(overflow.overflow.inputTokens, 250000u);
  EXPECT_EQ(overflow.overflow.statedLimit, 200000u);

  // Figures are read only when a token limit is mentioned.
  EXPECT_EQ(classifyRejection(400, "requested 5 for the completion").overflow,
            provider_errors::OverflowRecord{});

  constexpr std::string_view kCache = "cache_control: extra inputs are not supported";
  EXPECT_TRUE(classifyRejection(400, kCache).cacheControlUnsupported);
  EXPECT_TRUE(classifyRejection(400, "not supported here: cache_control").cacheControlUnsupported);
  EXPECT_FALSE(classifyRejection(422, kCache).cacheControlUnsupported);
  EXPECT_FALSE(classifyRejection(400, "Cache_Control is not supported").cacheControlUnsupported);

  const ErrorRecord both = classifyRejection(401, R"({"code":"token_expired","x":{"code":"invalid_token"}})");
  EXPECT_TRUE(both.tokenExpired);
  EXPECT_TRUE(both.credentialRejected);
  EXPECT_EQ(errorForStatusClass(statusClass(401), both), Error::TokenExpired);
}

class HttpErrorReport : public ::testing::Test {
 protected:
  AttemptReport report;
  AttemptReport::Install install{report};
};

TEST_F(HttpErrorReport, KindRetryAndMessageByStatus) {
  struct Case {
    std::uint16_t status;
    std::string_view body;
    FailureKind kind;
    RetryHint retry;
    std::string_view message;
  };
  const Case cases[] = {
      {413, "prompt is too long: 250000 tokens > 200000 maximum", FailureKind::context_window,
       RetryHint::not_retryable, "prompt is too long: 250000 tokens > 200000 maximum"},
      {500, R"({"error":{"type":"mystery_error","message":"boom"}})", FailureKind::server_error,
       RetryHint::unknown, "boom"},
      {500, R"({"error":{"type":"api_error","message":"boom"}})", FailureKind::server_error,
       RetryHint::retryable, "boom"},
      {500, R"({"error":{"code":"internal"}})", FailureKind::server_error, RetryHint::unknown,
       "HTTP 500 response without a readable message."},
      {429, R"({"error":{"type":"rate_limit_error"}})", FailureKind::rate_limited,
       RetryHint::retryable, "HTTP 429 response without a readable message."},
      {408, "", FailureKind::timeout, RetryHint::retryable,
       "HTTP 408 response without a readable message."},
      {404, "  no such model\r\n", FailureKind::not_found, RetryHint::not_retryable,
       "no such model"},
      {404, "<html><body>Not Found</body></html>", FailureKind::not_found,
       RetryHint::not_retryable, "HTTP 404 response without a readable message."},
      {400, "[1,2]", FailureKind::invalid_request, RetryHint::not_retryable,
       "HTTP 400 response without a readable message."},
      {400, "{broken", FailureKind::invalid_request, RetryHint::not_retryable,
       "HTTP 400 response without a readable message."},
      {409, "conflict\nnow", FailureKind::invalid_request, RetryHint::unknown, "conflict now"},
      {425, "", FailureKind::invalid_request, RetryHint::unknown,
       "HTTP 425 response without a readable message."},
      {422, "", FailureKind::invalid_request, RetryHint::not_retryable,
       "HTTP 422 response without a readable message."},
      {302, "", FailureKind::invalid_request, RetryHint::not_retryable,
       "HTTP 302 response without a readable message."},
      {600, "", FailureKind::unknown, RetryHint::unknown,
       "HTTP 600 response without a readable message."},
  };
  for (const Case& c : cases) {
    httpErrorMessage(c.status, c.body);
    EXPECT_TRUE(report.present);
    EXPECT_EQ(report.failure.httpStatus, c.status);
    EXPECT_TRUE(report.failure.httpStatusPresent);
    EXPECT_EQ(report.failure.kind, c.kind) << c.status << " " << c.body;
    EXPECT_EQ(report.failure.retry, c.retry) << c.status << " " << c.body;
    EXPECT_EQ(report.failure.message.view(), c.message) << c.status << " " << c.body;
    EXPECT_FALSE(report.failure.retryAfterPresent);
  }
}

TEST_F(HttpErrorReport, RetryAfterMakesFailuresRetryable) {
  const auto retryAfter = parseRetryAfter("HTTP/1.1 503 Service Unavailable\r\nRetry-After: 5\r\n\r\n");
  ASSERT_EQ(retryAfter, 5000u);
  report.latestRetryAfterMs = *retryAfter;
  report.latestRetryAfterPresent = true;

  httpErrorMessage(503, "");
  EXPECT_EQ(errorFor(503, ""), Error::ServiceUnavailable);
  EXPECT_EQ(report.failure.kind, FailureKind::overloaded);
  EXPECT_EQ(report.failure.retry, RetryHint::retryable);
  EXPECT_TRUE(report.failure.retryAfterPresent);
  EXPECT_EQ(report.failure.retryAfterMs, 5000u);

  httpErrorMessage(400, R"({"error":{"message":"bad"}})");
  EXPECT_EQ(report.failure.retry, RetryHint::retryable);
  httpErrorMessage(500, R"({"error":{"type":"mystery"}})");
  EXPECT_EQ(report.failure.retry, RetryHint::retryable);
  httpErrorMessage(302, "");
  EXPECT_EQ(report.failure.retry, RetryHint::not_retryable);
}

TEST_F(HttpErrorReport, FieldsRequestIdAndEntryText) {
  report.noteRequest("{}");
  httpErrorMessage(529, R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"},"request_id":"req_7"})");
  EXPECT_EQ(report.failure.code.view(), "overloaded_error");
  EXPECT_EQ(report.failure.type.view(), "overloaded_error");
  EXPECT_EQ(report.failure.message.view(), "Overloaded");
  EXPECT_EQ(report.failure.requestId.view(), "req_7");
  EXPECT_EQ(report.newestEntry()->providerErrorText.view(), "overloaded_error");

  // A request id from the response head wins over the body's.
  report.latestRequestId.assignDetail("req_head", {});
  httpErrorMessage(500, R"({"request_id":"req_body"})");
  EXPECT_EQ(report.failure.requestId.view(), "req_head");
}

TEST(HttpErrorReportAbsent, WritersDoNothingWithoutAReport) {
  ASSERT_EQ(AttemptReport::current(), nullptr);
  httpErrorMessage(500, "x");
  setRedirect(302, "https://example.test/");
  EXPECT_EQ(AttemptReport::current(), nullptr);
}

TEST(HttpErrorBody, ReadsAtMostTheCapacity) {
  BodySource big(std::string(10000, 'b'), 3000);
  EXPECT_EQ(readErrorBody(big, kClientErrorBodyLimit), std::string(4096, 'b'));
  EXPECT_EQ(big.given(), 4096u);  // the rest stays unread

  BodySource shortBody("short", 2);
  EXPECT_EQ(readErrorBody(shortBody, kClientErrorBodyLimit), "short");

  BodySource failing("partial body", 4, 8);
  EXPECT_EQ(readErrorBody(failing, kClientErrorBodyLimit), "partial ");
  BodySource failsAtOnce("x", 4, 0);
  EXPECT_EQ(readErrorBody(failsAtOnce, kClientErrorBodyLimit), "");
}

TEST_F(HttpErrorReport, FullBodyLeavesAPossiblyCutCredentialOut) {
  // 2048 bytes whose last 39 hold a code member: with a 40-byte credential
  // the report does not see it, the record does.
  const std::string token(40, 'T');
  const std::string authorization = "Bearer " + token;
  report.credentialTag = CredentialTag::init(authorization);
  std::string body = R"({"error":{"message":")";
  const std::string tail = R"(","code":"invalid_token"}})";
  body.append(kExecutorErrorBodyLimit - body.size() - tail.size(), 'm');
  body += tail;
  ASSERT_EQ(body.size(), kExecutorErrorBodyLimit);
  BodySource source(body + "beyond the limit");

  const ErrorRecord record = handleFailedResponse("0123456789ab", 401, "Unauthorized", source, authorization);
  EXPECT_TRUE(record.credentialRejected);
  EXPECT_EQ(source.given(), kExecutorErrorBodyLimit);
  EXPECT_TRUE(report.failure.code.empty());  // only in the last 39 bytes
  EXPECT_EQ(report.failure.kind, FailureKind::authentication);
  EXPECT_EQ(report.failure.retry, RetryHint::not_retryable);
  // The cut text is no longer JSON and its message is unclosed.
  EXPECT_EQ(report.failure.message.view(), "HTTP 401 response without a readable message.");
}

TEST_F(HttpErrorReport, UnreadableBodyCountsAsEmpty) {
  BodySource source(R"({"error":{"message":"prompt is too long"}})", 10, 20);
  const ErrorRecord record = handleFailedResponse("0123456789ab", 500, "Internal", source, "");
  EXPECT_EQ(record, ErrorRecord{});
  EXPECT_EQ(report.failure.message.view(), "HTTP 500 response without a readable message.");
  EXPECT_EQ(report.failure.kind, FailureKind::server_error);
}

TEST(HttpErrorLog, FailedResponseLineIsRedactedAndCut) {
  auto child = varnell::testing::captureChildStderr(
      {{"QUILLMARKS_LOG", "warn"}, {"QUILLMARKS_LOG_FILE", nullptr}}, [] {
        util::log::resetForTest();
        const std::string token(40, 'T');
        std::string body = "bad\tkey " + token + " ";
        body.append(kExecutorErrorBodyLimit - body.size() - 39, 'p');
        body.append(39, 'z');
        BodySource full(body);
        handleFailedResponse("0123456789ab", 401, "Unauthorized", full, "Bearer " + token);
        BodySource small("short");
        handleFailedResponse("0123456789ab", 404, "Not\x1b Found", small, "");
        BodySource empty("");
        handleFailedResponse("0123456789ab", 401, "Bad token 2YotnFZFEjr1zCsicMWpAA", empty,
                             "Bearer 2YotnFZFEjr1zCsicMWpAA");
      });
  ASSERT_TRUE(child.exitedCleanly());
  const std::string expected =
      "HTTP 401 Unauthorized: body=bad key [REDACTED] " +
      std::string(kExecutorErrorBodyLimit - 8 - 40 - 1 - 39, 'p') + "\n";
  EXPECT_NE(child.text.find("[ERROR client req=0123456789ab]"), std::string::npos) << child.text;
  EXPECT_NE(child.text.find(expected), std::string::npos) << child.text;
  EXPECT_EQ(child.text.find("zzz"), std::string::npos);
  EXPECT_NE(child.text.find("HTTP 404 Not  Found: body=short\n"), std::string::npos) << child.text;
  // A credential the server echoed in its reason phrase.
  EXPECT_NE(child.text.find("HTTP 401 Bad token [REDACTED]: body=\n"), std::string::npos) << child.text;
  EXPECT_EQ(child.text.find("2YotnF"), std::string::npos) << child.text;
}

TEST(HttpRedirect, LocationOnlyForRedirects) {
  EXPECT_EQ(redirectLocation(302, "https://a.test/"sv), "https://a.test/"sv);
  EXPECT_EQ(redirectLocation(399, "x"sv), "x"sv);
  EXPECT_EQ(redirectLocation(302, std::nullopt), std::nullopt);
  EXPECT_EQ(redirectLocation(200, "x"sv), std::nullopt);
  EXPECT_EQ(redirectLocation(400, "x"sv), std::nullopt);
  const std::string longLocation(300, 'l');
  EXPECT_EQ(redirectLocation(301, longLocation)->size(), kLocationLimit);

  ReportText<768> target;
  EXPECT_EQ(redirectTargetText(target, std::string(255, 'u'), ""), std::string(255, 'u'));
  EXPECT_EQ(redirectTargetText(target, std::string(256, 'u'), ""), std::nullopt);
  const std::string key = "abcdefgh12345678";
  EXPECT_EQ(redirectTargetText(target, "https://x.test/" + key + "?q=1", key),
            "https://x.test/[REDACTED]?q=1");
}

TEST(HttpRedirect, RefusalLogsAndReports) {
  auto child = varnell::testing::captureChildStderr(
      {{"QUILLMARKS_LOG", "warn"}, {"QUILLMARKS_LOG_FILE", nullptr}}, [] {
        util::log::resetForTest();
        AttemptReport report;
        AttemptReport::Install install(report);
        const std::string shown = "https://other.test/" + std::string(255 - 19, 's');
        refuseRedirect("0123456789ab", 302, "Found", shown, "Bearer sk-secret-token-123");
        if (report.failure.message.view() !=
            "The endpoint redirected (HTTP 302) to " + shown +
                "; requests that carry a key do not follow redirects, so use that URL as the "
                "endpoint.") {
          std::_Exit(3);
        }
        const std::string tooLong(300, 'q');
        refuseRedirect("0123456789ab", 301, "Moved", *redirectLocation(301, tooLong), "x");
        if (report.failure.message.view() !=
                "The endpoint redirected (HTTP 301) to a URL too long to report; requests that "
                "carry a key do not follow redirects, so use that URL as the endpoint." ||
            report.failure.httpStatus != 301 || report.failure.kind != FailureKind::invalid_request ||
            report.failure.retry != RetryHint::not_retryable) {
          std::_Exit(4);
        }
        refuseRedirect("0123456789ab", 307, "Temporary Redirect",
                       "https://x.test/?token=sk-secret-token-123", "Bearer sk-secret-token-123");
        if (report.failure.message.view().find("sk-secret") != std::string_view::npos) std::_Exit(5);
      });
  ASSERT_TRUE(child.exitedCleanly()) << child.status << child.text;
  EXPECT_NE(child.text.find("HTTP 302 Found: redirect to https://other.test/sss"), std::string::npos)
      << child.text;
  EXPECT_NE(child.text.find("s not followed: the request carries a credential\n"), std::string::npos);
  EXPECT_NE(child.text.find("HTTP 301 Moved: redirect to a URL too long to report not followed: "
                            "the request carries a credential\n"),
            std::string::npos)
      << child.text;
  EXPECT_NE(child.text.find("HTTP 307 Temporary Redirect: redirect to https://x.test/?token=[REDACTED] "
                            "not followed"),
            std::string::npos)
      << child.text;
  EXPECT_EQ(child.text.find("sk-secret"), std::string::npos);
}

TEST(HttpResponseHead, InfoLine) {
  auto child = varnell::testing::captureChildStderr(
      {{"QUILLMARKS_LOG", "info"}, {"QUILLMARKS_LOG_FILE", nullptr}}, [] {
        util::log::resetForTest();
        logResponseHead("0123456789ab", 200, "OK", 1234, "");
        logResponseHead("0123456789ab", 401, "Bad token 2YotnFZFEjr1zCsicMWpAA", 7,
                        "Bearer 2YotnFZFEjr1zCsicMWpAA");
      });
  ASSERT_TRUE(child.exitedCleanly());
  EXPECT_NE(child.text.find("[INFO client req=0123456789ab]\x1b[0m HTTP 200 OK header_latency_ms=1234\n"),
            std::string::npos)
      << child.text;
  EXPECT_NE(child.text.find("HTTP 401 Bad token [REDACTED] header_latency_ms=7\n"), std::string::npos)
      << child.text;
  EXPECT_EQ(child.text.find("2YotnF"), std::string::npos) << child.text;
}

TEST(HttpRetryAfter, DeltaSecondsAndDates) {
  // Sun, 06 Nov 1994 08:49:37 GMT
  constexpr std::int64_t kInstant = 784111777;
  struct Case {
    std::string_view head;
    std::int64_t now;
    std::optional<std::uint64_t> expected;
  };
  const Case cases[] = {
      {"HTTP/1.1 503 x\r\nRetry-After: 5\r\n\r\n", 0, 5000},
      {"HTTP/1.1 503 x\r\nretry-after:0\r\n\r\n", 0, 0},
      {"HTTP/1.1 503 x\r\nRETRY-AFTER: \t 59 \t\r\n\r\n", 0, 59000},
      {"HTTP/1.1 503 x\r\nRetry-After: 120\r\n\r\n", 0, 60000},
      {"HTTP/1.1 503 x\r\nRetry-After: 99999999999999999999999999\r\n\r\n", 0, 60000},
      {"HTTP/1.1 503 x\r\nA: b\r\nRetry-After: 7\r\nRetry-After: 9\r\n\r\n", 0, 7000},
      {"HTTP/1.1 503 x\r\nRetry-After: x\r\nRetry-After: 9\r\n\r\n", 0, std::nullopt},
      {"HTTP/1.1 503 x\r\nRetry-After-Ms: 9\r\n\r\n", 0, std::nullopt},
      {"HTTP/1.1 503 x\r\nRetry-After : 9\r\n\r\n", 0, std::nullopt},
      {"HTTP/1.1 503 x\r\nRetry-After:   \r\n\r\n", 0, std::nullopt},
      {"HTTP/1.1 503 x\r\nRetry-After: 1.5\r\n\r\n", 0, std::nullopt},
      {"HTTP/1.1 503 x\r\nRetry-After: -1\r\n\r\n", 0, std::nullopt},
      {"HTTP/1.1 503 x\r\n\r\nRetry-After: 5\r\n", 0, std::nullopt},
      {"HTTP/1.1 503 x\r\nContent-Length: 0\r\n\r\n", 0, std::nullopt},
      {"Retry-After: 5", 0, std::nullopt},
      {"HTTP/1.1 503 x\r\nRetry-After: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n", kInstant - 10, 10000},
      {"HTTP/1.1 503 x\r\nRetry-After: Xyz, 06 Nov 1994 08:49:37 GMT\r\n\r\n", kInstant - 10, 10000},
      {"HTTP/1.1 503 x\r\nRetry-After: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n", kInstant, 0},
      {"HTTP/1.1 503 x\r\nRetry-After: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n", kInstant + 99, 0},
      {"HTTP/1.1 503 x\r\nRetry-After: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n", kInstant - 61, 60000},
      {"HTTP/1.1 503 x\r\nRetry-After: Sunday, 06-Nov-94 08:49:37 GMT\r\n\r\n", 0, std::nullopt},
      {"HTTP/1.1 503 x\r\nRetry-After: Sun, 06 nov 1994 08:49:37 GMT\r\n\r\n", 0, std::nullopt},
      {"HTTP/1.1 503 x\r\nRetry-After: Sun, 06 Nov 1994 24:00:00 GMT\r\n\r\n", 0, std::nullopt},
      {"HTTP/1.1 503 x\r\nRetry-After: Sun, 06 Nov 1994 23:60:00 GMT\r\n\r\n", 0, std::nullopt},
      {"HTTP/1.1 503 x\r\nRetry-After: Sun, 06 Nov 1994 23:59:60 GMT\r\n\r\n", kInstant + 86400, 0},
      {"HTTP/1.1 503 x\r\nRetry-After: Sun, 06 Nov 1994 08:49:37 UTC\r\n\r\n", 0, std::nullopt},
      {"HTTP/1.1 503 x\r\nRetry-After: Sun, 00 Nov 1994 08:49:37 GMT\r\n\r\n", 0, std::nullopt},
      {"HTTP/1.1 503 x\r\nRetry-After: Sat, 29 Feb 2023 00:00:00 GMT\r\n\r\n", 0, std::nullopt},
      {"HTTP/1.1 503 x\r\nRetry-After: Thu, 29 Feb 2024 00:00:00 GMT\r\n\r\n", 0, 60000},
      {"HTTP/1.1 503 x\r\nRetry-After: Mon, 29 Feb 2100 00:00:00 GMT\r\n\r\n", 0, std::nullopt},
      {"HTTP/1.1 503 x\r\nRetry-After: Tue, 29 Feb 2000 00:00:00 GMT\r\n\r\n", 0, 60000},
      {"HTTP/1.1 503 x\r\nRetry-After: Sun, 31 Apr 1994 08:49:37 GMT\r\n\r\n", 0, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseRetryAfterAt(c.head, c.now), c.expected) << c.head;
  }
  // A date long past against the real clock.
  EXPECT_EQ(parseRetryAfter("HTTP/1.1 503 x\r\nRetry-After: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n"),
            0u);
}

TEST(HttpRetryAfter, CivilDays) {
  EXPECT_EQ(daysFromCivil(1970, 1, 1), 0);
  EXPECT_EQ(daysFromCivil(1969, 12, 31), -1);
  EXPECT_EQ(daysFromCivil(1994, 11, 6), 9075);
  EXPECT_EQ(daysFromCivil(2000, 3, 1), 11017);
  EXPECT_EQ(daysFromCivil(9999, 12, 31), 2932896);
  EXPECT_EQ(monthFromName("Jan"), 1u);
  EXPECT_EQ(monthFromName("Dec"), 12u);
  EXPECT_EQ(monthFromName("dec"), std::nullopt);
  EXPECT_EQ(monthFromName("Sept"), std::nullopt);
}

}  // namespace
}  // namespace varnell::model_http
