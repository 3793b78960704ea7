#include "engine/providers/provider_errors.hpp"

#include <array>
#include <utility>

#include "engine/base/log.hpp"
#include "engine/base/tool_digest.hpp"
#include "engine/providers/sse.hpp"

namespace varnell::provider_errors {
namespace {

using model_http::FailureKind;
using model_http::RetryHint;
using Value = tools::CanonicalValue;
using Kind = Value::Kind;

constexpr std::size_t kNone = std::string_view::npos;

char lowerAscii(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

bool startsWithIgnoreCase(std::string_view text, std::size_t at, std::string_view phrase) noexcept {
  if (at > text.size() || text.size() - at < phrase.size()) return false;
  for (std::size_t i = 0; i < phrase.size(); ++i) {
    if (lowerAscii(text[at + i]) != lowerAscii(phrase[i])) return false;
  }
  return true;
}

// The first position at or after `from` where the phrase starts, in any
// ASCII letter case.
std::size_t findIgnoreCase(std::string_view text, std::string_view phrase,
                           std::size_t from = 0) noexcept {
  if (phrase.size() > text.size()) return kNone;
  for (std::size_t i = from; i + phrase.size() <= text.size(); ++i) {
    if (startsWithIgnoreCase(text, i, phrase)) return i;
  }
  return kNone;
}

struct Number {
  std::uint64_t value = 0;
  std::size_t end = 0;  // just past the last digit
};

constexpr std::size_t kMaxDigits = 15;

// Digits from `at`, a "," or "_" passed over between two digits.
std::optional<Number> digitsAt(std::string_view text, std::size_t at) noexcept {
  std::size_t digits = 0;
  std::uint64_t value = 0;
  std::size_t i = at;
  while (i < text.size()) {
    const char c = text[i];
    if (isDigit(c)) {
      ++digits;
      if (digits <= kMaxDigits) value = value * 10 + static_cast<std::uint64_t>(c - '0');
      ++i;
    } else if ((c == ',' || c == '_') && digits > 0 && i + 1 < text.size() && isDigit(text[i + 1])) {
      ++i;
    } else {
      break;
    }
  }
  if (digits == 0 || digits > kMaxDigits) return std::nullopt;
  return Number{value, i};
}

std::optional<Number> numberAfterAt(std::string_view text, std::size_t at) noexcept {
  std::size_t i = at;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == ':' || text[i] == '(')) {
    ++i;
  }
  if (startsWithIgnoreCase(text, i, "a total of ")) {
    i += 11;
  } else if (startsWithIgnoreCase(text, i, "is ") || startsWithIgnoreCase(text, i, "of ")) {
    i += 3;
  }
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '(')) ++i;
  return digitsAt(text, i);
}

// The number after the first occurrence of the phrase, when both are there.
std::optional<std::uint64_t> numberAfterPhrase(std::string_view text, std::string_view phrase) {
  const std::size_t at = findIgnoreCase(text, phrase);
  if (at == kNone) return std::nullopt;
  return numberAfter(text, at + phrase.size());
}

std::optional<std::uint64_t> numberBeforePhrase(std::string_view text, std::string_view phrase) {
  const std::size_t at = findIgnoreCase(text, phrase);
  if (at == kNone) return std::nullopt;
  return numberBefore(text, at);
}

struct CodeKind {
  std::string_view text;
  FailureKind kind;
};

