#include "engine/shell/results.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <new>

#include "engine/base/fs.hpp"
#include "engine/base/json.hpp"
#include "engine/base/jsonscan.hpp"
#include "engine/base/text.hpp"
#include "engine/base/tool_digest.hpp"
#include "engine/base/unique_fd.hpp"
#include "engine/tools/artifact_publication.hpp"
#include "engine/tools/blob_store.hpp"
#include "engine/tools/projection.hpp"
#include "engine/tools/spool.hpp"
#include "engine/tools/tool_context.hpp"

namespace varnell::shell::results {
namespace {

constexpr std::string_view kPersistFailed = "artifact_persist_failed";  // the code of any other failure
constexpr std::size_t kMaxPathBytes = 1024;
constexpr std::string_view kReadArtifactSchema = "quillmarks.read-artifact.v1";

bool isContinuation(unsigned char byte) noexcept { return (byte & 0xC0U) == 0x80U; }

std::uint64_t ceilDiv3(std::uint64_t n) noexcept { return n / 3 + (n % 3 != 0 ? 1 : 0); }

std::uint64_t costOf(std::string_view bytes) noexcept {
  std::uint64_t total = 0;
  for (char c : bytes) total += escapeCost(static_cast<unsigned char>(c));
  return total;
}

// The longest prefix whose cost stays within `budget`, moved back so that it
// does not end inside a character.
std::uint64_t headWithin(std::string_view bytes, std::uint64_t budget) noexcept {
  std::uint64_t cost = 0;
  std::size_t end = 0;
  while (end < bytes.size()) {
    const std::uint64_t next = escapeCost(static_cast<unsigned char>(bytes[end]));
    if (cost + next > budget) break;
    cost += next;
    ++end;
  }
  while (end > 0 && end < bytes.size() && isContinuation(static_cast<unsigned char>(bytes[end]))) {
    --end;
  }
  return end;
}

// The longest suffix whose cost stays within `budget`, its start moved
// forward over continuation bytes.
std::uint64_t tailWithin(std::string_view bytes, std::uint64_t budget) noexcept {
  std::uint64_t cost = 0;
  std::size_t start = bytes.size();
  while (start > 0) {
    const std::uint64_t next = escapeCost(static_cast<unsigned char>(bytes[start - 1]));
    if (cost + next > budget) break;
    cost += next;
    --start;
  }
  while (start < bytes.size() && isContinuation(static_cast<unsigned char>(bytes[start]))) ++start;
  return bytes.size() - start;
}

// Head and tail of a base64 preview under a share: about three quarters for
// the head, the rest for the tail, the marker's 32 characters reserved.
Split base64Split(std::uint64_t share, std::uint64_t headLimit, std::uint64_t tailLimit) noexcept {
  const std::uint64_t budget = share > kMarkerBase64Cost ? share - kMarkerBase64Cost : 0;
  Split split;
  split.head = std::min(headLimit, 3 * (3 * (budget / 4) / 4));
  const std::uint64_t headCost = 4 * ceilDiv3(split.head);
  split.tail = budget < headCost ? 0 : std::min(tailLimit, 3 * ((budget - headCost) / 4));
  split.split = true;
  return split;
}

// A path holding a NUL byte would name another file: it opens nothing.
int openReadOnly(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return -1;
  return ::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC);
}

// The one check every spool file read must pass: a private regular file
// with one link.
std::expected<fs::FileInfo, Error> privateInfo(int fd) {
  auto info = fs::FileInfo::fromFd(fd);
  if (!info) return std::unexpected(Error::ArtifactStatFailed);
  if (!tools::artifacts::isPrivateSingleFile(*info)) {
    return std::unexpected(Error::ArtifactUnsafeFile);
  }
  return *info;
}

std::expected<int, Error> openNoFollow(std::string_view path) {
  if (path.size() >= kMaxPathBytes || path.find('\0') != std::string_view::npos) {
    return std::unexpected(Error::ArtifactSourceOpenFailed);
  }
  const int fd = ::open(std::string(path).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::ArtifactSourceOpenFailed);
  return fd;
}

bool sameFile(const fs::FileInfo& a, const fs::FileInfo& b) noexcept {
  return a.size == b.size && a.device == b.device && a.inode == b.inode;
}

// A staged artifact takes the next free slot of the call's output spools;
// false (and the file removed) when both are taken.
bool takeSlot(tools::artifacts::OutputSpools& spools, std::string_view name,
              tools::artifacts::StagedArtifact staged, bool base64, bool complete) {
  if (spools.count >= spools.slots.size()) {
    staged.unlinkUnkept();
    return false;
  }
  tools::artifacts::OutputSlot& slot = spools.slots[spools.count];
  slot.staged = std::move(staged);
  slot.inlineRetentionLimit = 65536;
  slot.fieldPrefix.assign(name);
  slot.mediaKind = base64 ? tools::artifacts::MediaKind::binary : tools::artifacts::MediaKind::text;
  slot.captureComplete = complete;
  slot.present = true;
  ++spools.count;
  return true;
}

// Copies the whole spool file into a new artifact spool and stages it; the
// result is the artifact id, or the storage error code.
std::expected<std::string, std::string_view> stageFile(std::string_view path,
                                                       std::string_view root,
                                                       std::uint64_t size,
                                                       std::string_view sha256,
                                                       std::string_view name, bool base64,
                                                       tools::artifacts::OutputSpools& spools) {
  auto opened = openNoFollow(path);
  if (!opened) return std::unexpected(kPersistFailed);
  const fs::UniqueFd fd(*opened);
  auto before = privateInfo(fd.get());
  if (!before || before->size != size) return std::unexpected(kPersistFailed);
  auto spool = tools::artifacts::Spool::create(root);
  if (!spool) return std::unexpected(storageErrorCode(spool.error()));
  std::array<char, kStageCopyBytes> chunk;
  std::uint64_t copied = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(kPersistFailed);
    }
    if (n == 0) break;
    if (auto appended = spool->append({chunk.data(), static_cast<std::size_t>(n)}); !appended) {
      return std::unexpected(storageErrorCode(appended.error()));
    }
    copied += static_cast<std::uint64_t>(n);
  }
  auto after = privateInfo(fd.get());
  if (!after || !sameFile(*before, *after) || copied != size) {
    return std::unexpected(kPersistFailed);
  }
  auto staged = spool->finish();
  if (!staged) return std::unexpected(storageErrorCode(staged.error()));
  if (staged->sha256 != sha256) return std::unexpected(kPersistFailed);  // removed with `staged`
  std::string id = std::string(tools::artifacts::kArtifactIdPrefix) + staged->sha256;
  if (!takeSlot(spools, name, std::move(*staged), base64, true)) {
    return std::unexpected(kPersistFailed);
  }
  return id;
}

