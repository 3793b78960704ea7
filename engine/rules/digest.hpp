// SHA-256 digests written as lowercase hexadecimal text, the form in which
// project rule requests name paths and contents.
#pragma once

#include <array>
#include <string_view>

namespace varnell::digest {

// 64 lowercase hexadecimal characters, no terminator.
using HexDigest = std::array<char, 64>;

// The SHA-256 of the bytes as 64 lowercase hexadecimal characters. The digest
// itself cannot fail; allocation failure of the digest context throws
// std::bad_alloc.
HexDigest sha256Hex(std::string_view bytes);

inline std::string_view view(const HexDigest& digest) noexcept {
  return {digest.data(), digest.size()};
}

}  // namespace varnell::digest
