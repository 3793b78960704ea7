#include "engine/base/panic.hpp"

#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "engine/base/stderr_lock.hpp"

namespace varnell {

std::mutex& stderrLock() noexcept {
  static std::mutex m;
  return m;
}

namespace {

std::atomic<PanicHook> hook{nullptr};
// Set by the first panic of the process; a panic raised while the hook runs
// goes straight to the default panic.
std::atomic<bool> panicking{false};

void writeRaw(std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void setPanicHook(PanicHook newHook) noexcept { hook.store(newHook); }

void panic(std::string_view message) noexcept {
  const auto returnAddress = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  PanicHook current = hook.load();
  if (current != nullptr && !panicking.exchange(true)) current(message, returnAddress);
  defaultPanic(message);
}

void defaultPanic(std::string_view message) noexcept {
  {
    // A panic raised while this thread already holds the lock (inside a log
    // write) must still get its message out.
    std::unique_lock lock(stderrLock(), std::try_to_lock);
    writeRaw("varnell panic: ");
    writeRaw(message);
    writeRaw("\n");
    void* frames[64];
    const int count = ::backtrace(frames, 64);
    ::backtrace_symbols_fd(frames, count, STDERR_FILENO);
  }
  std::abort();
}

}  // namespace varnell
