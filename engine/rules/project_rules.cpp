#include "engine/rules/project_rules.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <new>

#include "engine/base/json.hpp"
#include "engine/base/text.hpp"

namespace varnell::project_rules {
namespace {

using json::appendQuoted;
using text::appendDecimal;

bool isLowerHexDigest(std::string_view text) noexcept {
  return text.size() == 64 && text::isLowerHex(text);
}

// The pointer's bytes, read without following a link.
std::expected<std::string, Error> readActivePointer(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(errno == ENOENT ? Error::ActivePointerDisappeared : Error::InvalidActivePointer);
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(Error::StatFailed);
  if (!S_ISREG(info.st_mode) || info.st_nlink != 1 || info.st_size < 1 ||
      static_cast<std::uint64_t>(info.st_size) > kMaxActivePointerBytes) {
    return std::unexpected(Error::InvalidActivePointer);
  }
  std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(Error::ReadFailed);
    done += static_cast<std::size_t>(n);
  }
  return bytes;
}

std::string activePointerPath(const std::string& rulesDirectory) {
  return rulesDirectory + "/" + std::string(kActivePointerName);
}

}  // namespace

std::expected<KernelConfig, Error> readKernelConfig(EnvironmentLookup lookup) {
  const std::string kernelPath(kKernelPathVariable);
  const std::string kernelSha(kKernelSha256Variable);
  const std::string kernelTimeout(kKernelTimeoutVariable);
  const char* path = lookup(kernelPath.c_str());
  const char* sha = lookup(kernelSha.c_str());
  if (path == nullptr && sha == nullptr) return std::unexpected(Error::ProjectKernelConfigurationMissing);
  if (path == nullptr || sha == nullptr) return std::unexpected(Error::ProjectKernelConfigurationInvalid);
  std::string_view pathText = path;
  std::string_view shaText = sha;
  if (pathText.empty() || pathText.front() != '/' || !isLowerHexDigest(shaText)) {
    return std::unexpected(Error::ProjectKernelConfigurationInvalid);
  }
  KernelConfig config;
  config.path.assign(pathText);
  std::copy(shaText.begin(), shaText.end(), config.sha256.begin());
  if (const char* timeout = lookup(kernelTimeout.c_str())) {
    std::string_view text = timeout;
    std::uint32_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() ||
        value < kMinKernelTimeoutMs || value > kMaxKernelTimeoutMs) {
      return std::unexpected(Error::ProjectKernelConfigurationInvalid);
    }
    config.timeoutMs = value;
  }
  return config;
}

digest::HexDigest projectIdentity(std::string_view projectRoot) {
  std::string bytes(kProjectIdentityTag);
  bytes += '\0';
  bytes += projectRoot;
  return digest::sha256Hex(bytes);
}

std::optional<std::string_view> parentDirectory(std::string_view path) noexcept {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  std::size_t slash = path.rfind('/');
  if (path == "/" || slash == std::string_view::npos) return std::nullopt;
  std::string_view parent = path.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  if (parent.empty()) return std::string_view("/");
  return parent;
}

std::expected<std::unique_ptr<Gate>, Error> Gate::load(std::string_view journalDirectory,
                                                       std::string_view workspaceRoot,
                                                       const std::atomic<std::uint8_t>* abortRequested) {
  try {
    std::optional<std::string_view> parent = parentDirectory(journalDirectory);
    if (!parent) return std::unexpected(Error::InvalidSessionDirectory);
    std::string rulesDirectory(*parent == "/" ? std::string_view() : *parent);
    rulesDirectory += kRulesDirectoryName;

    // Present when anything has the name, a link that leads nowhere included.
    const std::string pointerPath = activePointerPath(rulesDirectory);
    struct stat info {};
    if (::lstat(pointerPath.c_str(), &info) != 0 && errno != ENAMETOOLONG) return std::unique_ptr<Gate>();

    auto kernel = readKernelConfig([](const char* name) -> const char* { return std::getenv(name); });
    if (!kernel) return std::unexpected(kernel.error());
    auto pointer = readActivePointer(pointerPath);
    if (!pointer) return std::unexpected(pointer.error());

    std::unique_ptr<Gate> gate(new Gate());
    gate->rulesDirectory_ = std::move(rulesDirectory);
    gate->kernel_ = std::move(*kernel);
    gate->project_ = projectIdentity(workspaceRoot);
    gate->bundle_ = digest::sha256Hex(*pointer);
    gate->abortRequested_ = abortRequested;
    return gate;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<void, Error> Gate::checkPinnedBundle() const {
  try {
    auto pointer = readActivePointer(activePointerPath(rulesDirectory_));
    if (!pointer) return std::unexpected(pointer.error());
    if (digest::sha256Hex(*pointer) != bundle_) return std::unexpected(Error::ActiveBundleChangedDuringRun);
    return {};
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::string Gate::observationBody(std::string_view sessionId, std::string_view runId, std::uint64_t firstSequence,
                                  std::uint64_t lastSequence, std::string_view stopReason) const {
  std::string body = "{\"schema_version\":";
  appendQuoted(body, kObservationSchema);
  body += ",\"project_sha256\":";
  appendQuoted(body, digest::view(project_));
  body += ",\"bundle_sha256\":";
  appendQuoted(body, digest::view(bundle_));
  body += ",\"observation\":{\"session_id\":";
  appendQuoted(body, sessionId);
  body += ",\"run_id\":";
  appendQuoted(body, runId);
  body += ",\"first_sequence\":";
  appendDecimal(body, firstSequence);
  body += ",\"last_sequence\":";
  appendDecimal(body, lastSequence);
  body += ",\"stop_reason\":";
  appendQuoted(body, stopReason);
  body += "},\"semantic_outcome_authenticated\":false,\"usage_authenticated\":false,"
          "\"promotion_evidence\":false}";
  return body;
}

}  // namespace varnell::project_rules
