#include "app/link/payload.hpp"

#include <openssl/crypto.h>

#include <cstring>
#include <limits>
#include <new>

#include "engine/base/panic.hpp"
#include "engine/base/saturating.hpp"

namespace harrowby::link::payload {

std::string_view errorName(Error error) noexcept {
  switch (error) {
    case Error::Truncated: return "Truncated";
    case Error::Malformed: return "Malformed";
    case Error::TrailingBytes: return "TrailingBytes";
    case Error::UnknownErrorCode: return "UnknownErrorCode";
    case Error::OutOfMemory: return "OutOfMemory";
    case Error::MessageTooLarge: return "MessageTooLarge";
  }
  return "unknown";
}

void wipe(void* bytes, std::size_t length) noexcept {
  if (bytes != nullptr && length != 0) OPENSSL_cleanse(bytes, length);
}

Buffer& Buffer::operator=(Buffer&& other) noexcept {
  if (this != &other) {
    reset();
    bytes_ = std::move(other.bytes_);
    size_ = other.size_;
    other.size_ = 0;
  }
  return *this;
}

namespace {

// Never a null pointer, so that an empty buffer still has a valid span.
std::uint8_t* rawBytes(std::size_t size) noexcept {
  return new (std::nothrow) std::uint8_t[size == 0 ? 1 : size];
}

}  // namespace

std::expected<Buffer, Error> Buffer::allocate(std::size_t size) noexcept {
  Buffer buffer;
  buffer.bytes_.reset(rawBytes(size));
  if (!buffer.bytes_) return std::unexpected(Error::OutOfMemory);
  std::memset(buffer.bytes_.get(), 0, size);
  buffer.size_ = size;
  return buffer;
}

std::expected<Buffer, Error> Buffer::copyOf(std::span<const std::uint8_t> bytes) noexcept {
  Buffer buffer;
  buffer.bytes_.reset(rawBytes(bytes.size()));
  if (!buffer.bytes_) return std::unexpected(Error::OutOfMemory);
  if (!bytes.empty()) std::memcpy(buffer.bytes_.get(), bytes.data(), bytes.size());
  buffer.size_ = bytes.size();
  return buffer;
}

void Buffer::reset() noexcept {
  if (bytes_) wipe(bytes_.get(), size_);
  bytes_.reset();
  size_ = 0;
}

std::uint8_t* Writer::claim(std::size_t count) noexcept {
  if (count > out_.size() - at_) varnell::panic("link payload: record larger than its computed size");
  std::uint8_t* at = out_.data() + at_;
  at_ += count;
  return at;
}

void Writer::u8(std::uint8_t value) noexcept { *claim(1) = value; }

void Writer::u16(std::uint16_t value) noexcept {
  std::uint8_t* at = claim(2);
  at[0] = static_cast<std::uint8_t>(value);
  at[1] = static_cast<std::uint8_t>(value >> 8);
}

void Writer::u32(std::uint32_t value) noexcept {
  std::uint8_t* at = claim(4);
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void Writer::u64(std::uint64_t value) noexcept {
  std::uint8_t* at = claim(8);
  for (int i = 0; i < 8; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void Writer::fixed(std::span<const std::uint8_t> bytes) noexcept {
  std::uint8_t* at = claim(bytes.size());
  if (!bytes.empty()) std::memcpy(at, bytes.data(), bytes.size());
}

void Writer::bytes(std::span<const std::uint8_t> bytes) noexcept {
  if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
    varnell::panic("link payload: byte string longer than a u32 length");
  }
  u32(static_cast<std::uint32_t>(bytes.size()));
  fixed(bytes);
}

void Writer::count(std::size_t count) noexcept {
  if (count > std::numeric_limits<std::uint32_t>::max()) {
    varnell::panic("link payload: list longer than a u32 count");
  }
  u32(static_cast<std::uint32_t>(count));
}

void Writer::text(std::string_view text) noexcept {
  bytes({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

void Writer::finish() const noexcept {
  if (at_ != out_.size()) varnell::panic("link payload: record smaller than its computed size");
}

std::expected<std::span<const std::uint8_t>, Error> Reader::take(std::size_t count) noexcept {
  if (count > in_.size() - at_) return std::unexpected(Error::Truncated);
  auto out = in_.subspan(at_, count);
  at_ += count;
  return out;
}

std::expected<std::uint8_t, Error> Reader::u8() noexcept {
  auto got = take(1);
  if (!got) return std::unexpected(got.error());
  return (*got)[0];
}

std::expected<std::uint16_t, Error> Reader::u16() noexcept {
  auto got = take(2);
  if (!got) return std::unexpected(got.error());
  return static_cast<std::uint16_t>((*got)[0] | (*got)[1] << 8);
}

std::expected<std::uint32_t, Error> Reader::u32() noexcept {
  auto got = take(4);
  if (!got) return std::unexpected(got.error());
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | (*got)[static_cast<std::size_t>(i)];
  return value;
}

std::expected<std::uint64_t, Error> Reader::u64() noexcept {
  auto got = take(8);
  if (!got) return std::unexpected(got.error());
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | (*got)[static_cast<std::size_t>(i)];
  return value;
}

std::expected<bool, Error> Reader::boolean() noexcept {
  auto value = enumeration(1);
  if (!value) return std::unexpected(value.error());
  return *value == 1;
}

std::expected<std::uint8_t, Error> Reader::enumeration(std::uint8_t max) noexcept {
  auto value = u8();
  if (value && *value > max) return std::unexpected(Error::Malformed);
  return value;
}

std::expected<void, Error> Reader::fixed(std::span<std::uint8_t> out) noexcept {
  auto got = take(out.size());
  if (!got) return std::unexpected(got.error());
  if (!out.empty()) std::memcpy(out.data(), got->data(), out.size());
  return {};
}

std::expected<std::span<const std::uint8_t>, Error> Reader::bytes() noexcept {
  auto length = u32();
  if (!length) return std::unexpected(length.error());
  return take(*length);
}

std::expected<std::string, Error> Reader::text() noexcept {
  auto got = bytes();
  if (!got) return std::unexpected(got.error());
  try {
    return std::string(reinterpret_cast<const char*>(got->data()), got->size());
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace harrowby::link::payload

namespace harrowby::link::control {

std::size_t encodedSize(const Message& message) noexcept {
  return message.tag == Tag::credit ? 17 : 9;
}

void write(payload::Writer& writer, const Message& message) noexcept {
  if (static_cast<std::uint8_t>(message.tag) > 3) varnell::panic("link control: tag out of range");
  writer.u8(static_cast<std::uint8_t>(message.tag));
  writer.u64(message.first);
  if (message.tag == Tag::credit) writer.u64(message.second);
}

std::expected<void, payload::Error> read(payload::Reader& reader, Message& message) noexcept {
  auto tag = reader.enumeration(3);
  if (!tag) return std::unexpected(tag.error());
  message = Message{static_cast<Tag>(*tag), 0, 0};
  auto first = reader.u64();
  if (!first) return std::unexpected(first.error());
  message.first = *first;
  if (message.tag == Tag::credit) {
    auto second = reader.u64();
    if (!second) return std::unexpected(second.error());
    message.second = *second;
  }
  return {};
}

void CreditRule::consumed(std::uint64_t accountedBytes) noexcept {
  varnell::saturatingIncrement(events_);
  bytes_ = varnell::saturatingAdd(bytes_, accountedBytes);
}

std::optional<Message> CreditRule::due(bool queueJustEmptied) const noexcept {
  const std::uint64_t events = events_ - sentEvents_;
  const std::uint64_t bytes = bytes_ - sentBytes_;
  const bool anything = events != 0 || bytes != 0;
  if (events >= kCreditEvents || bytes >= kCreditBytes || (queueJustEmptied && anything)) {
    return Message{Tag::credit, events_, bytes_};
  }
  return std::nullopt;
}

void CreditRule::sent(const Message& credit) noexcept {
  if (credit.tag != Tag::credit) return;
  if (credit.first > sentEvents_) sentEvents_ = credit.first;
  if (credit.second > sentBytes_) sentBytes_ = credit.second;
}

bool Granted::raise(const Message& credit) noexcept {
  if (credit.tag != Tag::credit) return false;
  bool grew = false;
  if (credit.first > events) {
    events = credit.first;
    grew = true;
  }
  if (credit.second > bytes) {
    bytes = credit.second;
    grew = true;
  }
  return grew;
}

}  // namespace harrowby::link::control
