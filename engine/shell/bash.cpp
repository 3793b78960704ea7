#include "engine/shell/bash.hpp"

#include <algorithm>
#include <array>
#include <new>

#include "engine/base/clock.hpp"
#include "engine/base/json.hpp"
#include "engine/base/log.hpp"
#include "engine/shell/results.hpp"
#include "engine/tools/spool.hpp"
#include "engine/tools/tool_context.hpp"

namespace varnell::shell::bash {
namespace {

constexpr std::array<std::string_view, 5> kForbiddenSubstrings = {":(){:|:&};:", "$(curl",
                                                                  "$(wget", "`curl", "`wget"};
constexpr std::array<std::string_view, 8> kPipeTargets = {"sh",     "bash", "zsh",  "perl",
                                                          "python", "ruby", "curl", "wget"};
constexpr std::array<std::string_view, 3> kRmFlags = {"-rf", "-fr", "-Rf"};
constexpr std::array<std::string_view, 4> kRmTargets = {"/", "~", "/*", "~/*"};
constexpr std::string_view kRmRoot = "rm -rf /";
constexpr std::string_view kRmHome = "rm -rf ~";
constexpr std::string_view kScope = "security";

bool isWordChar(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

bool isWordStartBoundary(char c) noexcept { return c == ' ' || c == '\t' || c == '"' || c == '\''; }

bool isWordEndBoundary(char c) noexcept {
  return isWordStartBoundary(c) || c == '&' || c == ';' || c == '|';
}

bool isBlank(char c) noexcept { return c == ' ' || c == '\t'; }

bool pipesInto(std::string_view command, std::string_view target) noexcept {
  std::size_t i = 0;
  while (i < command.size()) {
    if (command[i] != '|') {
      ++i;
      continue;
    }
    if (i + 1 < command.size() && command[i + 1] == '|') {  // "||" is no pipe
      i += 2;
      continue;
    }
    std::size_t j = i + 1;
    while (j < command.size() && isBlank(command[j])) ++j;
    const std::string_view rest = command.substr(j);
    if (rest.starts_with(target) &&
        (rest.size() == target.size() || !isWordChar(rest[target.size()]))) {
      return true;
    }
    ++i;
  }
  return false;
}

bool deletesRoot(std::string_view command) noexcept {
  for (std::size_t at = command.find(kRmRoot); at != std::string_view::npos;
       at = command.find(kRmRoot, at + 1)) {
    const std::size_t after = at + kRmRoot.size();
    if (after < command.size() && isWordChar(command[after])) continue;
    return true;
  }
  return false;
}

bool deletesHome(std::string_view command) noexcept {
  for (std::size_t at = command.find(kRmHome); at != std::string_view::npos;
       at = command.find(kRmHome, at + 1)) {
    const std::size_t after = at + kRmHome.size();
    const bool pathBelow = after + 1 < command.size() && command[after] == '/' &&
                           (isWordChar(command[after + 1]) || command[after + 1] == '.');
    if (!pathBelow) return true;
  }
  return false;
}

std::string_view trimBlanks(std::string_view text) noexcept {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

// Rule 5 on one segment: the command name it refuses, if any.
std::optional<std::string_view> dangerousCommand(std::string_view segment) noexcept {
  std::string_view word = segment.substr(0, segment.find_first_of(" \t"));
  const std::size_t slash = word.rfind('/');
  if (slash != std::string_view::npos) word = word.substr(slash + 1);
  if (word == "rm") {
    const auto has = [&](std::string_view w) { return containsWord(segment, w); };
    if (std::any_of(kRmFlags.begin(), kRmFlags.end(), has) &&
        std::any_of(kRmTargets.begin(), kRmTargets.end(), has)) {
      return "rm";
    }
  } else if (word == "chmod" && containsWord(segment, "777")) {
    return "chmod";
  }
  return std::nullopt;
}

bool refusedBySegments(std::string_view command) {
  bool single = false;
  bool dbl = false;
  std::size_t start = 0;
  auto check = [&](std::size_t end) {
    const std::string_view segment = trimBlanks(command.substr(start, end - start));
    if (segment.empty()) return false;
    if (auto name = dangerousCommand(segment)) {
      util::log::warn(kScope, "bash blocked by cmd '", *name, "' with dangerous args: ", segment);
      return true;
    }
    return false;
  };
  for (std::size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    if (c == '\\' && i + 1 < command.size()) {
      ++i;
      continue;
    }
    if (c == '\'' && !dbl) {
      single = !single;
    } else if (c == '"' && !single) {
      dbl = !dbl;
    } else if (!single && !dbl && (c == '&' || c == ';' || c == '|')) {
      if (check(i)) return true;
      start = i + 1;
    }
  }
  return check(command.size());
}

std::uint64_t subtractFloor(std::uint64_t a, std::uint64_t b) noexcept { return a > b ? a - b : 0; }

// The estimate of a spool file's encoded length: read whole when it fits
// the budget, else twice its size.
std::uint64_t estimateFile(std::string_view path, std::uint64_t budget) {
  auto size = results::privateFileSize(path);
  if (!size || *size == 0) return 0;
  if (*size > budget) return 2 * *size;
  auto bytes = results::readFileHead(path, *size);
  if (!bytes) return 2 * *size;
  return results::encodedLength(*bytes);
}

std::optional<jobs::BackgroundJob> copyJob(jobs::JobManager& manager, std::string_view id) {
  std::lock_guard lock(manager.mutex);
  if (const jobs::BackgroundJob* job = manager.findById(id)) return *job;
  return std::nullopt;
}

bool cancelled(const std::atomic<std::uint8_t>* flag) noexcept {
  return flag != nullptr && (flag->load(std::memory_order_relaxed) & 1U) != 0;
}

// Stops a foreground job and removes its files.
void stopAndRelease(jobs::JobManager& manager, std::string_view id) {
  (void)manager.killJob(id);
  releaseForegroundJob(manager, id);
}

std::expected<std::string, Error> finishedResult(const ForegroundRun& run,
                                                 const jobs::BackgroundJob& job) {
  const std::uint64_t budget = subtractFloor(run.perResultBudget, kResultOverheadBytes);
  const Shares shares =
      splitShares(estimateFile(job.stdoutPath, budget), estimateFile(job.stderrPath, budget), budget);
  std::string out = "{\"schema_version\":\"";
  out += kResultSchema;
  out += "\",";
  if (auto written = results::writeFileChannel(out, "stdout", job.stdoutPath, run.artifactRoot,
                                               shares.stdoutShare, run.counters, *run.spools);
      !written) {
    return std::unexpected(written.error());
  }
  out += ',';
  if (auto written = results::writeFileChannel(out, "stderr", job.stderrPath, run.artifactRoot,
                                               shares.stderrShare, run.counters, *run.spools);
      !written) {
    return std::unexpected(written.error());
  }
  out += ",\"exit_code\":";
  out += std::to_string(job.exitCode.value_or(0));
  out += '}';
  return out;
}

std::expected<std::string, Error> moveToBackground(const ForegroundRun& run,
                                                   const jobs::BackgroundJob& job,
                                                   bool& movedToBackground) {
  jobs::JobManager& manager = *run.manager;
  const std::string_view id = job.idText();
  if (run.autoBackground->watched) {
    if (auto armed = manager.startWatch(id, run.autoBackground->timeLimitMs); !armed) {
      stopAndRelease(manager, id);
      return std::unexpected(armed.error());
    }
  }
  {
    std::lock_guard lock(manager.mutex);
    if (jobs::BackgroundJob* record = manager.findById(id)) {
      record->foreground = false;
      record->agentOwned = 1;
    }
  }
  movedToBackground = true;
  auto headOf = [](const std::string& path) {
    auto bytes = results::readFileHead(path, kPartialReadBytes);
    return partialHead(bytes ? std::string_view(*bytes) : std::string_view());
  };
  const PartialHead out = headOf(job.stdoutPath);
  const PartialHead err = headOf(job.stderrPath);
  {
    std::lock_guard lock(manager.mutex);
    if (jobs::BackgroundJob* record = manager.findById(id)) {
      record->stdoutBytesRead = out.cut;
      record->stderrBytesRead = err.cut;
    }
  }
  std::string answer = "{\"auto_backgrounded\":true,\"job_id\":";
  json::appendQuoted(answer, id);
  answer += ",\"partial_stdout\":";
  json::appendQuoted(answer, out.text);
  answer += ",\"partial_stderr\":";
  json::appendQuoted(answer, err.text);
  answer += ",\"note\":";
  json::appendQuoted(answer, kAutoBackgroundNote);
  answer += '}';
  return answer;
}

}  // namespace

bool containsWord(std::string_view text, std::string_view word) noexcept {
  if (word.empty()) return false;
  for (std::size_t at = text.find(word); at != std::string_view::npos;
       at = text.find(word, at + 1)) {
    const bool startOk = at == 0 || isWordStartBoundary(text[at - 1]);
    const std::size_t end = at + word.size();
    const bool endOk = end == text.size() || isWordEndBoundary(text[end]);
    if (startOk && endOk) return true;
  }
  return false;
}

bool screenCommand(std::string_view command) {
  for (std::string_view forbidden : kForbiddenSubstrings) {
    if (command.find(forbidden) != std::string_view::npos) {
      util::log::warn(kScope, "bash blocked by substring '", forbidden, "': ", command);
      return false;
    }
  }
  for (std::string_view target : kPipeTargets) {
    if (pipesInto(command, target)) {
      util::log::warn(kScope, "bash blocked: pipe into ", target, ": ", command);
      return false;
    }
  }
  if (deletesRoot(command)) {
    util::log::warn(kScope, "bash blocked: rm -rf / at word boundary: ", command);
    return false;
  }
  if (deletesHome(command)) {
    util::log::warn(kScope, "bash blocked: rm -rf ~ at word boundary: ", command);
    return false;
  }
  return !refusedBySegments(command);
}

Shares splitShares(std::uint64_t stdoutEstimate, std::uint64_t stderrEstimate,
                   std::uint64_t budget) noexcept {
  if (stdoutEstimate <= budget && stderrEstimate <= budget - stdoutEstimate) {
    return {stdoutEstimate, stderrEstimate};
  }
  const std::uint64_t half = budget / 2;
  if (stdoutEstimate <= half) return {stdoutEstimate, budget - stdoutEstimate};
  if (stderrEstimate <= half) return {budget - stderrEstimate, stderrEstimate};
  return {half, budget - half};
}

PartialHead partialHead(std::string_view bytes) {
  PartialHead head;
  if (bytes.size() <= kPartialHeadBytes) {
    head.text.assign(bytes);
    head.cut = bytes.size();
    return head;
  }
  std::size_t cut = kPartialHeadBytes;
  while (cut > 0 && (static_cast<unsigned char>(bytes[cut]) & 0xC0U) == 0x80U) --cut;
  if (cut > 0) {
    const std::size_t lineFeed = bytes.rfind('\n', cut - 1);
    if (lineFeed != std::string_view::npos && lineFeed + 1 >= kPartialLineCutMin) {
      cut = lineFeed + 1;
    }
  }
  const std::string_view rest = bytes.substr(cut);
  std::uint64_t lines = static_cast<std::uint64_t>(std::count(rest.begin(), rest.end(), '\n'));
  if (bytes.back() != '\n') ++lines;
  head.text.assign(bytes.substr(0, cut));
  head.text += "\n... [";
  head.text += std::to_string(lines);
  head.text += " lines truncated] ...\n";
  head.cut = cut;
  return head;
}

void releaseForegroundJob(jobs::JobManager& manager, std::string_view jobId) {
  std::lock_guard lock(manager.mutex);
  jobs::BackgroundJob* job = manager.findById(jobId);
  if (job != nullptr && job->foreground && job->status != jobs::JobStatus::running) {
    job->removeSpoolFiles();
  }
}

std::expected<std::string, Error> runForeground(const ForegroundRun& run, bool& movedToBackground) {
  if (run.manager == nullptr || run.spools == nullptr) {
    return std::unexpected(Error::JobsNotAvailable);
  }
  jobs::JobManager& manager = *run.manager;
  try {
    jobs::SpawnRequest request;
    request.command = run.command;
    request.workingDirectory = run.workingDirectory;
    request.foreground = true;
    request.owner = run.owner;
    request.background = false;
    request.watched = run.autoBackground && run.autoBackground->watched;
    auto spawned = jobs::spawnJob(manager, request);
    if (!spawned) return std::unexpected(spawned.error());
    const std::string id(spawned->idText());

    const std::uint64_t slice =
        run.autoBackground ? std::min(run.timeoutMs, kAutoBackgroundAfterMs) : run.timeoutMs;
    const std::uint64_t start = clock::monotonicMillis();
    std::uint32_t polls = 0;
    for (;;) {
      if (cancelled(run.cancel)) {
        stopAndRelease(manager, id);
        return std::unexpected(Error::Aborted);
      }
      {
        std::lock_guard lock(manager.mutex);
        jobs::logJobExit(manager);
      }
      std::optional<jobs::BackgroundJob> job = copyJob(manager, id);
      if (!job) return std::unexpected(Error::JobNotFound);
      if (job->status != jobs::JobStatus::running) {
        auto answer = finishedResult(run, *job);
        if (!answer) {
          releaseForegroundJob(manager, id);
          return std::unexpected(answer.error());
        }
        releaseForegroundJob(manager, id);
        return answer;
      }
      const std::uint64_t now = clock::monotonicMillis();
      const std::uint64_t elapsed = subtractFloor(now, start);
      if (elapsed >= run.timeoutMs) {
        stopAndRelease(manager, id);
        return std::unexpected(Error::Timeout);
      }
      if (run.autoBackground && elapsed >= slice) return moveToBackground(run, *job, movedToBackground);
      const std::uint64_t backoff = std::uint64_t{1} << std::min<std::uint32_t>(polls, 7);
      clock::sleepMillis(std::min({backoff, slice - elapsed, kPollCapMs}));
      if (polls < 7) ++polls;
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<jobs::BackgroundJob, Error> startBackground(
    jobs::JobManager& manager, std::string_view command,
    std::optional<std::string_view> workingDirectory, const jobs::OwnerIdentity& owner,
    std::uint64_t timeLimitMs) {
  jobs::SpawnRequest request;
  request.command = command;
  request.workingDirectory = workingDirectory;
  request.foreground = false;
  request.owner = owner;
  request.background = true;
  request.watched = true;
  auto spawned = jobs::spawnJob(manager, request);
  if (!spawned) return std::unexpected(spawned.error());
  const std::string_view id = spawned->idText();
  if (auto armed = manager.startWatch(id, timeLimitMs); !armed) {
    (void)manager.killJob(id);
    return std::unexpected(armed.error());
  }
  std::optional<jobs::BackgroundJob> job = copyJob(manager, id);
  if (!job) return std::unexpected(Error::JobNotFound);
  return *job;
}

std::string backgroundStartAnswer(std::string_view jobId) {
  std::string answer = "{\"job_id\":";
  json::appendQuoted(answer, jobId);
  answer += ",\"status\":\"started\"}";
  return answer;
}

std::expected<std::string, Error> writeCollectedResult(
    std::string_view stdoutBytes, std::string_view stderrBytes, std::int32_t exitStatus,
    bool complete, std::string_view artifactRoot, std::uint64_t perResultBudget,
    tools::OutputCounters* counters, tools::artifacts::OutputSpools& spools) {
  try {
    const std::uint64_t budget = subtractFloor(perResultBudget, kResultOverheadBytes);
    const Shares shares = splitShares(results::encodedLength(stdoutBytes),
                                      results::encodedLength(stderrBytes), budget);
    std::string out = "{\"schema_version\":\"";
    out += kResultSchema;
    out += "\",";
    if (auto written = results::writeMemoryChannel(out, "stdout", stdoutBytes, artifactRoot,
                                                   shares.stdoutShare, complete, counters, spools);
        !written) {
      return std::unexpected(written.error());
    }
    out += ',';
    if (auto written = results::writeMemoryChannel(out, "stderr", stderrBytes, artifactRoot,
                                                   shares.stderrShare, complete, counters, spools);
        !written) {
      return std::unexpected(written.error());
    }
    out += ",\"exit_code\":";
    out += std::to_string(exitStatus);
    out += '}';
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace varnell::shell::bash
