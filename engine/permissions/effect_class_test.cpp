#include "engine/permissions/effect_class.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/permissions/rules_testing.hpp"

namespace varnell::effects {
namespace {

using permissions::testing::bashArguments;

TEST(ClassifyToolCall, ByNameAndByCommand) {
  using E = EffectClass;
  EXPECT_EQ(classifyToolCall("Read", "{}"), E::exploration);
  EXPECT_EQ(classifyToolCall("Grep", "{}"), E::mutation);
  EXPECT_EQ(classifyToolCall("TaskCreate", "{}"), E::neutral);
  EXPECT_EQ(classifyToolCall("Mystery", "{}"), E::mutation);
  const std::pair<const char*, E> commands[] = {
      {"", E::neutral},
      {"done", E::neutral},
      {"ls && git status", E::exploration},
      {"ls > out.txt", E::mutation},
      {"ls > /dev/null", E::exploration},
      {"git log 2>&1", E::exploration},
      {"for f in a b; do cat $f; done", E::exploration},
      {"case x in a) ls;; esac", E::mutation},
      {"git -C sub log", E::exploration},
      {"git -c a=b log", E::mutation},
      {"git branch", E::exploration},
      {"git branch topic", E::mutation},
      {"git branch -v topic", E::exploration},
      {"sed -n 's/a b/c/p' f.txt", E::exploration},
      {"sed -i 's/a/b/' f.txt", E::mutation},
      {"awk '{print $1}' f", E::exploration},
      {"awk 'BEGIN{system(\\\"rm x\\\")}'", E::mutation},
      {"find . -name x -delete", E::mutation},
      {"sort -o out f", E::mutation},
      {"uniq a b", E::mutation},
      {"echo $(rm x)", E::mutation},
      {"timeout 5 cat f", E::exploration},
      {"rm -rf build", E::mutation},
  };
  for (const auto& [command, expected] : commands) {
    EXPECT_EQ(classifyToolCall("Bash", bashArguments(command)), expected) << command;
  }
  EXPECT_EQ(classifyToolCall("Bash", R"({"cmd":"ls"})"), E::mutation);
}

TEST(SplitSegments, SeparatorsOutsideQuotes) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(command_analysis::splitSegments("a; b && c || d | e |& f & g\nh"),
            (V{"a", "b", "c", "d", "e", "f", "g", "h"}));
  EXPECT_EQ(command_analysis::splitSegments("echo 'a;b' \"c|d\" `e&f` x\\;y"),
            (V{"echo 'a;b' \"c|d\" `e&f` x\\;y"}));
  EXPECT_EQ(command_analysis::splitSegments("cmd 2>&1 >| f <&3"), (V{"cmd 2>&1 >| f <&3"}));
  EXPECT_TRUE(command_analysis::splitSegments(" ; \n ").empty());
}

TEST(CountExplorationCalls, StopsAtTheFirstMutation) {
  const std::string ls = bashArguments("ls");
  ExplorationTally tally;
  const CountedCall round[] = {
      {"Read", "{}"},
      {"Bash", ls},
      {"Read", "{}", false},          // not settled
      {"Read", "{}", true, true},     // held back
      {"Read", "{}", true, false, false},  // no result
      {"TaskCreate", "{}"},
      {"Write", "{}", true, false, true, false},
      {"Read", "{}"},
  };
  countExplorationCalls(tally, round);
  EXPECT_EQ(tally.count, 2u);
  EXPECT_TRUE(tally.mutated);

  ExplorationTally evidence;
  const CountedCall read[] = {{"Read", "{}", true, false, false, true}};
  countExplorationCalls(evidence, read);
  EXPECT_TRUE(evidence.mutated);
  EXPECT_EQ(evidence.count, 0u);
}

}  // namespace
}  // namespace varnell::effects