constexpr CodeKind kCodeKinds[] = {
    {"overloaded_error", FailureKind::overloaded},
    {"overloaded", FailureKind::overloaded},
    {"service_unavailable", FailureKind::overloaded},
    {"UNAVAILABLE", FailureKind::overloaded},
    {"server_is_overloaded", FailureKind::overloaded},
    {"rate_limit_error", FailureKind::rate_limited},
    {"rate_limit_exceeded", FailureKind::rate_limited},
    {"authentication_error", FailureKind::authentication},
    {"UNAUTHENTICATED", FailureKind::authentication},
    {"permission_error", FailureKind::permission},
    {"PERMISSION_DENIED", FailureKind::permission},
    {"invalid_request_error", FailureKind::invalid_request},
    {"INVALID_ARGUMENT", FailureKind::invalid_request},
    {"not_found_error", FailureKind::not_found},
    {"NOT_FOUND", FailureKind::not_found},
    {"api_error", FailureKind::server_error},
    {"server_error", FailureKind::server_error},
    {"internal_error", FailureKind::server_error},
    {"internal_server_error", FailureKind::server_error},
    {"INTERNAL", FailureKind::server_error},
    {"timeout_error", FailureKind::timeout},
    {"request_timeout", FailureKind::timeout},
    {"DEADLINE_EXCEEDED", FailureKind::timeout},
    {"throttlingException", FailureKind::rate_limited},
    {"ThrottlingException", FailureKind::rate_limited},
    {"serviceUnavailableException", FailureKind::overloaded},
    {"ServiceUnavailableException", FailureKind::overloaded},
    {"ModelNotReadyException", FailureKind::overloaded},
    {"internalServerException", FailureKind::server_error},
    {"InternalServerException", FailureKind::server_error},
    {"modelStreamErrorException", FailureKind::server_error},
    {"ModelStreamErrorException", FailureKind::server_error},
    {"ModelErrorException", FailureKind::server_error},
    {"validationException", FailureKind::invalid_request},
    {"ValidationException", FailureKind::invalid_request},
    {"AccessDeniedException", FailureKind::permission},
    {"ResourceNotFoundException", FailureKind::not_found},
    {"ModelTimeoutException", FailureKind::timeout},
};

// ---------------------------------------------------------------------------
// Reading the JSON document.

// The document itself when it is an object; for an array, the first
// element's object (through nested arrays); otherwise nothing.
const Value* firstObject(const Value& value) noexcept {
  const Value* at = &value;
  while (at->kind == Kind::array) {
    if (at->items.empty()) return nullptr;
    at = &at->items[0];
  }
  return at->kind == Kind::object ? at : nullptr;
}

const Value* member(const Value& object, std::string_view key) noexcept {
  return tools::findMember(object, key);
}

std::optional<std::string> stringMember(const Value& object, std::string_view key) {
  const Value* value = member(object, key);
  if (value == nullptr || value->kind != Kind::string) return std::nullopt;
  return value->text;
}

// An integer member written in decimal.
std::optional<std::string> integerMemberText(const Value& object, std::string_view key) {
  const Value* value = member(object, key);
  if (value == nullptr) return std::nullopt;
  const bool integer =
      value->kind == Kind::integer ||
      (value->kind == Kind::numberText &&
       value->text.find_first_of(".eE") == std::string::npos);
  if (!integer) return std::nullopt;
  return value->text;
}

template <typename... Keys>
std::optional<std::string> firstStringMember(const Value& object, Keys... keys) {
  std::optional<std::string> found;
  ((found = found ? std::move(found) : stringMember(object, keys)), ...);
  return found;
}

ErrorBody rawScan(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) {
    ++i;
  }
  ErrorBody body;
  if (i >= text.size() || (text[i] != '{' && text[i] != '[')) return body;
  auto scan = [text](std::string_view key) -> std::optional<std::string> {
    if (auto value = jsonscan::valueAfterKey(text, key)) return std::string(*value);
    return std::nullopt;
  };
  body.code = scan("code");
  body.type = scan("type");
  body.message = scan("message");
  body.requestId = scan("request_id");
  body.sourceKind = SourceKind::raw_scan;
  return body;
}

