#include "app/link/frame.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "app/link/payload.hpp"

namespace harrowby::link::frame {
namespace {

std::uint32_t readU32(const std::uint8_t* p) noexcept {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint64_t readU64(const std::uint8_t* p) noexcept {
  return static_cast<std::uint64_t>(readU32(p)) | static_cast<std::uint64_t>(readU32(p + 4)) << 32;
}

}  // namespace

bool maySplit(Kind kind) noexcept {
  switch (kind) {
    case Kind::event:
    case Kind::call:
    case Kind::reply:
    case Kind::reserved6:
    case Kind::reserved7:
      return true;
    default:
      return false;
  }
}

std::array<std::uint8_t, kHeaderBytes> encode(const Header& header) noexcept {
  std::array<std::uint8_t, kHeaderBytes> out{};
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(header.length >> (8 * i));
  out[4] = static_cast<std::uint8_t>(header.kind);
  out[5] = header.final ? 1 : 0;
  for (int i = 0; i < 8; ++i) out[8 + i] = static_cast<std::uint8_t>(header.id >> (8 * i));
  return out;
}

std::expected<Header, Error> decode(std::span<const std::uint8_t, kHeaderBytes> bytes) noexcept {
  const std::uint8_t kind = bytes[4];
  const std::uint8_t final = bytes[5];
  const unsigned reserved = bytes[6] | bytes[7] << 8;
  if (kind == 0 || kind > 9) return std::unexpected(Error::UnknownKind);
  if (final > 1 || reserved != 0) return std::unexpected(Error::Malformed);
  Header header;
  header.length = readU32(bytes.data());
  header.kind = static_cast<Kind>(kind);
  header.final = final == 1;
  header.id = readU64(bytes.data() + 8);
  if (header.length > kMaxFragmentBytes) return std::unexpected(Error::FragmentTooLarge);
  if (!header.final && !maySplit(header.kind)) return std::unexpected(Error::Malformed);
  if (header.final && header.length != 0 &&
      (header.kind == Kind::notice || header.kind == Kind::stop)) {
    return std::unexpected(Error::Malformed);
  }
  const bool needsId = kind >= 4 && kind <= 7;
  const bool mustBeZero = kind == 1 || kind == 2 || kind == 3 || kind == 9;
  if ((needsId && header.id == 0) || (mustBeZero && header.id != 0)) {
    return std::unexpected(Error::Malformed);
  }
  return header;
}

Reader::~Reader() {
  if (buffer_) payload::wipe(buffer_.get(), kBufferBytes);
}

Reader::Status Reader::readExact(std::span<std::uint8_t> out) noexcept {
  std::size_t done = 0;
  while (done < out.size()) {
    if (start_ < end_) {
      const std::size_t take = std::min(end_ - start_, out.size() - done);
      std::memcpy(out.data() + done, buffer_.get() + start_, take);
      start_ += take;
      done += take;
      continue;
    }
    const std::size_t wanted = out.size() - done;
    if (wanted >= kBufferBytes) {
      // Straight into the caller's memory: no second copy of large payloads.
      const ssize_t got = ::read(fd_, out.data() + done, wanted);
      if (got < 0) {
        if (errno == EINTR) continue;
        return Status::failed;
      }
      if (got == 0) return Status::ended;
      done += static_cast<std::size_t>(got);
      continue;
    }
    if (!buffer_) {
      buffer_.reset(new (std::nothrow) std::uint8_t[kBufferBytes]);
      if (!buffer_) return Status::failed;
    }
    const ssize_t got = ::read(fd_, buffer_.get(), kBufferBytes);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Status::failed;
    }
    if (got == 0) return Status::ended;
    start_ = 0;
    end_ = static_cast<std::size_t>(got);
  }
  return Status::ok;
}

bool write(int fd, const Header& header, std::span<const std::uint8_t> payload) noexcept {
  const auto head = encode(header);
  iovec parts[2] = {
      {const_cast<std::uint8_t*>(head.data()), head.size()},
      {const_cast<std::uint8_t*>(payload.data()), payload.size()},
  };
  int first = 0;
  const int count = payload.empty() ? 1 : 2;
  while (first < count) {
    const ssize_t wrote = ::writev(fd, parts + first, count - first);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    auto left = static_cast<std::size_t>(wrote);
    while (first < count && left >= parts[first].iov_len) {
      left -= parts[first].iov_len;
      ++first;
    }
    if (first < count) {
      parts[first].iov_base = static_cast<std::uint8_t*>(parts[first].iov_base) + left;
      parts[first].iov_len -= left;
    }
  }
  return true;
}

bool writeAll(int fd, std::span<const std::uint8_t> bytes) noexcept {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(wrote);
  }
  return true;
}

}  // namespace harrowby::link::frame
