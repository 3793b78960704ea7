// runtime_create and runtime_destroy.
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "engine/interface/abi.hpp"
#include "engine/interface/allocation_faults.hpp"
#include "engine/mcp/connectors.hpp"
#include "engine/interface/host_tools.hpp"
#include "engine/interface/operations.hpp"
#include "engine/interface/runtime.hpp"
#include "engine/base/text.hpp"
#include "engine/interface/tool_catalogue.hpp"
#include "engine/base/tool_digest.hpp"
#include "engine/base/toolchain.hpp"
#include "engine/files/bindings.hpp"
#include "engine/mcp/manager.hpp"
#include "engine/tools/registry.hpp"

namespace varnell::abi::ops {
namespace {

constexpr std::uint64_t kMaxString = 1048576;        // 1 MiB per string
constexpr std::uint64_t kMaxCallStrings = 16777216;  // 16 MiB per call
constexpr std::uint64_t kMaxTools = 1024;
constexpr std::uint64_t kMaxPluginRoots = 64;
constexpr std::string_view kRipgrepText =
    "ToolDependencyUnavailable: Glob/Grep require a ripgrep executable; provide rg via RG_BIN, PATH, "
    "next to the host executable or next to the Varnell library, or omit Glob/Grep from builtin_tools";

// A failure with its status and message, carried until the call returns.
struct Failure {
  std::uint32_t status;
  std::string message;
};

Failure composed(std::uint32_t status, Error error) {
  char buffer[kMessageBufferSize];
  return Failure{status, std::string(formatStatusMessage(buffer, status, errorName(error)))};
}
Failure literal(std::uint32_t status, std::string_view text) { return Failure{status, std::string(text)}; }
Failure record(Error error) { return composed(statusFromRecordError(error), error); }

// One named allocation of creation; running out of memory there is status 2
// with the allocation's own text.
std::expected<void, Failure> allocate(std::string_view text, NamedAllocation which,
                                      const std::function<void()>& make) {
  try {
    allocationPoint(which);
    make();
  } catch (const std::bad_alloc&) {
    return std::unexpected(literal(2, text));
  }
  return {};
}

bool validToolName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (!letter(name[0]) && name[0] != '_') return false;
  for (char c : name.substr(1)) {
    if (!letter(c) && !digit(c) && c != '_' && c != '-') return false;
  }
  return true;
}

std::string_view view(const StringV1& s) {
  return std::string_view(reinterpret_cast<const char*>(s.ptr), s.len);
}

// Adds to the call's running string total; false when it passes 16 MiB.
bool addToTotal(std::uint64_t& total, std::uint64_t bytes) {
  if (bytes > kMaxCallStrings - total) return false;
  total += bytes;
  return true;
}

// Steps 3 and 4: the extensions record.
std::expected<void, Failure> decodeExtensions(const RuntimeExtensionsV1* ext, std::uint64_t& total,
                                              std::vector<runtime::PluginRoot>& roots) {
  if (ext == nullptr) return {};
  if (ext->struct_size != sizeof(RuntimeExtensionsV1) || ext->reserved != 0 ||
      ext->reserved_tail[0] != 0 || ext->reserved_tail[1] != 0 || ext->reserved_tail[2] != 0 ||
      ext->reserved_tail[3] != 0) {
    return std::unexpected(composed(1, Error::InvalidArgument));
  }
  if (ext->plugin_root_count > kMaxPluginRoots) return std::unexpected(composed(10, Error::ResourceLimit));
  if (ext->plugin_root_count != 0 && ext->plugin_roots == nullptr) {
    return std::unexpected(composed(1, Error::InvalidArgument));
  }
  for (std::uint64_t i = 0; i < ext->plugin_root_count; ++i) {
    const PluginRootV1& root = ext->plugin_roots[i];
    if (root.struct_size != sizeof(PluginRootV1) || root.reserved[0] != 0 || root.reserved[1] != 0 ||
        root.reserved[2] != 0 || root.path.ptr == nullptr || root.path.len == 0 ||
        root.path.len >= 1024 || root.path.ptr[0] != '/' || root.layer < 1 || root.layer > 5) {
      return std::unexpected(composed(1, Error::InvalidArgument));
    }
    if (root.path.len > kMaxString || !addToTotal(total, root.path.len)) {
      return std::unexpected(composed(10, Error::ResourceLimit));
    }
    std::string_view path = view(root.path);
    if (!text::isValidUtf8(path)) return std::unexpected(composed(1, Error::InvalidUtf8));
    roots.push_back(runtime::PluginRoot{std::string(path), root.layer * 10});
  }
  if (ext->host_stream_tool_count > kMaxTools) {
    return std::unexpected(literal(10, "Host stream tool count exceeds Varnell ABI v1 limit"));
  }
  if (ext->host_stream_tool_count != 0 && ext->host_stream_tools == nullptr) {
    return std::unexpected(literal(1, "host_stream_tools is required"));
  }
  return {};
}

struct HostToolTexts {
  std::string_view invalidRecord;
  std::string_view schemaTooLarge;
  std::string_view invalidName;
  std::string_view reservedName;
};

constexpr HostToolTexts kHostToolTexts{"invalid HostToolV1", "Host tool schema exceeds Varnell ABI v1 limit",
                                       "invalid Host tool name",
                                       "Host tool name 'Skill' is reserved by Varnell"};
constexpr HostToolTexts kHostStreamToolTexts{"invalid HostStreamToolV1",
                                             "Host stream tool schema exceeds Varnell ABI v1 limit",
                                             "invalid Host stream tool name",
                                             "Host stream tool name 'Skill' is reserved by Varnell"};

// Steps 11 and 12: one host tool or host streaming tool.
std::expected<void, Failure> decodeHostTool(const HostToolV1& tool, bool streaming, std::size_t index,
                                            const HostToolTexts& texts, std::uint64_t& total,
                                            std::vector<tools::HostToolAdapter>& adapters,
                                            std::vector<runtime::HostToolDefinition>& definitions) {
  bool hasExecute = streaming ? tool.stream_execute != nullptr : tool.execute != nullptr;
  if (tool.struct_size != sizeof(HostToolV1) || tool.reserved != 0 || tool.reserved_tail[0] != 0 ||
      tool.reserved_tail[1] != 0 || !hasExecute || tool.release == nullptr) {
    return std::unexpected(literal(1, texts.invalidRecord));
  }
  if (tool.input_schema.len > kMaxString) return std::unexpected(literal(10, texts.schemaTooLarge));
  if (tool.name.len > kMaxString || tool.description.len > kMaxString ||
      !addToTotal(total, tool.name.len) || !addToTotal(total, tool.description.len) ||
      !addToTotal(total, tool.input_schema.len)) {
    return std::unexpected(composed(10, Error::ResourceLimit));
  }
  for (const StringV1* s : {&tool.name, &tool.description, &tool.input_schema}) {
    if (s->len != 0 && s->ptr == nullptr) return std::unexpected(composed(1, Error::InvalidArgument));
  }
  for (const StringV1* s : {&tool.name, &tool.description, &tool.input_schema}) {
    if (!text::isValidUtf8(view(*s))) return std::unexpected(composed(1, Error::InvalidUtf8));
  }
  std::string_view name = view(tool.name);
  if (!validToolName(name)) return std::unexpected(literal(1, texts.invalidName));
  if (name == "Skill") return std::unexpected(literal(1, texts.reservedName));
  if (auto schema = tools::validateHostToolSchema(view(tool.input_schema)); !schema) {
    return std::unexpected(composed(schema.error() == Error::ResourceLimit ? 10 : 1, schema.error()));
  }
  auto digest = tools::hostToolBindingDigest(name, view(tool.input_schema));
  if (!digest) return std::unexpected(record(digest.error()));
  tools::HostToolAdapter adapter;
  adapter.context = tool.context;
  if (streaming) {
    adapter.streamExecute = tool.stream_execute;
  } else {
    adapter.execute = tool.execute;
  }
  adapter.release = tool.release;
  adapter.bindingDigest = *digest;
  adapters.push_back(adapter);
  definitions.push_back(runtime::HostToolDefinition{std::string(name), std::string(view(tool.description)),
                                                    std::string(view(tool.input_schema)), index});
  return {};
}

std::expected<VarnellRuntime*, Failure> createRuntime(const RuntimeConfigV1& config,
                                                      const RuntimeExtensionsV1* extensions) {
  std::uint64_t total = 0;
  runtime::RegistrationRequest request;
  if (auto ext = decodeExtensions(extensions, total, request.pluginRoots); !ext) {
    return std::unexpected(ext.error());
  }
  std::uint64_t streamCount = extensions != nullptr ? extensions->host_stream_tool_count : 0;

  // Step 5: built-in names.
  if (config.builtin_tool_count > kMaxTools) return std::unexpected(composed(10, Error::ResourceLimit));
  if (config.builtin_tool_count != 0 && config.builtin_tools == nullptr) {
    return std::unexpected(composed(1, Error::InvalidArgument));
  }
  for (std::uint64_t i = 0; i < config.builtin_tool_count; ++i) {
    const StringV1& name = config.builtin_tools[i];
    if (name.len > kMaxString || !addToTotal(total, name.len)) {
      return std::unexpected(composed(10, Error::ResourceLimit));
    }
    if (name.len != 0 && name.ptr == nullptr) return std::unexpected(composed(1, Error::InvalidArgument));
    if (!text::isValidUtf8(view(name))) return std::unexpected(composed(1, Error::InvalidUtf8));
    if (!validToolName(view(name))) return std::unexpected(literal(1, "invalid builtin tool name"));
    request.builtinNames.emplace_back(view(name));
  }

  // Step 6: the tool count.
  if (config.host_tool_count > kMaxTools ||
      config.host_tool_count + streamCount + config.builtin_tool_count > kMaxTools) {
    return std::unexpected(literal(10, "Runtime tool count exceeds Varnell ABI v1 limit"));
  }
  if (config.host_tool_count != 0 && config.host_tools == nullptr) {
    return std::unexpected(literal(1, "host_tools is required"));
  }

  // Step 7: connector limits.
  mcp::Manager::Limits limits;
  if (const ConnectorLimitsV1* l = config.connector_limits) {
    if (l->struct_size != sizeof(ConnectorLimitsV1) || l->reserved != 0 || l->reserved_tail[0] != 0 ||
        l->reserved_tail[1] != 0 || l->reserved_tail[2] != 0 || l->reserved_tail[3] != 0) {
      return std::unexpected(composed(1, Error::InvalidArgument));
    }
    if (l->max_connectors < 1 || l->max_connectors > 64 || l->max_server_id < 1 ||
        l->max_server_id > 24 || l->third_limit < 1 || l->third_limit > 4096) {
      return std::unexpected(composed(10, Error::ResourceLimit));
    }
    limits.maxServers = l->max_connectors;
    limits.maxNamespaceBytes = l->max_server_id;
    limits.maxIssues = l->third_limit;
  }

  // Step 8: connectors.
  auto wrapped = mcp::wrapConnectors(config.connectors, config.connector_count, limits.maxServers, total);
  if (!wrapped) return std::unexpected(record(wrapped.error()));

  // Step 9: the runtime, its random seed and temporary directory. Whatever is
  // built from here on goes with `rt` and `parts` when creation fails.
  std::unique_ptr<runtime::Runtime> rt;
  if (auto made = allocate("allocating Runtime failed", NamedAllocation::runtime,
                           [&] { rt = std::make_unique<runtime::Runtime>(); });
      !made) {
    return std::unexpected(made.error());
  }
  runtime::RuntimeParts parts;
  parts.runOption = config.run_option;
  if (auto seed = runtime::readUrandom(parts.seed); !seed) {
    return std::unexpected(composed(7, seed.error()));
  }
  const char* tmpdir = std::getenv("TMPDIR");
  auto tempDir = runtime::TempDirManager::create(
      tmpdir ? std::optional<std::string_view>(tmpdir) : std::nullopt, runtime::readUrandom);
  if (!tempDir) return std::unexpected(composed(statusFromError(tempDir.error()), tempDir.error()));
  parts.tempDir.emplace(std::move(*tempDir));

  // Step 10: the adapter arrays and the definitions they go with.
  const struct {
    std::string_view text;
    NamedAllocation which;
    std::function<void()> reserve;
  } arrays[] = {
      {"allocating Host tools failed", NamedAllocation::hostTools,
       [&] { parts.hostTools.reserve(config.host_tool_count); }},
      {"allocating Host stream tools failed", NamedAllocation::hostStreamTools,
       [&] { parts.hostStreamTools.reserve(streamCount); }},
      {"allocating Host definitions failed", NamedAllocation::hostDefinitions,
       [&] { request.hostTools.reserve(config.host_tool_count); }},
      {"allocating Host stream definitions failed", NamedAllocation::hostStreamDefinitions,
       [&] { request.hostStreamTools.reserve(streamCount); }},
  };
  for (const auto& array : arrays) {
    if (auto made = allocate(array.text, array.which, array.reserve); !made) {
      return std::unexpected(made.error());
    }
  }

  // Steps 11 and 12: host tools and host streaming tools.
  for (std::uint64_t i = 0; i < config.host_tool_count; ++i) {
    if (auto ok = decodeHostTool(config.host_tools[i], false, i, kHostToolTexts, total, parts.hostTools,
                                 request.hostTools);
        !ok) {
      return std::unexpected(ok.error());
    }
  }
  for (std::uint64_t i = 0; i < streamCount; ++i) {
    if (auto ok = decodeHostTool(extensions->host_stream_tools[i], true, i, kHostStreamToolTexts, total,
                                 parts.hostStreamTools, request.hostStreamTools);
        !ok) {
      return std::unexpected(ok.error());
    }
  }

  // Step 13: the MCP manager.
  auto manager = mcp::Manager::start(wrapped->definitions, limits);
  if (!manager) return std::unexpected(record(manager.error()));
  parts.mcpManager = std::move(*manager);
  wrapped->references.clear();

  // Steps 14 and 15: the tool catalogue.
  request.featureBits = config.preview_features == 1 ? tools::registry::kAllFeatures : 0;
  request.teamTools = config.team_tools != 0;
  request.runOption = config.run_option;
  request.ripgrepFound = util::toolchain::findRipgrep().has_value();
  files::bindFileTools();
  auto catalogue = runtime::ToolCatalogue::registerTools(request);
  if (!catalogue) {
    if (catalogue.error() == Error::ToolDependencyUnavailable) return std::unexpected(literal(1, kRipgrepText));
    return std::unexpected(composed(runtime::statusFromRegistrationError(catalogue.error()), catalogue.error()));
  }
  if ((*catalogue)->definitions().size() > kMaxTools) {
    return std::unexpected(literal(10, "Runtime tool count exceeds Varnell ABI v1 limit"));
  }
  parts.catalogue = std::move(*catalogue);

  rt->adopt(std::move(parts));
  return rt.release()->toC();
}

}  // namespace

