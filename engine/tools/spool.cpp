#include "engine/tools/spool.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include "engine/tools/blob_store.hpp"

namespace varnell::tools::artifacts {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr std::size_t kRandomBytes = 16;

std::string hexOf(const std::uint8_t* bytes, std::size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kHexDigits[bytes[i] >> 4]);
    out.push_back(kHexDigits[bytes[i] & 0x0F]);
  }
  return out;
}

// 16 bytes from /dev/urandom; interrupted reads are retried.
std::expected<std::array<std::uint8_t, kRandomBytes>, Error> randomBytes() {
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::RandomFailed);
  std::array<std::uint8_t, kRandomBytes> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return std::unexpected(Error::RandomFailed);
    }
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return bytes;
}

}  // namespace

bool isPrivateSingleFile(const fs::FileInfo& info) noexcept {
  return info.isRegularFile && info.linkCount == 1 && (info.mode & 077u) == 0;
}

std::string digestHex(const Digest& digest) { return hexOf(digest.data(), digest.size()); }

// ---------------------------------------------------------------------------
// PreviewWindow

std::uint64_t PreviewWindow::write(std::string_view bytes) noexcept {
  const std::size_t n = bytes.size();
  const std::size_t headRoom = kPreviewHeadBytes - static_cast<std::size_t>(headLength);
  const std::size_t toHead = std::min(n, headRoom);
  std::memcpy(head.data() + headLength, bytes.data(), toHead);
  headLength += toHead;

  if (n >= kPreviewTailBytes) {
    std::memcpy(tail.data(), bytes.data() + (n - kPreviewTailBytes), kPreviewTailBytes);
    tailLength = kPreviewTailBytes;
  } else if (n != 0) {
    const std::size_t kept = std::min(static_cast<std::size_t>(tailLength), kPreviewTailBytes - n);
    std::memmove(tail.data(), tail.data() + (tailLength - kept), kept);
    std::memcpy(tail.data() + kept, bytes.data(), n);
    tailLength = kept + n;
  }

  const std::uint64_t grown = total + n;
  total = grown < total ? UINT64_MAX : grown;
  return total;
}

// ---------------------------------------------------------------------------
// StagedArtifact

StagedArtifact::StagedArtifact(StagedArtifact&& other) noexcept
    : identity(other.identity),
      root(std::move(other.root)),
      spoolDirectory(std::move(other.spoolDirectory)),
      temporaryPath(std::move(other.temporaryPath)),
      bytesWritten(other.bytesWritten),
      sha256(std::move(other.sha256)),
      preview(other.preview),
      state(other.state) {
  other.state = kRemoved;
}

StagedArtifact& StagedArtifact::operator=(StagedArtifact&& other) noexcept {
  if (this != &other) {
    if (ownsFile()) ::unlink(temporaryPath.c_str());
    identity = other.identity;
    root = std::move(other.root);
    spoolDirectory = std::move(other.spoolDirectory);
    temporaryPath = std::move(other.temporaryPath);
    bytesWritten = other.bytesWritten;
    sha256 = std::move(other.sha256);
    preview = other.preview;
    state = other.state;
    other.state = kRemoved;
  }
  return *this;
}

StagedArtifact::~StagedArtifact() {
  if (ownsFile()) ::unlink(temporaryPath.c_str());
}

void StagedArtifact::unlinkUnkept() noexcept {
  if (!ownsFile()) return;
  ::unlink(temporaryPath.c_str());
  state = kRemoved;
}

// ---------------------------------------------------------------------------
// Spool

Spool::Spool(Sha256 hash, std::string root, std::string spoolDirectory, std::string temporaryPath,
             int fd) noexcept
    : hash_(std::move(hash)),
      root_(std::move(root)),
      spoolDirectory_(std::move(spoolDirectory)),
      temporaryPath_(std::move(temporaryPath)),
      fd_(fd),
      open_(true),
      handedOver_(false) {}

Spool::Spool(Spool&& other) noexcept
    : hash_(std::move(other.hash_)),
      root_(std::move(other.root_)),
      spoolDirectory_(std::move(other.spoolDirectory_)),
      temporaryPath_(std::move(other.temporaryPath_)),
      preview_(other.preview_),
      fd_(other.fd_),
      open_(other.open_),
      handedOver_(other.handedOver_) {
  other.fd_ = -1;
  other.open_ = false;
  other.handedOver_ = true;
}

Spool& Spool::operator=(Spool&& other) noexcept {
  if (this != &other) {
    release();
    hash_ = std::move(other.hash_);
    root_ = std::move(other.root_);
    spoolDirectory_ = std::move(other.spoolDirectory_);
    temporaryPath_ = std::move(other.temporaryPath_);
    preview_ = other.preview_;
    fd_ = other.fd_;
    open_ = other.open_;
    handedOver_ = other.handedOver_;
    other.fd_ = -1;
    other.open_ = false;
    other.handedOver_ = true;
  }
  return *this;
}

