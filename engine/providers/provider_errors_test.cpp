#include "engine/providers/provider_errors.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "engine/base/log.hpp"
#include "engine/base/test_support.hpp"

namespace varnell::provider_errors {
namespace {

using model_http::AttemptReport;
using model_http::FailureKind;
using model_http::RetryHint;
using namespace std::string_view_literals;

std::optional<std::string> text(std::string_view value) { return std::string(value); }

TEST(ProviderErrorBody, ReadsTheProvidersShapes) {
  struct Case {
    std::string_view name;
    std::string_view body;
    ErrorBody expected;
  };
  const Case cases[] = {
      {"error event: the type stands in, top-level request id",
       R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"},"request_id":"req_1"})",
       {{}, text("overloaded_error"), text("Overloaded"), text("req_1"), {}, {}, SourceKind::json}},
      {"a string status in the error object wins over the integer code",
       R"({"error":{"code":429,"message":"Resource exhausted","status":"RESOURCE_EXHAUSTED"}})",
       {text("RESOURCE_EXHAUSTED"), {}, text("Resource exhausted"), {}, text("RESOURCE_EXHAUSTED"), {},
        SourceKind::json}},
      {"the first element of an array is read like the element",
       R"([{"error":{"code":503,"message":"busy","status":"UNAVAILABLE"}},{"error":"other"}])",
       {text("UNAVAILABLE"), {}, text("busy"), {}, text("UNAVAILABLE"), {}, SourceKind::json}},
      {"nested arrays", R"([[{"error":"x"}]])", {text("x"), {}, {}, {}, {}, {}, SourceKind::json}},
      {"an error string without a blank is the code", R"({"error":"invalid_api_key"})",
       {text("invalid_api_key"), {}, {}, {}, {}, {}, SourceKind::json}},
      {"an error string with a blank is the message", R"({"error":"bad key given","code":"c1"})",
       {text("c1"), {}, text("bad key given"), {}, {}, {}, SourceKind::json}},
      {"a response wrapper holding an error",
       R"({"response":{"requestId":"r2","error":{"code":"rate_limit_exceeded","msg":"slow down","upstream_status":529}}})",
       {text("rate_limit_exceeded"), {}, text("slow down"), text("r2"), {}, 529, SourceKind::json}},
      {"a response wrapper without an error is not entered",
       R"({"response":{"error_code":"x"},"detail":"flat"})",
       {{}, {}, text("flat"), {}, {}, {}, SourceKind::json}},
      {"flat members: error_code, integer codes, out-of-range upstream status",
       R"({"error_code":7,"errorCode":"E7","upstream_status":70000,"error_description":"d"})",
       {text("E7"), {}, text("d"), {}, {}, {}, SourceKind::json}},
      {"an integer code in decimal", R"({"code":-12,"message":"m"})",
       {text("-12"), {}, text("m"), {}, {}, {}, SourceKind::json}},
      {"a status outside the error object is no code", R"({"status":"UNAVAILABLE"})",
       {{}, {}, {}, {}, text("UNAVAILABLE"), {}, SourceKind::json}},
      {"escapes are decoded", R"({"error":{"message":"a\nb \u00e9"}})",
       {{}, {}, text("a\nb \xc3\xa9"), {}, {}, {}, SourceKind::json}},
      {"an empty array holds no object", "[]", {{}, {}, {}, {}, {}, {}, SourceKind::none}},
      {"a scalar document", "42", {{}, {}, {}, {}, {}, {}, SourceKind::none}},
      {"not JSON, but it opens like it: raw scan, escapes kept",
       "  {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\",\"message\":\"a\\\"b\",\"code\":5",
       {{}, text("error"), text("a\\\"b"), {}, {}, {}, SourceKind::raw_scan}},
      {"a NUL byte does not end the document: the whole text is scanned",
       "{\"error\":{\"type\":\"overloaded_error\",\"message\":\"Overloaded\"}}\0{\"code\":\"x\"}"sv,
       {text("x"), text("overloaded_error"), text("Overloaded"), {}, {}, {}, SourceKind::raw_scan}},
      {"a key twice is no document", R"({"error":"a","error":"b"})",
       {{}, {}, {}, {}, {}, {}, SourceKind::raw_scan}},
      {"numbers beyond a double read as numbers", R"({"error":{"code":1e400,"message":"m"}})",
       {{}, {}, text("m"), {}, {}, {}, SourceKind::json}},
      {"plain text", "upstream connect error", {{}, {}, {}, {}, {}, {}, SourceKind::none}},
      {"nothing", "", {{}, {}, {}, {}, {}, {}, SourceKind::none}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseErrorBody(c.body), c.expected) << c.name;
  }
}

TEST(ProviderErrorBody, TextsBeyondTheParseLimitAreScanned) {
  std::string big = R"({"error":{"code":"server_error","message":")";
  big.append(kParseLimit, 'x');
  big += R"("}})";
  const ErrorBody body = parseErrorBody(big);
  EXPECT_EQ(body.sourceKind, SourceKind::raw_scan);
  EXPECT_EQ(body.code, "server_error");
  ASSERT_TRUE(body.message);
  EXPECT_EQ(body.message->size(), kParseLimit);
}

