// The runtime's tool catalogue: which tools a runtime offers and one tool
// definition for each. Every session of the runtime chooses its tools from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.hpp"
#include "engine/tools/tool_definition.hpp"

namespace varnell::runtime {

inline constexpr std::string_view kKernelPluginId = "quillmarks.kernel.tool-result-artifact";

// A host or host streaming tool as registration sees it.
struct HostToolDefinition {
  std::string name;
  std::string description;
  std::string inputSchemaJson;  // already validated
  std::size_t adapterIndex = 0;
};

struct PluginRoot {
  std::string path;
  std::uint32_t layer = 10;  // 10, 20, 30, 40 or 50
};

struct RegistrationRequest {
  std::vector<std::string> builtinNames;
  bool hasBuiltinList = true;  // runtime creation always gives a list
  std::vector<HostToolDefinition> hostTools;
  std::vector<HostToolDefinition> hostStreamTools;
  std::vector<PluginRoot> pluginRoots;
  std::uint8_t featureBits = 0;
  std::uint8_t profile = 2;
  bool teamTools = false;
  bool schedulingTools = false;
  std::uint64_t runOption = 0;
  bool ripgrepFound = false;
};

class ToolCatalogue {
 public:
  // Builds the catalogue. Failures: UnsupportedBuiltinTool,
  // PreviewFeatureDisabled, DuplicateToolName, UnknownBuiltinTool,
  // ToolDependencyUnavailable, InvalidHostTool.
  static std::expected<std::unique_ptr<ToolCatalogue>, Error> registerTools(
      const RegistrationRequest& request);

  const std::vector<tools::ToolDefinition>& definitions() const noexcept { return definitions_; }
  std::uint8_t featureBits() const noexcept { return featureBits_; }
  std::uint64_t runOption() const noexcept { return runOption_; }
  const tools::ToolDefinition* find(std::string_view name) const noexcept;

  // Sessions hold the catalogue while they live; it closes only when none does.
  std::expected<void, Error> retain();
  void release();
  // RuntimeUnavailable when already closed, RuntimeBusy while a session holds it.
  std::expected<void, Error> close();

 private:
  std::vector<tools::ToolDefinition> definitions_;
  std::uint8_t featureBits_ = 0;
  std::uint64_t runOption_ = 0;
  std::mutex mutex_;
  std::uint64_t holders_ = 0;
  bool closed_ = false;
};

// The failures of registration that give status 1 (the others give 2, 10 or 7).
std::uint32_t statusFromRegistrationError(Error error) noexcept;

}  // namespace varnell::runtime
