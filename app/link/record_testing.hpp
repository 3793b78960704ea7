// Small helpers the link's record tests share.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "app/link/payload.hpp"

namespace harrowby::link::records {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytesOf(const payload::Buffer& b) { return {b.data(), b.data() + b.size()}; }

// A record's whole encoding.
template <class Record>
Bytes encoded(const Record& record) {
  auto buffer = payload::encode(record);
  EXPECT_TRUE(buffer);
  return bytesOf(*buffer);
}

// The error a whole record's decoding ends with; nothing when it decodes.
template <class Record>
std::optional<payload::Error> errorOf(const Bytes& bytes) {
  const auto decoded = payload::decodeExact<Record>(bytes);
  if (decoded) return std::nullopt;
  return decoded.error();
}

}  // namespace harrowby::link::records
