#include "engine/permissions/command_analysis.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnell::command_analysis {
namespace {

struct Case {
  std::string line;
  bool readOnly;
};

void expectAll(const std::vector<Case>& cases) {
  for (const Case& c : cases)
    EXPECT_EQ(isReadOnlyCommandLine(0, c.line), c.readOnly) << c.line;
}

TEST(CommandLineLexer, SeparatorsRedirectionsAndQuoting) {
  expectAll({
      {"ls -la | grep foo && wc -l README", true},
      {"ls > out.txt", false},
      {"ls 2>/dev/null", true},
      {"ls >/dev/null 2>&1", true},
      {"ls >> /dev/null", true},
      {"ls >/dev/nullx", false},
      {"cat < /dev/tcp/example/80", false},
      {"cat < input.txt", true},
      {"cat <<EOF", false},
      {"cat <(ls)", false},
      {"echo $(x)", false},
      {"echo `x`", false},
      {"echo ${HOME}", false},
      {"echo $HOME", true},
      {"echo \"$HOME and \\\"q\\\"\"", true},
      {"echo $'x'", false},
      {"ls &", false},
      {"(ls)", false},
      {"# ls", false},
      {"ls ;; ls", false},
      {"ls |& cat", false},
      {"ls\npwd", true},
      {"ls\nrm x", false},
      {"echo 'a\tb\nc'", true},
      {"echo a\rb", false},
      {"echo '\r'", false},
      {"echo 'open", false},
      {"echo ''", true},
      {"echo \\", false},
      {"ls *.c > /dev/null", true},
      {"ls *>x", false},
      {"ls > $null", false},
      {"cd sub && git status", false},
      {"cd sub", true},
      {"git status", true},
      {"", false},
  });
}

TEST(CommandLineLexer, Limits) {
  std::string longest = "echo " + std::string(8192 - 5, 'a');
  EXPECT_TRUE(isReadOnlyCommandLine(0, longest));
  EXPECT_FALSE(isReadOnlyCommandLine(0, longest + "a"));
  std::string words = "echo";
  for (int i = 0; i < 255; ++i) words += " a";
  EXPECT_TRUE(isReadOnlyCommandLine(0, words));  // 256 words
  EXPECT_FALSE(isReadOnlyCommandLine(0, words + " a"));
  // The word limit is per simple command, the buffer per line.
  EXPECT_TRUE(isReadOnlyCommandLine(0, words + "; " + words));
  EXPECT_FALSE(isReadOnlyCommandLine(1, "ls"));
  EXPECT_FALSE(isReadOnlyCommandLine(2, "dir"));
}

TEST(ReadOnlyRules, ProgramsAndTheirOptions) {
  expectAll({
      {"find $HOME", false},
      {"cat $HOME", true},
      {"find . -name '*.c'", true},
      {"find . -name *.c", false},
      {"find . -delete", false},
      {"find . -exec rm {} ;", false},
      {"sort -o out in", false},
      {"sort --out=x in", false},
      {"sort -k 2 -t , in", true},
      {"sort -ko in", true},  // "o" is the key's value
      {"uniq a", true},
      {"uniq a b", false},
      {"uniq -f 1 a", true},
      {"sed -i s/a/b/ f", false},
      {"sed -n 1,5p f", true},
      {"sed s/a/b/w f", false},
      {"sed -e s/a/b/g -e 3d f", true},
      {"sed --expression=1e f", false},
      {"sed -f script f", false},
      {"sed '/x/!d; $q' f", true},
      {"sed 'r /etc/passwd' f", false},
      {"awk '{print $1}' f", true},
      {"awk '{print > \"f\"}' x", false},
      {"awk 'BEGIN{system (\"id\")}'", false},
      {"awk -F: -v x=1 '{print}' f", true},
      {"awk -f prog f", false},
      {"file -C -m magic", false},
      {"file -m magic x", true},
      {"hostname -f", true},
      {"hostname newname", false},
      {"rg --pre=cat x", false},
      {"rg -n -- --pre x", true},
      {"printf '%s' a", true},
      {"printf -v x y", false},
      {"printf", true},
      {"rm -rf x", false},
      {"$CMD x", false},
  });
}

TEST(ReadOnlyRules, Wrappers) {
  std::string nine = "ls";
  for (int i = 0; i < 9; ++i) nine = "time " + nine;
  expectAll({
      {"timeout 5 ls", true},
      {"timeout 1.5s cat f", true},
      {"timeout -k 1 -s TERM 3m ls", true},
      {"timeout --signal=KILL 2 ls", true},
      {"timeout ls", false},
      {"timeout 1. ls", false},
      {"timeout 5", false},
      {"timeout 5 rm x", false},
      {"nice -n 5 grep x f", true},
      {"nice -5 ls", true},
      {"nice --adj=3 ls", true},
      {"nice -n x ls", false},
      {"stdbuf -oL grep x f", true},
      {"stdbuf -x ls", false},
      {"xargs grep x", true},
      {"xargs -0 -n 1 cat", true},
      {"xargs", true},
      {"xargs rm", false},
      {"xargs sed -n p", false},
      {"xargs -I{} cat {}", false},
      {"xargs --arg-file=x cat", false},
      {"xargs --max-a=2 cat", true},
      {"xargs --max cat", false},  // ambiguous prefix
      {"command -v git", true},
      {"command ls", true},
      {"command rm x", false},
      {"time -p ls", true},
      {nine.substr(5), true},
      {nine, false},
      {"timeout 5 cd x && git log", false},
  });
}

TEST(ReadOnlyRules, Git) {
  expectAll({
      {"git status", true},
      {"git log --oneline", true},
      {"git branch -a", true},
      {"git branch --list 'feat*'", true},
      {"git config --get user.name", true},
      {"git remote -v", true},
      {"git remote get-url origin", true},
      {"git remote show -n origin", true},
      {"git diff --output=x", false},
      {"git log -ofile", false},
      {"git branch new", false},
      {"git branch -D old", false},
      {"git config user.name x", false},
      {"git config", false},
      {"git remote show origin", false},
      {"git remote add x y", false},
      {"git -C d status", false},
      {"git push", false},
      {"git", false},
      {"git log $REF", false},
  });
}

TEST(ReadOnlyRules, SedScripts) {
  struct S {
    const char* script;
    bool readOnly;
  } cases[] = {
      {"", true},
      {"p", true},
      {"1,5p;$d", true},
      {"/a\\/b/d", true},
      {"\\,x,d", true},
      {"\\\\x\\d", false},
      {"/open", false},
      {"s/a/b/gI2", true},
      {"s/a/b/w out", false},
      {"s/a/b/e", false},
      {"s\\a\\b\\", false},
      {"s/a/b", false},
      {"y/ab/cd/", true},
      {":top\nb top", true},
      {"# note\np", true},
      {"w out", false},
      {"a text", false},
      {"2", false},
  };
  for (const S& c : cases) EXPECT_EQ(isReadOnlySedScript(c.script), c.readOnly) << c.script;
}

}  // namespace
}  // namespace varnell::command_analysis
