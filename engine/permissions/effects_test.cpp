#include "engine/permissions/effects.hpp"

#include <gtest/gtest.h>

#include <string>

namespace varnell::effects {
namespace {

TEST(CanonicalArguments, WritesTheObjectCompactlyInInputOrder) {
  const PathVariable variables[] = {{"ROOT", "/repo"}, {"R", "/short"}};
  struct Case {
    std::string_view arguments;
    std::expected<std::string, Error> expected;
  };
  const Case cases[] = {
      {R"( { "b" : 1 , "a" : [ true , null , "x\u0041\n" ] , "c" : { } } )",
       R"({"b":1,"a":[true,null,"xA\n"],"c":{}})"},
      {R"({"n":1.50,"e":-2E3})", R"({"n":1.50,"e":-2E3})"},
      {R"({"file_path":"$ROOT/src/a.c","path":"$R","notebook_path":"$ROOTS/x"})",
       R"({"file_path":"/repo/src/a.c","path":"/short","notebook_path":"$ROOTS/x"})"},
      // Only the top-level path members are rewritten.
      {R"({"command":"$ROOT/x","inner":{"path":"$ROOT"},"list":["$ROOT"]})",
       R"({"command":"$ROOT/x","inner":{"path":"$ROOT"},"list":["$ROOT"]})"},
      {R"({"a":1,"a":2})", std::unexpected(Error::DuplicateArgumentKey)},
      {R"({"a":{"b":1,"b":1}})", std::unexpected(Error::DuplicateArgumentKey)},
      {R"({"a":{"b":1},"c":{"b":1}})", R"({"a":{"b":1},"c":{"b":1}})"},  // per object
      {"[1,2]", std::unexpected(Error::InvalidArgumentsJson)},
      {R"("text")", std::unexpected(Error::InvalidArgumentsJson)},
      {R"({"a":1} {})", std::unexpected(Error::InvalidArgumentsJson)},
      {R"({"a":)", std::unexpected(Error::InvalidArgumentsJson)},
      {"", std::unexpected(Error::InvalidArgumentsJson)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(canonicalArgumentsJson(c.arguments, variables), c.expected) << c.arguments;
  }
}

TEST(MayRunConcurrently, OnlyReadingToolsRunBesideOthers) {
  for (const char* name : {"Read", "ReadArtifact", "Glob", "Grep", "WebFetch", "BashOutput"}) {
    EXPECT_TRUE(mayRunConcurrently(name, "{}")) << name;
  }
  for (const char* name : {"read", "Write", "Edit", "Bash", "Task", ""}) {
    EXPECT_FALSE(mayRunConcurrently(name, R"({"command":"ls"})")) << name;
  }
}

}  // namespace
}  // namespace varnell::effects