std::expected<std::string, std::string_view> stageBytes(std::string_view bytes,
                                                        std::string_view root,
                                                        std::string_view name, bool base64,
                                                        bool complete,
                                                        tools::artifacts::OutputSpools& spools) {
  auto spool = tools::artifacts::Spool::create(root);
  if (!spool) return std::unexpected(storageErrorCode(spool.error()));
  if (auto appended = spool->append(bytes); !appended) {
    return std::unexpected(storageErrorCode(appended.error()));
  }
  auto staged = spool->finish();
  if (!staged) return std::unexpected(storageErrorCode(staged.error()));
  std::string id = std::string(tools::artifacts::kArtifactIdPrefix) + staged->sha256;
  if (!takeSlot(spools, name, std::move(*staged), base64, complete)) {
    return std::unexpected(kPersistFailed);
  }
  return id;
}

// The artifact id of a staged channel, or its storage error code.
void recordStaging(ChannelFacts& facts, std::expected<std::string, std::string_view> staged) {
  if (staged) {
    facts.artifactId = std::move(*staged);
  } else {
    facts.storageError = staged.error();
  }
}

void addCounter(std::atomic<std::uint64_t>& counter, std::uint64_t amount) noexcept {
  counter.fetch_add(amount, std::memory_order_relaxed);
}

}  // namespace

std::uint64_t escapeCost(unsigned char byte) noexcept {
  switch (byte) {
    case '\b':
    case '\t':
    case '\n':
    case '\f':
    case '\r':
    case '"':
    case '\\':
      return 2;
    default:
      return byte < 0x20 ? 6 : 1;
  }
}

bool isPlain(std::string_view bytes) noexcept {
  for (char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') return false;
  }
  return text::isValidUtf8(bytes);
}

std::uint64_t encodedLength(std::string_view bytes) noexcept {
  if (isPlain(bytes)) return costOf(bytes);
  return 4 * ceilDiv3(bytes.size());
}

Split splitPreview(std::string_view bytes, std::uint64_t share) noexcept {
  Split split;
  if (costOf(bytes) <= share) {
    split.head = bytes.size();
    return split;
  }
  if (kMarkerTextCost < share) {
    split.head = headWithin(bytes, (share - kMarkerTextCost) / 4 * 3);
    const std::uint64_t headCost = costOf(bytes.substr(0, split.head));
    split.tail = tailWithin(bytes.substr(split.head), share - kMarkerTextCost - headCost);
    split.split = true;
    return split;
  }
  split.head = headWithin(bytes, share);
  return split;
}

