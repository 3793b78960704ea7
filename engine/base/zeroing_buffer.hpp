// A fixed-size owned byte buffer for memory that may hold secrets (SQL texts
// with credentials in them, copies of paths and values handed to a C
// library). Its size is set once: it never grows or moves, so no copy of its
// bytes is left behind in freed memory, and every byte is cleared to 0 before
// the memory goes back.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

namespace varnell::memory {

class ZeroingBuffer {
 public:
  ZeroingBuffer() noexcept = default;
  // `size` bytes, all 0; std::bad_alloc when they cannot be had.
  explicit ZeroingBuffer(std::size_t size);
  ZeroingBuffer(const ZeroingBuffer&) = delete;
  ZeroingBuffer& operator=(const ZeroingBuffer&) = delete;
  ZeroingBuffer(ZeroingBuffer&& other) noexcept;
  ZeroingBuffer& operator=(ZeroingBuffer&& other) noexcept;
  ~ZeroingBuffer();

  // A copy of the bytes followed by one NUL byte, for C interfaces that take
  // terminated strings; std::bad_alloc when it cannot be made.
  static ZeroingBuffer terminatedCopy(std::string_view bytes);

  char* data() noexcept { return bytes_.get(); }
  const char* data() const noexcept { return bytes_.get(); }
  std::size_t size() const noexcept { return size_; }

  // Clears the bytes and frees them; the buffer becomes empty.
  void reset() noexcept;

 private:
  std::unique_ptr<char[]> bytes_;
  std::size_t size_ = 0;
};

}  // namespace varnell::memory
