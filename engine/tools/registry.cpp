#include "engine/tools/registry.hpp"

#include <array>
#include <atomic>
#include <functional>
#include <optional>
#include <vector>

#include "engine/base/panic.hpp"
#include "engine/base/toolchain.hpp"

namespace varnell::tools::registry {
namespace {

constexpr std::array<std::string_view, 5> kFeatureNames{
    "execute_code", "teamwork", "comment_guard", "background_watchdog", "monitor_events"};

bool ripgrepOnPath() { return util::toolchain::findRipgrep().has_value(); }

bool isAsciiUpper(char c) noexcept { return c >= 'A' && c <= 'Z'; }
bool isAsciiLowerOrDigit(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Drops a "_tool" or "tool" suffix, at most twice; the second strip only
// when the first removed something.
std::string_view stripToolSuffix(std::string_view form) noexcept {
  for (int round = 0; round < 2; ++round) {
    if (form.size() >= 5 && form.ends_with("_tool")) {
      form.remove_suffix(5);
    } else if (form.size() > 4 && form.ends_with("tool")) {
      form.remove_suffix(4);
    } else {
      break;
    }
  }
  return form;
}

// The functions bound to the rows, by row index.
struct BoundRow {
  std::atomic<ToolHandler> execute{nullptr};
  std::atomic<DescribeFn> describe{nullptr};
};

std::span<BoundRow> boundRows() {
  static std::vector<BoundRow> rows(builtinTools().size());
  return rows;
}

// The row index of a record of the table, or nothing for another record.
std::optional<std::size_t> rowIndex(const BuiltinTool& tool) noexcept {
  const std::span<const BuiltinTool> table = builtinTools();
  const std::less<const BuiltinTool*> before;
  if (before(&tool, table.data()) || !before(&tool, table.data() + table.size())) return std::nullopt;
  return static_cast<std::size_t>(&tool - table.data());
}

template <class Fn>
void bindOne(std::atomic<Fn>& slot, Fn own, Fn given) {
  if (given == nullptr) return;
  if (own != nullptr) panic("built-in tool bound although it has its own function");
  Fn expected = nullptr;
  if (!slot.compare_exchange_strong(expected, given) && expected != given) {
    panic("built-in tool bound twice to different functions");
  }
}

}  // namespace

void bindHandlers(std::span<const HandlerBinding> bindings) {
  for (const HandlerBinding& binding : bindings) {
    const BuiltinTool* tool = findRecord(binding.name);
    if (tool == nullptr) panic("binding names no built-in tool");
    BoundRow& row = boundRows()[*rowIndex(*tool)];
    bindOne(row.execute, tool->execute, binding.execute);
    bindOne(row.describe, tool->describe, binding.describe);
  }
}

ToolHandler handlerOf(const BuiltinTool& tool) noexcept {
  if (tool.execute != nullptr) return tool.execute;
  const std::optional<std::size_t> index = rowIndex(tool);
  return index ? boundRows()[*index].execute.load() : nullptr;
}

DescribeFn describeOf(const BuiltinTool& tool) noexcept {
  if (tool.describe != nullptr) return tool.describe;
  const std::optional<std::size_t> index = rowIndex(tool);
  return index ? boundRows()[*index].describe.load() : nullptr;
}

std::string_view featureName(SessionFeature feature) noexcept {
  auto index = static_cast<std::size_t>(feature);
  if (index >= kFeatureNames.size()) panic("session feature index out of range");
  return kFeatureNames[index];
}

ShellKind engineShellKind() noexcept {
  // The engine runs its commands with the constant program "/bin/sh".
  static const ShellKind kind = ShellKind::sh;
  return kind;
}

ShellEnvironment engineShellEnvironment() noexcept {
  return ShellEnvironment{engineShellKind(), &ripgrepOnPath};
}

const BuiltinTool* findRecord(std::string_view name) noexcept {
  for (const BuiltinTool& tool : builtinTools()) {
    if (tool.name == name) return &tool;
  }
  return nullptr;
}

const BuiltinTool* findBuiltin(std::string_view name) noexcept {
  return findBuiltin(name, engineShellEnvironment());
}

const BuiltinTool* findBuiltin(std::string_view name, const ShellEnvironment& shell) noexcept {
  const BuiltinTool* tool = findRecord(name);
  if (tool == nullptr) return nullptr;
  if (tool->ripgrepForListing && !searchToolsListable(shell)) return nullptr;
  return tool;
}

bool searchToolsListable(const ShellEnvironment& shell) noexcept {
  return isWindowsShell(shell.kind) && shell.ripgrepFound != nullptr && shell.ripgrepFound();
}

bool isAvailable(const BuiltinTool& tool, AvailabilityInputs inputs) noexcept {
  return isAvailable(tool, inputs, engineShellEnvironment());
}

bool isAvailable(const BuiltinTool& tool, AvailabilityInputs inputs,
                 const ShellEnvironment& shell) noexcept {
  if (tool.featureIndex > 4) panic("built-in tool feature index above 4");
  if (tool.ripgrepForListing && !searchToolsListable(shell)) return false;
  if (tool.featureGated && (inputs.featureBits & (1U << tool.featureIndex)) == 0) return false;
  if (tool.requiresTeam && !inputs.teamAvailable) return false;
  if (tool.requiresKnowledgeGraph) return inputs.knowledgeGraphAvailable;
  return true;
}

AvailabilityInputs searchInputs(const ToolOffer& offer) noexcept {
  bool withSet = offer.sessionTools != nullptr;
  return AvailabilityInputs{offer.featureBits, withSet || offer.teamContext,
                            withSet || offer.knowledgeGraphClient};
}

std::optional<std::string_view> nextToolName(ToolNameCursor& cursor) {
  const ToolOffer& offer = *cursor.offer;
  auto accepted = [&offer](std::string_view name, bool deferred) {
    return !offer.nameFilter || offer.nameFilter(name, deferred);
  };

  if (offer.hostToolNames) {
    for (;;) {
      std::optional<std::string_view> name = offer.hostToolNames(cursor.position);
      if (!name) return std::nullopt;
      ++cursor.position;
      if (accepted(*name, false)) return name;
    }
  }

  std::span<const BuiltinTool> table = builtinTools();
  const AvailabilityInputs inputs{offer.featureBits, true, true};
  while (cursor.position < table.size()) {
    const BuiltinTool& tool = table[cursor.position++];
    if (!isAvailable(tool, inputs, offer.shell)) continue;
    if (accepted(tool.name, false)) return tool.name;
  }

  if (offer.mcpTools == nullptr) return std::nullopt;
  for (;;) {
    const McpToolRegistry::Entry* entry = offer.mcpTools->entryAt(cursor.mcpPosition);
    if (entry == nullptr) return std::nullopt;
    ++cursor.mcpPosition;
    if (entry->hidden.load(std::memory_order_acquire)) continue;
    if (accepted(entry->tool.name, entry->tool.deferred)) return std::string_view(entry->tool.name);
  }
}

std::optional<std::string> looseNormalForm(std::string_view name) {
  if (name.empty()) return std::nullopt;
  std::string form;
  form.reserve(name.size() + 8);
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == ' ' || c == '-') {
      form.push_back('_');
    } else if (isAsciiUpper(c)) {
      if (i > 0 && isAsciiLowerOrDigit(name[i - 1]) && !form.empty() && form.back() != '_') {
        form.push_back('_');
      }
      form.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      form.push_back(c);
    }
    if (form.size() > kMaxLooseNameBytes) return std::nullopt;
  }
  return form;
}

