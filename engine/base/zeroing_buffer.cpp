#include "engine/base/zeroing_buffer.hpp"

#include <openssl/crypto.h>

#include <cstring>
#include <utility>

namespace varnell::memory {

ZeroingBuffer::ZeroingBuffer(std::size_t size) {
  if (size == 0) return;
  bytes_ = std::make_unique<char[]>(size);
  size_ = size;
}

ZeroingBuffer::ZeroingBuffer(ZeroingBuffer&& other) noexcept
    : bytes_(std::move(other.bytes_)), size_(std::exchange(other.size_, 0)) {}

ZeroingBuffer& ZeroingBuffer::operator=(ZeroingBuffer&& other) noexcept {
  if (this != &other) {
    reset();
    bytes_ = std::move(other.bytes_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

ZeroingBuffer::~ZeroingBuffer() { reset(); }

ZeroingBuffer ZeroingBuffer::terminatedCopy(std::string_view bytes) {
  ZeroingBuffer copy(bytes.size() + 1);
  if (!bytes.empty()) std::memcpy(copy.data(), bytes.data(), bytes.size());
  return copy;
}

void ZeroingBuffer::reset() noexcept {
  if (bytes_) OPENSSL_cleanse(bytes_.get(), size_);
  bytes_.reset();
  size_ = 0;
}

}  // namespace varnell::memory
