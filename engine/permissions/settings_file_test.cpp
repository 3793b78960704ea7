#include "engine/permissions/settings_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "engine/base/test_support.hpp"

namespace varnell::permissions::settings {
namespace {

TEST(PersistAllowRule, MergesIntoTheExistingFile) {
  struct Case {
    const char* before;
    const char* after;
  };
  const Case cases[] = {
      {R"({"model":"x"})", "{\"model\":\"x\",\"permissions\":{\"allow\":[\"Bash\"]}}\n"},
      {R"({"permissions":{"deny":["Read"]}})", "{\"permissions\":{\"deny\":[\"Read\"],\"allow\":[\"Bash\"]}}\n"},
      {R"({ "permissions" : { "allow" : ["Bash", 1] }, "n": 1.50 })",
       "{\"permissions\":{\"allow\":[\"Bash\",1]},\"n\":1.50}\n"},
      {R"({"permissions":{"allow":"Bash","ask":[]}})", "{\"permissions\":{\"allow\":[\"Bash\"],\"ask\":[]}}\n"},
      {R"({"permissions":true})", "{\"permissions\":{\"allow\":[\"Bash\"]}}\n"},
      {R"({"permissions":{"allow":["Read"]}})", "{\"permissions\":{\"allow\":[\"Read\",\"Bash\"]}}\n"},
  };
  for (const Case& c : cases) {
    const varnell::testing::TempDir project;
    ::mkdir((project / ".duvide").c_str(), 0755);
    const std::string path = project / ".duvide/settings.local.json";
    varnell::testing::writeText(path, c.before);
    EXPECT_EQ(persistAllowRule(project.path(), "/nonexistent-home", "Bash"), path);
    EXPECT_EQ(varnell::testing::readText(path), c.after) << c.before;
  }
  for (const char* malformed : {"[1]", "\"Bash\"", "{", ""}) {
    const varnell::testing::TempDir home;
    ::mkdir((home / ".duvide").c_str(), 0755);
    const std::string path = home / ".duvide/settings.json";
    varnell::testing::writeText(path, malformed);
    EXPECT_EQ(persistAllowRule("", home.path(), "Bash"), std::unexpected(PersistError::MalformedSettings)) << malformed;
    EXPECT_EQ(varnell::testing::readText(path), malformed);
  }
  const varnell::testing::TempDir home;
  EXPECT_EQ(persistAllowRule(std::string(1100, 'p'), home.path(), "Bash"), std::unexpected(PersistError::PathTooLong));
  EXPECT_EQ(persistAllowRule("", home / "missing/deeper", "Bash"), std::unexpected(PersistError::WriteFailed));
}

}  // namespace
}  // namespace varnell::permissions::settings
