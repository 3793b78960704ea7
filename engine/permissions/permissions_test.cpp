#include "engine/permissions/permissions.hpp"

#include <gtest/gtest.h>

#include <string>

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

TEST(EffectiveMode, SettingsForbidModes) {
  const std::vector<PermissionSettingsEntry> bypassOff{{.disablesBypass = true}};
  const std::vector<PermissionSettingsEntry> autoOff{{}, {.disablesAuto = true}};
  struct Case {
    PermissionMode mode;
    const std::vector<PermissionSettingsEntry>* entries;
    PermissionMode expected;
  };
  const Case cases[] = {
      {PermissionMode::bypass_permissions, &bypassOff, PermissionMode::default_},
      {PermissionMode::bypass, &bypassOff, PermissionMode::default_},
      {PermissionMode::auto_, &bypassOff, PermissionMode::auto_},
      {PermissionMode::auto_, &autoOff, PermissionMode::default_},
      {PermissionMode::accept_edits, &bypassOff, PermissionMode::accept_edits},
      {PermissionMode::prompt, &autoOff, PermissionMode::prompt},
      {PermissionMode::bypass, nullptr, PermissionMode::bypass},
  };
  for (const Case& c : cases) {
    PermissionState state;
    state.mode = c.mode;
    state.settingsEntries = c.entries;
    EXPECT_EQ(effectiveMode(state), c.expected) << static_cast<int>(c.mode);
  }
  PermissionState held;
  held.mode = PermissionMode::bypass_permissions;
  held.settingsHolder = std::make_shared<PermissionSettingsHolder>();
  held.settingsHolder->entries = bypassOff;
  EXPECT_EQ(effectiveMode(held), PermissionMode::bypass_permissions);  // holder not active
  held.settingsHolder->active = true;
  EXPECT_EQ(effectiveMode(held), PermissionMode::default_);
}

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
