// The project-rules gate of a run. A project keeps its rules in the folder
// "project-rules" beside the session state folders: the parent of a session's
// journal folder joined with "/project-rules". While that folder holds an
// "active.json" (even as a link that leads nowhere), runs of sessions with
// project rules switched on are gated: the gate pins the active rule pointer
// it found, and the run's end is published against that same pointer.
//
// The gate here is the least one: it reads the checker settings, the project
// identity and the active pointer and pins the pointer's digest. It runs no
// rule checker; a run's tool calls are not judged by it.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/error.hpp"
#include "engine/rules/digest.hpp"

namespace varnell::project_rules {

inline constexpr std::string_view kRulesDirectoryName = "/project-rules";
inline constexpr std::string_view kActivePointerName = "active.json";
inline constexpr std::string_view kProjectIdentityTag = "quillmarks-project-identity-v1";
inline constexpr std::string_view kKernelPathVariable = "QUILLMARKS_PROJECT_KERNEL_PATH";
inline constexpr std::string_view kKernelSha256Variable = "QUILLMARKS_PROJECT_KERNEL_SHA256";
inline constexpr std::string_view kKernelTimeoutVariable = "QUILLMARKS_PROJECT_KERNEL_TIMEOUT_MS";
inline constexpr std::uint32_t kDefaultKernelTimeoutMs = 5000;
inline constexpr std::uint32_t kMinKernelTimeoutMs = 100;
inline constexpr std::uint32_t kMaxKernelTimeoutMs = 30000;
// The active pointer holds 1 byte to 4 MiB.
inline constexpr std::uint64_t kMaxActivePointerBytes = 4194304;
inline constexpr std::string_view kObservationSchema = "quillmarks-rule-impact-operational-observation-v1";
inline constexpr std::string_view kObservationFilePrefix = "rule-impact-operational-observation-";

// The pinned checker.
struct KernelConfig {
  std::string path;  // absolute
  digest::HexDigest sha256{};
  std::uint32_t timeoutMs = kDefaultKernelTimeoutMs;
};

// A lookup of the environment: the value, or nothing when unset.
using EnvironmentLookup = const char* (*)(const char* name);

// The checker settings: both the path and the digest must be set
// (ProjectKernelConfigurationMissing when neither is); only one of them, a
// path that is empty or not absolute, a digest that is not 64 characters of
// 0-9 and a-f, or a timeout that is not a decimal number from 100 to 30000
// is ProjectKernelConfigurationInvalid. The timeout defaults to 5000.
std::expected<KernelConfig, Error> readKernelConfig(EnvironmentLookup lookup);

// SHA-256 over the identity tag, one NUL byte and the project root's bytes,
// in hexadecimal.
digest::HexDigest projectIdentity(std::string_view projectRoot);

// The parent folder of a path ("/a/b" and "/a/b/" give "/a", "/a" gives
// "/"); nothing for a path without one ("/", "name", "").
std::optional<std::string_view> parentDirectory(std::string_view path) noexcept;

class Gate {
 public:
  // Looks for active rules for the session whose journal folder this is.
  // Null when the rules folder holds no "active.json": the project has no
  // active rules and nothing is read from the environment. Otherwise the
  // checker settings are read, the project identity derived from the
  // workspace root and the active pointer read and pinned.
  //
  // InvalidSessionDirectory (the journal folder has no parent), the errors of
  // readKernelConfig, ActivePointerDisappeared ("active.json" went away),
  // InvalidActivePointer (not a regular file with one link of 1 byte to
  // 4 MiB, or a link), ReadFailed, OutOfMemory. `abortRequested` is the
  // run's abort flag; the gate keeps its address for as long as it lives.
  static std::expected<std::unique_ptr<Gate>, Error> load(std::string_view journalDirectory,
                                                          std::string_view workspaceRoot,
                                                          const std::atomic<std::uint8_t>* abortRequested);

  const std::string& rulesDirectory() const noexcept { return rulesDirectory_; }
  const KernelConfig& kernel() const noexcept { return kernel_; }
  const digest::HexDigest& projectSha256() const noexcept { return project_; }
  // SHA-256 of the active pointer's bytes as pinned at load.
  const digest::HexDigest& bundleSha256() const noexcept { return bundle_; }
  bool abortRequested() const noexcept {
    return abortRequested_ != nullptr && (abortRequested_->load() & 1) != 0;
  }

  // Reads the active pointer again: ActivePointerDisappeared when it is gone,
  // ActiveBundleChangedDuringRun when it is not the one pinned, and the read
  // errors of load.
  std::expected<void, Error> checkPinnedBundle() const;

  // The operational observation body of a finished run, compact JSON:
  // {"schema_version","project_sha256","bundle_sha256","observation":
  // {"session_id","run_id","first_sequence","last_sequence","stop_reason"},
  // "semantic_outcome_authenticated":false,"usage_authenticated":false,
  // "promotion_evidence":false}.
  std::string observationBody(std::string_view sessionId, std::string_view runId, std::uint64_t firstSequence,
                              std::uint64_t lastSequence, std::string_view stopReason) const;

 private:
  Gate() = default;

  std::string rulesDirectory_;
  KernelConfig kernel_;
  digest::HexDigest project_{};
  digest::HexDigest bundle_{};
  const std::atomic<std::uint8_t>* abortRequested_ = nullptr;
};

}  // namespace varnell::project_rules
