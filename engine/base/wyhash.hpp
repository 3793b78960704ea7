// wyhash, final version 4 with its default secret: the engine's 64-bit
// non-cryptographic hash (credential tags, request-record ids, the stall and
// test-integrity gates' keys, the read tracker's content hash). A one-shot
// form over a whole text and a streaming form over pieces that gives the same
// value as the one-shot form over their concatenation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace varnell::wyhash {

// The hash of `bytes` with `seed`.
std::uint64_t hash(std::string_view bytes, std::uint64_t seed) noexcept;

// The hash of a text given in pieces of any size: update with each piece in
// order, then finish once. Holds at most 64 bytes of the text at a time.
class Stream {
 public:
  explicit Stream(std::uint64_t seed) noexcept;

  void update(std::string_view bytes) noexcept;
  // The hash of everything fed so far; the stream may not be fed afterwards.
  std::uint64_t finish() const noexcept;

 private:
  void bulk(const unsigned char* block) noexcept;  // one 48-byte block

  std::uint64_t seed_ = 0;
  std::uint64_t see1_ = 0;
  std::uint64_t see2_ = 0;
  std::uint64_t length_ = 0;
  bool bulked_ = false;  // at least one 48-byte block went through bulk
  // The 16 bytes before pending_ (the end of the last bulk block), then the
  // bytes not yet hashed.
  std::array<unsigned char, 16> previous_{};
  std::array<unsigned char, 48> pending_{};
  std::size_t pendingSize_ = 0;
};

}  // namespace varnell::wyhash
