#include "engine/permissions/hooks.hpp"

namespace varnell::hooks {

PreToolUseResult runPreToolUse(std::span<const HookGroup>, std::string_view, std::string_view,
                               const std::atomic<std::uint8_t>*) {
  return {};
}

std::expected<std::optional<std::string>, Error> runPostToolUse(
    std::span<const HookGroup>, std::string_view, std::string_view, std::string_view,
    const std::atomic<std::uint8_t>*) {
  return std::optional<std::string>{};
}

}  // namespace varnell::hooks
