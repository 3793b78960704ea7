#include "engine/loop/environment_faults.hpp"

#include "engine/providers/sse.hpp"

namespace varnell::agent {
namespace {

constexpr std::string_view kErrorHead = "{\"error\":";
constexpr std::string_view kRecoverableKey = "\"recoverable\":";

}  // namespace

bool isEnvironmentFault(std::string_view resultText) noexcept {
  if (!resultText.starts_with(kErrorHead)) return false;
  if (jsonscan::valueAfterKey(resultText, "category") != std::string_view("system_error")) {
    return false;
  }
  const std::size_t at = resultText.find(kRecoverableKey);
  if (at == std::string_view::npos) return false;
  std::string_view value = resultText.substr(at + kRecoverableKey.size());
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  return value.starts_with("false");
}

}  // namespace varnell::agent
