// What the targets that talk to a model server share: an endpoint on the
// loopback peer holding the known credential, a byte source that hands out
// a buffer in pieces of changing sizes, and the texts of an attempt report.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "engine/providers/attempt_report.hpp"
#include "engine/providers/executor.hpp"
#include "engine/providers/sse.hpp"

namespace harrowby::fuzz {

// A Messages-API endpoint whose URL is the loopback peer's and whose plain
// token is kCredential; made on first use and kept for the process.
varnell::model_http::Endpoint& loopbackEndpoint();

// The bytes in pieces: `step` bytes first, then 1 to 61 bytes, changing with
// every read.
class PieceSource final : public varnell::sse::ByteSource {
 public:
  PieceSource(std::string_view bytes, std::size_t step) noexcept : bytes_(bytes), step_(step) {}
  std::expected<std::size_t, varnell::Error> read(std::span<char> buffer) override;

 private:
  std::string_view bytes_;
  std::size_t step_;
};

// Every text an attempt report holds, one per line.
std::string reportTexts(const varnell::model_http::AttemptReport& report);

}  // namespace harrowby::fuzz
