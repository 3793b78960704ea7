#include "engine/tools/task_evidence.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <mutex>
#include <new>

#include "engine/agents/task_list.hpp"
#include "engine/base/json.hpp"
#include "engine/base/jsonscan.hpp"
#include "engine/base/text.hpp"
#include "engine/knowledge/experience.hpp"
#include "engine/tools/pending_call.hpp"
#include "engine/tools/tool_context.hpp"

namespace varnell::tools::exec {

namespace {

// Tools whose use is itself evidence.
constexpr std::array<std::string_view, 10> kTrackedTools = {
    "CodeMap", "FindSymbol", "WebSearch", "WebFetch", "KgRecall",
    "KgContext", "Task",     "Agent",     "TaskBatch", "Skill",
};

bool isBlank(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trimBlanks(std::string_view text) noexcept {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

// 1 to 512 bytes of UTF-8 without bytes below 0x20 or 0x7F.
bool isUsableKey(std::string_view key) noexcept {
  if (key.empty() || key.size() > kMaxEvidenceKeyBytes) return false;
  for (char c : key) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return false;
  }
  return text::isValidUtf8(key);
}

bool isDriveLetter(char c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool hasDrivePrefix(std::string_view path) noexcept {
  return path.size() >= 2 && isDriveLetter(path[0]) && path[1] == ':';
}

bool asciiEqualIgnoringCase(std::string_view a, std::string_view b) noexcept {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

void slashesForward(std::string& text) noexcept { std::replace(text.begin(), text.end(), '\\', '/'); }

// The root with "/" separators and no trailing "/", except for "/" itself
// and a drive prefix ("C:" or "C:/"), which stay whole.
std::string normalisedRoot(std::string_view rootText) {
  std::string root(rootText);
  slashesForward(root);
  while (root.size() > 1 && root.back() == '/') {
    if (root.size() == 3 && hasDrivePrefix(root)) break;
    root.pop_back();
  }
  return root;
}

bool isAbsolute(std::string_view path) noexcept {
  return path.starts_with('/') || (path.size() >= 3 && hasDrivePrefix(path) && path[2] == '/');
}

// What a call's path argument gives.
enum class KeyState : std::uint8_t { none, key, dropped };

struct FileKey {
  KeyState state = KeyState::none;
  std::string key;
};

FileKey fileKeyOfCall(const PendingCall& call, std::string_view member, std::string_view root) {
  std::optional<std::string_view> raw = jsonscan::rawStringField(call.arguments, member);
  if (!raw) return {};
  std::string decoded;
  try {
    decoded = json::unescapeString(*raw);
  } catch (const std::bad_alloc&) {
    return {KeyState::dropped, {}};
  }
  try {
    if (std::optional<std::string> key = fileEvidenceKey(decoded, root)) {
      return {KeyState::key, std::move(*key)};
    }
  } catch (const std::bad_alloc&) {
  }
  return {};
}

std::string_view fileMember(std::string_view toolName) noexcept {
  if (toolName == "Read" || toolName == "Write" || toolName == "Edit") return "file_path";
  if (toolName == "NotebookEdit") return "notebook_path";
  return {};
}

bool ranSuccessfully(const PendingCall& call) noexcept {
  return call.state == PendingState::toRun && !call.uiPending && !call.isError &&
         !call.resultText.empty();
}

}  // namespace

std::optional<std::uint64_t> currentGraphTask(const task_list::TaskRecords& tasks) {
  return tasks.readClaims([](std::span<const task_list::TaskRecord> records,
                             std::optional<std::string_view> agent) -> std::optional<std::uint64_t> {
    std::optional<std::uint64_t> current;
    for (const task_list::TaskRecord& record : records) {
      if (record.status != task_list::kStatusInProgress) continue;
      if (record.id.size() < 3 || !record.id.starts_with("kg-")) continue;
      if (agent && record.claimedBy && *record.claimedBy != *agent) continue;
      if (current) return std::nullopt;  // two candidates: ambiguous
      std::optional<std::uint64_t> number =
          lodestar::parseUnsignedDecimal(std::string_view(record.id).substr(3));
      if (!number || *number == 0) return std::nullopt;
      current = number;
    }
    return current;
  });
}

std::optional<std::string> fileEvidenceKey(std::string_view pathText, std::string_view rootText) {
  const std::string_view trimmed = trimBlanks(pathText);
  if (!isUsableKey(trimmed)) return std::nullopt;
  std::string path(trimmed);
  slashesForward(path);

  std::string_view rest = path;
  if (isAbsolute(rest)) {
    const std::string root = normalisedRoot(rootText);
    if (root.empty() || !isUnderRoot(rest, root)) return std::nullopt;
    rest.remove_prefix(root.size());
    while (rest.starts_with('/')) rest.remove_prefix(1);
  } else {
    while (rest.starts_with("./")) rest.remove_prefix(2);
  }
  if (rest.empty() || pathHasDotDot(rest)) return std::nullopt;
  return std::string(rest);
}

bool isUnderRoot(std::string_view path, std::string_view root) noexcept {
  if (path.size() < root.size()) return false;
  const std::string_view head = path.substr(0, root.size());
  const bool foldCase = (path.size() >= 3 && hasDrivePrefix(path) && path[2] == '/') || path.starts_with("//");
  if (foldCase ? !asciiEqualIgnoringCase(head, root) : head != root) return false;
  return path.size() == root.size() || root.ends_with('/') || path[root.size()] == '/';
}

bool pathHasDotDot(std::string_view path) noexcept {
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view part =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

void countDroppedEvidence(EvidenceSet& set, std::uint64_t task) noexcept {
  for (DroppedEvidence& dropped : set.dropped) {
    if (dropped.task == task) {
      if (dropped.count < std::numeric_limits<std::uint64_t>::max()) ++dropped.count;
      return;
    }
  }
  if (set.dropped.size() >= kMaxDroppedTasks) return;
  try {
    set.dropped.push_back({task, 1});
  } catch (const std::bad_alloc&) {
  }
}

void addTaskEvidence(EvidenceSet& set, std::uint64_t task, EvidenceKind kind,
                     std::string_view keyText) noexcept {
  const std::string_view key = trimBlanks(keyText);
  if (task == 0 || !isUsableKey(key)) return;
  std::size_t ofTask = 0;
  for (const EvidenceEntry& entry : set.entries) {
    if (entry.task != task) continue;
    if (entry.kind == kind && entry.key == key) return;
    ++ofTask;
  }
  if (ofTask >= kMaxEvidencePerTask || set.entries.size() >= kMaxEvidenceEntries) {
    countDroppedEvidence(set, task);
    return;
  }
  try {
    set.entries.push_back({task, std::string(key), kind});
  } catch (const std::bad_alloc&) {
    countDroppedEvidence(set, task);
  }
}

void recordTaskEvidence(const ToolContext& context, std::span<const PendingCall> calls) noexcept {
  lodestar::Client* client = context.knowledgeGraph;
  if (client == nullptr || !client->storeReady || context.taskState == nullptr) return;
  std::optional<std::uint64_t> task;
  try {
    task = currentGraphTask(*context.taskState);
  } catch (const std::bad_alloc&) {
    return;
  }
  if (!task) return;
  const std::string_view root =
      context.rootDirectory.empty() ? std::string_view(context.workingDirectory) : context.rootDirectory;

  for (const PendingCall& call : calls) {
    if (!ranSuccessfully(call)) continue;
    const std::string_view toolName = call.toolName;
    const bool tracked = std::find(kTrackedTools.begin(), kTrackedTools.end(), toolName) != kTrackedTools.end();
    const std::string_view member = fileMember(toolName);
    FileKey file;
    if (!member.empty()) file = fileKeyOfCall(call, member, root);
    if (!tracked && file.state == KeyState::none) continue;

    std::lock_guard lock(client->evidenceLock);
    if (tracked) {
      // "tool:" and the longest tracked name fit in 16 bytes.
      std::array<char, 16> key{};
      std::copy(toolName.begin(), toolName.end(), std::copy_n("tool:", 5, key.begin()));
      addTaskEvidence(client->evidence, *task, EvidenceKind::tool_used,
                      std::string_view(key.data(), 5 + toolName.size()));
    }
    if (file.state == KeyState::dropped) {
      countDroppedEvidence(client->evidence, *task);
    } else if (file.state == KeyState::key) {
      addTaskEvidence(client->evidence, *task, EvidenceKind::file_named, file.key);
      if (toolName != "Read") addTaskEvidence(client->evidence, *task, EvidenceKind::file_written, file.key);
    }
  }
}

}  // namespace varnell::tools::exec
