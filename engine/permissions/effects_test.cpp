#include "engine/permissions/effects.hpp"

#include <gtest/gtest.h>

#include <string>

namespace varnell::effects {
namespace {

using namespace std::string_view_literals;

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
      // Numbers beyond a double or beyond 64 bits keep their literal.
      {R"({"n":1e400,"m":-1E+999,"w":1e-400,"big":123456789012345678901234567890})",
       R"({"n":1e400,"m":-1E+999,"w":1e-400,"big":123456789012345678901234567890})"},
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
      // A NUL byte does not end the text, and nothing may follow the object.
      {"{\"command\":\"ls\"}\0garbage"sv, std::unexpected(Error::InvalidArgumentsJson)},
      {"{\"command\":\"ls\"}\0"sv, std::unexpected(Error::InvalidArgumentsJson)},
      {"{\"command\":\"ls\"}\0{\"a\":1,\"a\":2}"sv, std::unexpected(Error::InvalidArgumentsJson)},
      {"\xEF\xBB\xBF{\"command\":\"ls\"}", std::unexpected(Error::InvalidArgumentsJson)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(canonicalArgumentsJson(c.arguments, variables), c.expected)
        << testing::PrintToString(std::string(c.arguments));
  }
}

TEST(MayRunConcurrently, OnlyReadingToolsRunBesideOthers) {
  for (const char* name : {"Read", "ReadArtifact", "Glob", "Grep", "WebFetch", "BashOutput"}) {
    EXPECT_TRUE(mayRunConcurrently(name, "{}")) << name;
  }
  for (const char* name : {"read", "Write", "Edit", "Task", ""}) {
    EXPECT_FALSE(mayRunConcurrently(name, R"({"command":"ls"})")) << name;
  }
  // Bash runs beside others only when its command line only reads.
  EXPECT_TRUE(mayRunConcurrently("Bash", R"({"command":"ls -la"})"));
  EXPECT_FALSE(mayRunConcurrently("Bash", R"({"command":"ls > f"})"));
  EXPECT_FALSE(mayRunConcurrently("Bash", R"({"command":""})"));
}

TEST(IsReadOnlyBashCall, DecodesTheCommandMemberAndAnalysesIt) {
  const struct {
    std::string arguments;
    bool readOnly;
  } cases[] = {
      {R"({"command":"ls -la"})", true},
      {R"({"description":"x","command":"cat \"a b\" | wc -l"})", true},
      {R"({"command":"ls\nrm x"})", false},  // the escape is decoded first
      {R"({"command":"ls > out.txt"})", false},
      {R"({"command":""})", false},
      {R"({"command":12})", false},
      {R"({"cmd":"ls"})", false},
      {"not json", false},
      {R"({"command":"echo )" + std::string(8187, 'a') + "\"}", true},
      {R"({"command":"echo )" + std::string(8188, 'a') + "\"}", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isReadOnlyBashCall(c.arguments), c.readOnly) << c.arguments;
}

}  // namespace
}  // namespace varnell::effects
