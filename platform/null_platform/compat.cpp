#include "platform/null_platform/compat.hpp"

#include <cstdlib>
#include <cstring>

namespace null_platform {
namespace {

std::optional<std::string_view> setting(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

}  // namespace

std::optional<std::string_view> languageFromLocale(std::optional<std::string_view> lcAll,
                                                   std::optional<std::string_view> lcMessages,
                                                   std::optional<std::string_view> lang,
                                                   char* scratch, std::size_t capacity) noexcept {
  std::string_view locale;
  for (const auto& candidate : {lcAll, lcMessages, lang}) {
    if (candidate && !candidate->empty()) {
      locale = *candidate;
      break;
    }
  }
  locale = locale.substr(0, locale.find_first_of(".@"));
  if (locale.empty() || locale == "C" || locale == "POSIX") return std::nullopt;
  if (locale.size() >= capacity) return std::nullopt;
  for (std::size_t i = 0; i < locale.size(); ++i) {
    const auto byte = static_cast<unsigned char>(locale[i]);
    if (byte >= 0x80) return std::nullopt;
    scratch[i] = locale[i] == '_' ? '-' : locale[i];
  }
  scratch[locale.size()] = '\0';
  return std::string_view(scratch, locale.size());
}

}  // namespace null_platform

extern "C" std::size_t harrowby_preferred_language(char* buffer, std::size_t capacity) {
  if (buffer == nullptr || capacity == 0) return 0;
  auto language = null_platform::languageFromLocale(null_platform::setting("LC_ALL"),
                                                    null_platform::setting("LC_MESSAGES"),
                                                    null_platform::setting("LANG"), buffer, capacity);
  if (!language) {
    buffer[0] = '\0';
    return 0;
  }
  return language->size();
}

extern "C" std::size_t harrowby_webkit_version(char* buffer, std::size_t capacity) {
  if (buffer != nullptr && capacity > 0) buffer[0] = '\0';
  return 0;
}
