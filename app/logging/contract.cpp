#include "app/logging/contract.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "engine/base/fixed_writer.hpp"
#include "engine/base/json.hpp"

namespace app {

std::string_view exitReasonName(ExitReason reason) noexcept {
  switch (reason) {
    case ExitReason::user_quit:
      return "user_quit";
    case ExitReason::startup_failed:
      return "startup_failed";
    case ExitReason::unknown:
      break;
  }
  return "unknown";
}

}  // namespace app

namespace contract {
namespace {

bool isContinuation(char byte) noexcept { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

bool isAsciiLetter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit(char c) noexcept { return c >= '0' && c <= '9'; }
bool allLetters(std::string_view s) noexcept { return std::all_of(s.begin(), s.end(), isAsciiLetter); }
bool allDigits(std::string_view s) noexcept { return std::all_of(s.begin(), s.end(), isAsciiDigit); }
bool allAlphanumeric(std::string_view s) noexcept {
  return std::all_of(s.begin(), s.end(), [](char c) { return isAsciiLetter(c) || isAsciiDigit(c); });
}

bool equalFolded(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

constexpr std::string_view kIrregularTags[] = {
    "en-GB-oed", "i-ami",   "i-bnn",   "i-default", "i-enochian", "i-hak",
    "i-klingon", "i-lux",   "i-mingo", "i-navajo",  "i-pwn",      "i-tao",
    "i-tay",     "i-tsu",   "sgn-BE-FR", "sgn-BE-NL", "sgn-CH-DE"};

constexpr std::size_t kMaxTagBytes = 35;
constexpr std::size_t kMaxSubtags = 18;

bool wellFormed(std::string_view text) noexcept {
  if (text.empty() || text.size() > kMaxTagBytes) return false;
  std::array<std::string_view, kMaxSubtags> parts;
  std::size_t count = 0;
  for (std::size_t start = 0;;) {
    std::size_t end = text.find('-', start);
    std::string_view part = text.substr(start, end == std::string_view::npos ? end : end - start);
    if (part.empty() || part.size() > 8 || !allAlphanumeric(part) || count == kMaxSubtags) {
      return false;
    }
    parts[count++] = part;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (equalFolded(parts[0], "x")) return count >= 2;
  for (std::string_view irregular : kIrregularTags) {
    if (equalFolded(text, irregular)) return true;
  }

  std::size_t i = 0;
  const std::string_view language = parts[i++];
  if (language.size() < 2 || !allLetters(language)) return false;
  if (language.size() <= 3) {
    for (int ext = 0; ext < 3 && i < count && parts[i].size() == 3 && allLetters(parts[i]); ++ext) ++i;
  }
  if (i < count && parts[i].size() == 4 && allLetters(parts[i])) ++i;
  if (i < count && ((parts[i].size() == 2 && allLetters(parts[i])) ||
                    (parts[i].size() == 3 && allDigits(parts[i])))) {
    ++i;
  }
  const std::size_t firstVariant = i;
  while (i < count && (parts[i].size() >= 5 || (parts[i].size() == 4 && isAsciiDigit(parts[i][0])))) {
    for (std::size_t seen = firstVariant; seen < i; ++seen) {
      if (equalFolded(parts[seen], parts[i])) return false;
    }
    ++i;
  }
  std::array<char, kMaxSubtags> singletons{};
  std::size_t singletonCount = 0;
  while (i < count && parts[i].size() == 1 && !equalFolded(parts[i], "x")) {
    const char singleton = static_cast<char>(std::tolower(static_cast<unsigned char>(parts[i][0])));
    for (std::size_t seen = 0; seen < singletonCount; ++seen) {
      if (singletons[seen] == singleton) return false;
    }
    singletons[singletonCount++] = singleton;
    ++i;
    const std::size_t firstSubtag = i;
    while (i < count && parts[i].size() >= 2) ++i;
    if (i == firstSubtag) return false;
  }
  if (i < count && equalFolded(parts[i], "x")) {
    if (i + 1 == count) return false;
    i = count;
  }
  return i == count;
}

// The value cut to `limit` bytes, backing off over continuation bytes so no
// character is split.
std::string_view cut(std::string_view value, std::size_t limit) noexcept {
  if (value.size() <= limit) return value;
  std::size_t end = limit;
  while (end > 0 && isContinuation(value[end])) --end;
  return value.substr(0, end);
}

void renderMessage(MemberWriter& writer, const void* values) {
  writer.string("message", *static_cast<const std::string_view*>(values));
}

void renderNothing(MemberWriter&, const void*) {}

struct StringMember {
  std::string_view key;
  std::string_view value;
};

void renderStringMember(MemberWriter& writer, const void* values) {
  const auto& member = *static_cast<const StringMember*>(values);
  writer.string(member.key, member.value);
}

Fields stringMember(std::string_view key, std::string_view value) noexcept {
  StringMember member{key, value};
  return Fields::renderFitted(&renderStringMember, &member, false);
}

}  // namespace

LanguageTag LanguageTag::init(std::string_view text) noexcept {
  LanguageTag tag;
  if (wellFormed(text)) {
    tag.text_ = text;
    tag.valid_ = true;
  }
  return tag;
}

void MemberWriter::name(std::string_view key) noexcept {
  if (!first_) out_.byte(',');
  first_ = false;
  out_.byte('"');
  out_.write(key);
  out_.write("\":");
}

void MemberWriter::string(std::string_view key, std::string_view value) noexcept {
  if (limit_ == kMaxLimit && value.size() > kMaxLimit) {
    failed_ = true;
    return;
  }
  name(key);
  out_.byte('"');
  varnell::json::writeEscaped(cut(value, limit_), [this](std::string_view piece) { out_.write(piece); });
  out_.byte('"');
}

void MemberWriter::optionalString(std::string_view key, std::optional<std::string_view> value) noexcept {
  if (value) {
    string(key, *value);
  } else {
    name(key);
    out_.write("null");
  }
}

void MemberWriter::unsignedInteger(std::string_view key, std::uint64_t value) noexcept {
  name(key);
  out_.unsignedDecimal(value);
}

void MemberWriter::optionalUnsigned(std::string_view key, std::optional<std::uint64_t> value) noexcept {
  name(key);
  if (value) {
    out_.unsignedDecimal(*value);
  } else {
    out_.write("null");
  }
}

void MemberWriter::signedInteger(std::string_view key, std::int64_t value) noexcept {
  name(key);
  out_.signedDecimal(value);
}

void MemberWriter::truncatedMark() noexcept {
  name("truncated");
  out_.write("true");
}

bool Fields::render(Fields& out, RenderFn fn, const void* values, std::size_t limit,
                    bool truncated) noexcept {
  varnell::text::FixedWriter writer(out.buffer);
  writer.byte('{');
  MemberWriter members(writer, limit);
  fn(members, values);
  if (truncated) members.truncatedMark();
  writer.byte('}');
  if (members.failed() || writer.overflowed()) return false;
  out.length = writer.size();
  return true;
}

Fields Fields::renderFitted(RenderFn fn, const void* values, bool truncated) noexcept {
  Fields out;
  if (render(out, fn, values, kMaxLimit, truncated)) return out;
  std::size_t low = 0;
  std::size_t high = kMaxLimit;
  while (low < high) {
    const std::size_t probe = (low + high + 1) / 2;
    if (render(out, fn, values, probe, true)) {
      low = probe;
    } else {
      high = probe - 1;
    }
  }
  if (!render(out, fn, values, low, true)) out.length = 0;
  return out;
}

Fields Fields::legacy(std::string_view message, bool overflowed) noexcept {
  return renderFitted(&renderMessage, &message, overflowed);
}

Fields Fields::header(const Header& values) noexcept {
  return renderFitted(
      [](MemberWriter& writer, const void* raw) {
        const auto& header = *static_cast<const Header*>(raw);
        writer.string("product_version", header.productVersion);
        writer.string("build_type", header.buildType);
        writer.string("os", header.os);
        writer.optionalString("os_version", header.osVersion);
        writer.string("arch", header.arch);
        writer.string("ui_language", header.uiLanguage.text());
        writer.optionalString("webview_version", header.webviewVersion);
        writer.optionalString("varnell_version", header.varnellVersion);
        writer.optionalUnsigned("abi_revision", header.abiRevision);
      },
      &values, false);
}

Fields Fields::dropped(std::uint64_t count, std::int64_t firstUnixMs, std::int64_t lastUnixMs) noexcept {
  struct Values {
    std::uint64_t count;
    std::int64_t first;
    std::int64_t last;
  } values{count, firstUnixMs, lastUnixMs};
  return renderFitted(
      [](MemberWriter& writer, const void* raw) {
        const auto& v = *static_cast<const Values*>(raw);
        writer.unsignedInteger("count", v.count);
        writer.signedInteger("first_unix_ms", v.first);
        writer.signedInteger("last_unix_ms", v.last);
      },
      &values, false);
}

Fields Fields::displayLanguage(LanguageTag language) noexcept {
  return stringMember("language", language.text());
}

Fields Fields::started() noexcept { return renderFitted(&renderNothing, nullptr, false); }

Fields Fields::exited(std::string_view reason) noexcept { return stringMember("reason", reason); }

Fields Fields::shutdownReceived(app::ExitReason source) noexcept {
  return stringMember("source", app::exitReasonName(source));
}

Fields Fields::instanceHandoff() noexcept {
  return stringMember("secondary_exit_reason", "single_instance_handoff");
}

Fields Fields::trayCommand(std::uint32_t itemId, TrayResult result) noexcept {
  struct Values {
    std::uint32_t itemId;
    TrayResult result;
  } values{itemId, result};
  return renderFitted(
      [](MemberWriter& writer, const void* raw) {
        const auto& v = *static_cast<const Values*>(raw);
        writer.unsignedInteger("item_id", v.itemId);
        writer.string("result", trayResultName(v.result));
      },
      &values, false);
}

Fields Fields::windowCreated() noexcept { return windowClosed(1); }

Fields Fields::windowClosed(std::uint64_t windowId) noexcept {
  return renderFitted(
      [](MemberWriter& writer, const void* raw) {
        writer.unsignedInteger("window_id", *static_cast<const std::uint64_t*>(raw));
      },
      &windowId, false);
}

Fields Fields::catalogReleaseFailed(std::string_view reason) noexcept {
  return stringMember("reason", reason);
}

std::string_view executionExitName(int code) noexcept {
  switch (code) {
    case 0:
      return "link_closed";
    case 10:
      return "identity_refused";
    case 11:
      return "protocol_violation";
    case 12:
      return "transport_failed";
    case 13:
      return "resource_unavailable";
    case 14:
      return "exit_deadline";
    default:
      return "unknown";
  }
}

std::string_view trayResultName(TrayResult result) noexcept {
  return result == TrayResult::quit_requested ? "quit_requested" : "handled";
}

}  // namespace contract