TEST(ProviderErrorOverflow, MentionsTokenLimit) {
  const std::pair<std::string_view, bool> cases[] = {
      {"prompt is too long: 5 tokens", true},
      {"CONTEXT_WINDOW_EXCEEDED", true},
      {"This exceeds the Context Window", true},
      {"maximum context length is 10", true},
      {"Too many input tokens", true},
      {"input tokens over the limit", true},
      {"input tokens", false},
      {"token limit reached for input", true},
      {"max_tokens is too large for the context", true},
      {"max_tokens is too large", false},
      {"rate limit exceeded", false},
  };
  for (const auto& [message, expected] : cases) {
    EXPECT_EQ(mentionsTokenLimit(message), expected) << message;
  }
}

TEST(ProviderErrorOverflow, ReadsTheFiguresOfTypicalTexts) {
  struct Case {
    std::string_view text;
    OverflowRecord expected;
  };
  const Case cases[] = {
      {"prompt is too long: 210000 tokens > 200000 maximum", {200000, {}, {}, 210000, {}, {}}},
      {R"(prompt is too long: 210000 tokens \u003e 200000 maximum)", {200000, {}, {}, 210000, {}, {}}},
      {"Prompt Is Too Long: 250,000 tokens", {{}, {}, {}, 250000, {}, {}}},
      // A ">" without a readable number after it leaves both out.
      {"prompt is too long: 210000 tokens > maximum", {}},
      {"prompt is too long", {}},
      {"This model's maximum context length is 128000 tokens. However, you requested 130000 "
       "tokens (120000 in the messages, 10000 in the completion).",
       {{}, 128000, {}, 120000, 130000, 10000}},
      {"The input token count (1234567) exceeds the maximum number of tokens allowed (1048576).",
       {1048576, {}, {}, 1234567, {}, {}}},
      {"context length of 1_234_567 exceeded by 5 from the input messages",
       {{}, 1234567, {}, 5, {}, {}}},
      {"Input exceeds the context limit (250000 tokens)", {{}, {}, 250000, {}, {}, {}}},
      {"Input exceeds the context limit ( 250000 tokens)", {}},
      {"Input exceeds the context limit (250000 token)", {}},
      {"context length: a total of 1,048,576", {{}, 1048576, {}, {}, {}, {}}},
      {"context length is a total of 1,048,576", {}},
      {"context length is 1234567890123456", {}},
      {"context length is 123456789012345", {{}, 123456789012345, {}, {}, {}, {}}},
      {"used 4096 for completion; maximum context length 8192", {{}, 8192, {}, {}, {}, 4096}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isContextOverflow(c.text), c.expected) << c.text;
  }
}

TEST(ProviderErrorOverflow, NumberRules) {
  EXPECT_EQ(numberAfter(":  (is 42)", 0), 42u);
  EXPECT_EQ(numberAfter(" OF 1,000", 0), 1000u);
  EXPECT_EQ(numberAfter(" 1,,000", 0), 1u);
  EXPECT_EQ(numberAfter(" ,5", 0), std::nullopt);
  EXPECT_EQ(numberAfter(" is is 5", 0), std::nullopt);
  EXPECT_EQ(numberAfter("", 0), std::nullopt);
  // The nearest digit must lie at most 17 characters before the phrase.
  const std::string_view near = "7 abcdefghijklmnoP";  // "7" 17 characters before "P"
  EXPECT_EQ(numberBefore(near, 17), 7u);
  const std::string_view far = "7 abcdefghijklmnopP";
  EXPECT_EQ(numberBefore(far, 18), std::nullopt);
  EXPECT_EQ(numberBefore("x1_234_567 tokens", 11), 1234567u);
  EXPECT_EQ(numberBefore("1234567890123456 t", 17), std::nullopt);
  EXPECT_EQ(numberBefore("none here", 5), std::nullopt);
}

