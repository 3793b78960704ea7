#include "engine/base/temp_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

namespace varnell::runtime {
namespace {

constexpr int kNameAttempts = 8;
constexpr const char* kModeProbe = ".mode-probe";

void removeTree(const std::string& path) noexcept {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

// Runs the mode probe inside the open directory: CoreError when the probe
// file cannot be created, inspected or removed.
std::expected<bool, Error> probeModes(int dirFd) {
  int fd = ::openat(dirFd, kModeProbe, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(Error::CoreError);
  struct stat fileStat {};
  bool inspected = ::fchmod(fd, 0600) == 0 && ::fstat(fd, &fileStat) == 0;
  ::close(fd);
  bool fileHasNoExec = inspected && (fileStat.st_mode & 0111) == 0;
  bool dirShowsExec = false;
  if (inspected && fileHasNoExec) {
    struct stat dirStat {};
    inspected = ::fchmod(dirFd, 0700) == 0 && ::fstat(dirFd, &dirStat) == 0;
    dirShowsExec = inspected && (dirStat.st_mode & 0111) != 0;
  }
  bool removed = ::unlinkat(dirFd, kModeProbe, 0) == 0;
  if (!inspected || !removed) return std::unexpected(Error::CoreError);
  return fileHasNoExec && dirShowsExec;
}

}  // namespace

std::expected<void, Error> readUrandom(std::span<std::uint8_t> out) {
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::RandomUnavailable);
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return std::unexpected(Error::RandomUnavailable);
    }
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return {};
}

std::expected<std::string, Error> randomName(const RandomSource& source, std::string_view prefix) {
  std::array<std::uint8_t, 16> bytes{};
  if (auto ok = source(bytes); !ok) return std::unexpected(ok.error());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name(prefix);
  name.reserve(prefix.size() + 32);
  for (std::uint8_t b : bytes) {
    name.push_back(kHex[b >> 4]);
    name.push_back(kHex[b & 0xf]);
  }
  return name;
}

std::vector<std::string> TempDirManager::candidateBases(std::optional<std::string_view> tmpdir) {
  std::vector<std::string> bases;
  auto add = [&bases](std::string_view base) {
    for (const auto& b : bases) {
      if (b == base) return;
    }
    bases.emplace_back(base);
  };
  add(tmpdir && !tmpdir->empty() ? *tmpdir : std::string_view("/tmp"));
  add("/tmp");
  add("/private/tmp");
  return bases;
}

std::expected<TempDirManager, Error> TempDirManager::create(std::optional<std::string_view> tmpdir,
                                                            const RandomSource& source) {
  for (const std::string& base : candidateBases(tmpdir)) {
    if (base.empty() || base.front() != '/') continue;  // not an absolute path: unusable
    std::string path;
    bool created = false;
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
      auto name = randomName(source, kTempDirPrefix);
      if (!name) return std::unexpected(name.error());
      path = base;
      if (path.back() != '/') path.push_back('/');
      path += *name;
      if (::mkdir(path.c_str(), 0700) == 0) {
        created = true;
        break;
      }
      if (errno != EEXIST) break;  // this base cannot be used
      if (attempt == kNameAttempts - 1) return std::unexpected(Error::CoreError);
    }
    if (!created) continue;

    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      if (::rmdir(path.c_str()) != 0) return std::unexpected(Error::CoreError);
      continue;
    }
    auto honoured = probeModes(fd);
    if (!honoured) {
      ::close(fd);
      removeTree(path);
      return std::unexpected(honoured.error());
    }
    return TempDirManager(std::move(path), fd, *honoured);
  }
  return std::unexpected(Error::UnsupportedFilesystem);
}

TempDirManager::TempDirManager(TempDirManager&& other) noexcept
    : path_(std::move(other.path_)), fd_(other.fd_), modesHonoured_(other.modesHonoured_) {
  other.fd_ = -1;
  other.path_.clear();
}

TempDirManager::~TempDirManager() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) removeTree(path_);
}

}  // namespace varnell::runtime