ErrorBody readDocument(const Value& document) {
  ErrorBody body;
  const Value* root = firstObject(document);
  if (root == nullptr) return body;

  if (const Value* response = member(*root, "response");
      response != nullptr && response->kind == Kind::object && member(*response, "error") != nullptr) {
    root = response;
  }
  body.requestId = firstStringMember(*root, "request_id", "requestId");

  bool errorWasObject = false;
  if (const Value* error = member(*root, "error")) {
    if (error->kind == Kind::string) {
      std::string text = error->text;
      if (text.find(' ') == std::string::npos) {
        body.code = std::move(text);
      } else {
        body.message = std::move(text);
      }
    } else if (error->kind == Kind::object) {
      root = error;
      errorWasObject = true;
    }
  }
  if (!body.requestId) body.requestId = firstStringMember(*root, "request_id", "requestId");

  body.type = stringMember(*root, "type");
  if (body.type == "error") body.type.reset();
  body.statusText = stringMember(*root, "status");
  if (const Value* upstream = member(*root, "upstream_status")) {
    if (upstream->kind == Kind::integer && upstream->integer >= 0 && upstream->integer <= 65535) {
      body.upstreamStatus = static_cast<std::uint16_t>(upstream->integer);
    }
  }
  if (!body.code) {
    body.code = stringMember(*root, "code");
    if (!body.code && errorWasObject) body.code = stringMember(*root, "status");
    if (!body.code) body.code = firstStringMember(*root, "error_code", "errorCode");
    if (!body.code) body.code = integerMemberText(*root, "code");
    if (!body.code) body.code = integerMemberText(*root, "error_code");
  }
  if (!body.message) {
    body.message = firstStringMember(*root, "message", "msg", "error_description", "detail");
  }
  body.sourceKind = SourceKind::json;
  return body;
}

bool isOverloadKind(const std::optional<std::string>& text) {
  return text && kindForCode(*text) == FailureKind::overloaded;
}

}  // namespace

// ---------------------------------------------------------------------------

ErrorBody parseErrorBody(std::string_view text) {
  if (text.size() <= kParseLimit) {
    const auto document = tools::parseCanonicalJson(text);
    if (document) return readDocument(document->root);
  }
  return rawScan(text);
}

bool containsIgnoreCase(std::string_view text, std::string_view phrase) noexcept {
  return findIgnoreCase(text, phrase) != kNone;
}

std::optional<std::uint64_t> numberAfter(std::string_view text, std::size_t at) noexcept {
  if (auto number = numberAfterAt(text, at)) return number->value;
  return std::nullopt;
}

std::optional<std::uint64_t> numberBefore(std::string_view text, std::size_t at) noexcept {
  if (at > text.size()) return std::nullopt;
  // The nearest digit, at most 17 characters before the phrase.
  std::size_t last = kNone;
  for (std::size_t back = 1; back <= 17 && back <= at; ++back) {
    if (isDigit(text[at - back])) {
      last = at - back;
      break;
    }
  }
  if (last == kNone) return std::nullopt;
  std::size_t start = last;
  while (start > 0) {
    const char c = text[start - 1];
    if (isDigit(c)) {
      --start;
    } else if ((c == ',' || c == '_') && start >= 2 && isDigit(text[start - 2])) {
      --start;
    } else {
      break;
    }
  }
  auto number = digitsAt(text.substr(0, last + 1), start);
  if (!number) return std::nullopt;
  return number->value;
}

bool mentionsTokenLimit(std::string_view text) noexcept {
  static constexpr std::array<std::string_view, 7> kPhrases = {
      "context_window_exceeded", "prompt is too long", "context window", "context length",
      "context limit",           "maximum context",    "too many input tokens",
  };
  for (std::string_view phrase : kPhrases) {
    if (containsIgnoreCase(text, phrase)) return true;
  }
  return (containsIgnoreCase(text, "input tokens") && containsIgnoreCase(text, "limit")) ||
         (containsIgnoreCase(text, "token limit") && containsIgnoreCase(text, "input")) ||
         (containsIgnoreCase(text, "max_tokens") && containsIgnoreCase(text, "context"));
}

