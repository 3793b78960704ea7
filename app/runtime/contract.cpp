#include "app/runtime/contract.hpp"

#include <algorithm>
#include <array>

namespace contract {

namespace {

bool isTokenByte(char c) noexcept {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

char lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool equalsIgnoreCase(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

constexpr std::array<std::string_view, 11> kManaged = {
    "host",    "content-length", "transfer-encoding", "connection",      "keep-alive",
    "te",      "trailer",        "upgrade",           "proxy-connection", "accept-encoding",
    "user-agent"};

}  // namespace

bool validHeaderName(std::string_view name) noexcept {
  return !name.empty() && std::all_of(name.begin(), name.end(), isTokenByte);
}

bool isEngineManagedHeader(std::string_view name) noexcept {
  return std::any_of(kManaged.begin(), kManaged.end(),
                     [name](std::string_view managed) { return equalsIgnoreCase(name, managed); });
}

bool validHeaderValue(std::string_view value) noexcept {
  if (!value.empty()) {
    char first = value.front();
    char last = value.back();
    if (first == ' ' || first == '\t' || last == ' ' || last == '\t') return false;
  }
  return std::all_of(value.begin(), value.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte != 0x7f);
  });
}

}  // namespace contract
