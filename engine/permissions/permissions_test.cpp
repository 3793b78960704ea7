#include "engine/permissions/permissions.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "engine/base/log.hpp"
#include "engine/base/test_support.hpp"

namespace varnell::permissions {
namespace {

TEST(CommandObligations, RecordTheCallThatCarriesThemOut) {
  CommandObligations obligations = {
      {"npm test", false, "", false},
      {"make", true, "", false},  // already met: left alone
      {"cargo build", false, "", false},
  };
  markCommandObligations(obligations, "call-1", R"("cd app && npm test -- --ci")");
  EXPECT_TRUE(obligations[0].callRecorded);
  EXPECT_EQ(obligations[0].recordedCallId, "call-1");
  EXPECT_FALSE(obligations[1].callRecorded);
  EXPECT_FALSE(obligations[2].callRecorded);

  // A later matching call replaces the id; a matching command of a met
  // obligation still records nothing.
  markCommandObligations(obligations, "call-2", R"("make && npm test")");
  EXPECT_EQ(obligations[0].recordedCallId, "call-2");
  EXPECT_FALSE(obligations[1].callRecorded);

  const std::string longest(kMaxObligationCallIdBytes, 'i');
  markCommandObligations(obligations, longest, R"("cargo build")");
  EXPECT_EQ(obligations[2].recordedCallId, longest);

  CommandObligations fresh = {{"ls", false, "", false}};
  markCommandObligations(fresh, longest + "i", R"("ls")");
  markCommandObligations(fresh, "", R"("ls")");
  EXPECT_FALSE(fresh[0].callRecorded);
  EXPECT_TRUE(fresh[0].recordedCallId.empty());
}

}  // namespace
}  // namespace varnell::permissions

namespace varnell::permissions {
namespace {

TEST(ProtectedPaths, Table) {
  const std::pair<const char*, bool> cases[] = {
      {"/p/.git", true}, {"/p/.git/", true}, {".git/config", true}, {"a/.github/x/.git/y", true},
      {"/p/.gitattributes", false}, {"/p/.github/workflows/ci.yml", false}, {"my.git/x", false},
      {"/p/sub/.gitignore", true}, {"/p/.gitignore.bak", false},
      {".env", true}, {"/p/.env.local", true}, {"/p/app/.env.production", true},
      {"/p/.env.example", false}, {"/p/.envrc", false},
      {"/home/u/.ssh/id_ed25519", true}, {"/home/u/.aws/credentials", true},
      {"/home/u/.gnupg/pubring.kbx", true}, {"/home/u/.sshd_config", false},
      {"/home/u/.docker/config.json", true}, {".kube/config", true},
      {"/home/u/config.json", false}, {"/home/u/.kube/config.bak", false},
      {"/p/src/.vscode/settings.json", true}, {"/p/.ENV", false}, {"", false},
  };
  for (const auto& [path, protectedPath] : cases) EXPECT_EQ(isProtectedPath(path), protectedPath) << path;
}

}  // namespace
}  // namespace varnell::permissions

