#include "engine/shell/fs_helper.hpp"

#include <fcntl.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "engine/base/fs.hpp"

namespace varnell::shell::sandbox {
namespace {

std::expected<int, Error> openDirect(std::string_view path, int flags, mode_t mode,
                                     bool createParents) {
  if (createParents) {
    const std::size_t slash = path.rfind('/');
    if (slash != std::string_view::npos && slash > 0) {
      auto made = fs::mkdirParents(path.substr(0, slash), 0755, true);
      if (!made && made.error() == Error::PathTooLong) return std::unexpected(Error::PathTooLong);
    }
  }
  if (path.size() >= FsHelper::kMaxPathBytes) {
    errno = ENAMETOOLONG;
    return std::unexpected(Error::OpenFailed);
  }
  if (path.find('\0') != std::string_view::npos) {
    errno = EINVAL;
    return std::unexpected(Error::OpenFailed);
  }
  std::array<char, FsHelper::kMaxPathBytes> terminated{};
  std::memcpy(terminated.data(), path.data(), path.size());
  int fd = -1;
  do {
    fd = ::open(terminated.data(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(Error::OpenFailed);
  return fd;
}

}  // namespace

std::expected<int, Error> FsHelper::request(const Access& access, std::string_view path, int flags,
                                            mode_t mode, bool createParents) {
  if (!helperActive(access.sandbox)) return openDirect(path, flags, mode, createParents);
  // No sandboxed helper program is available to this engine yet.
  return std::unexpected(Error::SandboxHelperUnavailable);
}

}  // namespace varnell::shell::sandbox
