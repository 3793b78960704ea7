#include "engine/run/run_journal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "engine/base/json.hpp"
#include "engine/base/panic.hpp"
#include "engine/rules/project_rules.hpp"

namespace varnell::journal {

std::expected<std::unique_ptr<RunJournal>, Error> RunJournal::open(std::string_view directory,
                                                                   std::string_view sessionId,
                                                                   const RunStart& start) {
  std::unique_ptr<RunJournal> handle(new (std::nothrow) RunJournal());
  if (!handle) return std::unexpected(Error::OutOfMemory);
  try {
    handle->directory_.assign(directory);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  auto opened = Journal::open(directory, sessionId, start);
  if (!opened) return std::unexpected(opened.error());
  handle->journal_.emplace(std::move(*opened));
  return handle;
}

RunJournal::~RunJournal() {
  rules_gate.reset();
  journal_.reset();
}

bool writeObservation(RunJournal& journal, std::string_view body) noexcept {
  return journal.journal().recordObservation(body).has_value();
}

bool recordProviderAttempt(void* journal, const telemetry::ProviderAttempt* record) noexcept {
  if (journal == nullptr || record == nullptr) return false;
  return static_cast<RunJournal*>(journal)->journal().recordProviderAttempt(*record);
}

}  // namespace varnell::journal

namespace varnell::project_rules {
namespace {

inline constexpr std::string_view kGateLoadFailed = "project_gate_load_failed";
inline constexpr std::size_t kMaxPathBytes = journal::kPathBufferBytes - 1;
inline constexpr std::size_t kMaxObservationRecordBytes = 4194304;

std::expected<void, Error> syncFolder(const std::string& folder) noexcept {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::DirectoryOpenFailed);
  bool synced = ::fsync(fd) == 0;
  ::close(fd);
  if (!synced) return std::unexpected(Error::SyncFailed);
  return {};
}

// Writes the observation file once, exclusively; gives its id.
std::expected<digest::HexDigest, Error> publishObservation(const std::string& folder, const std::string& body) {
  const digest::HexDigest id = digest::sha256Hex(body);
  std::string path = folder;
  path += '/';
  path += kObservationFilePrefix;
  path += digest::view(id);
  path += ".json";
  if (path.size() > kMaxPathBytes) return std::unexpected(Error::NoSpaceLeft);
  std::string record = "{\"observation_id\":";
  json::writeQuoted([&record](std::string_view piece) { record += piece; }, digest::view(id));
  record += ",\"body\":";
  record += body;
  record += "}\n";
  if (record.size() > kMaxObservationRecordBytes) return std::unexpected(Error::ArtifactTooLarge);

  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(Error::OpenFailed);
  std::string_view rest = record;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return std::unexpected(Error::WriteFailed);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  bool synced = ::fsync(fd) == 0;
  ::close(fd);
  if (!synced) return std::unexpected(Error::SyncFailed);
  if (auto folderSynced = syncFolder(folder); !folderSynced) return std::unexpected(folderSynced.error());
  return id;
}

}  // namespace

std::expected<void, Error> loadGate(journal::RunJournal& handle, std::string_view workspaceRoot,
                                    const std::atomic<std::uint8_t>* abortRequested) {
  if (handle.rules_gate) panic("project-rules gate loaded twice into one run journal");
  auto gate = Gate::load(handle.directory(), workspaceRoot, abortRequested);
  if (!gate) {
    journal::Journal& journal = handle.journal();
    if (journal.recordRunFinished(kGateLoadFailed, false) && !journal.released()) {
      (void)journal.releaseLease();
    }
    return std::unexpected(gate.error());
  }
  handle.rules_gate = std::move(*gate);
  return {};
}

std::expected<void, Error> finishRunWithOutcome(journal::RunJournal& handle, std::string_view outcome) {
  journal::Journal& journal = handle.journal();
  if (!handle.rules_gate) return journal.finishRun(outcome);
  try {
    if (auto recorded = journal.recordRunFinished(outcome, true); !recorded) return recorded;
    if (auto pinned = handle.rules_gate->checkPinnedBundle(); !pinned) return pinned;
    const std::uint64_t first = journal.firstSequence();
    const std::uint64_t next = journal.nextSequence();
    if (next <= first) return std::unexpected(Error::RunNotFinished);
    std::string body =
        handle.rules_gate->observationBody(journal.sessionId(), journal.runId(), first, next - 1, outcome);
    auto id = publishObservation(handle.directory(), body);
    if (!id) return std::unexpected(id.error());
    if (auto released = journal.releaseLease(); !released) return released;
    handle.rule_impact_digest = *id;
    handle.rule_impact_present = true;
    return {};
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace varnell::project_rules