Split splitWindow(std::string_view headWindow, std::string_view tailWindow,
                  std::uint64_t budget) noexcept {
  Split split;
  split.head = headWithin(headWindow, budget / 4 * 3);
  const std::uint64_t headCost = costOf(headWindow.substr(0, split.head));
  split.tail = tailWithin(tailWindow, budget - headCost);
  split.split = true;
  return split;
}

std::expected<Preview, Error> previewBytes(std::string_view bytes, std::uint64_t share) {
  try {
    Preview preview;
    const std::uint64_t n = bytes.size();
    Split split = splitPreview(bytes, share);
    const std::string_view head = bytes.substr(0, split.head);
    const std::string_view tail = bytes.substr(n - split.tail);
    if (isPlain(head) && isPlain(tail)) {
      preview.bytes.assign(head);
      if (split.split) {
        preview.bytes.append(kOmissionMarker);
        preview.bytes.append(tail);
      }
      preview.covered = split.head + split.tail;
      return preview;
    }
    preview.base64 = true;
    if (share >= 4 * ceilDiv3(n)) {
      preview.bytes.assign(bytes);
      preview.covered = n;
    } else if (share <= kMarkerBase64Cost) {
      preview.covered = std::min(n, share / 4 * 3);
      preview.bytes.assign(bytes.substr(0, preview.covered));
    } else {
      split = base64Split(share, n, n);
      split.tail = std::min(split.tail, n - split.head);
      preview.bytes.assign(bytes.substr(0, split.head));
      preview.bytes.append(kOmissionMarker);
      preview.bytes.append(bytes.substr(n - split.tail));
      preview.covered = split.head + split.tail;
    }
    return preview;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<Preview, Error> previewFile(std::string_view path, std::uint64_t size,
                                          std::uint64_t share) {
  if (share == 0) return Preview{};
  if (size <= share) {
    auto bytes = readFileHead(path, size);
    if (!bytes) return std::unexpected(bytes.error());
    return previewBytes(*bytes, share);
  }
  if (path.size() >= kMaxPathBytes) return std::unexpected(Error::PathTooLong);
  try {
    const std::uint64_t headLength = 3 * share / 4;
    const std::uint64_t tailLength = share - headLength;
    std::string windows(static_cast<std::size_t>(share), '\0');
    const int opened = openReadOnly(path);
    if (opened < 0) return std::unexpected(Error::OpenFailed);
    const fs::UniqueFd fd(opened);
    auto readAt = [&](std::uint64_t offset, char* into, std::size_t length) -> std::expected<void, Error> {
      if (::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) != static_cast<off_t>(offset)) {
        return std::unexpected(Error::SeekFailed);
      }
      std::size_t filled = 0;
      while (filled < length) {
        const ssize_t n = ::read(fd.get(), into + filled, length - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::unexpected(Error::ReadFailed);
        filled += static_cast<std::size_t>(n);
      }
      return {};
    };
    if (auto read = readAt(0, windows.data(), headLength); !read) return std::unexpected(read.error());
    if (auto read = readAt(size - tailLength, windows.data() + headLength, tailLength); !read) {
      return std::unexpected(read.error());
    }
    const std::string_view headWindow = std::string_view(windows).substr(0, headLength);
    const std::string_view tailWindow = std::string_view(windows).substr(headLength);

    Preview preview;
    const std::uint64_t budget = share > kMarkerTextCost ? share - kMarkerTextCost : 0;
    Split split = splitWindow(headWindow, tailWindow, budget);
    std::uint64_t markerCost = kMarkerTextCost;
    if (!isPlain(headWindow.substr(0, split.head)) ||
        !isPlain(tailWindow.substr(tailWindow.size() - split.tail))) {
      preview.base64 = true;
      markerCost = kMarkerBase64Cost;
      split = base64Split(share, headLength, tailLength);
    }
    preview.bytes.assign(headWindow.substr(0, split.head));
    if (share < markerCost) {
      split.tail = 0;
    } else {
      preview.bytes.append(kOmissionMarker);
      preview.bytes.append(tailWindow.substr(tailWindow.size() - split.tail));
    }
    preview.covered = split.head + split.tail;
    return preview;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<FileDigest, Error> openArtifactNoFollow(std::string_view path) {
  auto opened = openNoFollow(path);
  if (!opened) return std::unexpected(opened.error());
  const fs::UniqueFd fd(*opened);
  auto before = privateInfo(fd.get());
  if (!before) return std::unexpected(before.error());
  if (before->size > kMaxArtifactBytes) return std::unexpected(Error::ArtifactTooLarge);
  auto hash = tools::artifacts::sha256OfFile(fd.get());
  if (!hash) return std::unexpected(hash.error());
  auto after = fs::FileInfo::fromFd(fd.get());
  if (!after || !tools::artifacts::isPrivateSingleFile(*after) || !sameFile(*before, *after)) {
    return std::unexpected(Error::ArtifactSourceChanged);
  }
  return FileDigest{before->size, std::move(*hash)};
}

std::expected<std::uint64_t, Error> privateFileSize(std::string_view path) {
  auto opened = openNoFollow(path);
  if (!opened) return std::unexpected(opened.error());
  const fs::UniqueFd fd(*opened);
  auto info = privateInfo(fd.get());
  if (!info) return std::unexpected(info.error());
  return info->size;
}

std::expected<std::string, Error> readFileHead(std::string_view path, std::uint64_t limit) {
  if (path.size() > kMaxPathBytes) return std::unexpected(Error::PathTooLong);
  try {
    const int opened = openReadOnly(path);
    if (opened < 0) return std::unexpected(Error::OpenFailed);
    const fs::UniqueFd fd(opened);
    std::string bytes;
    std::array<char, kFileReadPieceBytes> piece;
    while (bytes.size() < limit) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), limit - bytes.size()));
      const ssize_t n = ::read(fd.get(), piece.data(), want);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      bytes.append(piece.data(), static_cast<std::size_t>(n));
    }
    return bytes;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::string_view storageErrorCode(Error error) noexcept {
  return tools::projection::storageErrorCode(error);
}

void writeChannelMembers(std::string& out, std::string_view name, const Preview& preview,
                         const ChannelFacts& facts, tools::OutputCounters* counters) {
  const bool truncated = facts.captured > preview.covered;
  if (counters != nullptr) {
    addCounter(counters->capturedBytes, facts.captured);
    if (truncated && facts.artifactId) {
      addCounter(counters->spilledChannels, 1);
      addCounter(counters->spilledBytes, facts.captured);
    } else if (truncated) {
      addCounter(counters->truncatedWithoutArtifact, 1);
    }
  }
  auto key = [&](std::string_view suffix) {
    out += '"';
    out += name;
    out += suffix;
    out += "\":";
  };
  auto quotedOrNull = [&](const auto& value) {
    if (value) {
      json::appendQuoted(out, *value);
    } else {
      out += "null";
    }
    out += ',';
  };
  key("");
  if (preview.base64) {
    out += '"';
    text::appendBase64(out, preview.bytes);
    out += '"';
  } else {
    json::appendQuoted(out, preview.bytes);
  }
  out += ',';
  key("_encoding");
  out += preview.base64 ? "\"base64\"," : "\"utf-8\",";
  key("_captured_bytes");
  out += std::to_string(facts.captured);
  out += ',';
  key("_original_bytes");
  out += facts.complete ? std::to_string(facts.captured) : std::string("null");
  out += ',';
  key("_sha256");
  quotedOrNull(facts.sha256);
  key("_capture_complete");
  out += facts.complete ? "true," : "false,";
  key("_truncated");
  out += truncated ? "true," : "false,";
  key("_artifact_id");
  quotedOrNull(facts.artifactId);
  key("_recoverable");
  out += (facts.artifactId || (!truncated && facts.complete)) ? "true" : "false";
  if (facts.artifactId) {
    out += ',';
    key("_read");
    out += "{\"tool\":\"ReadArtifact\",\"artifact_id\":";
    json::appendQuoted(out, *facts.artifactId);
    out += ",\"offset\":0,\"limit_max\":";
    out += std::to_string(kReadLimitMax);
    out += '}';
  }
  if (facts.storageError) {
    out += ',';
    key("_storage_error");
    json::appendQuoted(out, *facts.storageError);
  }
}

std::expected<void, Error> writeFileChannel(std::string& out, std::string_view name,
                                            std::string_view spoolPath,
                                            std::string_view artifactRoot, std::uint64_t share,
                                            tools::OutputCounters* counters,
                                            tools::artifacts::OutputSpools& spools) {
  try {
    ChannelFacts facts;
    auto digest = openArtifactNoFollow(spoolPath);
    if (!digest) {
      auto size = privateFileSize(spoolPath);
      facts.captured = size ? *size : 0;
      Preview preview;
      if (facts.captured > 0) {
        auto made = previewFile(spoolPath, facts.captured, share);
        if (made) preview = std::move(*made);
      }
      facts.storageError = storageErrorCode(digest.error());
      writeChannelMembers(out, name, preview, facts, counters);
      return {};
    }
    facts.captured = digest->size;
    facts.sha256 = digest->sha256;
    facts.complete = true;
    auto preview = previewFile(spoolPath, digest->size, share);
    if (!preview) return std::unexpected(preview.error());
    if (preview->covered < digest->size) {
      recordStaging(facts, stageFile(spoolPath, artifactRoot, digest->size, digest->sha256, name,
                                     preview->base64, spools));
    }
    writeChannelMembers(out, name, *preview, facts, counters);
    return {};
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<void, Error> writeMemoryChannel(std::string& out, std::string_view name,
                                              std::string_view bytes,
                                              std::string_view artifactRoot,
                                              std::uint64_t share, bool complete,
                                              tools::OutputCounters* counters,
                                              tools::artifacts::OutputSpools& spools) {
  try {
    auto hash = tools::Sha256::create();
    if (!hash) return std::unexpected(hash.error());
    hash->update(bytes);
    ChannelFacts facts;
    facts.captured = bytes.size();
    facts.sha256 = tools::artifacts::digestHex(hash->finish());
    facts.complete = complete;
    auto preview = previewBytes(bytes, share);
    if (!preview) return std::unexpected(preview.error());
    if (preview->covered < bytes.size()) {
      recordStaging(facts, stageBytes(bytes, artifactRoot, name, preview->base64, complete, spools));
    }
    writeChannelMembers(out, name, *preview, facts, counters);
    return {};
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

// ---------------------------------------------------------------------------
// ReadArtifact

std::expected<std::string, Error> runReadArtifact(tools::ToolOutcome&, tools::ToolContext& context,
                                                  std::string_view arguments) {
  const std::optional<std::string_view> raw = jsonscan::rawFieldUnquoted(arguments, "artifact_id");
  if (!raw) return std::unexpected(Error::MissingArtifactId);
  const std::string_view id = *raw;
  auto offset = tools::artifacts::readIntegerArgument(arguments, "offset");
  if (!offset) return std::unexpected(offset.error());
  auto limit = tools::artifacts::readIntegerArgument(arguments, "limit");
  if (!limit) return std::unexpected(limit.error());
  const std::uint64_t window = std::max<std::uint64_t>(1, std::min(context.perResultBudget, kReadLimitMax));
  const std::uint64_t asked = limit->value_or(window);
  if (asked == 0 || asked > kReadLimitMax) return std::unexpected(Error::InvalidReadLimit);

  auto range = tools::artifacts::readArtifactRange(context.sessionStateRoot, id,
                                                   offset->value_or(0), std::min(asked, window));
  if (!range) return std::unexpected(range.error());

  const std::uint64_t textBudget = window > kReadAnswerOverhead ? window - kReadAnswerOverhead : 0;
  const std::string_view bytes = range->bytes;
  const bool utf8 = text::isValidUtf8(bytes);
  const std::size_t returned =
      utf8 ? static_cast<std::size_t>(headWithin(bytes, textBudget))
           : static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), textBudget / 4 * 3));
  if (context.artifactReadCounters != nullptr) {
    addCounter(context.artifactReadCounters->reads, 1);
    addCounter(context.artifactReadCounters->bytes, returned);
  }
  try {
    const std::uint64_t end = range->offset + returned;
    std::string answer = "{\"schema_version\":\"";
    answer += kReadArtifactSchema;
    answer += "\",\"artifact_id\":";
    json::appendQuoted(answer, id);
    answer += ",\"offset\":" + std::to_string(range->offset);
    answer += ",\"returned_bytes\":" + std::to_string(returned);
    answer += ",\"total_bytes\":" + std::to_string(range->totalSize);
    answer += ",\"next_offset\":";
    answer += end < range->totalSize ? std::to_string(end) : std::string("null");
    answer += end < range->totalSize ? ",\"truncated\":true" : ",\"truncated\":false";
    answer += utf8 ? ",\"encoding\":\"utf-8\",\"data\":" : ",\"encoding\":\"base64\",\"data\":";
    if (utf8) {
      json::appendQuoted(answer, bytes.substr(0, returned));
    } else {
      answer += '"';
      text::appendBase64(answer, bytes.substr(0, returned));
      answer += '"';
    }
    answer += '}';
    return answer;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace varnell::shell::results