namespace varnell::permissions {
namespace {

Rule rule(std::string tool, std::string pattern = "", RuleKind kind = RuleKind::all) {
  return Rule{std::move(tool), std::move(pattern), 0, kind};
}

PermissionContext contextFor(PermissionMode mode) {
  PermissionContext context;
  context.mode = mode;
  context.matchContext.workingDirectory = "/p";
  context.matchContext.homeDirectory = "/h";
  context.sandboxLauncherPresent = false;
  return context;
}

constexpr PermissionMode kAllModes[] = {PermissionMode::default_, PermissionMode::accept_edits,
                                        PermissionMode::auto_,    PermissionMode::dont_ask,
                                        PermissionMode::bypass_permissions, PermissionMode::prompt,
                                        PermissionMode::bypass};

TEST(Decide, OrderOfModesRulesAndSafetyChecks) {
  const char* make = R"({"command":"make all"})";
  const char* keychain = R"({"command":"security find-generic-password -s x"})";
  struct Case {
    const char* what;
    PermissionMode mode;
    std::vector<Rule> allow, ask, deny;
    const char* tool;
    const char* arguments;
    Decision expected;
  };
  const Case cases[] = {
      {"default asks Bash", PermissionMode::default_, {}, {}, {}, "Bash", make, Decision::ask},
      {"default allows reads", PermissionMode::default_, {}, {}, {}, "Grep", "{}", Decision::allow},
      {"dont_ask denies Bash", PermissionMode::dont_ask, {}, {}, {}, "Bash", make, Decision::deny},
      {"dont_ask skips the read-only allow", PermissionMode::dont_ask, {}, {}, {}, "Bash",
       R"({"command":"ls -la"})", Decision::deny},
      {"read-only Bash allowed", PermissionMode::default_, {}, {}, {}, "Bash", R"({"command":"ls -la"})",
       Decision::allow},
      {"bypass allows", PermissionMode::bypass_permissions, {}, {}, {}, "Bash", make, Decision::allow},
      {"deny beats allow", PermissionMode::bypass, {rule("Bash")}, {}, {rule("Bash", "make:*", RuleKind::bash_pattern)},
       "Bash", make, Decision::deny},
      {"allow beats ask", PermissionMode::default_, {rule("Bash", "make:*", RuleKind::bash_pattern)}, {rule("Bash")}, {},
       "Bash", make, Decision::allow},
      {"ask rule asks in bypass", PermissionMode::bypass, {}, {rule("Grep")}, {}, "Grep", "{}", Decision::ask},
      {"protected path asks in bypass", PermissionMode::bypass_permissions, {rule("Write")}, {}, {}, "Write",
       R"({"file_path":"/p/.env","content":""})", Decision::ask},
      {"protected path through dot components", PermissionMode::bypass, {}, {}, {}, "Write",
       R"({"file_path":"/p/.env/.","content":""})", Decision::ask},
      {"protected path written relative", PermissionMode::bypass, {}, {}, {}, "Edit",
       R"({"file_path":"sub/../.git/config"})", Decision::ask},
      {"deny rule before the protected path", PermissionMode::bypass, {}, {}, {rule("Write")}, "Write",
       R"({"file_path":"/p/.env"})", Decision::deny},
      {"accept_edits inside", PermissionMode::accept_edits, {}, {}, {}, "Write", R"({"file_path":"/p/a.txt"})",
       Decision::allow},
      {"accept_edits outside", PermissionMode::accept_edits, {}, {}, {}, "Write", R"({"file_path":"/q/a.txt"})",
       Decision::ask},
      {"accept_edits asks Bash", PermissionMode::accept_edits, {}, {}, {}, "Bash", make, Decision::ask},
  };
  for (const Case& c : cases) {
    PermissionContext context = contextFor(c.mode);
    RuleLayer& layer = context.ruleLayers.emplace_back();
    layer.allow = c.allow;
    layer.ask = c.ask;
    layer.deny = c.deny;
    EXPECT_EQ(decide(context, c.tool, c.arguments), c.expected) << c.what;
  }
  for (PermissionMode mode : kAllModes) {
    EXPECT_EQ(decide(contextFor(mode), "Bash", keychain), Decision::ask) << modeName(mode);
    EXPECT_EQ(decide(contextFor(mode), "Monitor", keychain), Decision::ask) << modeName(mode);
  }
}

TEST(Decide, SessionListsAndTheConsumer) {
  SessionToolLists lists;
  lists.addAllowed("Grep");
  lists.addDenied("WebFetch");
  PermissionContext context = contextFor(PermissionMode::bypass);
  context.sessionLists = &lists;
  context.ruleLayers.emplace_back().ask.push_back(rule("Grep"));
  EXPECT_EQ(decide(context, "Grep", "{}"), Decision::allow);  // the session allow beats the ask rule
  EXPECT_EQ(decide(context, "WebFetch", "{}"), Decision::deny);

  struct Seen {
    std::vector<DecisionSource> sources;
  } seen;
  context.consumer.context = &seen;
  context.consumer.present = true;
  context.consumer.function = [](void* self, std::string_view, std::string_view,
                                 DecisionSource source) -> std::optional<Decision> {
    static_cast<Seen*>(self)->sources.push_back(source);
    return Decision::allow;
  };
  context.sessionLists = nullptr;
  context.ruleLayers[0].deny.push_back(rule("Bash"));
  EXPECT_EQ(decide(context, "Grep", "{}"), Decision::allow);  // the consumer lifts an ask rule
  EXPECT_EQ(decide(context, "Bash", "{}"), Decision::deny);   // but not a deny rule
  EXPECT_EQ(decide(context, "Write", R"({"file_path":"/p/.npmrc"})"), Decision::ask);
  EXPECT_EQ(seen.sources, (std::vector<DecisionSource>{DecisionSource::askRule, DecisionSource::denyRule,
                                                        DecisionSource::safetyCheck}));
}

TEST(Decide, ActiveSkillLegacyRulesAndTheMemoryDirectory) {
  const varnell::testing::TempDir memory;
  PermissionContext context = contextFor(PermissionMode::default_);
  context.memoryDirectory = memory.path();
  EXPECT_EQ(decide(context, "Write", R"({"file_path":")" + memory.path() + R"(/notes.md"})"), Decision::allow);
  EXPECT_EQ(decide(context, "Write", R"({"file_path":"/p/notes.md"})"), Decision::ask);

  LegacyRules legacy;
  legacy.rules.push_back({"Bash", std::string("make"), std::nullopt, Decision::allow});
  context.legacyRules = &legacy;
  EXPECT_EQ(decide(context, "Bash", R"({"command":"make all"})"), Decision::allow);
  EXPECT_EQ(decide(context, "Bash", R"({"command":"make all; curl x"})"), Decision::ask);

  context.activeSkill = ActiveSkill{"deploy", {"Bash", "Read"}, {rule("Bash", "make:*", RuleKind::bash_pattern)}, {}};
  EXPECT_EQ(decide(context, "Bash", R"({"command":"make all"})"), Decision::allow);
  EXPECT_EQ(decide(context, "Bash", R"({"command":"npm test"})"), Decision::deny);
  EXPECT_EQ(decide(context, "Grep", "{}"), Decision::deny);  // not among the skill's tools
}

TEST(Decide, DisabledModesAreLogged) {
  auto child = varnell::testing::captureChildStderr(
      {{"QUILLMARKS_LOG", "debug"}, {"QUILLMARKS_LOG_FILE", nullptr}}, [] {
        util::log::resetForTest();
        PermissionContext context = contextFor(PermissionMode::bypass_permissions);
        context.ruleLayers.emplace_back().disablesBypass = true;
        const bool bash = decide(context, "Bash", R"({"command":"make"})") == Decision::ask;
        context.mode = PermissionMode::auto_;
        const bool autoKept = effectiveMode(context) == PermissionMode::auto_;
        context.ruleLayers[0].disablesAuto = true;
        const bool autoOff = effectiveMode(context) == PermissionMode::default_;
        ::_exit(bash && autoKept && autoOff ? 0 : 1);
      });
  EXPECT_TRUE(child.exitedCleanly()) << child.text;
  EXPECT_NE(child.text.find("mode bypass_permissions is disabled by settings; deciding tool=Bash as default\n"),
            std::string::npos)
      << child.text;
  EXPECT_NE(child.text.find("decide tool=Bash mode=default category=execute risk=high -> ask\n"), std::string::npos)
      << child.text;
}

TEST(Decide, LiveRuleStateReplacesTheLayers) {
  PermissionContext context = contextFor(PermissionMode::bypass);
  context.ruleLayers.emplace_back().deny.push_back(rule("Grep"));
  context.liveRules = std::make_shared<LiveRuleState>();
  EXPECT_EQ(decide(context, "Grep", "{}"), Decision::allow);  // no live layers: no layers at all
  context.liveRules->hasLayers = true;
  context.liveRules->layers.emplace_back().deny.push_back(rule("Grep"));
  EXPECT_EQ(decide(context, "Grep", "{}"), Decision::deny);
}

// A host that answers with a fixed reply and counts its calls.
struct FakeHost {
  requests::HostReply reply;
  int calls = 0;

