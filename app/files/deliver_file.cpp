#include "app/files/deliver_file.hpp"

#include <algorithm>

#include "engine/base/text.hpp"

namespace deliver_file {

bool validatePath(std::string_view path) noexcept {
  if (path.empty() || path.size() > kMaxPathBytes || !varnell::text::isValidUtf8(path)) return false;
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7F) return false;
    if (std::string_view("\\:<>\"|?*").find(static_cast<char>(c)) != std::string_view::npos) {
      return false;
    }
  }
  std::size_t start = 0;
  while (true) {
    std::size_t end = path.find('/', start);
    std::string_view part = path.substr(start, end == std::string_view::npos ? path.npos : end - start);
    if (part.empty() || part == "." || part == ".." || part.back() == ' ' || part.back() == '.') {
      return false;
    }
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

std::expected<Receipt, Error> Receipt::init(const std::array<std::uint8_t, 16>& id,
                                            std::string_view locator, std::uint64_t size_bytes,
                                            const std::array<std::uint8_t, 32>& sha256) {
  if (std::all_of(id.begin(), id.end(), [](std::uint8_t b) { return b == 0; })) {
    return std::unexpected(Error::InvalidReceipt);
  }
  if (!validatePath(locator)) return std::unexpected(Error::InvalidArguments);
  return Receipt{id, std::string(locator), size_bytes, sha256};
}

}  // namespace deliver_file
