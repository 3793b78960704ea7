#include "engine/base/wyhash.hpp"

#include <algorithm>
#include <cstring>

#include "engine/base/int128.hpp"

namespace varnell::wyhash {
namespace {

constexpr std::array<std::uint64_t, 4> kSecret = {0xa0761d6478bd642full, 0xe7037ed1a0b428dbull,
                                                  0x8ebc6af09c88c6e3ull, 0x589965cc75374cc3ull};

inline void multiply(std::uint64_t& a, std::uint64_t& b) noexcept {
  u128 product = static_cast<u128>(a) * b;
  a = static_cast<std::uint64_t>(product);
  b = static_cast<std::uint64_t>(product >> 64);
}

inline std::uint64_t mix(std::uint64_t a, std::uint64_t b) noexcept {
  multiply(a, b);
  return a ^ b;
}

// Little-endian reads, whatever the machine's byte order.
inline std::uint64_t read64(const unsigned char* p) noexcept {
  std::uint64_t v = 0;
  for (int k = 7; k >= 0; --k) v = (v << 8) | p[k];
  return v;
}
inline std::uint64_t read32(const unsigned char* p) noexcept {
  return static_cast<std::uint64_t>(p[0]) | static_cast<std::uint64_t>(p[1]) << 8 |
         static_cast<std::uint64_t>(p[2]) << 16 | static_cast<std::uint64_t>(p[3]) << 24;
}
inline std::uint64_t read3(const unsigned char* p, std::size_t k) noexcept {
  return static_cast<std::uint64_t>(p[0]) << 16 | static_cast<std::uint64_t>(p[k >> 1]) << 8 | p[k - 1];
}

inline std::uint64_t initialSeed(std::uint64_t seed) noexcept {
  return seed ^ mix(seed ^ kSecret[0], kSecret[1]);
}

// The words a text of at most 16 bytes contributes.
inline void shortWords(const unsigned char* p, std::size_t len, std::uint64_t& a,
                       std::uint64_t& b) noexcept {
  if (len >= 4) {
    a = (read32(p) << 32) | read32(p + ((len >> 3) << 2));
    b = (read32(p + len - 4) << 32) | read32(p + len - 4 - ((len >> 3) << 2));
  } else if (len > 0) {
    a = read3(p, len);
  }
}

// The 16-byte rounds over the last 17 to 48 bytes and the final two words;
// p[i - 16 .. i) must be readable even when i is below 16.
inline void tailWords(const unsigned char* p, std::size_t i, std::uint64_t& seed, std::uint64_t& a,
                      std::uint64_t& b) noexcept {
  while (i > 16) {
    seed = mix(read64(p) ^ kSecret[1], read64(p + 8) ^ seed);
    i -= 16;
    p += 16;
  }
  a = read64(p + i - 16);
  b = read64(p + i - 8);
}

inline std::uint64_t finalMix(std::uint64_t a, std::uint64_t b, std::uint64_t seed,
                              std::uint64_t len) noexcept {
  a ^= kSecret[1];
  b ^= seed;
  multiply(a, b);
  return mix(a ^ kSecret[0] ^ len, b ^ kSecret[1]);
}

}  // namespace

std::uint64_t hash(std::string_view bytes, std::uint64_t seed) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t len = bytes.size();
  const auto& s = kSecret;
  seed = initialSeed(seed);
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  if (len <= 16) {
    shortWords(p, len, a, b);
  } else {
    std::size_t i = len;
    if (i > 48) {
      std::uint64_t see1 = seed;
      std::uint64_t see2 = seed;
      do {
        seed = mix(read64(p) ^ s[1], read64(p + 8) ^ seed);
        see1 = mix(read64(p + 16) ^ s[2], read64(p + 24) ^ see1);
        see2 = mix(read64(p + 32) ^ s[3], read64(p + 40) ^ see2);
        p += 48;
        i -= 48;
      } while (i > 48);
      seed ^= see1 ^ see2;
    }
    tailWords(p, i, seed, a, b);
  }
  return finalMix(a, b, seed, len);
}

Stream::Stream(std::uint64_t seed) noexcept : seed_(initialSeed(seed)) {}

void Stream::bulk(const unsigned char* block) noexcept {
  const auto& s = kSecret;
  if (!bulked_) {
    see1_ = seed_;
    see2_ = seed_;
    bulked_ = true;
  }
  seed_ = mix(read64(block) ^ s[1], read64(block + 8) ^ seed_);
  see1_ = mix(read64(block + 16) ^ s[2], read64(block + 24) ^ see1_);
  see2_ = mix(read64(block + 32) ^ s[3], read64(block + 40) ^ see2_);
  std::memcpy(previous_.data(), block + 32, previous_.size());
}

void Stream::update(std::string_view bytes) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  length_ += n;
  // A block is hashed only once a byte after it is known: the last 1 to 48
  // bytes of the text belong to the tail rounds.
  while (n > 0) {
    if (pendingSize_ == pending_.size()) {
      bulk(pending_.data());
      pendingSize_ = 0;
    }
    if (pendingSize_ == 0) {
      while (n > pending_.size()) {
        bulk(p);
        p += pending_.size();
        n -= pending_.size();
      }
    }
    const std::size_t take = std::min(n, pending_.size() - pendingSize_);
    std::memcpy(pending_.data() + pendingSize_, p, take);
    pendingSize_ += take;
    p += take;
    n -= take;
  }
}

std::uint64_t Stream::finish() const noexcept {
  std::uint64_t seed = seed_;
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  if (length_ <= 16) {
    shortWords(pending_.data(), pendingSize_, a, b);
  } else {
    if (bulked_) seed ^= see1_ ^ see2_;
    std::array<unsigned char, 64> joined{};
    std::memcpy(joined.data(), previous_.data(), previous_.size());
    std::memcpy(joined.data() + previous_.size(), pending_.data(), pendingSize_);
    tailWords(joined.data() + previous_.size(), pendingSize_, seed, a, b);
  }
  return finalMix(a, b, seed, length_);
}

}  // namespace varnell::wyhash
