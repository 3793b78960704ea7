// What the fuzz targets share: the entry point's declaration, a reader that
// takes typed pieces from the input bytes, the property check, the capture
// of the engine's log lines, a loopback HTTP peer that answers with chosen
// bytes, and the credential the redaction properties look for.
//
// A target is built twice: with the replay driver (replay_main.cpp) into an
// ordinary sanitized test binary that runs it over its corpus and
// reproducers, and with a coverage-guided engine for long runs (make fuzz).
// Anything that starts threads or opens sockets does so on the first input,
// never before: the engine's fork server copies the process before that.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace harrowby::fuzz {

// A credential without a known prefix and without blanks, so that only its
// tag can find it in a text.
inline constexpr std::string_view kCredential = "3f2a9c0d8e7b6a5f4e3d2c1b0a99887766554433";

// Stops the process (a crash for the fuzzing engine, a failure for the replay
// driver) with "fuzz property failed: <what>" and the detail, shown escaped,
// when the condition does not hold.
void check(bool condition, std::string_view what, std::string_view detail = {});

// The text without the blanks JSON and paths allow around them (space,
// tab, carriage return, line feed).
std::string_view trimmed(std::string_view text) noexcept;

// The bytes shown with control and non-ASCII bytes as \xHH, at most 600 of
// them.
std::string shown(std::string_view bytes);

// Typed pieces taken from the front of the input; a piece asked for past the
// end is zero or empty.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) noexcept
      : bytes_(reinterpret_cast<const char*>(data), size) {}
  explicit Input(std::string_view bytes) noexcept : bytes_(bytes) {}

  bool empty() const noexcept { return bytes_.empty(); }
  std::size_t size() const noexcept { return bytes_.size(); }
  std::uint8_t byte() noexcept;
  bool flag() noexcept { return (byte() & 1) != 0; }
  std::uint32_t u32() noexcept;
  std::uint64_t u64() noexcept;
  // Up to n bytes.
  std::string_view take(std::size_t n) noexcept;
  // A piece whose length is the next byte (0-255), or with the top bit set
  // the next two bytes (0-32767).
  std::string_view piece() noexcept;
  // Everything left.
  std::string_view rest() noexcept;

 private:
  std::string_view bytes_;
};

// The engine's log lines, written at the debug level while targets run:
// standard error is a memory file from the first install on (sanitizer
// reports keep the original standard error).
namespace log_capture {
void install();
// The lines written since the last take, and forgets them.
std::string take();
}  // namespace log_capture

// True when the text holds the whole credential.
bool holdsCredential(std::string_view text, std::string_view credential = kCredential);

// True when the text, with every whole occurrence of the credential taken
// out, still holds a piece of it `pieceLength` bytes long. Such an input can
// spell the credential by itself in a log line (a partial echo joined to the
// escape of a control byte before it), which no redaction can tell from
// text: the redaction properties hold for the other inputs.
bool holdsCredentialPiece(std::string_view text, std::string_view credential = kCredential,
                          std::size_t pieceLength = 8);

// The first line of the text that holds the credential (for a failure's
// detail), or the text when none does.
std::string_view lineHolding(std::string_view text, std::string_view credential = kCredential);

// A plain HTTP peer on 127.0.0.1: every connection has its request (head and
// Content-Length body) read, gets the response set last, and is closed.
// Started on first use; one connection at a time.
class LoopbackPeer {
 public:
  static LoopbackPeer& instance();
  std::uint16_t port() const noexcept { return port_; }
  std::string url(std::string_view path) const;
  void setResponse(std::string bytes);
  // The requests served since the last call.
  std::size_t takeServed();

 private:
  LoopbackPeer();
  void serve();
  std::uint16_t port_ = 0;
  int listener_ = -1;
};

// A private folder made once per process (removed at exit).
const std::string& scratchDirectory();

// Empties a folder (not the folder itself).
void clearDirectory(const std::string& path);

}  // namespace harrowby::fuzz
