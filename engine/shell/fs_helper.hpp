// Opening a file for a file tool: directly, or, when the session's sandbox
// routes file access through the sandboxed file-system helper, by that
// helper, so that the sandbox decides what may be opened.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string_view>

#include "engine/base/error.hpp"
#include "engine/shell/sandbox.hpp"

namespace varnell::shell::sandbox {

// True when the settings route file access through the helper: an enabled
// sandbox confines file tools as it confines commands.
inline bool helperActive(const SandboxSettings* sandbox) noexcept {
  return sandbox != nullptr && sandbox->enabled;
}

struct FsHelper {
  // What a request reads of the calling tool's context.
  struct Access {
    const SandboxSettings* sandbox = nullptr;  // none: direct access
    std::string_view workingDirectory;
  };

  // Paths of this many bytes or more are refused without a system call.
  static constexpr std::size_t kMaxPathBytes = 1025;

  // An open descriptor (close-on-exec, owned and closed by the caller), or an
  // error. Direct access (no sandbox, or the sandbox not enabled): with
  // `createParents` the path's missing parent directories are made first
  // (mode 0755; PathTooLong when the directory path is too long, any other
  // failure is left for the open to report); a path of kMaxPathBytes or more
  // fails with OpenFailed and errno ENAMETOOLONG, a path holding a NUL byte
  // with OpenFailed and errno EINVAL; a failed open gives OpenFailed with
  // errno as open(2) left it. Through the helper: SandboxHelperUnavailable
  // while no helper program can be used.
  static std::expected<int, Error> request(const Access& access, std::string_view path, int flags,
                                           mode_t mode, bool createParents);
};

}  // namespace varnell::shell::sandbox