Spool::~Spool() { release(); }

void Spool::release() noexcept {
  if (handedOver_) return;
  if (open_) {
    ::close(fd_);
    open_ = false;
    fd_ = -1;
  }
  ::unlink(temporaryPath_.c_str());
  handedOver_ = true;
}

std::expected<Spool, Error> Spool::create(std::string_view root) {
  if (root.empty()) return std::unexpected(Error::ArtifactRootUnavailable);
  try {
    std::string spoolDirectory = spoolDirPath(root);
    std::string rootCopy(root);
    if (auto made = ensurePrivateDir(rootCopy, spoolDirectory); !made) {
      return std::unexpected(made.error());
    }
    auto random = randomBytes();
    if (!random) return std::unexpected(random.error());
    std::string temporaryPath =
        spoolDirectory + "/stream-" + hexOf(random->data(), random->size()) + ".tmp";

    auto hash = Sha256::create();
    if (!hash) return std::unexpected(hash.error());

    // Close-on-exec is part of the open itself, so no child started in
    // between can inherit the descriptor.
    int fd = ::open(temporaryPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    0600);
    if (fd < 0) return std::unexpected(Error::ArtifactTempOpenFailed);
    auto info = fs::FileInfo::fromFd(fd);
    if (!info || !isPrivateSingleFile(*info)) {
      ::close(fd);
      ::unlink(temporaryPath.c_str());
      return std::unexpected(info ? Error::ArtifactUnsafeFile : Error::ArtifactStatFailed);
    }
    return Spool(std::move(*hash), std::move(rootCopy), std::move(spoolDirectory),
                 std::move(temporaryPath), fd);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<void, Error> Spool::append(std::string_view bytes) {
  if (!open_) return std::unexpected(Error::ArtifactSpoolClosed);
  const std::uint64_t written = preview_.total;
  const std::uint64_t room = written >= kMaxSpoolBytes ? 0 : kMaxSpoolBytes - written;
  if (bytes.size() > room) return std::unexpected(Error::ArtifactTooLarge);

  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return std::unexpected(Error::ArtifactWriteFailed);
    done += static_cast<std::size_t>(n);
  }
  hash_->update(bytes);
  preview_.write(bytes);
  return {};
}

std::expected<StagedArtifact, Error> Spool::finish() {
  if (!open_) return std::unexpected(Error::ArtifactSpoolClosed);
  if (::fsync(fd_) != 0) return std::unexpected(Error::SyncFailed);
  auto info = fs::FileInfo::fromFd(fd_);
  if (!info) return std::unexpected(Error::ArtifactStatFailed);
  if (!isPrivateSingleFile(*info) || info->size != preview_.total) {
    return std::unexpected(Error::ArtifactSourceChanged);
  }
  try {
    StagedArtifact staged;
    staged.sha256 = digestHex(hash_->finish());
    ::close(fd_);
    fd_ = -1;
    open_ = false;
    staged.identity = *info;
    staged.root = std::move(root_);
    staged.spoolDirectory = std::move(spoolDirectory_);
    staged.temporaryPath = std::move(temporaryPath_);
    staged.bytesWritten = preview_.total;
    staged.preview = preview_;
    staged.state = StagedArtifact::kStaged;
    handedOver_ = true;
    return staged;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

// ---------------------------------------------------------------------------
// OutputSpools

namespace {

void clearSlot(OutputSlot& slot) noexcept {
  slot.staged = StagedArtifact();
  slot.inlineRetentionLimit = 0;
  slot.fieldPrefix.clear();
  slot.mediaKind = MediaKind::text;
  slot.captureComplete = false;
  slot.present = false;
}

}  // namespace

OutputSpools::OutputSpools(OutputSpools&& other) noexcept
    : slots(std::move(other.slots)), count(other.count) {
  other.deinit();
}

OutputSpools& OutputSpools::operator=(OutputSpools&& other) noexcept {
  if (this != &other) {
    deinit();
    slots = std::move(other.slots);
    count = other.count;
    other.deinit();
  }
  return *this;
}

void OutputSpools::discard() noexcept {
  const std::size_t n = std::min<std::size_t>(count, slots.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (slots[i].present) slots[i].staged.unlinkUnkept();
  }
  deinit();
}

void OutputSpools::deinit() noexcept {
  for (OutputSlot& slot : slots) clearSlot(slot);
  count = 0;
}

}  // namespace varnell::tools::artifacts
