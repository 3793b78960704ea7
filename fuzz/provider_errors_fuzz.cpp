// Provider error bodies, HTTP status handling and the credential redaction
// every text from a model server goes through.
//
// Input: a byte choosing the credential's length (8 to 64), the credential's
// bytes (mapped to printable ASCII without blanks or backslash), a 16-bit
// status, a piece for the reason phrase or Location, then the body.
//
// Properties:
//  - redaction: the credential never stands whole in any output, log line
//    or attempt report made from the input (escaped outputs: unless the
//    input holds another piece of it, see holdsCredentialPiece, shorter for
//    a short credential); and where the input holds no other piece of it,
//    the plain redaction copies no 8-byte piece of it;
//  - the status class and the engine error agree (200 is the only success);
//  - a Retry-After never asks for more than a minute.
#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/providers/attempt_report.hpp"
#include "engine/providers/http_errors.hpp"
#include "engine/providers/provider_errors.hpp"
#include "engine/providers/redaction.hpp"
#include "fuzz/fuzz_support.hpp"
#include "fuzz/model_peer.hpp"

namespace {

using harrowby::fuzz::check;
namespace mh = varnell::model_http;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  harrowby::fuzz::log_capture::install();
  if (size > 256 * 1024) return 0;
  harrowby::fuzz::Input input(data, size);
  const std::size_t length = 8 + input.byte() % 57;
  std::string credential(input.take(length));
  credential.resize(length, 'k');
  // Printable ASCII without blanks and without the backslash, as real
  // credentials are: escapes then start with a byte no credential holds.
  for (char& c : credential) {
    c = static_cast<char>(33 + static_cast<unsigned char>(c) % 94);
    if (c == '\\') c = '/';
  }
  // An escape's tail ("x1f") can stand for up to three bytes of the
  // credential's start, so for a short credential a shorter partial echo
  // already spells it in an escaped text.
  const std::size_t echoLength = std::min<std::size_t>(8, length - 3);
  const auto status = static_cast<std::uint16_t>(input.byte() << 8 | input.byte());
  const std::string_view reason = input.piece();
  const std::string_view body = input.rest();
  const std::string authorization = "Bearer " + credential;
  const mh::CredentialTag tag = mh::CredentialTag::init(authorization);
  harrowby::fuzz::log_capture::take();

  // The redaction steps themselves.
  std::vector<char> buffer(body.size() * 2 + 64);
  const mh::Redacted redacted = mh::redactCredentials(buffer, body, tag);
  const std::string_view plain(buffer.data(), redacted.length);
  check(!redacted.cut, "the redaction was cut in a buffer twice the text's size", body);
  check(!harrowby::fuzz::holdsCredential(plain, credential), "redaction left the credential", plain);
  if (!harrowby::fuzz::holdsCredentialPiece(body, credential)) {
    check(!harrowby::fuzz::holdsCredentialPiece(plain, credential),
          "redaction left a piece of the credential", plain);
  }
  // Escapes in a log piece could spell the credential from a partial echo.
  const bool whole = !harrowby::fuzz::holdsCredentialPiece(body, credential, echoLength) &&
                     !harrowby::fuzz::holdsCredentialPiece(reason, credential, echoLength);
  const std::string safe = mh::logSafe(body, tag);
  if (whole) check(!harrowby::fuzz::holdsCredential(safe, credential), "logSafe left the credential", safe);
  std::array<char, 1024> detail{};
  const mh::Redacted shown = mh::writeDetail(detail, body, tag);
  check(!harrowby::fuzz::holdsCredential(std::string_view(detail.data(), shown.length), credential),
        "the detail step left the credential", body);

  // What an error body says, and the status.
  const varnell::provider_errors::ErrorBody parsed = varnell::provider_errors::parseErrorBody(body);
  (void)parsed;
  (void)varnell::provider_errors::isOverloaded(body);
  if (varnell::provider_errors::mentionsTokenLimit(body))
    (void)varnell::provider_errors::isContextOverflow(body);
  const mh::StatusClass statusClass = mh::statusClass(status);
  check((statusClass == mh::StatusClass::ok) == (status == 200), "only 200 is a success",
        std::to_string(status));
  const mh::ErrorRecord record = mh::classifyRejection(status, body);
  const varnell::Error error = mh::errorForStatusClass(statusClass, record);
  check((error == varnell::Error::None) == (statusClass == mh::StatusClass::ok),
        "a failed status gives no error", std::to_string(status));
  if (auto wait = mh::parseRetryAfterAt(body, 1797553695)) {
    check(*wait <= mh::kMaxRetryAfterMs, "a Retry-After asks for more than a minute", body);
  }

  // The failure paths that log and report the response.
  mh::AttemptReport report;
  report.credentialTag = tag;
  {
    mh::AttemptReport::Install install(report);
    report.beginModelCall();
    report.noteRequest("{}");
    harrowby::fuzz::PieceSource source(body, 1 + body.size() % 97);
    (void)mh::handleFailedResponse("req_fuzz", status, reason, source, authorization);
    mh::logResponseHead("req_fuzz", status, reason, 1, authorization);
    mh::logHttpError("client", "req_fuzz", status, reason, safe, tag);
    varnell::provider_errors::streamErrorText(body);
    if (auto location = mh::redirectLocation(status, reason)) {
      mh::ReportText<768> target;
      if (auto text = mh::redirectTargetText(target, *location, authorization)) {
        check(!harrowby::fuzz::holdsCredential(*text, credential), "a redirect target shows the credential",
              *text);
      }
      mh::refuseRedirect("req_fuzz", status, reason, *location, authorization);
    }
  }
  const std::string logged = harrowby::fuzz::log_capture::take();
  check(!whole || !harrowby::fuzz::holdsCredential(logged, credential), "a log line shows the credential",
        harrowby::fuzz::lineHolding(logged, credential));
  const std::string reported = harrowby::fuzz::reportTexts(report);
  check(!harrowby::fuzz::holdsCredential(reported, credential), "the attempt report shows the credential",
        reported);
  return 0;
}
