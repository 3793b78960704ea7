#include "engine/tools/artifact_publication.hpp"
#include "engine/base/unique_fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <new>
#include <utility>

#include "engine/base/fs.hpp"
#include "engine/base/json.hpp"
#include "engine/base/jsonscan.hpp"
#include "engine/base/log.hpp"
#include "engine/base/tool_digest.hpp"
#include "engine/tools/blob_store.hpp"
#include "engine/tools/projection.hpp"
#include "engine/tools/tool_error.hpp"
#include "engine/base/saturating.hpp"

namespace varnell::tools::artifacts {

namespace {

using text::appendDecimal;

constexpr std::string_view kLogScope = "agent";
constexpr std::string_view kReadArtifactTool = "ReadArtifact";
constexpr std::string_view kRecoveryHint =
    "the recovery allowance for this turn is spent; call ReadArtifact again from this offset in "
    "the next turn";

using Fd = fs::UniqueFd;

// The sealed temporary file of a staged artifact, read back whole. It must
// still be the file that was sealed: a private single-link regular file with
// the staged device, inode and size. Never follows a symbolic link.
std::expected<std::string, Error> readStagedBack(const StagedArtifact& staged) {
  if (!staged.ownsFile()) return std::unexpected(Error::ArtifactSpoolClosed);
  if (staged.temporaryPath.find('\0') != std::string::npos) {
    return std::unexpected(Error::ArtifactSourceOpenFailed);
  }
  Fd fd(::open(staged.temporaryPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.ok()) return std::unexpected(Error::ArtifactSourceOpenFailed);
  auto info = fs::FileInfo::fromFd(fd.get());
  if (!info) return std::unexpected(Error::ArtifactStatFailed);
  const fs::FileInfo& id = staged.identity;
  if (!info->isRegularFile || info->linkCount != 1 || (info->mode & 077u) != 0 ||
      info->size != id.size || info->device != id.device || info->inode != id.inode ||
      info->size != staged.bytesWritten) {
    return std::unexpected(Error::ArtifactSourceChanged);
  }
  auto bytes = fs::readAllFd(fd.get(), static_cast<std::size_t>(staged.bytesWritten));
  if (!bytes) {
    switch (bytes.error()) {
      case Error::OutOfMemory:
        return std::unexpected(Error::OutOfMemory);
      case Error::FileTooLarge:
        return std::unexpected(Error::ArtifactSourceChanged);
      default:
        return std::unexpected(Error::ArtifactReadFailed);
    }
  }
  if (bytes->size() != staged.bytesWritten) return std::unexpected(Error::ArtifactSourceChanged);
  return std::move(*bytes);
}

// Publishes one call's spools area, which the caller has moved out of the
// call. OutOfMemory (thrown) leaves the call's text as it was.
void publishCall(CommitCall& call, OutputSpools& area, std::string_view requestId) {
  OutputSlot& first = area.slots[0];
  if (!(first.present && first.fieldPrefix.empty())) {
    // Field artifacts: the text names them member by member.
    if (!call.resultText.empty()) {
      auto repaired = publishAtCommitBoundary(call.resultText, area);
      if (!repaired) throw std::bad_alloc();
      call.resultText = std::move(*repaired);
    }
    area.deinit();
    return;
  }

  auto published = publishBlob(first.staged);
  if (published) {
    area.deinit();
    return;
  }
  const Error failure = published.error();
  const std::string_view failureName = errorName(failure);

  if (failure != Error::OutOfMemory && first.captureComplete &&
      first.staged.bytesWritten <= first.inlineRetentionLimit) {
    auto content = readStagedBack(first.staged);
    if (content) {
      call.resultText = std::move(*content);
      call.isError = false;
      util::log::writeWithRequest(util::log::Level::warn, kLogScope, requestId, "sealed result of ",
                                  call.toolName, " could not be published (", failureName,
                                  "); retained inline");
      area.deinit();
      return;
    }
    if (content.error() == Error::OutOfMemory) throw std::bad_alloc();
    util::log::writeWithRequest(util::log::Level::warn, kLogScope, requestId, "sealed result of ",
                                call.toolName, " could not be read back (",
                                errorName(content.error()), ") after a failed publish (",
                                failureName, ")");
  }

  std::string detail = "artifact publication for ";
  detail.append(call.toolName);
  detail.append(" failed at the batch commit boundary (");
  detail.append(failureName);
  detail.append("); the result was not retained, retry the call");
  call.resultText = validate::toolErrorJsonForName("ArtifactPublishFailed", detail);
  call.isError = true;
  util::log::writeWithRequest(util::log::Level::warn, kLogScope, requestId, "sealed result of ",
                              call.toolName, " could not be published (", failureName,
                              "); reported as a tool error");
  area.deinit();
}

// The two member runs that name a field artifact, rewritten after its
// publication failed.
std::string repairField(std::string_view text, std::string_view prefix, std::string_view artifactId,
                        std::string_view code) {
  const std::string quotedPrefix = "\"" + std::string(prefix);
  const std::string idNeedle = quotedPrefix + "_artifact_id\":\"" + std::string(artifactId) + "\"";
  const std::string idReplacement = quotedPrefix + "_artifact_id\":null," + quotedPrefix +
                                    "_storage_error\":\"" + std::string(code) + "\"";
  std::string once = replaceFirst(text, idNeedle, idReplacement);

  const std::string readNeedle = quotedPrefix + "_recoverable\":true," + quotedPrefix +
                                 "_read\":{\"tool\":\"ReadArtifact\",\"artifact_id\":\"" +
                                 std::string(artifactId) + "\",\"offset\":0,\"limit_max\":32768}";
  const std::string readReplacement = quotedPrefix + "_recoverable\":false";
  return replaceFirst(once, readNeedle, readReplacement);
}

}  // namespace

std::string replaceFirst(std::string_view text, std::string_view needle,
                         std::string_view replacement) {
  const std::size_t at = needle.empty() ? std::string_view::npos : text.find(needle);
  if (at == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size() - needle.size() + replacement.size());
  out.append(text.substr(0, at));
  out.append(replacement);
  out.append(text.substr(at + needle.size()));
  return out;
}

std::expected<std::string, Error> publishAtCommitBoundary(std::string_view text,
                                                          OutputSpools& area) {
  try {
    std::string current(text);
    const std::size_t n = std::min<std::size_t>(area.count, area.slots.size());
    for (std::size_t i = 0; i < n; ++i) {
      OutputSlot& slot = area.slots[i];
      if (!slot.present || slot.fieldPrefix.empty()) continue;
      auto published = publishBlob(slot.staged);
      if (published) continue;
      const std::string artifactId = std::string(kArtifactIdPrefix) + slot.staged.sha256;
      current = repairField(current, slot.fieldPrefix, artifactId,
                            projection::storageErrorCode(published.error()));
    }
    area.deinit();
    return current;
  } catch (const std::bad_alloc&) {
    area.deinit();
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<void, Error> publishToolResults(std::span<CommitCall> calls,
                                              std::string_view requestId) {
  for (CommitCall& call : calls) {
    if (call.outputSpools.count == 0) continue;
    OutputSpools area(std::move(call.outputSpools));
    try {
      publishCall(call, area, requestId);
    } catch (const std::bad_alloc&) {
      area.deinit();
      return std::unexpected(Error::OutOfMemory);
    }
  }
  return {};
}

// ---------------------------------------------------------------------------
// Recovery allowance

RecoveryPlan planRecoveryReads(std::span<RecoveryCall> calls, std::uint64_t readLimit,
                               std::uint64_t remainingAllowance) noexcept {
  RecoveryPlan plan;
  plan.allowance = remainingAllowance / 2;
  plan.chargePerRead = std::max<std::uint64_t>(std::min(readLimit, kRecoveryReadCap), 1);
  for (RecoveryCall& call : calls) {
    if (call.state != kCallStateToRun || call.toolName != kReadArtifactTool) continue;
    if (saturatingAdd(plan.charged, plan.chargePerRead) > plan.allowance) {
      call.state = kCallStateDeferred;
      ++plan.deferred;
    } else {
      plan.charged += plan.chargePerRead;
    }
  }
  return plan;
}

std::expected<std::optional<std::uint64_t>, Error> readIntegerArgument(std::string_view arguments,
                                                                       std::string_view name) {
  auto parsed = parseCanonicalJson(arguments);
  if (!parsed) {
    if (parsed.error() == Error::OutOfMemory) return std::unexpected(Error::OutOfMemory);
    return std::unexpected(Error::InvalidArtifactArgs);
  }
  const CanonicalValue& root = parsed->root;
  if (root.kind != CanonicalValue::Kind::object || root.keys.size() != root.items.size()) {
    return std::unexpected(Error::InvalidArtifactArgs);
  }
  for (std::size_t i = 0; i < root.keys.size(); ++i) {
    if (root.keys[i] != name) continue;
    const CanonicalValue& value = root.items[i];
    if (value.kind == CanonicalValue::Kind::integer && value.integer >= 0) {
      return static_cast<std::uint64_t>(value.integer);
    }
    if (value.kind == CanonicalValue::Kind::numberText && !value.text.empty() &&
        std::all_of(value.text.begin(), value.text.end(),
                    [](char c) { return c >= '0' && c <= '9'; })) {
      std::uint64_t parsedValue = 0;
      const char* end = value.text.data() + value.text.size();
      auto [stop, ec] = std::from_chars(value.text.data(), end, parsedValue);
      if (ec == std::errc() && stop == end) return parsedValue;
    }
    return std::unexpected(Error::InvalidArtifactArgs);
  }
  return std::optional<std::uint64_t>();
}

std::expected<std::string, Error> recoveryAllowanceExhaustedJson(std::string_view arguments,
                                                                 std::uint64_t allowance,
                                                                 std::uint64_t charged) {
  try {
    std::optional<std::string> artifactId;
    if (auto raw = jsonscan::rawField(arguments, "artifact_id");
        raw && raw->size() > 1 && raw->front() == '"') {
      artifactId = json::unescapeString(raw->substr(1, raw->size() - 2));
    }
    std::uint64_t offset = 0;
    if (auto value = readIntegerArgument(arguments, "offset"); value && *value) {
      offset = **value;
    } else if (!value && value.error() == Error::OutOfMemory) {
      return std::unexpected(Error::OutOfMemory);
    }

    std::string out = "{\"error\":\"recovery_allowance_exhausted\",\"artifact_id\":";
    if (artifactId) {
      json::writeQuoted([&out](std::string_view piece) { out.append(piece); }, *artifactId);
    } else {
      out.append("null");
    }
    out.append(",\"offset\":");
    appendDecimal(out, offset);
    out.append(",\"allowance_bytes\":");
    appendDecimal(out, allowance);
    out.append(",\"charged_bytes\":");
    appendDecimal(out, charged);
    out.append(",\"hint\":\"");
    out.append(kRecoveryHint);
    out.append("\"}");
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace varnell::tools::artifacts

namespace varnell::tools::exec {

void logRecoveryAllowance(std::uint64_t charged, std::uint64_t allowance, std::uint64_t deferred) {
  util::log::info("agent", "recovery allowance: charged=", charged, " allowance=", allowance,
                  " deferred=", deferred);
}

std::expected<std::string, Error> concurrentSuspendError(std::string_view toolName) {
  try {
    std::string detail = "tool ";
    detail.append(toolName);
    detail.append(" requested UI while another suspended; not supported in MVP");
    return validate::toolErrorJsonForName("ConcurrentSuspendUnsupported", detail);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace varnell::tools::exec
