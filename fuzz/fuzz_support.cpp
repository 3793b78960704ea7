#include "fuzz/fuzz_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "engine/base/log.hpp"

// Where sanitizer reports go; present in sanitized builds only.
extern "C" void __sanitizer_set_report_fd(void* fd) __attribute__((weak));

namespace harrowby::fuzz {
namespace {

int reportFd = STDERR_FILENO;
int memoryFd = -1;

void writeAll(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// A panic writes its message to standard error before it aborts: show the
// end of the captured lines where they can be read.
void onAbort(int) {
  if (memoryFd >= 0) {
    struct stat st {};
    if (::fstat(memoryFd, &st) == 0 && st.st_size > 0) {
      char buffer[16384];
      const off_t from =
          st.st_size > static_cast<off_t>(sizeof buffer) ? st.st_size - static_cast<off_t>(sizeof buffer) : 0;
      const ssize_t n = ::pread(memoryFd, buffer, sizeof buffer, from);
      if (n > 0) {
        writeAll(reportFd, "--- captured log lines, last part ---\n");
        writeAll(reportFd, std::string_view(buffer, static_cast<std::size_t>(n)));
      }
    }
  }
  ::signal(SIGABRT, SIG_DFL);
  ::raise(SIGABRT);
}

}  // namespace

std::string shown(std::string_view bytes) {
  std::string out;
  const std::size_t limit = 600;
  for (std::size_t i = 0; i < bytes.size() && i < limit; ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02x", c);
      out += escape;
    }
  }
  if (bytes.size() > limit) out += "...(" + std::to_string(bytes.size()) + " bytes)";
  return out;
}

std::string_view trimmed(std::string_view text) noexcept {
  const std::string_view blanks = " \t\r\n";
  const std::size_t start = text.find_first_not_of(blanks);
  if (start == std::string_view::npos) return {};
  return text.substr(start, text.find_last_not_of(blanks) - start + 1);
}

void check(bool condition, std::string_view what, std::string_view detail) {
  if (condition) return;
  std::string message = "fuzz property failed: " + std::string(what);
  if (!detail.empty()) message += ": " + shown(detail);
  message += "\n";
  writeAll(reportFd, message);
  std::abort();
}

std::uint8_t Input::byte() noexcept {
  if (bytes_.empty()) return 0;
  const auto value = static_cast<std::uint8_t>(bytes_.front());
  bytes_.remove_prefix(1);
  return value;
}

std::uint32_t Input::u32() noexcept {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = (value << 8) | byte();
  return value;
}

std::uint64_t Input::u64() noexcept { return (static_cast<std::uint64_t>(u32()) << 32) | u32(); }

std::string_view Input::take(std::size_t n) noexcept {
  const std::string_view out = bytes_.substr(0, n);
  bytes_.remove_prefix(out.size());
  return out;
}

std::string_view Input::piece() noexcept {
  std::size_t n = byte();
  if ((n & 0x80) != 0) n = ((n & 0x7f) << 8) | byte();
  return take(n);
}

std::string_view Input::rest() noexcept { return take(bytes_.size()); }

namespace log_capture {

void install() {
  if (memoryFd >= 0) return;
  ::setenv("QUILLMARKS_LOG", "debug", 1);
  ::unsetenv("QUILLMARKS_LOG_FILE");
  memoryFd = ::memfd_create("fuzz-log", MFD_CLOEXEC);
  if (memoryFd < 0) {
    std::perror("memfd_create");
    std::abort();
  }
  reportFd = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 10);
  if (reportFd < 0) reportFd = STDERR_FILENO;
  if (__sanitizer_set_report_fd != nullptr) {
    __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<std::intptr_t>(reportFd)));
  }
  ::dup2(memoryFd, STDERR_FILENO);
  ::signal(SIGABRT, onAbort);
  util::log::resetForTest();
}

std::string take() {
  std::string out;
  if (memoryFd < 0) return out;
  struct stat st {};
  if (::fstat(memoryFd, &st) != 0 || st.st_size <= 0) return out;
  out.resize(static_cast<std::size_t>(st.st_size));
  const ssize_t n = ::pread(memoryFd, out.data(), out.size(), 0);
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  // Standard error shares the memory file's offset.
  if (::ftruncate(memoryFd, 0) != 0 || ::lseek(memoryFd, 0, SEEK_SET) != 0) std::abort();
  return out;
}

}  // namespace log_capture

