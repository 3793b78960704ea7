#include "engine/base/wyhash.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

namespace varnell::wyhash {
namespace {

TEST(Wyhash, MatchesTheReferenceVectors) {
  struct Case {
    std::uint64_t seed;
    std::uint64_t expected;
    std::string_view input;
  };
  const Case cases[] = {
      {0, 0x0409638ee2bde459ull, ""},
      {1, 0xa8412d091b5fe0a9ull, "a"},
      {2, 0x32dd92e4b2915153ull, "abc"},
      {3, 0x8619124089a3a16bull, "message digest"},
      {4, 0x7a43afb61d7f5f40ull, "abcdefghijklmnopqrstuvwxyz"},
      {5, 0xff42329b90e50d58ull, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"},
      {6, 0xc39cab13b115aad3ull,
       "12345678901234567890123456789012345678901234567890123456789012345678901234567890"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hash(c.input, c.seed), c.expected) << c.input;
    Stream stream(c.seed);
    for (char byte : c.input) stream.update(std::string_view(&byte, 1));
    EXPECT_EQ(stream.finish(), c.expected) << c.input;
  }
}

std::string randomBytes(std::size_t n, std::mt19937_64& rng) {
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

// Every length around the 16- and 48-byte boundaries, cut into pieces at
// every position and in pieces of every size up to the block: the stream
// gives the one-shot value.
TEST(WyhashStream, EqualsTheOneShotHashWhereverTheTextIsCut) {
  std::mt19937_64 rng(7);
  for (std::size_t len = 0; len <= 200; ++len) {
    const std::string text = randomBytes(len, rng);
    const std::uint64_t expected = hash(text, 0);
    for (std::size_t cut = 0; cut <= len; ++cut) {
      Stream stream(0);
      stream.update(std::string_view(text).substr(0, cut));
      stream.update(std::string_view(text).substr(cut));
      ASSERT_EQ(stream.finish(), expected) << "len " << len << " cut " << cut;
    }
    for (std::size_t piece = 1; piece <= 50; ++piece) {
      Stream stream(0);
      for (std::size_t at = 0; at < len; at += piece) {
        stream.update(std::string_view(text).substr(at, piece));
      }
      ASSERT_EQ(stream.finish(), expected) << "len " << len << " piece " << piece;
    }
  }
}

TEST(WyhashStream, EqualsTheOneShotHashOverAMegabyteInRandomPieces) {
  std::mt19937_64 rng(11);
  const std::string text = randomBytes((1U << 20) + 13, rng);
  for (std::uint64_t seed : {0ULL, 42ULL}) {
    Stream stream(seed);
    std::size_t at = 0;
    while (at < text.size()) {
      const std::size_t piece = std::min<std::size_t>(rng() % 70000, text.size() - at);
      stream.update(std::string_view(text).substr(at, piece));
      at += piece;
    }
    EXPECT_EQ(stream.finish(), hash(text, seed));
  }
}

}  // namespace
}  // namespace varnell::wyhash
