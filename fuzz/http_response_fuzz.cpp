// The HTTP response head and body readers (Content-Length, chunked, until
// the close) as the model executor meets them: a loopback peer answers the
// executor's POST with the input's bytes, and the open response's body is
// read to its end.
//
// Input: a flags byte (bit 0 a streaming request, bits 1-7 choose the read
// sizes), then the response bytes.
//
// Properties:
//  - redaction: the request's credential, whatever the response echoes in
//    its status line, headers or body, never reaches a log line or the
//    attempt report (log lines: unless the response holds a piece of it
//    beside it, see holdsCredentialPiece);
//  - a body read never yields more bytes than the peer sent, and a whole
//    body stays within its 1 MiB limit;
//  - a Retry-After never asks for more than a minute;
//  - every input ends in bounded time (the engine's time limit).
#include <algorithm>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/providers/attempt_report.hpp"
#include "engine/providers/executor.hpp"
#include "fuzz/fuzz_support.hpp"
#include "fuzz/model_peer.hpp"

namespace {

using harrowby::fuzz::check;
namespace mh = varnell::model_http;

constexpr std::string_view kBody = R"({"model":"duvide-sonnet-4-6","max_tokens":16})";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  harrowby::fuzz::log_capture::install();
  if (size > 1024 * 1024) return 0;
  harrowby::fuzz::Input input(data, size);
  const std::uint8_t flags = input.byte();
  const bool streaming = (flags & 1) != 0;
  const std::size_t readSize = 1 + (static_cast<std::size_t>(flags >> 1) * 37) % 9000;
  const std::string_view response = input.rest();

  mh::Endpoint& target = harrowby::fuzz::loopbackEndpoint();
  harrowby::fuzz::LoopbackPeer::instance().setResponse(std::string(response));
  harrowby::fuzz::log_capture::take();

  mh::AttemptReport report;
  std::size_t bodyBytes = 0;
  {
    mh::AttemptReport::Install install(report);
    report.beginModelCall();
    std::optional<std::uint64_t> retryAfter;
    auto result = mh::execute(target, kBody, streaming, nullptr, &retryAfter, 4096);
    if (retryAfter) check(*retryAfter <= mh::kMaxRetryAfterMs, "a Retry-After asks for more than a minute");
    if (result) {
      if (auto* whole = std::get_if<mh::FullBody>(&*result)) {
        check(whole->body.size() <= mh::kMaxFullBodyBytes, "a whole body passed its limit");
        bodyBytes = whole->body.size();
      } else {
        auto& open = std::get<mh::StreamingResponse>(*result);
        std::vector<char> buffer(readSize);
        for (;;) {
          auto got = open.connection().readBody(buffer);
          if (!got || *got == 0) break;
          bodyBytes += *got;
          check(bodyBytes <= response.size(), "the body reader gave more bytes than were sent");
        }
        open.release();
      }
    }
  }
  check(bodyBytes <= response.size(), "a body larger than the response");
  const std::string logged = harrowby::fuzz::log_capture::take();
  check(harrowby::fuzz::holdsCredentialPiece(response) || !harrowby::fuzz::holdsCredential(logged),
        "a log line shows the credential", harrowby::fuzz::lineHolding(logged));
  const std::string reported = harrowby::fuzz::reportTexts(report);
  check(!harrowby::fuzz::holdsCredential(reported), "the attempt report shows the credential", reported);
  check(harrowby::fuzz::LoopbackPeer::instance().takeServed() > 0, "the request never reached the peer");
  return 0;
}
