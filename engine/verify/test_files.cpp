#include "engine/verify/test_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <new>

#include "engine/base/proc.hpp"

namespace varnell::test_evidence {

namespace {

constexpr std::uint64_t kGitTimeoutMs = 10000;

bool isSeparator(char c) noexcept { return c == '/' || c == '\\'; }

}  // namespace

bool isTestFileNameOnly(std::string_view name) noexcept {
  if (name.size() > 4 && (name.starts_with("test_") || name.starts_with("test."))) return true;
  for (std::string_view part : {"_test.", ".test.", ".spec.", "_spec."}) {
    if (name.find(part) != std::string_view::npos) return true;
  }
  return false;
}

bool isTestFileName(std::string_view path) noexcept {
  std::size_t cut = path.size();
  while (cut > 0 && !isSeparator(path[cut - 1])) --cut;
  const std::string_view name = path.substr(cut);
  if (isTestFileNameOnly(name) || name == "conftest.py") return true;
  const std::string_view directory = path.substr(0, cut);
  std::size_t start = 0;
  for (std::size_t i = 0; i <= directory.size(); ++i) {
    if (i == directory.size() || isSeparator(directory[i])) {
      const std::string_view part = directory.substr(start, i - start);
      if (part == "tests" || part == "test" || part == "__tests__" || part == "spec") return true;
      start = i + 1;
    }
  }
  return false;
}

BoundedFile readFileBounded(std::string_view root, std::string_view relative) {
  BoundedFile out;
  std::string path;
  path.reserve(root.size() + 1 + relative.size());
  path.append(root).push_back('/');
  path.append(relative);
  if (path.find('\0') != std::string::npos) {
    out.kind = BoundedFile::Kind::unreadable;
    return out;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    out.kind = errno == ENOENT ? BoundedFile::Kind::missing : BoundedFile::Kind::unreadable;
    return out;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    out.kind = BoundedFile::Kind::unreadable;
    return out;
  }
  if (static_cast<std::uint64_t>(info.st_size) > kMaxBoundedFileBytes) {
    ::close(fd);
    out.kind = BoundedFile::Kind::tooLarge;
    return out;
  }
  std::array<char, 4096> chunk{};
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      out.content.clear();
      out.kind = BoundedFile::Kind::unreadable;
      return out;
    }
    if (n == 0) break;
    if (out.content.size() + static_cast<std::size_t>(n) > kMaxBoundedFileBytes) {
      ::close(fd);
      out.content.clear();
      out.kind = BoundedFile::Kind::tooLarge;
      return out;
    }
    out.content.append(chunk.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  out.kind = BoundedFile::Kind::content;
  return out;
}

std::expected<GitCapture, Error> runGitCapture(std::string_view directory,
                                               std::span<const std::string_view> arguments,
                                               const std::atomic<std::uint8_t>* cancel,
                                               std::uint64_t cap) {
  try {
    proc::ArgvList argv;
    argv.appendDupe("/usr/bin/env");
    argv.appendDupe("git");
    for (std::string_view argument : arguments) argv.appendDupe(argument);
    argv.appendNull();
    proc::SpawnOptions options;
    options.timeout_ms = kGitTimeoutMs;
    options.max_output_bytes = cap;
    options.stdin_bytes = std::string_view{};
    options.cwd = directory;
    options.capture_stderr = false;
    options.inherit_env = true;
    if (cancel != nullptr) {
      options.cancelled = [cancel] { return (cancel->load(std::memory_order_acquire) & 1) != 0; };
    }
    std::expected<proc::SpawnResult, Error> run = proc::spawn(argv.view(), options);
    GitCapture out;
    if (!run) {
      if (run.error() == Error::OutOfMemory || run.error() == Error::Aborted) {
        return std::unexpected(run.error());
      }
      out.kind = GitCapture::Kind::notRun;
      return out;
    }
    out.capped = run->stdout_bytes.size() >= cap;
    if (run->exit_code != 0 && !out.capped) {
      out.kind = GitCapture::Kind::failed;
      return out;
    }
    out.kind = GitCapture::Kind::output;
    out.output = std::move(run->stdout_bytes);
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace varnell::test_evidence
