#include "engine/rules/digest.hpp"

#include <new>

#include "engine/base/tool_digest.hpp"

namespace varnell::digest {

HexDigest sha256Hex(std::string_view bytes) {
  auto hasher = tools::Sha256::create();
  if (!hasher) throw std::bad_alloc();
  hasher->update(bytes);
  const tools::Digest raw = hasher->finish();
  static constexpr char kHex[] = "0123456789abcdef";
  HexDigest hex{};
  for (std::size_t i = 0; i < raw.size(); ++i) {
    hex[2 * i] = kHex[raw[i] >> 4];
    hex[2 * i + 1] = kHex[raw[i] & 0x0F];
  }
  return hex;
}

}  // namespace varnell::digest
