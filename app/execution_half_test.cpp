#include "app/execution_half.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace harrowby::app {
namespace {

constexpr std::string_view kSession = "000102030405060708090a0b0c0d0e0f";

ExecutionOptions parse(std::vector<std::string_view> arguments) {
  arguments.insert(arguments.begin(), "/opt/harrowby");
  return parseExecutionOptions(arguments);
}

TEST(ExecutionOptions, LogNeedsBothOptionsValidAndAnInvalidOneEndsTheSearch) {
  const std::string session = "--log-session=" + std::string(kSession);
  const struct {
    const char* name;
    std::vector<std::string_view> arguments;
    std::optional<std::string> directory;
  } cases[] = {
      {"both", {"--execution-host", "--log-dir=/var/log/h", session}, "/var/log/h"},
      {"later valid replaces", {"--log-dir=/a", "--log-dir=/b", session}, "/b"},
      {"relative directory", {"--log-dir=logs", session}, std::nullopt},
      {"invalid one ends the search", {"--log-dir=/a", "--log-dir=", "--log-dir=/b", session},
       std::nullopt},
      {"31 hex digits", {"--log-dir=/a", "--log-session=000102030405060708090a0b0c0d0e0"}, std::nullopt},
      {"33 hex digits", {"--log-dir=/a", "--log-session=000102030405060708090a0b0c0d0e0f0"},
       std::nullopt},
      {"no session", {"--log-dir=/a"}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto options = parse(c.arguments);
    ASSERT_EQ(options.log.has_value(), c.directory.has_value()) << c.name;
    if (c.directory) {
      EXPECT_EQ(options.log->directory, *c.directory) << c.name;
    }
  }
}

TEST(ExecutionOptions, FirstDataRootAndFirstFloorCount) {
  const struct {
    const char* name;
    std::vector<std::string_view> arguments;
    std::optional<std::string_view> dataRoot;
    std::uint64_t floor;
  } cases[] = {
      {"none", {"--execution-host"}, std::nullopt, 0},
      {"first of each", {"--data-root=/d1", "--data-root=/d2", "--session-id-floor=1000",
                         "--session-id-floor=5"}, "/d1", 1000},
      {"empty root, floor not decimal", {"--data-root=", "--session-id-floor=12x"}, std::nullopt, 0},
      {"negative floor", {"--session-id-floor=-1"}, std::nullopt, 0},
      {"floor above u64", {"--session-id-floor=18446744073709551616"}, std::nullopt, 0},
      {"largest floor", {"--session-id-floor=18446744073709551615"}, std::nullopt, UINT64_MAX},
  };
  for (const auto& c : cases) {
    const auto options = parse(c.arguments);
    EXPECT_EQ(options.dataRoot, c.dataRoot) << c.name;
    EXPECT_EQ(options.sessionIdFloor, c.floor) << c.name;
  }
}

TEST(ExecutionOptions, TheProgramPathIsNeverAnOption) {
  const std::vector<std::string_view> arguments = {"--data-root=/x", "--execution-host"};
  EXPECT_FALSE(parseExecutionOptions(arguments).dataRoot.has_value());
}

}  // namespace
}  // namespace harrowby::app
