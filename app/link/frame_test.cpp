#include "app/link/frame.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <thread>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using harrowby::link::frame::decode;
using harrowby::link::frame::Error;
using harrowby::link::frame::Header;
using harrowby::link::frame::Kind;
using harrowby::link::frame::Reader;

std::array<std::uint8_t, 16> rawHeader(std::uint32_t length, std::uint8_t kind, std::uint8_t final,
                                       std::uint16_t reserved, std::uint64_t id) {
  std::array<std::uint8_t, 16> out{};
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(length >> (8 * i));
  out[4] = kind;
  out[5] = final;
  out[6] = static_cast<std::uint8_t>(reserved);
  out[7] = static_cast<std::uint8_t>(reserved >> 8);
  for (int i = 0; i < 8; ++i) out[8 + i] = static_cast<std::uint8_t>(id >> (8 * i));
  return out;
}

struct HeaderCase {
  const char* name;
  std::uint32_t length;
  std::uint8_t kind;
  std::uint8_t final;
  std::uint16_t reserved;
  std::uint64_t id;
  std::optional<Error> error;  // nothing: valid
};

TEST(LinkFrame, HeaderChecksInOrder) {
  const HeaderCase cases[] = {
      {"largest payload", 65536, 4, 1, 0, 1, std::nullopt},
      {"payload one too large", 65537, 4, 1, 0, 1, Error::FragmentTooLarge},
      {"kind 0", 0, 0, 1, 0, 0, Error::UnknownKind},
      {"kind 10 beats every other fault", 70000, 10, 2, 5, 0, Error::UnknownKind},
      {"final 2 beats a large length", 70000, 4, 2, 0, 1, Error::Malformed},
      {"reserved not 0", 0, 8, 1, 1, 0, Error::Malformed},
      {"control with id 7", 9, 8, 1, 0, 7, std::nullopt},
      {"event with id 7", 10, 2, 1, 0, 7, Error::Malformed},
      {"call with id 0", 10, 4, 1, 0, 0, Error::Malformed},
      {"reply with id 0", 10, 5, 1, 0, 0, Error::Malformed},
      {"kind 6 with id 0", 10, 6, 1, 0, 0, Error::Malformed},
      {"handshake with an id", 76, 1, 1, 0, 3, Error::Malformed},
      {"stop with an id", 0, 9, 1, 0, 1, Error::Malformed},
      {"notice with one byte", 1, 3, 1, 0, 0, Error::Malformed},
      {"empty notice", 0, 3, 1, 0, 0, std::nullopt},
      {"stop with one byte", 1, 9, 1, 0, 0, Error::Malformed},
      {"non-final handshake", 76, 1, 0, 0, 0, Error::Malformed},
      {"non-final control", 9, 8, 0, 0, 0, Error::Malformed},
      {"non-final notice", 0, 3, 0, 0, 0, Error::Malformed},
      {"non-final event", 65536, 2, 0, 0, 0, std::nullopt},
      {"non-final kind 7", 5, 7, 0, 0, 9, std::nullopt},
  };
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = rawHeader(c.length, c.kind, c.final, c.reserved, c.id);
    const auto header = decode(bytes);
    if (c.error) {
      ASSERT_FALSE(header);
      EXPECT_EQ(header.error(), *c.error);
    } else {
      ASSERT_TRUE(header);
      EXPECT_EQ(header->length, c.length);
      EXPECT_EQ(static_cast<int>(header->kind), c.kind);
      EXPECT_EQ(header->final, c.final == 1);
      EXPECT_EQ(header->id, c.id);
    }
  }
}

TEST(LinkFrame, EncodeLaysOutTheHeaderLittleEndian) {
  const auto bytes = harrowby::link::frame::encode(Header{0x0102030405060708, 0x00010000,
                                                          Kind::reply, false});
  EXPECT_EQ(bytes, rawHeader(65536, 5, 0, 0, 0x0102030405060708));
}

// The reader fills a request across many small writes, reads large requests
// around its buffer, and tells an input that ends part way from one that
// ends cleanly.
TEST(LinkFrame, ReaderFillsExactlyAndSeesTheEnd) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string data(200000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  std::thread writer([&] {
    for (std::size_t at = 0; at < data.size(); at += 1000) {
      ASSERT_EQ(::write(fds[1], data.data() + at, 1000), 1000);
    }
    ASSERT_EQ(::write(fds[1], "abc", 3), 3);
    ::close(fds[1]);
  });
  Reader reader(fds[0]);
  std::vector<std::uint8_t> small(10);
  ASSERT_EQ(reader.readExact(small), Reader::Status::ok);
  std::vector<std::uint8_t> large(data.size() - 10);
  ASSERT_EQ(reader.readExact(large), Reader::Status::ok);
  EXPECT_EQ(std::string(small.begin(), small.end()) + std::string(large.begin(), large.end()), data);
  std::vector<std::uint8_t> tail(16);
  EXPECT_EQ(reader.readExact(tail), Reader::Status::ended);
  writer.join();
  ::close(fds[0]);
}

}  // namespace
