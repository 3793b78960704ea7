// The runtime's random source, random names and its private temporary
// directory.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/base/error.hpp"

namespace varnell::runtime {

// Fills a buffer with random bytes; RandomUnavailable when it cannot.
using RandomSource = std::function<std::expected<void, Error>(std::span<std::uint8_t>)>;

// Reads /dev/urandom, retrying interrupted reads; fails when the device
// cannot be opened or ends early.
std::expected<void, Error> readUrandom(std::span<std::uint8_t> out);

// The prefix followed by 32 lowercase hexadecimal characters of 16 random
// bytes.
std::expected<std::string, Error> randomName(const RandomSource& source, std::string_view prefix);

inline constexpr std::string_view kTempDirPrefix = "velnor-varnell-";

// The runtime's temporary directory: created once per runtime inside the
// first usable base (TMPDIR or "/tmp", then "/tmp", then "/private/tmp"),
// mode 0700, kept open, and removed with everything in it when the manager
// goes.
class TempDirManager {
 public:
  // tmpdir: the value of TMPDIR (absent or empty means unset).
  static std::expected<TempDirManager, Error> create(std::optional<std::string_view> tmpdir,
                                                     const RandomSource& source);
  TempDirManager(TempDirManager&& other) noexcept;
  TempDirManager& operator=(TempDirManager&&) = delete;
  TempDirManager(const TempDirManager&) = delete;
  ~TempDirManager();

  const std::string& path() const noexcept { return path_; }
  int fd() const noexcept { return fd_; }
  // Whether the file system honours file modes (the mode probe's answer).
  bool modesHonoured() const noexcept { return modesHonoured_; }

  // The candidate bases, in order and without duplicates.
  static std::vector<std::string> candidateBases(std::optional<std::string_view> tmpdir);

 private:
  TempDirManager(std::string path, int fd, bool modesHonoured) noexcept
      : path_(std::move(path)), fd_(fd), modesHonoured_(modesHonoured) {}

  std::string path_;
  int fd_ = -1;
  bool modesHonoured_ = false;
};

}  // namespace varnell::runtime
