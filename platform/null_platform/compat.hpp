// The platform glue the log header asks for, in its Linux form: the user's
// preferred language from the locale settings, and the web engine's version
// (there is none to report here).
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

extern "C" {

// Copies the first preferred language as ASCII text and a terminating 0 byte
// into the buffer and returns the text's length; 0 when there is none or it
// does not fit (capacity - 1 bytes of text at most).
std::size_t harrowby_preferred_language(char* buffer, std::size_t capacity);

// The web engine's version, copied the same way; always 0 on Linux.
std::size_t harrowby_webkit_version(char* buffer, std::size_t capacity);

}

namespace null_platform {

// The language of the first of LC_ALL, LC_MESSAGES and LANG that is set and
// not empty, as a language tag: "en_US.UTF-8" gives "en-US" (the codeset
// after "." and the modifier after "@" dropped, "_" becoming "-"); "C",
// "POSIX" and an empty remainder give nothing.
std::optional<std::string_view> languageFromLocale(std::optional<std::string_view> lcAll,
                                                   std::optional<std::string_view> lcMessages,
                                                   std::optional<std::string_view> lang,
                                                   char* scratch, std::size_t capacity) noexcept;

}  // namespace null_platform