OverflowRecord isContextOverflow(std::string_view text) noexcept {
  OverflowRecord record;

  // "prompt is too long: 210000 tokens > 200000 maximum". A ">" (or its JSON
  // escape) without a readable number after it leaves both figures out.
  constexpr std::string_view kTooLong = "prompt is too long";
  if (const std::size_t at = findIgnoreCase(text, kTooLong); at != kNone) {
    if (auto input = numberAfterAt(text, at + kTooLong.size())) {
      const std::size_t sign = text.find('>', input->end);
      const std::size_t escape = findIgnoreCase(text, "\\u003e", input->end);
      if (sign == kNone && escape == kNone) {
        record.inputTokens = input->value;
      } else {
        const std::size_t after = sign < escape ? sign + 1 : escape + 6;
        if (auto limit = numberAfterAt(text, after)) {
          record.inputTokens = input->value;
          record.statedLimit = limit->value;
        }
      }
    }
  }

  // "The input token count (1234567) exceeds the maximum number of tokens
  // allowed (1048576)."
  constexpr std::string_view kCount = "input token count";
  if (const std::size_t at = findIgnoreCase(text, kCount); at != kNone) {
    if (auto input = numberAfter(text, at + kCount.size())) record.inputTokens = input;
    constexpr std::string_view kAllowed = "tokens allowed";
    if (const std::size_t allowed = findIgnoreCase(text, kAllowed, at + kCount.size());
        allowed != kNone) {
      if (auto limit = numberAfter(text, allowed + kAllowed.size())) record.statedLimit = limit;
    }
  }

  // "maximum context length is 128000 tokens. However, you requested 130000"
  constexpr std::string_view kMaximum = "maximum context length";
  if (const std::size_t at = findIgnoreCase(text, kMaximum); at != kNone) {
    record.contextLength = numberAfter(text, at + kMaximum.size());
    constexpr std::string_view kRequested = "requested";
    if (const std::size_t requested = findIgnoreCase(text, kRequested, at + kMaximum.size());
        requested != kNone) {
      record.requestedTokens = numberAfter(text, requested + kRequested.size());
    }
  } else {
    record.contextLength = numberAfterPhrase(text, "context length");
  }

  // "input exceeds the context limit (250000 tokens)"
  constexpr std::string_view kExceeds = "input exceeds the context limit";
  if (std::size_t at = findIgnoreCase(text, kExceeds); at != kNone) {
    at += kExceeds.size();
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    if (at < text.size() && text[at] == '(') {
      if (auto over = digitsAt(text, at + 1); over && startsWithIgnoreCase(text, over->end, " tokens)")) {
        record.inputOverLimit = over->value;
      }
    }
  }

  if (!record.inputTokens) {
    record.inputTokens = numberBeforePhrase(text, "from the input messages");
    if (!record.inputTokens) record.inputTokens = numberBeforePhrase(text, "in the messages");
  }
  for (std::string_view phrase : {"for the completion", "in the completion", "for completion"}) {
    if (record.completionTokens) break;
    record.completionTokens = numberBeforePhrase(text, phrase);
  }
  return record;
}

std::optional<FailureKind> kindForCode(std::string_view code) noexcept {
  if (code.empty()) return std::nullopt;
  for (const CodeKind& entry : kCodeKinds) {
    if (entry.text == code) return entry.kind;
  }
  return std::nullopt;
}

std::optional<FailureKind> kindForStatus(std::uint16_t status) noexcept {
  switch (status) {
    case 401: return FailureKind::authentication;
    case 402: return FailureKind::payment_required;
    case 403: return FailureKind::permission;
    case 404: return FailureKind::not_found;
    case 408:
    case 504: return FailureKind::timeout;
    case 429: return FailureKind::rate_limited;
    case 503:
    case 529: return FailureKind::overloaded;
    default: break;
  }
  if (status >= 300 && status <= 499) return FailureKind::invalid_request;
  if (status >= 500 && status <= 599) return FailureKind::server_error;
  return std::nullopt;
}

RetryHint retryForKind(FailureKind kind) noexcept {
  switch (kind) {
    case FailureKind::authentication:
    case FailureKind::permission:
    case FailureKind::payment_required:
    case FailureKind::not_found:
    case FailureKind::invalid_request:
    case FailureKind::context_window:
    case FailureKind::output_limit: return RetryHint::not_retryable;
    case FailureKind::rate_limited:
    case FailureKind::overloaded:
    case FailureKind::server_error:
    case FailureKind::timeout:
    case FailureKind::connection:
    case FailureKind::stream_interrupted: return RetryHint::retryable;
    case FailureKind::unknown: break;
  }
  return RetryHint::unknown;
}

