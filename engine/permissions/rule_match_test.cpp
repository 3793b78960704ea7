#include "engine/permissions/rule_match.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "engine/base/test_support.hpp"
#include "engine/permissions/rules_testing.hpp"

namespace varnell::permissions {
namespace {

using testing::bashArguments;

bool matches(const Rule& rule, std::string_view tool, std::string_view args, ListKind list,
             const MatchContext& context = {}) {
  return matchRule(rule, context, tool, args, list);
}

TEST(MatchRule, ShellPatternsPerList) {
  const Rule gitStatus{"Bash", "git status:*", 0, RuleKind::bash_pattern};
  const Rule rm{"Bash", "rm:*", 0, RuleKind::bash_pattern};
  const Rule rmAllow = rm;
  const Rule echo{"Bash", "echo:*", 0, RuleKind::bash_pattern};
  const Rule ls{"Bash", "ls:*", 0, RuleKind::bash_pattern};
  struct Case {
    const Rule* rule;
    std::string command;
    ListKind list;
    bool expected;
  };
  const Case cases[] = {
      {&gitStatus, "git status", ListKind::allow, true},
      {&gitStatus, "git status && rm -rf build", ListKind::allow, false},
      {&rm, "git status && rm -rf build", ListKind::deny, true},
      {&rm, "env X=1 timeout 10 rm -rf build", ListKind::deny, true},
      {&rm, "timeout 10 nice -n 5 rm -rf build", ListKind::deny, true},
      {&rmAllow, "timeout 10 nice -n 5 rm -rf build", ListKind::allow, true},
      {&rmAllow, "env X=1 rm -rf build", ListKind::allow, false},
      {&rm, "echo ok; rm -f x", ListKind::deny, true},
      {&echo, "echo ok; rm -f x", ListKind::allow, false},
      {&ls, "command -p -- ls -la", ListKind::allow, true},
      {&ls, "timeout 10s ls", ListKind::allow, true},
      {&ls, "timeout --bogus 10 ls", ListKind::allow, false},
      {&ls, "lsof", ListKind::allow, false},
      // Command and process substitution cannot be read word by word.
      {&echo, "echo $(rm -rf ~)", ListKind::allow, false},
      {&echo, "echo `rm -rf ~`", ListKind::allow, false},
      {&echo, "echo \\\"$(rm -rf ~)\\\"", ListKind::allow, false},
      {&echo, "echo <(rm x)", ListKind::allow, false},
      {&rm, "echo $(ls)", ListKind::deny, true},
      {&echo, "echo '$(not run)'", ListKind::allow, true},
      // A broken escape: deny and ask rules match, allow rules do not.
      {&rm, "ls \\q", ListKind::deny, true},
      {&rm, "ls \\q", ListKind::ask, true},
      {&ls, "ls \\q", ListKind::allow, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(matches(*c.rule, "Bash", bashArguments(c.command), c.list), c.expected)
        << c.rule->pattern << " / " << c.command << " / " << static_cast<int>(c.list);
  }
}

TEST(MatchRule, CommandPatternsAndGlobs) {
  for (const char* pattern : {"*", ":*", " *", ""}) EXPECT_TRUE(matchCommandPattern(pattern, "")) << pattern;
  EXPECT_FALSE(matchCommandPattern("x", ""));
  EXPECT_TRUE(matchCommandPattern("git:*", "git"));
  EXPECT_TRUE(matchCommandPattern("git *", "git status"));
  EXPECT_FALSE(matchCommandPattern("git:*", "gitk"));
  EXPECT_FALSE(matchCommandPattern("git:*", "git\tstatus"));
  EXPECT_TRUE(matchCommandPattern("npm run * --ci", "npm run a/b --ci"));
  EXPECT_TRUE(globPath("src/**", "src/a/b.ts"));
  EXPECT_TRUE(globPath("**/test.js", "test.js"));
  EXPECT_TRUE(globPath("**/test.js", "a/b/test.js"));
  EXPECT_FALSE(globPath("*.ts", "a/b.ts"));
}

TEST(MatchRule, PathPatterns) {
  MatchContext context;
  context.workingDirectory = "/w";
  context.homeDirectory = "/h";
  const Rule src{"Write", "src/**", static_cast<std::uint8_t>(PathAnchor::workingDirectory), RuleKind::path_pattern};
  const Rule pem{"Read", "*.pem", static_cast<std::uint8_t>(PathAnchor::home), RuleKind::path_pattern};
  EXPECT_TRUE(matches(src, "Write", R"({"file_path":"/w/src/a/b.ts"})", ListKind::allow, context));
  EXPECT_TRUE(matches(src, "Write", R"({"file_path":"src/a.ts"})", ListKind::allow, context));
  EXPECT_TRUE(matches(src, "Write", R"({"file_path":"./src/../src/a.ts"})", ListKind::allow, context));
  EXPECT_FALSE(matches(src, "Write", R"({"file_path":"/w/lib/a.ts"})", ListKind::allow, context));
  EXPECT_FALSE(matches(src, "Write", R"({"file_path":"/w2/src/a.ts"})", ListKind::allow, context));
  EXPECT_TRUE(matches(pem, "Read", R"({"file_path":"~/keys/a.pem"})", ListKind::allow, context));
  EXPECT_FALSE(matches(pem, "Read", R"({"file_path":"/etc/a.pem"})", ListKind::allow, context));

  // A link inside the working directory that leads elsewhere: an allow rule
  // must cover both forms, a deny rule either.
  const varnell::testing::TempDir dir;
  ::mkdir((dir / "src").c_str(), 0700);
  ::mkdir((dir / "secret").c_str(), 0700);
  varnell::testing::writeText(dir / "secret/key", "k");
  ASSERT_EQ(::symlink((dir / "secret/key").c_str(), (dir / "src/key").c_str()), 0);
  context.workingDirectory = dir.path();
  const std::string linked = R"({"file_path":")" + (dir / "src/key") + "\"}";
  EXPECT_FALSE(matches(src, "Write", linked, ListKind::allow, context));
  const Rule secret{"Write", "secret/**", static_cast<std::uint8_t>(PathAnchor::workingDirectory),
                    RuleKind::path_pattern};
  EXPECT_TRUE(matches(secret, "Write", linked, ListKind::deny, context));
}

TEST(MatchRule, DomainsSkillsAgentsAndMcp) {
  const Rule domain{"WebFetch", "good.com", 0, RuleKind::web_domain};
  const Rule wildcard{"WebFetch", "*.example.com", 0, RuleKind::web_domain};
  const Rule evil{"WebFetch", "evil.com", 0, RuleKind::web_domain};
  auto url = [](std::string_view u) { return R"({"url":")" + std::string(u) + "\"}"; };
  EXPECT_TRUE(matches(domain, "WebFetch", url("https://good.com/x"), ListKind::allow));
  EXPECT_FALSE(matches(domain, "WebFetch", url("https://good.com:x@evil.com/"), ListKind::allow));
  EXPECT_TRUE(matches(domain, "WebFetch", url("https://u:p@good.com:8443/a?b#c"), ListKind::allow));
  EXPECT_TRUE(matches(evil, "WebFetch", url("https://EVIL.com/"), ListKind::deny));
  EXPECT_TRUE(matches(wildcard, "WebFetch", url("https://a.b.example.com/"), ListKind::allow));
  EXPECT_FALSE(matches(wildcard, "WebFetch", url("https://example.com/"), ListKind::allow));
  EXPECT_FALSE(matches(domain, "WebFetch", url("https://api.good.com/"), ListKind::allow));

