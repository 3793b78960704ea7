#include "engine/base/secret.hpp"

#include <openssl/crypto.h>

#include <cstring>
#include <ostream>
#include <utility>

namespace varnell {

Secret::Secret(std::string_view bytes) {
  if (bytes.empty()) return;
  bytes_ = std::make_unique_for_overwrite<char[]>(bytes.size());
  std::memcpy(bytes_.get(), bytes.data(), bytes.size());
  size_ = bytes.size();
}

Secret::Secret(const Secret& other) : Secret(other.reveal()) {}

Secret& Secret::operator=(const Secret& other) {
  if (this != &other) {
    Secret copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Secret::Secret(Secret&& other) noexcept
    : bytes_(std::move(other.bytes_)), size_(std::exchange(other.size_, 0)) {}

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    clear();
    bytes_ = std::move(other.bytes_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

Secret::~Secret() { clear(); }

void Secret::clear() noexcept {
  if (bytes_ != nullptr) OPENSSL_cleanse(bytes_.get(), size_);
  bytes_.reset();
  size_ = 0;
}

bool Secret::equals(std::string_view bytes) const noexcept {
  if (bytes.size() != size_) return false;
  if (size_ == 0) return true;
  return CRYPTO_memcmp(bytes_.get(), bytes.data(), size_) == 0;
}

void PrintTo(const Secret&, std::ostream* out) { *out << "<secret>"; }

}  // namespace varnell
