// Report text and credential redaction. Every text that goes into an attempt
// report, a provider error line or a log line built from outside data is made
// into one printable line and stripped of anything that looks like a
// credential. The request's own credential is never kept for this: only its
// tag (length and wyhash), which lets the redaction recognise it.
//
// The buffer functions are pure, work on caller buffers, never allocate and
// never fail; a destination that is too small gives a shorter or cut result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace varnell::model_http {

// What the redaction knows of a credential: the length and wyhash (seed 0)
// of its last blank-separated word. A tag that is not present matches nothing.
struct CredentialTag {
  std::uint64_t length = 0;
  std::uint64_t hash = 0;
  bool present = false;

  // The tag of the word after the last blank of `credentialText` (the whole
  // text without a blank), so "Bearer <token>" is tagged by the token. Words
  // shorter than 8 bytes give a tag that is not present.
  static CredentialTag init(std::string_view credentialText) noexcept;

  bool operator==(const CredentialTag&) const = default;
};

inline constexpr std::size_t kMinTaggedCredentialBytes = 8;
inline constexpr std::string_view kRedacted = "[REDACTED]";
// The printable form of a report text is taken in a buffer of this size.
inline constexpr std::size_t kReportTextLimit = 8192;

// Writes the printable form of `text` from the start of `destination`: bytes
// 0x00-0x20 and 0x7F, stray and broken UTF-8 bytes become one blank each, a
// C1 control (U+0080-U+009F) one blank for its two bytes, everything else is
// copied. Stops at the end of the text, when the destination is full, or
// before a UTF-8 sequence that would not fit whole. Returns the bytes written.
std::size_t appendReportText(std::span<char> destination, std::string_view text) noexcept;

struct Redacted {
  std::size_t length = 0;  // bytes written
  bool cut = false;        // the destination could not take everything

  bool operator==(const Redacted&) const = default;
};

// Copies `text` into `destination` with every credential it recognises
// replaced by "[REDACTED]": the tagged credential anywhere, tokens with a
// known prefix, the token after "Bearer ", the values of credential keys
// such as "api_key=" or "password:" (for a value "Basic", the encoded
// credential after it). A cut output never ends inside a UTF-8 sequence.
Redacted redactCredentials(std::span<char> destination, std::string_view text,
                           const CredentialTag& tag) noexcept;

// The detail step every report text goes through: the printable form in an
// 8 KiB buffer; when `text` is longer than 8 KiB and the tag is present, the
// last (tag length - 1) printable bytes are dropped so a credential cut at
// the limit cannot show half; then the redaction into `destination`. Cut when
// the printable form is shorter than `text` or the redaction was cut.
Redacted writeDetail(std::span<char> destination, std::string_view text,
                     const CredentialTag& tag) noexcept;

// logSafe looks at most at this many bytes of a text and writes at most this
// many bytes (plus the cut marker), so its piece fits one 8 KiB log line.
inline constexpr std::size_t kLogSafeLimit = 4096;

// A log piece for text from outside (request and response bodies, tool input
// written by the model, URLs that may carry user info or query keys):
// credentials redacted as above and the user information of a URL
// ("https://[REDACTED]@host"); control bytes shown as escapes ("\n", "\r",
// "\t", "\xHH"), C1 controls as "\u0080".."\u009f", bytes that are not
// UTF-8 as "\xHH"; so no secret reaches a log and no log line can be forged.
// Backslashes are left as they are. A longer text is cut first (also
// dropping a trailing partial word and, with a tag, tag length - 1 further
// bytes, so a credential cut in two cannot show half) and the output ends
// with " [<n> bytes cut]", n being the bytes of `text` not shown.
std::string logSafe(std::string_view text, const CredentialTag& tag);

}  // namespace varnell::model_http