std::optional<std::string_view> resolveLooseToolName(const ToolOffer& offer,
                                                     std::string_view name) {
  std::optional<std::string> wanted = looseNormalForm(name);
  if (!wanted) return std::nullopt;
  std::string_view wantedStripped = stripToolSuffix(*wanted);

  ToolNameCursor cursor{&offer};
  while (std::optional<std::string_view> candidate = nextToolName(cursor)) {
    std::optional<std::string> form = looseNormalForm(*candidate);
    if (!form) continue;
    if (*form == *wanted || stripToolSuffix(*form) == wantedStripped) return candidate;
  }
  return std::nullopt;
}

}  // namespace varnell::tools::registry

namespace varnell::tools {

std::size_t McpToolRegistry::append(McpTool tool) {
  auto entry = std::make_unique<Entry>();
  entry->tool = std::move(tool);
  std::lock_guard lock(mutex_);
  entries_.push_back(std::move(entry));
  return entries_.size() - 1;
}

void McpToolRegistry::setHidden(std::size_t position, bool hidden) {
  std::lock_guard lock(mutex_);
  if (position >= entries_.size()) panic("MCP tool registry position past the end");
  entries_[position]->hidden.store(hidden, std::memory_order_release);
}

std::size_t McpToolRegistry::count() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

const McpToolRegistry::Entry* McpToolRegistry::entryAt(std::size_t position) const {
  std::lock_guard lock(mutex_);
  return position < entries_.size() ? entries_[position].get() : nullptr;
}

}  // namespace varnell::tools
