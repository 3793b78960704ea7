#include "platform/null_platform/compat.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace null_platform {
namespace {

TEST(PreferredLanguage, FromTheLocaleSettings) {
  using Setting = std::optional<std::string_view>;
  struct Case {
    Setting all, messages, lang;
    std::optional<std::string_view> expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "en_US.UTF-8", "en-US"},
      {"de_DE@euro", "fr_FR", "en_US", "de-DE"},
      {"", "fr_FR.ISO-8859-1", "en_US", "fr-FR"},
      {std::nullopt, std::nullopt, "zh_Hant_TW.UTF-8", "zh-Hant-TW"},
      {std::nullopt, std::nullopt, "C", std::nullopt},
      {std::nullopt, std::nullopt, "C.UTF-8", std::nullopt},
      {"POSIX", std::nullopt, "en_US", std::nullopt},
      {std::nullopt, std::nullopt, ".UTF-8", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, "\xC3\xA9s", std::nullopt},
  };
  for (const Case& c : cases) {
    char scratch[36];
    EXPECT_EQ(languageFromLocale(c.all, c.messages, c.lang, scratch, sizeof scratch), c.expected)
        << c.lang.value_or("-");
  }
}

TEST(PreferredLanguage, CopiesWithATerminatorOrNothingWhenItDoesNotFit) {
  ::setenv("LC_ALL", "pt_BR.UTF-8", 1);
  char buffer[36];
  EXPECT_EQ(harrowby_preferred_language(buffer, sizeof buffer), 5u);
  EXPECT_STREQ(buffer, "pt-BR");
  EXPECT_EQ(harrowby_preferred_language(buffer, 6), 5u);
  EXPECT_EQ(harrowby_preferred_language(buffer, 5), 0u);
  EXPECT_EQ(harrowby_webkit_version(buffer, sizeof buffer), 0u);
  ::unsetenv("LC_ALL");
}

}  // namespace
}  // namespace null_platform
