#include "engine/providers/http_pieces.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "engine/providers/attempt_report.hpp"
#include "engine/providers/http_errors.hpp"

namespace varnell::model_http {
namespace {

bool equalsIgnoreCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool hasNoBody(std::uint16_t status) noexcept {
  return (status >= 100 && status <= 199) || status == 204 || status == 304;
}

// The server request id of a head: the first name of the list that occurs
// on a line with a non-empty value, and the first such line's value.
std::string_view serverRequestId(const http::ResponseHead& head) noexcept {
  for (std::string_view name : kRequestIdHeaders) {
    for (const http::HeaderField& field : head.fields) {
      if (!field.value.empty() && equalsIgnoreCase(field.name, name)) return field.value;
    }
  }
  return {};
}

}  // namespace

std::expected<void, Error> sendHead(http::Connection& connection, std::string_view body) {
  http::StandardHeaders& headers = connection.request().headers;
  if (headers.acceptEncoding.isDefault()) {
    headers.acceptEncoding = http::HeaderSetting::replace(kAcceptEncoding);
  }
  if (headers.userAgent.isDefault()) headers.userAgent = http::HeaderSetting::replace(kUserAgent);

  auto failed = [&connection](Error error) -> std::expected<void, Error> {
    connection.markClosing();
    return std::unexpected(error);
  };
  auto head = connection.sendHead(http::OutgoingBody::ofLength(body.size()));
  if (!head) return failed(head.error());
  if (body.empty()) return {};  // the head alone completed the request
  auto written = connection.writeBody(body);
  if (!written) return failed(written.error());
  auto finished = connection.finishBody();
  if (!finished) return failed(finished.error());
  return {};
}

void setKeepAlive(http::Request& request) {
  if (!request.headers.connection.isDefault()) return;
  const bool extraConnection =
      std::any_of(request.extraHeaders.begin(), request.extraHeaders.end(),
                  [](const http::Header& header) { return equalsIgnoreCase(header.name, "connection"); });
  request.headers.connection =
      extraConnection ? http::HeaderSetting::omit() : http::HeaderSetting::replace("keep-alive");
}

std::expected<http::ResponseHead, Error> receiveHead(http::Connection& connection) {
  auto head = connection.receiveHead();
  if (!head) return head;
  if (hasNoBody(head->status)) connection.markClosing();
  return head;
}

void parseResponseHead(std::uint16_t status, const http::ResponseHead& head,
                       std::string_view authorization) {
  AttemptReport* report = AttemptReport::current();
  if (report == nullptr) return;
  const std::string_view requestId = serverRequestId(head);
  const std::optional<std::uint64_t> retryAfter = parseRetryAfter(head.bytes);
  const CredentialTag tag = CredentialTag::init(authorization);

  report->latestStatus = status;
  report->latestStatusPresent = true;
  report->latestRetryAfterMs = retryAfter.value_or(0);
  report->latestRetryAfterPresent = retryAfter.has_value();
  report->latestRequestId.clear();
  report->credentialTag = tag;
  report->latestRequestId.assignDetail(requestId, tag);

  AttemptEntry* entry = report->newestEntry();
  if (entry != nullptr && !entry->httpStatusPresent) {
    entry->httpStatus = status;
    entry->httpStatusPresent = true;
    entry->requestId.assignDetail(requestId, tag);
  }
}

void closeConnection(std::optional<http::Client>& client) noexcept { client.reset(); }

std::string unreachableMessage(Error error) {
  constexpr std::string_view kLead = "Could not reach the model endpoint: ";
  constexpr std::string_view kFallback = "Could not reach the model endpoint.";
  std::array<char, 96> text{};
  const std::string_view name = errorName(error);
  const std::size_t length = kLead.size() + name.size() + 1;
  if (length > text.size()) return std::string(kFallback);
  std::memcpy(text.data(), kLead.data(), kLead.size());
  std::memcpy(text.data() + kLead.size(), name.data(), name.size());
  text[length - 1] = '.';
  return std::string(text.data(), length);
}

void unreachableText(Error error) {
  AttemptReport* report = AttemptReport::current();
  if (report == nullptr) return;
  report->setEndpointFailure(FailureKind::connection, unreachableMessage(error));
}

bool isConnectionError(Error error) noexcept {
  switch (error) {
    case Error::WriteFailed:
    case Error::ConnectionResetByPeer:
    case Error::EndOfStream:
    case Error::BrokenPipe:
    case Error::ReadFailed:
    case Error::ConnectionRefused:
    case Error::NetworkUnreachable:
    case Error::TlsInitializationFailed:
    case Error::HttpConnectionClosing:
    case Error::ConnectionTimedOut:
    case Error::ConnectFailed:
    case Error::TemporaryNameServerFailure:
    case Error::UnexpectedReadFailure:
    case Error::UnexpectedWriteFailure:
      return true;
    default:
      return false;
  }
}

}  // namespace varnell::model_http