bool holdsCredential(std::string_view text, std::string_view credential) {
  return text.find(credential) != std::string_view::npos;
}

bool holdsCredentialPiece(std::string_view text, std::string_view credential, std::size_t pieceLength) {
  std::string rest(text);
  for (std::size_t at = rest.find(credential); at != std::string::npos; at = rest.find(credential, at)) {
    rest.replace(at, credential.size(), "\x01");
  }
  for (std::size_t i = 0; i + pieceLength <= credential.size(); ++i) {
    if (rest.find(credential.substr(i, pieceLength)) != std::string::npos) return true;
  }
  return false;
}

std::string_view lineHolding(std::string_view text, std::string_view credential) {
  const std::size_t at = text.find(credential);
  if (at == std::string_view::npos) return text;
  const std::size_t start = text.rfind('\n', at);
  const std::size_t from = start == std::string_view::npos ? 0 : start + 1;
  return text.substr(from, text.find('\n', at) - from);
}

namespace {

std::mutex peerMutex;
std::string peerResponse;
std::size_t peerServed = 0;

bool waitReadable(int fd, int millis) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    const int n = ::poll(&p, 1, millis);
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

std::size_t contentLength(std::string_view head) {
  std::size_t at = 0;
  while ((at = head.find("\r\n", at)) != std::string_view::npos) {
    at += 2;
    std::string_view line = head.substr(at, head.find("\r\n", at) - at);
    constexpr std::string_view kName = "content-length:";
    if (line.size() > kName.size() && ::strncasecmp(line.data(), kName.data(), kName.size()) == 0) {
      return static_cast<std::size_t>(
          std::strtoull(std::string(line.substr(kName.size())).c_str(), nullptr, 10));
    }
  }
  return 0;
}

// Reads the request head and its Content-Length body, so that closing
// afterwards ends the stream without a reset.
void readRequest(int fd) {
  std::string received;
  char buffer[16384];
  std::size_t wanted = std::string::npos;
  while (wanted == std::string::npos || received.size() < wanted) {
    if (!waitReadable(fd, 5000)) return;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return;
    received.append(buffer, static_cast<std::size_t>(n));
    if (wanted == std::string::npos) {
      const std::size_t end = received.find("\r\n\r\n");
      if (end != std::string::npos)
        wanted = end + 4 + contentLength(std::string_view(received).substr(0, end));
    }
  }
}

}  // namespace

LoopbackPeer& LoopbackPeer::instance() {
  static LoopbackPeer* peer = new LoopbackPeer();
  return *peer;
}

LoopbackPeer::LoopbackPeer() {
  ::signal(SIGPIPE, SIG_IGN);
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("loopback peer");
    std::abort();
  }
  port_ = ntohs(address.sin_port);
  std::thread([this] { serve(); }).detach();
}

std::string LoopbackPeer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void LoopbackPeer::setResponse(std::string bytes) {
  std::lock_guard lock(peerMutex);
  peerResponse = std::move(bytes);
}

std::size_t LoopbackPeer::takeServed() {
  std::lock_guard lock(peerMutex);
  const std::size_t served = peerServed;
  peerServed = 0;
  return served;
}

void LoopbackPeer::serve() {
  for (;;) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    readRequest(fd);
    std::string response;
    {
      std::lock_guard lock(peerMutex);
      response = peerResponse;
      ++peerServed;
    }
    // A client that stops reading early closes its end: the write then
    // fails, which ends this connection.
    std::string_view rest = response;
    while (!rest.empty()) {
      const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
  }
}

const std::string& scratchDirectory() {
  static const std::string* path = [] {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/harrowby-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    static std::string kept = pattern;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(kept, ignored);
    });
    return new std::string(pattern);
  }();
  return *path;
}

void clearDirectory(const std::string& path) {
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(path, ignored)) {
    std::filesystem::remove_all(entry.path(), ignored);
  }
}

}  // namespace harrowby::fuzz
