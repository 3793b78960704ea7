#include "engine/providers/endpoint_host.hpp"

#include <algorithm>
#include <cstring>

namespace varnell::dialect {
namespace {

char lowerAscii(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool startsWithFolded(std::string_view text, std::string_view prefix) noexcept {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(),
                    [](char a, char b) { return lowerAscii(a) == lowerAscii(b); });
}

void resolveWithOverrides(Dialect& out, void* context, Protocol protocol, std::optional<ModelFamily> family,
                          std::string_view model) {
  const auto* declarations = static_cast<const std::vector<DialectOverride>*>(context);
  out = selectWithOverrides(*declarations, protocol, family, model);
}

}  // namespace

Dialect selectWithOverrides(std::span<const DialectOverride> declarations, Protocol protocol,
                            std::optional<ModelFamily> family, std::string_view model) {
  const DialectOverride* best = nullptr;
  for (const DialectOverride& entry : declarations) {
    if ((entry.protocol & 7u) != (static_cast<std::uint8_t>(protocol) & 7u)) continue;
    if (!startsWithFolded(model, entry.modelPrefix)) continue;
    if (best == nullptr || entry.modelPrefix.size() > best->modelPrefix.size()) best = &entry;
  }
  if (best != nullptr) return best->table;
  return select(protocol, family, model);
}

provider::DialectResolver overrideResolver(const std::vector<DialectOverride>* declarations) {
  return {const_cast<std::vector<DialectOverride>*>(declarations), &resolveWithOverrides};
}

}  // namespace varnell::dialect

namespace varnell::provider {
namespace {

bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

std::optional<int> hexValue(char c) noexcept {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

// Four dot-separated decimal parts 0 to 255, no leading zero.
std::optional<std::array<std::uint8_t, 4>> parseIpv4(std::string_view text) noexcept {
  std::array<std::uint8_t, 4> out{};
  for (std::size_t part = 0; part < 4; ++part) {
    const std::size_t dot = text.find('.');
    const std::string_view digits = part < 3 ? text.substr(0, dot) : text;
    if (part < 3 && dot == std::string_view::npos) return std::nullopt;
    if (digits.empty() || digits.size() > 3 || !std::all_of(digits.begin(), digits.end(), isDigit)) {
      return std::nullopt;
    }
    if (digits.size() > 1 && digits.front() == '0') return std::nullopt;
    int value = 0;
    for (char c : digits) value = value * 10 + (c - '0');
    if (value > 255) return std::nullopt;
    out[part] = static_cast<std::uint8_t>(value);
    if (part < 3) text.remove_prefix(dot + 1);
  }
  return out;
}

int hexDigitValue(char c) noexcept { return *hexValue(c); }

// The host of a URL, percent-decoded, without its brackets; none when it
// does not fit 255 bytes or cannot be read.
std::optional<std::string> urlHost(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return std::nullopt;
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  const std::size_t at = rest.rfind('@');
  if (at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string_view host;
  if (rest.starts_with('[')) {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = rest.substr(0, close + 1);
  } else {
    host = rest.substr(0, rest.find(':'));
  }
  std::string decoded;
  for (std::size_t i = 0; i < host.size(); ++i) {
    if (host[i] == '%' && i + 2 < host.size() && hexValue(host[i + 1]) && hexValue(host[i + 2])) {
      decoded += static_cast<char>(hexDigitValue(host[i + 1]) * 16 + hexDigitValue(host[i + 2]));
      i += 2;
    } else {
      decoded += host[i];
    }
    if (decoded.size() > 255) return std::nullopt;
  }
  if (decoded.empty()) return std::nullopt;
  return decoded;
}

}  // namespace

std::optional<std::array<std::uint8_t, 16>> parseIpv6Literal(std::string_view text) noexcept {
  std::array<std::uint8_t, 16> out{};
  std::array<std::uint16_t, 8> head{};
  std::array<std::uint16_t, 8> tail{};
  std::size_t headCount = 0;
  std::size_t tailCount = 0;
  bool compressed = false;
  std::optional<std::array<std::uint8_t, 4>> ipv4;
  if (text.starts_with("::")) {
    compressed = true;
    text.remove_prefix(2);
  } else if (text.starts_with(':')) {
    return std::nullopt;
  }
  while (!text.empty()) {
    const std::size_t colon = text.find(':');
    const std::string_view group = text.substr(0, colon);
    if (group.find('.') != std::string_view::npos) {
      if (colon != std::string_view::npos) return std::nullopt;
      ipv4 = parseIpv4(group);
      if (!ipv4) return std::nullopt;
      text = {};
      break;
    }
    if (group.empty() || group.size() > 4) return std::nullopt;
    std::uint16_t value = 0;
    for (char c : group) {
      const auto digit = hexValue(c);
      if (!digit) return std::nullopt;
      value = static_cast<std::uint16_t>(value * 16 + *digit);
    }
    auto& groups = compressed ? tail : head;
    auto& count = compressed ? tailCount : headCount;
    if (count >= 8) return std::nullopt;
    groups[count++] = value;
    if (colon == std::string_view::npos) {
      text = {};
      break;
    }
    text.remove_prefix(colon + 1);
    if (text.starts_with(':')) {
      if (compressed) return std::nullopt;
      compressed = true;
      text.remove_prefix(1);
    } else if (text.empty()) {
      return std::nullopt;
    }
  }
  const std::size_t groups = headCount + tailCount + (ipv4 ? 2 : 0);
  if (compressed ? groups > 7 : groups != 8) return std::nullopt;
  for (std::size_t i = 0; i < headCount; ++i) {
    out[2 * i] = static_cast<std::uint8_t>(head[i] >> 8);
    out[2 * i + 1] = static_cast<std::uint8_t>(head[i] & 0xFF);
  }
  std::size_t end = ipv4 ? 12 : 16;
  if (ipv4) std::memcpy(out.data() + 12, ipv4->data(), 4);
  for (std::size_t i = tailCount; i > 0; --i) {
    out[end - 2] = static_cast<std::uint8_t>(tail[i - 1] >> 8);
    out[end - 1] = static_cast<std::uint8_t>(tail[i - 1] & 0xFF);
    end -= 2;
  }
  return out;
}

void checkEndpointHost(EndpointLimit& limit, std::optional<std::string_view> baseUrl) {
  if (!baseUrl) return;
  std::optional<std::string> host;
  try {
    host = urlHost(*baseUrl);
  } catch (...) {
    return;
  }
  if (!host) return;
  std::string_view name = *host;
  const bool bracketed = name.size() >= 2 && name.front() == '[' && name.back() == ']';
  if (bracketed) name = name.substr(1, name.size() - 2);
  if (name.empty() || name.size() > 45 || name.find('%') != std::string_view::npos) return;
  bool literal = !bracketed && parseIpv4(name).has_value();
  if (!literal) {
    if (const auto address = parseIpv6Literal(name)) {
      static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
      literal = std::memcmp(address->data(), kMapped, 12) != 0;
    }
  }
  if (!literal) return;
  const std::lock_guard lock(limit.mutex);
  if (limit.value == 0 || limit.value > EndpointLimit::kIpLiteralLimit) limit.value = EndpointLimit::kIpLiteralLimit;
}

}  // namespace varnell::provider
