// The "fields" object of every log record: a fixed 3,840-byte buffer holding
// one compact JSON object, rendered by the emitter before the record is
// queued, the truncation rule that makes every object fit, the members of
// each kind of record, and the language tag check.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace varnell::text {
class FixedWriter;
}

namespace app {

// Why the UI process ends: "unknown", "user_quit", "startup_failed".
enum class ExitReason : std::uint8_t { unknown = 0, user_quit = 1, startup_failed = 2 };
std::string_view exitReasonName(ExitReason reason) noexcept;

}  // namespace app

namespace contract {

inline constexpr std::size_t kFieldBytes = 3840;
inline constexpr std::size_t kMaxLimit = 4096;

inline constexpr std::string_view kProductVersion = "0.3.2";
inline constexpr std::string_view kBuildType = "development";
inline constexpr std::string_view kArch = "x86_64";
inline constexpr std::string_view kVarnellVersion = "0.18.0-fork.1";
inline constexpr std::uint64_t kAbiRevision = 30;

// Either a well-formed language tag (the checked text itself) or "invalid".
class LanguageTag {
 public:
  // Well-formed per the tag grammar: 1 to 35 bytes, subtags of 1 to 8 ASCII
  // letters or digits, private-use tags, the 17 irregular grandfathered
  // tags, or language, extended languages, script, region, variants (none
  // repeated), extensions (no singleton repeated) and a private-use part.
  static LanguageTag init(std::string_view text) noexcept;

  std::string_view text() const noexcept { return text_; }
  bool valid() const noexcept { return valid_; }

 private:
  std::string_view text_ = "invalid";
  bool valid_ = false;
};

// Writes members into a field buffer under a byte limit for string values.
class MemberWriter {
 public:
  MemberWriter(varnell::text::FixedWriter& out, std::size_t limit) noexcept
      : out_(out), limit_(limit) {}

  void string(std::string_view key, std::string_view value) noexcept;
  void optionalString(std::string_view key, std::optional<std::string_view> value) noexcept;
  void unsignedInteger(std::string_view key, std::uint64_t value) noexcept;
  void optionalUnsigned(std::string_view key, std::optional<std::uint64_t> value) noexcept;
  void signedInteger(std::string_view key, std::int64_t value) noexcept;
  // The closing "truncated": true member.
  void truncatedMark() noexcept;
  bool failed() const noexcept { return failed_; }

 private:
  void name(std::string_view key) noexcept;

  varnell::text::FixedWriter& out_;
  std::size_t limit_;
  bool first_ = true;
  bool failed_ = false;
};

// Writes one kind's members in order; `values` is the kind's own record.
using RenderFn = void (*)(MemberWriter& writer, const void* values);

// The values of the "log.header" record.
struct Header {
  std::string_view productVersion = kProductVersion;
  std::string_view buildType = kBuildType;
  std::string_view os;
  std::optional<std::string_view> osVersion;
  std::string_view arch = kArch;
  LanguageTag uiLanguage;
  std::optional<std::string_view> webviewVersion;
  std::optional<std::string_view> varnellVersion;
  std::optional<std::uint64_t> abiRevision;
};

enum class TrayResult : std::uint8_t { handled = 0, quit_requested = 1 };

struct Fields {
  std::uint64_t length = 0;
  std::array<char, kFieldBytes> buffer;

  std::string_view text() const noexcept { return {buffer.data(), length}; }

  // One render: "{", the members, "truncated":true when asked, "}". String
  // values are first cut to `limit` bytes without splitting a character;
  // with the limit 4,096 a longer value fails, and so does an object that
  // does not fit the buffer.
  // False when the render fails (`out` is then unspecified).
  static bool render(Fields& out, RenderFn fn, const void* values, std::size_t limit,
                     bool truncated) noexcept;
  // The truncation rule: the render with the limit 4,096, else the largest
  // limit whose render with "truncated" fits.
  static Fields renderFitted(RenderFn fn, const void* values, bool truncated) noexcept;

  // {"message": text}; `overflowed` when the emitter's text did not fit its
  // 4,096-byte buffer (it then holds the first 4,096 bytes).
  static Fields legacy(std::string_view message, bool overflowed) noexcept;
  static Fields header(const Header& values) noexcept;
  static Fields dropped(std::uint64_t count, std::int64_t firstUnixMs, std::int64_t lastUnixMs) noexcept;
  static Fields displayLanguage(LanguageTag language) noexcept;
  static Fields started() noexcept;  // {}
  static Fields exited(std::string_view reason) noexcept;
  static Fields shutdownReceived(app::ExitReason source) noexcept;
  static Fields instanceHandoff() noexcept;
  static Fields trayCommand(std::uint32_t itemId, TrayResult result) noexcept;
  static Fields windowCreated() noexcept;  // window_id 1
  static Fields windowClosed(std::uint64_t windowId) noexcept;
  static Fields catalogReleaseFailed(std::string_view reason) noexcept;
};

// The name the execution process's exit status goes by in "app.exited":
// 0 "link_closed", 10 "identity_refused", 11 "protocol_violation",
// 12 "transport_failed", 13 "resource_unavailable", 14 "exit_deadline";
// "unknown" for any other status.
std::string_view executionExitName(int code) noexcept;

// "handled", "quit_requested".
std::string_view trayResultName(TrayResult result) noexcept;

}  // namespace contract
