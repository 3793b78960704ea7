#include "engine/providers/http_errors.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "engine/base/clock.hpp"
#include "engine/base/log.hpp"

namespace varnell::model_http {
namespace {

using provider_errors::ErrorBody;

constexpr std::size_t kTransferBytes = 8192;

// A short text built in a fixed buffer; fits() is false once a piece did not
// fit.
template <std::size_t Capacity>
class FixedText {
 public:
  void append(std::string_view piece) noexcept {
    if (!fits_ || piece.size() > Capacity - length_) {
      fits_ = false;
      return;
    }
    std::copy(piece.begin(), piece.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(length_));
    length_ += piece.size();
  }
  void appendNumber(std::uint64_t value) noexcept {
    std::array<char, 20> digits{};
    std::size_t n = 0;
    do {
      digits[digits.size() - 1 - n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    append(std::string_view(digits.data() + digits.size() - n, n));
  }
  bool fits() const noexcept { return fits_; }
  std::string_view view() const noexcept { return {bytes_.data(), length_}; }

 private:
  std::array<char, Capacity> bytes_{};
  std::size_t length_ = 0;
  bool fits_ = true;
};

bool isBlank(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trim(std::string_view s, std::string_view blanks) noexcept {
  const std::size_t first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  const std::size_t last = s.find_last_not_of(blanks);
  return s.substr(first, last - first + 1);
}

// Some occurrence of the member name "code" (with its quotes) whose value is
// exactly the quoted `value`.
bool codeMemberIs(std::string_view body, std::string_view quotedValue) noexcept {
  constexpr std::string_view kName = "\"code\"";
  for (std::size_t at = body.find(kName); at != std::string_view::npos;
       at = body.find(kName, at + 1)) {
    std::size_t i = at + kName.size();
    while (i < body.size() && isBlank(body[i])) ++i;
    if (i < body.size() && body[i] == ':') {
      ++i;
      while (i < body.size() && isBlank(body[i])) ++i;
    }
    if (body.substr(i).starts_with(quotedValue)) return true;
  }
  return false;
}

// A reason phrase as log lines show it: printable and redacted.
std::string_view shownReason(ReportText<256>& destination, std::string_view reason,
                             const CredentialTag& tag) noexcept {
  destination.assignDetail(reason, tag);
  return destination.view();
}

void logWithRequest(util::log::Level level, std::string_view scope, std::string_view requestId,
                    std::initializer_list<util::log::Piece> pieces) {
  if (!util::log::enabled(level, scope)) return;
  util::log::emit(level, scope,
                  requestId.empty() ? std::nullopt : std::optional<std::string_view>(requestId),
                  pieces);
}

bool isLeapYear(std::int64_t year) noexcept {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

unsigned daysInMonth(std::int64_t year, unsigned month) noexcept {
  static constexpr std::array<unsigned, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

// The value of `count` decimal digits at `at`, or nothing.
std::optional<unsigned> digitsValue(std::string_view s, std::size_t at, std::size_t count) noexcept {
  unsigned value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return value;
}

// "Sun, 06 Nov 1994 08:49:37 GMT" in seconds since 1970-01-01.
std::optional<std::int64_t> parseImfFixdate(std::string_view v) noexcept {
  if (v.size() != 29) return std::nullopt;
  if (v.substr(3, 2) != ", " || v[7] != ' ' || v[11] != ' ' || v[16] != ' ' || v[19] != ':' ||
      v[22] != ':' || v[25] != ' ' || v.substr(26) != "GMT") {
    return std::nullopt;
  }
  const auto day = digitsValue(v, 5, 2);
  const auto month = monthFromName(v.substr(8, 3));
  const auto year = digitsValue(v, 12, 4);
  const auto hour = digitsValue(v, 17, 2);
  const auto minute = digitsValue(v, 20, 2);
  const auto second = digitsValue(v, 23, 2);
  if (!day || !month || !year || !hour || !minute || !second) return std::nullopt;
  if (*hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  if (*day < 1 || *day > daysInMonth(*year, *month)) return std::nullopt;
  return daysFromCivil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second;
}

}  // namespace

StatusClass statusClass(std::uint16_t status) noexcept {
  switch (status) {
    case 200: return StatusClass::ok;
    case 401: return StatusClass::unauthorized;
    case 429: return StatusClass::rate_limited;
    case 500: return StatusClass::server_error;
    case 502: return StatusClass::bad_gateway;
    case 503:
    case 529: return StatusClass::service_unavailable;
    default: return StatusClass::other;
  }
}

Error errorForStatusClass(StatusClass statusClass, const ErrorRecord& record) noexcept {
  switch (statusClass) {
    case StatusClass::ok: return Error::None;
    case StatusClass::unauthorized:
      if (record.tokenExpired) return Error::TokenExpired;
      if (record.credentialRejected) return Error::CredentialRejected;
      return Error::Unauthorized;
    case StatusClass::rate_limited: return Error::RateLimited;
    case StatusClass::server_error: return Error::ServerError;
    case StatusClass::bad_gateway: return Error::BadGateway;
    case StatusClass::service_unavailable: return Error::ServiceUnavailable;
    case StatusClass::other: break;
  }
  return record.tokenLimit ? Error::ContextWindowExceeded : Error::HttpError;
}

namespace {

struct BodyRead {
  std::string bytes;
  bool failed = false;
};

BodyRead readBounded(sse::ByteSource& body, std::size_t capacity) {
  BodyRead read;
  read.bytes.resize(capacity);
  std::size_t filled = 0;
  while (filled < capacity) {
    const std::size_t want = std::min(capacity - filled, kTransferBytes);
    auto got = body.read(std::span<char>(read.bytes.data() + filled, want));
    if (!got) {
      read.failed = true;
      break;
    }
    if (*got == 0) break;
    filled += std::min(*got, want);
  }
  read.bytes.resize(filled);
  return read;
}

}  // namespace

std::string readErrorBody(sse::ByteSource& body, std::size_t capacity) {
  return readBounded(body, capacity).bytes;
}

ErrorRecord classifyRejection(std::uint16_t status, std::string_view body) {
  ErrorRecord record;
  record.tokenLimit = provider_errors::mentionsTokenLimit(body);
  if (record.tokenLimit) record.overflow = provider_errors::isContextOverflow(body);
  if (status == 401) {
    record.tokenExpired = codeMemberIs(body, "\"token_expired\"");
    record.credentialRejected =
        codeMemberIs(body, "\"invalid_api_key\"") || codeMemberIs(body, "\"invalid_token\"");
  } else if (status == 400) {
    record.cacheControlUnsupported =
        body.find("cache_control") != std::string_view::npos &&
        body.find("not supported") != std::string_view::npos;
  }
  return record;
}

void httpErrorMessage(std::uint16_t status, std::string_view body) {
  AttemptReport* report = AttemptReport::current();
  if (report == nullptr) return;
  const ErrorBody parsed = provider_errors::parseErrorBody(body);
  const CredentialTag tag = report->credentialTag;

  setEntryErrorText(*report, parsed, tag);
  report->beginFailure(/*carryOver=*/true);
  FailurePart& failure = report->failure;
  failure.httpStatus = status;
  failure.httpStatusPresent = true;
  failure.retryAfterMs = report->latestRetryAfterMs;
  failure.retryAfterPresent = report->latestRetryAfterPresent;
  setErrorFields(*report, parsed, tag);
  if (failure.requestId.empty() && parsed.requestId) {
    failure.requestId.assignDetail(*parsed.requestId, tag);
  }

  if (provider_errors::mentionsTokenLimit(body)) {
    failure.kind = FailureKind::context_window;
    failure.retry = RetryHint::not_retryable;
  } else {
    failure.kind = provider_errors::kindForStatus(status).value_or(FailureKind::unknown);
    if (failure.retryAfterPresent && status >= 400) {
      failure.retry = RetryHint::retryable;
    } else if (status == 408 || status == 429 || (status >= 500 && status <= 599)) {
      const bool unknownCode = parsed.code && !provider_errors::kindForCode(*parsed.code);
      const bool unknownType = parsed.type && !provider_errors::kindForCode(*parsed.type);
      failure.retry = unknownCode || unknownType ? RetryHint::unknown : RetryHint::retryable;
    } else if (status == 409 || status == 425) {
      failure.retry = RetryHint::unknown;
    } else if (status >= 300 && status <= 499) {
      failure.retry = RetryHint::not_retryable;
    } else {
      failure.retry = RetryHint::unknown;
    }
  }

  if (!failure.message.empty()) return;
  const std::string_view trimmed = trim(body, " \t\r\n");
  if (!trimmed.empty() && parsed.sourceKind == provider_errors::SourceKind::none &&
      trimmed.front() != '<' && trimmed.front() != '[' && trimmed.front() != '{') {
    report->setDetail(trimmed);
    return;
  }
  FixedText<64> text;
  text.append("HTTP ");
  text.appendNumber(status);
  text.append(" response without a readable message.");
  report->setDetail(text.fits() ? text.view() : "HTTP failure.");
}

void logHttpError(std::string_view scope, std::string_view requestId, std::uint16_t status,
                  std::string_view reason, std::string_view body, const CredentialTag& tag) {
  if (!util::log::enabled(util::log::Level::error, scope)) return;
  ReportText<256> shown;
  logWithRequest(util::log::Level::error, scope, requestId,
                 {"HTTP ", status, " ", shownReason(shown, reason, tag), ": body=", body});
}

ErrorRecord handleFailedResponse(std::string_view requestId, std::uint16_t status,
                                 std::string_view reason, sse::ByteSource& body,
                                 std::string_view authorization) {
  BodyRead read = readBounded(body, kExecutorErrorBodyLimit);
  if (read.failed) read.bytes.clear();
  const std::string_view whole = read.bytes;

  const CredentialTag tag = CredentialTag::init(authorization);
  std::string_view shown = whole;
  if (whole.size() == kExecutorErrorBodyLimit && tag.present) {
    const std::size_t cut = std::min<std::uint64_t>(tag.length - 1, whole.size());
    shown = whole.substr(0, whole.size() - cut);
  }

  if (util::log::enabled(util::log::Level::error, "client")) {
    ReportText<8192> formatted;
    logHttpError("client", requestId, status, reason,
                 provider_errors::formatErrorBody(formatted, shown, tag), tag);
  }
  httpErrorMessage(status, shown);
  return classifyRejection(status, whole);
}

std::optional<std::string_view> redirectLocation(std::uint16_t status,
                                                 std::optional<std::string_view> location) noexcept {
  if (status < 300 || status > 399 || !location) return std::nullopt;
  return location->substr(0, kLocationLimit);
}

std::optional<std::string_view> redirectTargetText(ReportText<768>& destination,
                                                   std::string_view location,
                                                   std::string_view credentialWord) noexcept {
  if (location.size() >= kLocationLimit) return std::nullopt;
  destination.assignDetail(location, CredentialTag::init(credentialWord));
  return destination.view();
}

void refuseRedirect(std::string_view requestId, std::uint16_t status, std::string_view reason,
                    std::string_view location, std::string_view authorization) {
  if (util::log::enabled(util::log::Level::error, "client")) {
    const std::size_t blank = authorization.find_last_of(' ');
    const std::string_view word =
        blank == std::string_view::npos ? authorization : authorization.substr(blank + 1);
    ReportText<768> target;
    ReportText<256> shownStatus;
    const std::string_view shownReasonText = shownReason(shownStatus, reason, CredentialTag::init(word));
    if (auto text = redirectTargetText(target, location, word)) {
      logWithRequest(util::log::Level::error, "client", requestId,
                     {"HTTP ", status, " ", shownReasonText, ": redirect to ", *text,
                      " not followed: the request carries a credential"});
    } else {
      logWithRequest(util::log::Level::error, "client", requestId,
                     {"HTTP ", status, " ", shownReasonText,
                      ": redirect to a URL too long to report not followed: the request carries "
                      "a credential"});
    }
  }
  setRedirect(status, location);
}

void setRedirect(std::uint16_t status, std::string_view location) noexcept {
  AttemptReport* report = AttemptReport::current();
  if (report == nullptr) return;
  report->beginFailure(/*carryOver=*/true);
  report->failure.httpStatus = status;
  report->failure.httpStatusPresent = true;
  report->failure.kind = FailureKind::invalid_request;
  report->failure.retry = RetryHint::not_retryable;

  constexpr std::string_view kAdvice =
      "; requests that carry a key do not follow redirects, so use that URL as the endpoint.";
  FixedText<512> text;
  text.append("The endpoint redirected (HTTP ");
  text.appendNumber(status);
  if (location.size() < kLocationLimit) {
    text.append(") to ");
    text.append(location);
  } else {
    text.append(") to a URL too long to report");
  }
  text.append(kAdvice);
  report->setDetail(text.fits() ? text.view()
                                : "The endpoint redirected; use the target URL as the endpoint.");
}

void logResponseHead(std::string_view requestId, std::uint16_t status, std::string_view reason,
                     std::uint64_t headLatencyMs, std::string_view authorization) {
  if (!util::log::enabled(util::log::Level::info, "client")) return;
  ReportText<256> shown;
  logWithRequest(util::log::Level::info, "client", requestId,
                 {"HTTP ", status, " ", shownReason(shown, reason, CredentialTag::init(authorization)),
                  " header_latency_ms=", headLatencyMs});
}

std::optional<std::uint64_t> parseRetryAfter(std::string_view head) {
  return parseRetryAfterAt(head, std::max<std::int64_t>(clock::wallSeconds(), 0));
}

std::optional<std::uint64_t> parseRetryAfterAt(std::string_view head, std::int64_t nowSeconds) {
  std::size_t at = head.find("\r\n");
  if (at == std::string_view::npos) return std::nullopt;
  at += 2;
  std::optional<std::string_view> value;
  while (at < head.size()) {
    std::size_t end = head.find("\r\n", at);
    if (end == std::string_view::npos) end = head.size();
    const std::string_view line = head.substr(at, end - at);
    if (line.empty()) break;  // the blank line ends the head
    at = end + 2;
    const std::size_t colon = line.find(':');
    if (colon != 11) continue;
    if (!provider_errors::containsIgnoreCase(line.substr(0, 11), "retry-after")) continue;
    value = line.substr(12);
    break;
  }
  if (!value) return std::nullopt;
  const std::string_view v = trim(*value, " \t");
  if (v.empty()) return std::nullopt;

  if (v.find_first_not_of("0123456789") == std::string_view::npos) {
    std::uint64_t seconds = 0;
    for (char c : v) {
      seconds = seconds * 10 + static_cast<std::uint64_t>(c - '0');
      if (seconds > 59) {
        seconds = 60;
        break;
      }
    }
    return seconds * 1000;
  }
  const auto instant = parseImfFixdate(v);
  if (!instant) return std::nullopt;
  if (nowSeconds >= *instant) return 0;
  const std::int64_t aheadSeconds = *instant - nowSeconds;
  if (aheadSeconds >= static_cast<std::int64_t>(kMaxRetryAfterMs / 1000)) return kMaxRetryAfterMs;
  return static_cast<std::uint64_t>(aheadSeconds) * 1000;
}

std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) noexcept {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto yearOfEra = static_cast<unsigned>(year - era * 400);
  const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

std::optional<unsigned> monthFromName(std::string_view name) noexcept {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (unsigned i = 0; i < kMonths.size(); ++i) {
    if (name == kMonths[i]) return i + 1;
  }
  return std::nullopt;
}

}  // namespace varnell::model_http
