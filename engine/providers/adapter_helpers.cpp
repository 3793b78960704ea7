#include "engine/providers/adapter_helpers.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <system_error>

#include "engine/base/log.hpp"
#include "engine/base/panic.hpp"
#include "engine/providers/attempt_report.hpp"
#include "engine/base/http_client.hpp"

namespace varnell::json {

void writeFloat(text::Buffer& buffer, float value) {
  if (!std::isfinite(value)) {
    buffer.appendSlice("null");
    return;
  }
  // The shortest digits that read back as the same float come from the
  // scientific form ("-d.ddde+XX"); they are then laid out without the
  // exponent.
  char scientific[32];
  const auto converted =
      std::to_chars(scientific, scientific + sizeof scientific, value, std::chars_format::scientific);
  if (converted.ec != std::errc{}) varnell::panic("writeFloat: a float did not fit 32 bytes");
  const std::string_view form(scientific, static_cast<std::size_t>(converted.ptr - scientific));

  const bool negative = form.front() == '-';
  const std::size_t e = form.find('e');
  if (e == std::string_view::npos || e + 2 >= form.size()) {
    varnell::panic("writeFloat: scientific form without an exponent");
  }
  char digits[16];
  std::size_t digitCount = 0;
  for (char c : form.substr(negative ? 1 : 0, e - (negative ? 1 : 0))) {
    if (c == '.') continue;
    if (digitCount == sizeof digits) varnell::panic("writeFloat: more digits than a float has");
    digits[digitCount++] = c;
  }
  int exponent = 0;
  for (char c : form.substr(e + 2)) exponent = exponent * 10 + (c - '0');
  if (form[e + 1] == '-') exponent = -exponent;

  // Digits before the decimal point: value = 0.digits x 10^(exponent + 1).
  const int integerDigits = exponent + 1;
  // At most a sign, "0.", 44 zeros and 9 digits (the smallest subnormal),
  // or 39 integer digits (the largest float).
  char plain[64];
  std::size_t length = 0;
  auto put = [&](char c) {
    if (length == sizeof plain) varnell::panic("writeFloat: plain form longer than a float needs");
    plain[length++] = c;
  };
  if (negative) put('-');
  if (integerDigits <= 0) {
    put('0');
    put('.');
    for (int i = 0; i < -integerDigits; ++i) put('0');
    for (std::size_t i = 0; i < digitCount; ++i) put(digits[i]);
  } else {
    const auto whole = static_cast<std::size_t>(integerDigits);
    for (std::size_t i = 0; i < std::max(whole, digitCount); ++i) {
      if (i == whole) put('.');
      put(i < digitCount ? digits[i] : '0');
    }
  }
  buffer.appendSlice(std::string_view(plain, length));
}

}  // namespace varnell::json

namespace varnell::provider {

Error classifyHttpStatus(std::uint16_t status, const model_http::ErrorRecord& record) noexcept {
  // errorForStatusClass answers None for 200; a 200 that is classified here
  // is a failed response all the same.
  if (status == 200) return Error::HttpError;
  return model_http::errorForStatusClass(model_http::statusClass(status), record);
}

void logPost(std::string_view scope, std::string_view localRequestId, const RequestLogArgs& args) {
  if (!util::log::enabled(util::log::Level::info, scope)) return;
  const std::string url = model_http::logSafe(args.url);
  util::log::writeWithRequest(util::log::Level::info, scope, localRequestId, "POST ",
                              std::string_view(url), " body_bytes=", args.bodyBytes,
                              " cache_mode=", args.cacheMode);
}

}  // namespace varnell::provider

namespace varnell::model_http {

void CancelContext::attach(http::Connection& connection) noexcept {
  std::lock_guard lock(mutex_);
  connection_ = &connection;
  if (cancelled_) {
    connection.markClosing();
    connection.shutdownSocket();
  }
}

void CancelContext::detach() noexcept {
  std::lock_guard lock(mutex_);
  connection_ = nullptr;
}

bool CancelContext::cancelled() const noexcept {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

void cancelConnection(CancelContext& context) noexcept {
  std::lock_guard lock(context.mutex_);
  context.cancelled_ = true;
  if (context.connection_ == nullptr) return;
  context.connection_->markClosing();
  context.connection_->shutdownSocket();
}

namespace {

std::string_view trimBlanks(std::string_view text) noexcept {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

bool equalsAsciiCaseless(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  const auto lower = [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::size_t parseHeaderLine(std::span<char, kServerRequestIdCapacity> out,
                            std::string_view head) noexcept {
  std::size_t position = 0;
  while (position < head.size()) {
    const std::size_t end = head.find("\r\n", position);
    const std::string_view line = end == std::string_view::npos
                                      ? head.substr(position)
                                      : head.substr(position, end - position);
    position = end == std::string_view::npos ? head.size() : end + 2;
    if (line.empty()) break;  // the blank line that ends the head
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (!equalsAsciiCaseless(trimBlanks(line.substr(0, colon)), kRequestIdHeader)) continue;
    const std::string_view value = trimBlanks(line.substr(colon + 1));
    const std::size_t copied = std::min(value.size(), out.size());
    std::copy_n(value.data(), copied, out.data());
    return copied;
  }
  return 0;
}

}  // namespace varnell::model_http

namespace varnell::provider {

void shutdownOnCancel(stream_liveness::Key key) noexcept {
  if (key == nullptr) return;
  model_http::cancelConnection(*static_cast<model_http::CancelContext*>(key));
}

}  // namespace varnell::provider
