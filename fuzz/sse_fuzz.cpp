// The server-sent-events line reader and the Messages-API stream reader.
//
// Input: a flags byte (bits 0-1 how the body is framed: until the close,
// Content-Length or chunked; bits 2-7 the line reader's buffer size and the
// read sizes), then the event-stream body.
//
// Properties:
//  - the line reader round-trips: the lines it gives, each followed by a
//    line feed, are the input (the last line may lack its line feed),
//    whatever the buffer size and however the reads are cut;
//  - the stream reader, fed the same body by a loopback peer, ends within a
//    bounded number of calls; it never gives an event and an error
//    together, gives usage at most once, nothing but the end after done,
//    and the end again after the end;
//  - redaction: the request's credential never reaches a log line or the
//    attempt report, whatever the stream echoes (log lines: unless the
//    stream holds another piece of it, see holdsCredentialPiece).
#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/base/text.hpp"
#include "engine/providers/attempt_report.hpp"
#include "engine/providers/dialect.hpp"
#include "engine/providers/exchange.hpp"
#include "engine/providers/sse.hpp"
#include "engine/providers/stream_reader.hpp"
#include "fuzz/fuzz_support.hpp"
#include "fuzz/model_peer.hpp"

namespace {

using harrowby::fuzz::check;
namespace mh = varnell::model_http;
using Kind = varnell::provider::StreamEvent::Kind;

void lineRoundTrip(std::string_view body, std::size_t capacity, std::size_t step) {
  harrowby::fuzz::PieceSource source(body, step);
  varnell::sse::BufferedReader reader(source, capacity);
  varnell::text::Buffer longLine;
  std::string joined;
  for (std::size_t calls = 0;; ++calls) {
    check(calls <= body.size() + 1, "the line reader does not end");
    auto line = varnell::sse::takeLine(reader, longLine, "stream", std::nullopt);
    check(line.has_value(), "the line reader failed on a short input", body);
    if (!line->has_value()) break;
    (void)varnell::sse::parseLine(**line);
    (void)varnell::anthropic::eventType(**line);
    joined.append(**line);
    joined.push_back('\n');
  }
  const bool exact =
      joined == body || (!body.empty() && body.back() != '\n' && joined == std::string(body) + "\n");
  check(exact, "the lines read are not the input", body);
}

varnell::anthropic::ModelCatalog catalog() {
  varnell::anthropic::ModelCatalog out;
  out.dialect = [](std::string_view) { return varnell::dialect::messagesDialect(); };
  out.maxOutputTokens = [](std::string_view) { return 4096u; };
  return out;
}

std::string framed(std::string_view body, unsigned framing, std::size_t step) {
  std::string head = "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\n";
  if (framing == 1)
    return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  if (framing >= 2) {
    std::string out = head + "Transfer-Encoding: chunked\r\n\r\n";
    while (!body.empty()) {
      const std::size_t n = std::min(body.size(), step * 13);
      char size[24];
      std::snprintf(size, sizeof size, "%zx\r\n", n);
      out += size;
      out.append(body.substr(0, n));
      out += "\r\n";
      body.remove_prefix(n);
    }
    return out + "0\r\n\r\n";
  }
  return head + "Connection: close\r\n\r\n" + std::string(body);
}

void streamEvents(std::string_view body, unsigned framing, std::size_t step) {
  harrowby::fuzz::LoopbackPeer::instance().setResponse(framed(body, framing, step));
  harrowby::fuzz::log_capture::take();
  mh::AttemptReport report;
  {
    mh::AttemptReport::Install install(report);
    report.beginModelCall();
    varnell::anthropic::StreamRequest request;
    std::vector<varnell::conversation::RequestMessage> messages{varnell::conversation::RequestMessage{
        varnell::conversation::Role::user,
        {varnell::content::RequestBlock{varnell::content::RequestBlockKind::text, "hi", {}, {}, false}}}};
    request.messages = messages;
    mh::CancelFlag cancel{0};
    request.cancel = &cancel;
    auto opened = varnell::anthropic::openStream(harrowby::fuzz::loopbackEndpoint(), catalog(), request);
    check(opened.has_value(), "the stream did not open",
          opened ? "" : std::string(varnell::errorName(opened.error())));
    mh::Exchange& exchange = **opened;
    std::size_t usage = 0, done = 0;
    const std::size_t bound = 2 * std::count(body.begin(), body.end(), '\n') + 16;
    for (std::size_t calls = 0;; ++calls) {
      check(calls <= bound, "the stream reader does not end", body);
      varnell::provider::NextResult next = varnell::anthropic::readStream(exchange);
      check(!(next.event && next.error != varnell::Error::None), "an event and an error together", body);
      if (next.error != varnell::Error::None) break;
      if (!next.event) {
        check(varnell::anthropic::readStream(exchange).isEnd(), "a call after the end is not the end", body);
        break;
      }
      check(done == 0, "an event after done", body);
      if (next.event->kind == Kind::usage) ++usage;
      if (next.event->kind == Kind::done) ++done;
      check(usage <= 1, "usage reported twice", body);
    }
    exchange.release();
  }
  const std::string logged = harrowby::fuzz::log_capture::take();
  check(harrowby::fuzz::holdsCredentialPiece(body) || !harrowby::fuzz::holdsCredential(logged),
        "a log line shows the credential", harrowby::fuzz::lineHolding(logged));
  const std::string reported = harrowby::fuzz::reportTexts(report);
  check(!harrowby::fuzz::holdsCredential(reported), "the attempt report shows the credential", reported);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  harrowby::fuzz::log_capture::install();
  if (size > 512 * 1024) return 0;
  harrowby::fuzz::Input input(data, size);
  const std::uint8_t flags = input.byte();
  const std::string_view body = input.rest();
  const unsigned framing = flags & 3;
  const std::size_t step = 1 + (flags >> 2);
  const std::size_t capacity = std::size_t{16} << ((flags >> 2) % 10);
  lineRoundTrip(body, capacity, step);
  streamEvents(body, framing, step);
  return 0;
}
