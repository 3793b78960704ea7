// Frames of the execution link: a 16-byte little-endian header (payload
// length, kind, final flag, reserved, correlation id) followed by at most
// 64 KiB of payload, the rules each kind must obey, and the descriptor I/O
// that reads and writes them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

namespace harrowby::link::frame {

inline constexpr std::size_t kHeaderBytes = 16;
inline constexpr std::uint32_t kMaxFragmentBytes = 65536;

enum class Kind : std::uint8_t {
  handshake = 1,
  event = 2,
  notice = 3,
  call = 4,
  reply = 5,
  reserved6 = 6,
  reserved7 = 7,
  control = 8,
  stop = 9,
};

enum class Error : std::uint8_t { UnknownKind, Malformed, FragmentTooLarge };

// A header that passed every check.
struct Header {
  std::uint64_t id = 0;
  std::uint32_t length = 0;
  Kind kind = Kind::handshake;
  bool final = true;
};

// Whether a message of this kind may be cut into several frames.
bool maySplit(Kind kind) noexcept;

// The 16 header bytes (reserved 0).
std::array<std::uint8_t, kHeaderBytes> encode(const Header& header) noexcept;

// Checks in this order: kind 0 or above 9 (UnknownKind); final above 1 or
// reserved not 0 (Malformed); length above 65,536 (FragmentTooLarge); then a
// non-final frame of a kind that may not be split, a non-empty final notice
// or stop, an id of 0 on kinds 4 to 7 or an id other than 0 on kinds 1, 2, 3
// and 9 (Malformed).
std::expected<Header, Error> decode(std::span<const std::uint8_t, kHeaderBytes> bytes) noexcept;

// A buffered reader over a descriptor (64 KiB buffer). It does not own the
// descriptor.
class Reader {
 public:
  enum class Status : std::uint8_t { ok, ended, failed };
  static constexpr std::size_t kBufferBytes = 65536;

  // The buffer is allocated on first use; failing that, reads answer failed.
  explicit Reader(int fd) noexcept : fd_(fd) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader();

  // Fills `out` completely: ok, ended when the input ends first (also part
  // way), failed on a read error. Large requests are read straight into
  // `out` once the buffered bytes are used up.
  Status readExact(std::span<std::uint8_t> out) noexcept;

 private:
  int fd_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

// Writes the header and then the payload completely (short writes continue,
// interrupted writes are retried). False on any write error.
bool write(int fd, const Header& header, std::span<const std::uint8_t> payload) noexcept;

// Writes `bytes` completely, the same way. False on any write error.
bool writeAll(int fd, std::span<const std::uint8_t> bytes) noexcept;

}  // namespace harrowby::link::frame