TEST(ProviderErrorKinds, StatusCodeAndRetryTables) {
  const std::pair<std::uint16_t, std::optional<FailureKind>> statuses[] = {
      {200, std::nullopt},  {299, std::nullopt},  {300, FailureKind::invalid_request},
      {399, FailureKind::invalid_request}, {400, FailureKind::invalid_request},
      {401, FailureKind::authentication}, {402, FailureKind::payment_required},
      {403, FailureKind::permission},      {404, FailureKind::not_found},
      {405, FailureKind::invalid_request}, {408, FailureKind::timeout},
      {413, FailureKind::invalid_request}, {429, FailureKind::rate_limited},
      {499, FailureKind::invalid_request}, {500, FailureKind::server_error},
      {502, FailureKind::server_error},    {503, FailureKind::overloaded},
      {504, FailureKind::timeout},         {528, FailureKind::server_error},
      {529, FailureKind::overloaded},      {599, FailureKind::server_error},
      {600, std::nullopt},                 {0, std::nullopt},
  };
  for (const auto& [status, kind] : statuses) EXPECT_EQ(kindForStatus(status), kind) << status;

  EXPECT_EQ(kindForCode("overloaded_error"), FailureKind::overloaded);
  EXPECT_EQ(kindForCode("UNAVAILABLE"), FailureKind::overloaded);
  EXPECT_EQ(kindForCode("ThrottlingException"), FailureKind::rate_limited);
  EXPECT_EQ(kindForCode("ModelErrorException"), FailureKind::server_error);
  EXPECT_EQ(kindForCode("ModelTimeoutException"), FailureKind::timeout);
  EXPECT_EQ(kindForCode("Overloaded_error"), std::nullopt);
  EXPECT_EQ(kindForCode("accessDeniedException"), std::nullopt);
  EXPECT_EQ(kindForCode(""), std::nullopt);

  EXPECT_EQ(retryForKind(FailureKind::context_window), RetryHint::not_retryable);
  EXPECT_EQ(retryForKind(FailureKind::output_limit), RetryHint::not_retryable);
  EXPECT_EQ(retryForKind(FailureKind::stream_interrupted), RetryHint::retryable);
  EXPECT_EQ(retryForKind(FailureKind::timeout), RetryHint::retryable);
  EXPECT_EQ(retryForKind(FailureKind::unknown), RetryHint::unknown);
}

TEST(ProviderErrorKinds, Overload) {
  const std::pair<std::string_view, bool> cases[] = {
      {R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})", true},
      {R"({"error":{"code":"server_is_overloaded"}})", true},
      {R"({"error":{"message":"m","status":"UNAVAILABLE"}})", true},
      {R"({"error":{"code":529}})", true},
      {R"({"code":"503"})", true},
      {R"({"code":"0503"})", true},
      {R"({"code":"5_03"})", false},
      {R"({"error":{"upstream_status":503}})", true},
      {R"({"error":{"upstream_status":500,"type":"api_error"}})", false},
      // A status text of another kind without a code.
      {R"({"error":{"status":"INTERNAL"}})", false},
      {R"({"status":"INTERNAL","code":503})", true},
      {"Service Unavailable", false},
  };
  for (const auto& [body, expected] : cases) EXPECT_EQ(isOverloaded(body), expected) << body;
}

class ProviderStreamReport : public ::testing::Test {
 protected:
  AttemptReport report;
  AttemptReport::Install install{report};
};