std::uint32_t runtimeCreate(const RuntimeConfigV1* config, const RuntimeExtensionsV1* extensions,
                            VarnellRuntime** out_runtime, BytesV1* out_error) {
  if (out_runtime != nullptr) *out_runtime = nullptr;
  clearBytes(out_error);
  return guarded(out_error, [&]() -> std::uint32_t {
    if (config == nullptr) return fail(Status::InvalidArgument, "runtime config is required", out_error);
    if (out_runtime == nullptr) return fail(Status::InvalidArgument, "out_runtime is required", out_error);
    if (config->struct_size != sizeof(RuntimeConfigV1) || config->reserved != 0 ||
        config->preview_features > 1 || config->run_option > 1 || config->reserved_tail != 0) {
      return fail(Status::InvalidArgument, "invalid RuntimeConfigV1", out_error);
    }
    auto created = createRuntime(*config, extensions);
    if (!created) {
      setOutError(created.error().message, out_error);
      return created.error().status;
    }
    *out_runtime = *created;
    return 0;
  });
}

std::uint32_t runtimeDestroy(VarnellRuntime* handle, BytesV1* out_error) {
  clearBytes(out_error);
  if (handle == nullptr) return fail(Status::InvalidArgument, kRuntimeRequired, out_error);
  runtime::Runtime* rt = runtime::Runtime::fromC(handle);
  if (auto closing = rt->beginClose(); !closing) {
    return statusMessage(closing.error() == Error::RuntimeBusy ? 3 : 6, closing.error(), out_error);
  }
  if (runtime::ToolCatalogue* catalogue = rt->catalogue()) {
    if (auto closed = catalogue->close(); !closed) {
      rt->abortClose();
      return statusMessage(closed.error() == Error::RuntimeBusy ? 3 : 6, closed.error(), out_error);
    }
  }
  rt->teardown();
  rt->finishClose();
  delete rt;
  return 0;
}

}  // namespace varnell::abi::ops
