#include "engine/base/panic.hpp"

#include <unistd.h>

#include <cstdlib>

#include "engine/base/stderr_lock.hpp"

namespace varnell {

std::mutex& stderrLock() noexcept {
  static std::mutex m;
  return m;
}

namespace {
void writeRaw(std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}
}  // namespace

void panic(std::string_view message) noexcept {
  {
    // A panic raised while this thread already holds the lock (inside a log
    // write) must still get its message out.
    std::unique_lock lock(stderrLock(), std::try_to_lock);
    writeRaw("varnell panic: ");
    writeRaw(message);
    writeRaw("\n");
  }
  std::abort();
}

}  // namespace varnell
