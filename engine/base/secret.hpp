// A small owned byte string for secrets (API keys, tokens, passwords). Its
// bytes are wiped before the memory goes back, on destruction, on move and on
// assignment. It never prints itself: there is no stream operator, and the
// test printer shows only "<secret>".
#pragma once

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <string_view>

namespace varnell {

class Secret {
 public:
  Secret() noexcept = default;
  // Copies the bytes; std::bad_alloc when the copy cannot be made.
  explicit Secret(std::string_view bytes);
  Secret(const Secret& other);
  Secret& operator=(const Secret& other);
  Secret(Secret&& other) noexcept;
  Secret& operator=(Secret&& other) noexcept;
  ~Secret();

  // The bytes, for the one place that must send them.
  std::string_view reveal() const noexcept { return {bytes_.get(), size_}; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  // Wipes the bytes and frees them; the secret becomes empty.
  void clear() noexcept;

  // Compares in time that depends only on the lengths.
  bool equals(std::string_view bytes) const noexcept;

 private:
  std::unique_ptr<char[]> bytes_;
  std::size_t size_ = 0;
};

// For GoogleTest: a secret shows as "<secret>", never its bytes.
void PrintTo(const Secret& secret, std::ostream* out);

}  // namespace varnell