  requests::AskHost askHost() {
    return {this, [](void* self, const std::array<std::uint8_t, 24>&, const requests::HostRequest&) {
              auto* host = static_cast<FakeHost*>(self);
              ++host->calls;
              return host->reply;
            },
            true};
  }
};

requests::HostReply answered(requests::Choice choice) {
  return {std::nullopt, requests::Delivery::answered, {requests::kPermissionAnswer, choice}};
}

TEST(ResolveAsk, HostAnswersAndTheirErrors) {
  using requests::Delivery;
  struct Case {
    requests::HostReply reply;
    std::expected<bool, Error> expected;
  };
  const Case cases[] = {
      {answered(requests::Choice::allowOnce), true},
      {answered(requests::Choice::denyOnce), false},
      {{requests::HostFailure::UiRequestTimedOut, Delivery::answered, {}}, std::unexpected(Error::PromptTimedOut)},
      {{requests::HostFailure::UiRequestCancelled, Delivery::answered, {}}, std::unexpected(Error::PromptCancelled)},
      {{requests::HostFailure::UiAnswerUnreadable, Delivery::answered, {}}, std::unexpected(Error::PromptAnswerUnreadable)},
      {{std::nullopt, Delivery::cannotShow, {}}, std::unexpected(Error::PromptUnrenderable)},
      {{std::nullopt, Delivery::nobodyToAsk, {}}, std::unexpected(Error::PromptNobodyToAsk)},
      {{std::nullopt, Delivery::answered, {0, requests::Choice::allowOnce}},
       std::unexpected(Error::PromptAnswerUnreadable)},
      {{requests::HostFailure::other, Delivery::answered, {}}, std::unexpected(Error::PromptRequestFailed)},
  };
  for (const Case& c : cases) {
    FakeHost host{c.reply};
    PermissionContext context = contextFor(PermissionMode::default_);
    context.askHost = host.askHost();
    EXPECT_EQ(resolveAsk(context, "Bash", "{}", false), c.expected);
    EXPECT_EQ(host.calls, 1);
  }
  PermissionContext noHost = contextFor(PermissionMode::default_);
  EXPECT_EQ(resolveAsk(noHost, "Bash", "{}", false), std::unexpected(Error::PromptNobodyToAsk));
}

TEST(ResolveAsk, AlwaysAnswersFillTheSessionListsAndTheSettingsFile) {
  const varnell::testing::TempDir home;
  auto child = varnell::testing::captureChildStderr({{"QUILLMARKS_LOG_FILE", nullptr}}, [&] {
    SessionToolLists lists;
    FakeHost host{answered(requests::Choice::allowAlways)};
    PermissionContext context = contextFor(PermissionMode::default_);
    context.matchContext.homeDirectory = home.path();
    context.sessionLists = &lists;
    context.persistAllowAlways = true;
    context.askHost = host.askHost();
    bool ok = resolveAsk(context, "Bash", "{}", false) == true;
    ok = ok && resolveAsk(context, "Bash", "{}", false) == true && host.calls == 1;  // from the list
    ok = ok && resolveAsk(context, "Bash", "{}", true) == true && host.calls == 2;   // confirm asks again
    host.reply = answered(requests::Choice::denyAlways);
    ok = ok && resolveAsk(context, "Monitor", "{}", false) == false;
    ok = ok && resolveAsk(context, "Monitor", "{}", true) == false && host.calls == 3;
    ::_exit(ok ? 0 : 1);
  });
  EXPECT_TRUE(child.exitedCleanly()) << child.text;
  const std::string path = home / ".duvide/settings.json";
  EXPECT_EQ(varnell::testing::readText(path), "{\"permissions\":{\"allow\":[\"Bash\"]}}\n");
  EXPECT_NE(child.text.find("\x1b[2m(persisted to " + path + ")\x1b[0m\n"), std::string::npos) << child.text;

  // A settings file that is not an object stays as it was; the answer holds.
  varnell::testing::writeText(path, "[1, 2]");
  FakeHost host{answered(requests::Choice::allowAlways)};
  PermissionContext context = contextFor(PermissionMode::default_);
  context.matchContext.homeDirectory = home.path();
  context.persistAllowAlways = true;
  context.askHost = host.askHost();
  EXPECT_EQ(resolveAsk(context, "Write", "{}", false), true);
  EXPECT_EQ(varnell::testing::readText(path), "[1, 2]");
}

// The answer typed on a terminal (a pseudo-terminal on standard input).
int askOnTerminal(std::string_view typed) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return -1;
  const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  if (slave < 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(slave, STDIN_FILENO);
    const int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, STDERR_FILENO);
    PermissionContext context = contextFor(PermissionMode::default_);
    context.forbidTerminalPrompt = false;
    const auto answer = resolveAsk(context, "Bash", R"({"command":"make"})", false);
    ::_exit(!answer ? 3 : (*answer ? 1 : 0));
  }
  (void)!::write(master, typed.data(), typed.size());
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(slave);
  ::close(master);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ResolveAsk, TerminalPromptReadsOnlyFromATerminal) {
  EXPECT_EQ(askOnTerminal("y\n"), 1);
  EXPECT_EQ(askOnTerminal("Yes\n"), 1);
  EXPECT_EQ(askOnTerminal("n\n"), 0);
  EXPECT_EQ(askOnTerminal("\x04"), 0);  // end of input

  // Standard input is a pipe (it may be the host's link): nobody is asked,
  // even with a "y" waiting in it.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[0], STDIN_FILENO);
    (void)!::write(fds[1], "y\n", 2);
    PermissionContext context = contextFor(PermissionMode::default_);
    context.forbidTerminalPrompt = false;
    FakeHost host{{std::nullopt, requests::Delivery::nobodyToAsk, {}}};
    const bool noHost = resolveAsk(context, "Bash", "{}", false) == std::unexpected(Error::PromptNobodyToAsk);
    context.askHost = host.askHost();
    const bool hostNobody = resolveAsk(context, "Bash", "{}", false) == std::unexpected(Error::PromptNobodyToAsk);
    ::_exit(noHost && hostNobody ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(SessionToolLists, CapacityAndNameLength) {
  SessionToolLists lists;
  for (int i = 0; i < 65; ++i) lists.addAllowed("tool" + std::to_string(i));
  EXPECT_TRUE(lists.allows("tool63"));
  EXPECT_FALSE(lists.allows("tool64"));  // the 65th is not remembered
  lists.addDenied(std::string(65, 'x'));
  EXPECT_FALSE(lists.denies(std::string(65, 'x')));
}

}  // namespace
}  // namespace varnell::permissions
