// Delivered files: the receipt that names one file a run handed back (its
// identity, where it lies under the task's output folder, its size and
// digest) and the rule for the relative path it lies at.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace deliver_file {

enum class Error : std::uint8_t { InvalidReceipt, InvalidArguments };

inline constexpr std::size_t kMaxPathBytes = 512;

// A safe relative path: 1 to 512 bytes of UTF-8, no byte below 0x20, no
// 0x7F, none of \ : < > " | ? *, and every component between "/" separators
// non-empty, not "." or "..", and not ending in a space or a full stop.
bool validatePath(std::string_view path) noexcept;

struct Receipt {
  std::array<std::uint8_t, 16> id{};
  std::string locator;
  std::uint64_t size_bytes = 0;
  std::array<std::uint8_t, 32> sha256{};

  // InvalidReceipt when the identity is all 0x00 bytes; InvalidArguments when
  // the locator is not a safe relative path.
  static std::expected<Receipt, Error> init(const std::array<std::uint8_t, 16>& id,
                                            std::string_view locator, std::uint64_t size_bytes,
                                            const std::array<std::uint8_t, 32>& sha256);
};

}  // namespace deliver_file