TEST_F(ProviderStreamReport, OverloadEventFillsTheReport) {
  report.latestStatus = 200;
  report.latestStatusPresent = true;
  report.noteRequest("{}");
  streamErrorText(
      R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"},"request_id":"req_011"})");
  const model_http::FailurePart& failure = report.failure;
  EXPECT_TRUE(report.present);
  EXPECT_EQ(failure.kind, FailureKind::overloaded);
  EXPECT_EQ(failure.retry, RetryHint::retryable);
  EXPECT_EQ(failure.code.view(), "overloaded_error");
  EXPECT_EQ(failure.type.view(), "overloaded_error");
  EXPECT_EQ(failure.message.view(), "Overloaded");
  EXPECT_EQ(failure.requestId.view(), "req_011");
  EXPECT_TRUE(failure.httpStatusPresent);  // carried over from the response head
  EXPECT_EQ(failure.httpStatus, 200);
  ASSERT_NE(report.newestEntry(), nullptr);
  EXPECT_EQ(report.newestEntry()->providerErrorText.view(), "overloaded_error");

  // The entry keeps its first provider error text.
  streamErrorText(R"({"error":{"code":"rate_limit_error"}})");
  EXPECT_EQ(report.newestEntry()->providerErrorText.view(), "overloaded_error");
  EXPECT_EQ(report.failure.kind, FailureKind::rate_limited);
  EXPECT_EQ(report.failure.code.view(), "rate_limit_error");
}

TEST_F(ProviderStreamReport, KindAndRetryRules) {
  struct Case {
    std::string_view text;
    FailureKind kind;
    RetryHint retry;
    std::string_view message;
  };
  constexpr std::string_view kDefault = "The provider reported an error inside the response stream.";
  const Case cases[] = {
      {R"({"error":{"code":"mystery"}})", FailureKind::unknown, RetryHint::unknown, kDefault},
      {"garbage", FailureKind::unknown, RetryHint::unknown, kDefault},
      {R"({"error":{"type":"api_error","code":"mystery"}})", FailureKind::server_error,
       RetryHint::unknown, kDefault},
      {R"({"error":{"type":"invalid_request_error","message":"prompt is too long: 9 tokens > 5"}})",
       FailureKind::context_window, RetryHint::not_retryable, "prompt is too long: 9 tokens > 5"},
      {R"({"error":{"upstream_status":504,"type":"overloaded_error"}})", FailureKind::timeout,
       RetryHint::retryable, kDefault},
      {R"({"error":{"code":"PERMISSION_DENIED","message":"no"}})", FailureKind::permission,
       RetryHint::not_retryable, "no"},
  };
  for (const Case& c : cases) {
    streamErrorText(c.text);
    EXPECT_EQ(report.failure.kind, c.kind) << c.text;
    EXPECT_EQ(report.failure.retry, c.retry) << c.text;
    EXPECT_EQ(report.failure.message.view(), c.message) << c.text;
  }
}

TEST_F(ProviderStreamReport, TextsAreMadePrintableAndRedacted) {
  const std::string key = "k3y-" + std::string(40, 'Q');
  report.credentialTag = model_http::CredentialTag::init("Bearer " + key);
  streamErrorText(R"({"error":{"code":"bad\nline","message":"key )" + key + R"( refused"}})");
  EXPECT_EQ(report.failure.code.view(), "bad line");
  EXPECT_EQ(report.failure.message.view(), "key [REDACTED] refused");
}

TEST(ProviderErrorLog, ApiErrorEventLineIsFormatted) {
  auto child = varnell::testing::captureChildStderr(
      {{"QUILLMARKS_LOG", "warn"}, {"QUILLMARKS_LOG_FILE", nullptr}}, [] {
        util::log::resetForTest();
        logApiErrorEvent("{\"error\":\"x\"}\n api_key=abcdefgh", "0123456789ab"sv);
        logApiErrorEvent("plain", std::nullopt);
      });
  EXPECT_TRUE(child.exitedCleanly());
  EXPECT_NE(child.text.find("WARN stream req=0123456789ab]"), std::string::npos) << child.text;
  EXPECT_NE(child.text.find("API error event: {\"error\":\"x\"}  api_key=[REDACTED]\n"),
            std::string::npos)
      << child.text;
  EXPECT_NE(child.text.find("[WARN stream]\x1b[0m API error event: plain\n"), std::string::npos)
      << child.text;
}

}  // namespace
}  // namespace varnell::provider_errors
