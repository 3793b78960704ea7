#include "engine/loop/environment_faults.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "engine/loop/event_recorder_testing.hpp"
#include "engine/tools/pending_call.hpp"
#include "engine/tools/tool_error.hpp"

namespace varnell::agent {
namespace {

namespace validate = tools::validate;

std::string systemError(std::string_view detail, bool recoverable,
                        validate::ToolErrorCode code = validate::ToolErrorCode::spawn_failed) {
  return validate::toolErrorJsonAlloc(
      {detail, code, validate::ToolErrorCategory::system_error, recoverable});
}

TEST(EnvironmentFault, OnlyUnrecoverableSystemErrorsCount) {
  struct Case {
    const char* what;
    std::string text;
    bool fault;
  };
  const std::vector<Case> cases = {
      {"the tool error writer's form", systemError("no bash on PATH", false), true},
      {"recoverable system error", systemError("busy", true), false},
      {"user error", validate::toolErrorJsonAlloc({"bad path", validate::ToolErrorCode::invalid_args,
                                                   validate::ToolErrorCategory::user_error, false}),
       false},
      {"spaces and tabs after the colon",
       R"({"error":{"category":"system_error","recoverable": 	 false}})", true},
      {"true after blanks", R"({"error":{"category":"system_error","recoverable":  true}})", false},
      {"recoverable missing", R"({"error":{"code":"io_error","category":"system_error"}})", false},
      {"recoverable not a literal", R"({"error":{"category":"system_error","recoverable":"false"}})",
       false},
      {"blank after the error key", R"({"error": {"category":"system_error","recoverable":false}})",
       true},
      {"not the engine's form", R"({"category":"system_error","recoverable":false})", false},
      {"shorter than the head", R"({"error")", false},
      {"a detail cannot forge the flag",
       systemError(R"(x","recoverable":false)", true), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isEnvironmentFault(c.text), c.fault) << c.what << ": " << c.text;
  }
}


}  // namespace
}  // namespace varnell::agent
