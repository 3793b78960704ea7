#include "engine/files/contract.hpp"

#include <charconv>
#include <limits>

#include "engine/base/fs.hpp"
#include "engine/base/json.hpp"
#include "engine/base/jsonscan.hpp"
#include "engine/permissions/mutations.hpp"
#include "engine/shell/fs_helper.hpp"
#include "engine/tools/tool_context.hpp"

namespace varnell::files {

std::optional<std::string_view> argumentText(std::string_view arguments, std::string_view key) noexcept {
  std::optional<std::string_view> raw = jsonscan::rawField(arguments, key);
  if (!raw) return std::nullopt;
  if (raw->size() >= 2 && raw->front() == '"') return raw->substr(1, raw->size() - 2);
  return raw;
}

std::optional<std::string> stringArgument(std::string_view arguments, std::string_view key) {
  std::optional<std::string_view> text = argumentText(arguments, key);
  if (!text) return std::nullopt;
  return json::unescapeString(*text);
}

std::optional<std::uint64_t> parseUnsigned(std::string_view text) noexcept {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || stop != end || text.front() < '0' || text.front() > '9') {
    return std::nullopt;
  }
  return value;
}

std::expected<std::string, Error> normalizeToolPath(const tools::ToolContext& context,
                                                    std::string_view path) {
  return mutations::normalizePath(path, context.homeDirectory, context.workingDirectory,
                                  context.resolveRelativePaths);
}

bool helperActive(const tools::ToolContext& context) noexcept {
  return shell::sandbox::helperActive(context.sandbox);
}

std::expected<int, Error> openFile(const tools::ToolContext& context, std::string_view path, int flags,
                                   mode_t mode, bool createParents) {
  return shell::sandbox::FsHelper::request({context.sandbox, context.workingDirectory}, path, flags,
                                           mode, createParents);
}

std::expected<std::string, Error> readDescriptor(int fd) {
  return fs::readAllFd(fd, std::numeric_limits<std::size_t>::max());
}

}  // namespace varnell::files