  const Rule skillPrefix{"Skill", "deploy", 1, RuleKind::skill_match};
  const Rule skillExact{"Skill", "deploy", 0, RuleKind::skill_match};
  EXPECT_TRUE(matches(skillPrefix, "Skill", R"({"name":"deploy-prod"})", ListKind::allow));
  EXPECT_FALSE(matches(skillExact, "Skill", R"({"name":"deploy-prod"})", ListKind::allow));

  const Rule agent{"Agent", "Explore", 0, RuleKind::agent_name};
  EXPECT_TRUE(matches(agent, "Task", R"({"subagent_type":"Explore"})", ListKind::allow));
  EXPECT_TRUE(matches(agent, "Agent", R"({"subagent_type":"Explore"})", ListKind::allow));
  EXPECT_FALSE(matches(agent, "Bash", R"({"subagent_type":"Explore"})", ListKind::allow));

  const Rule server{"mcp", "mcp__srv", 0, RuleKind::mcp_match};
  EXPECT_TRUE(matches(server, "mcp__srv__a", "{}", ListKind::allow));
  EXPECT_FALSE(matches(server, "mcp__srv2__a", "{}", ListKind::allow));
  EXPECT_TRUE(matchMcpPattern("mcp__github__create*", "mcp__github__create_issue"));
  EXPECT_TRUE(matchMcpPattern("mcp__github", "github__list"));
  EXPECT_FALSE(matchMcpPattern("mcp__github__list", "mcp__github__list_all"));
  const Rule bare{"github__create_issue", "", 0, RuleKind::all};
  EXPECT_TRUE(matches(bare, "mcp__github__create_issue", "{}", ListKind::allow));
}

}  // namespace
}  // namespace varnell::permissions