bool isOverloaded(std::string_view text) {
  const ErrorBody body = parseErrorBody(text);
  if (body.upstreamStatus && kindForStatus(*body.upstreamStatus) == FailureKind::overloaded) {
    return true;
  }
  if (isOverloadKind(body.type) || isOverloadKind(body.code) || isOverloadKind(body.statusText)) {
    return true;
  }
  if (!body.code) return false;
  const auto number = digitsAt(*body.code, 0);
  const bool allDigits = number && number->end == body.code->size() &&
                         body.code->find_first_of(",_") == std::string::npos;
  return allDigits && (number->value == 503 || number->value == 529);
}

void streamErrorText(std::string_view text) {
  model_http::AttemptReport* report = model_http::AttemptReport::current();
  if (report == nullptr) return;
  const ErrorBody body = parseErrorBody(text);
  const model_http::CredentialTag tag = report->credentialTag;

  model_http::setEntryErrorText(*report, body, tag);
  report->beginFailure(/*carryOver=*/true);
  model_http::setErrorFields(*report, body, tag);
  model_http::FailurePart& failure = report->failure;
  if (failure.requestId.empty() && body.requestId) failure.requestId.assignDetail(*body.requestId, tag);

  if (mentionsTokenLimit(text)) {
    failure.kind = FailureKind::context_window;
    failure.retry = RetryHint::not_retryable;
  } else {
    std::optional<FailureKind> kind;
    if (body.upstreamStatus) kind = kindForStatus(*body.upstreamStatus);
    if (!kind && body.type) kind = kindForCode(*body.type);
    if (!kind && body.code) kind = kindForCode(*body.code);
    if (!kind) {
      failure.kind = FailureKind::unknown;
      failure.retry = RetryHint::unknown;
    } else {
      const bool unknownCode = body.code && !kindForCode(*body.code);
      const bool unknownType = body.type && !kindForCode(*body.type);
      failure.kind = *kind;
      failure.retry = unknownCode || unknownType ? RetryHint::unknown : retryForKind(*kind);
    }
  }
  if (failure.message.empty()) {
    report->setDetail("The provider reported an error inside the response stream.");
  }
}

std::string_view formatErrorBody(model_http::ReportText<8192>& destination, std::string_view text,
                                 const model_http::CredentialTag& tag) noexcept {
  destination.assignDetail(text, tag);
  return destination.view();
}

void logApiErrorEvent(std::string_view text, std::optional<std::string_view> requestId) {
  if (!util::log::enabled(util::log::Level::warn, "stream")) return;
  const model_http::AttemptReport* report = model_http::AttemptReport::current();
  const model_http::CredentialTag tag = report ? report->credentialTag : model_http::CredentialTag{};
  model_http::ReportText<8192> formatted;
  const std::string_view shown = formatErrorBody(formatted, text, tag);
  if (requestId) {
    util::log::writeWithRequest(util::log::Level::warn, "stream", *requestId, "API error event: ",
                                shown);
  } else {
    util::log::warn("stream", "API error event: ", shown);
  }
}

}  // namespace varnell::provider_errors

namespace varnell::model_http {

void setEntryErrorText(AttemptReport& report, const provider_errors::ErrorBody& body,
                       const CredentialTag& tag) noexcept {
  AttemptEntry* newest = report.newestEntry();
  if (newest == nullptr || !newest->providerErrorText.empty()) return;
  const std::optional<std::string>& text = body.code ? body.code : body.type;
  if (text) newest->providerErrorText.assignDetail(*text, tag);
}

void setErrorFields(AttemptReport& report, const provider_errors::ErrorBody& body,
                    const CredentialTag& tag) noexcept {
  FailurePart& failure = report.failure;
  const std::optional<std::string>& code = body.code ? body.code : body.type;
  if (code) failure.code.assignDetail(*code, tag);
  if (body.type) failure.type.assignDetail(*body.type, tag);
  if (body.message) failure.message.assignDetail(*body.message, tag);
}

}  // namespace varnell::model_http
