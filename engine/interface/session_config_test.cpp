#include "engine/interface/session_config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/test_support.hpp"

namespace varnell::abi {
namespace {

using testing::TempDir;

// A host string; an empty one has a null pointer.
StringV1 str(std::string_view s) {
  if (s.empty()) return {};
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::int32_t onEvent(void*, const EventContextV1*, const std::uint8_t*, std::uint64_t) { return 0; }
std::uint32_t onUiRequest(void*, const EventContextV1*, const std::uint8_t*, std::uint64_t, BytesV1*) {
  return 1;
}
void releaseUiResponse(void*, BytesV1*) {}

template <typename T>
::testing::AssertionResult isRefusal(const Decoded<T>& result, std::uint32_t status,
                                     std::string_view message) {
  if (result) return ::testing::AssertionFailure() << "accepted";
  if (result.error().status != status || result.error().message != message) {
    return ::testing::AssertionFailure()
           << "refused with " << result.error().status << " \"" << result.error().message << "\"";
  }
  return ::testing::AssertionSuccess();
}

template <typename T>
::testing::AssertionResult isError(const std::expected<T, Error>& result, Error error) {
  if (result) return ::testing::AssertionFailure() << "accepted";
  if (result.error() != error) return ::testing::AssertionFailure() << errorName(result.error());
  return ::testing::AssertionSuccess();
}

const std::string kOverMebibyte(1048577, 'a');

const std::string& mebibyteOf(char c) {
  static const std::string kA(1048576, 'a');
  static const std::string kB(1048576, 'b');
  return c == 'a' ? kA : kB;
}

// Valid session_create records around one workspace directory.
struct Records {
  explicit Records(const std::string& workspace) {
    host.struct_size = sizeof host;
    host.provider = 1;
    host.permission_mode = 1;
    host.shell_policy = 3;
    host.api_key = str("sk-test-0123");
    host.workspace_root = str(workspace);
    config.struct_size = sizeof config;
    config.host_config = &host;
    config.model = str("duvide-sonnet-4-6");
    callbacks.struct_size = sizeof callbacks;
    callbacks.context = this;
    callbacks.on_event = onEvent;
  }
  Records(const Records&) = delete;
  Records& operator=(const Records&) = delete;

  Decoded<SessionParams> decode() { return decodeSessionHeaders(configArg, callbacksArg, outArg); }

  SessionHostConfigV1 host{};
  SessionConfigV1 config{};
  SessionCallbacksV1 callbacks{};
  VarnellSessionHandle* out = nullptr;
  const SessionConfigV1* configArg = &config;
  const SessionCallbacksV1* callbacksArg = &callbacks;
  VarnellSessionHandle** outArg = &out;
};

class SessionConfigTest : public ::testing::Test {
 protected:
  TempDir dir_;
  Records records_{dir_.path()};
};

// ---- Headers -----------------------------------------------------------

TEST_F(SessionConfigTest, HeadersDecodeCodesStringsAndCallbacks) {
  records_.host.provider = 2;
  records_.host.protocol = 1;
  records_.host.shell_policy = 2;
  records_.host.run_journal_mode = 1;
  records_.host.base_url = str("https://example.invalid/v1");
  records_.host.project_root = str("/nonexistent-is-fine-here");
  records_.callbacks.on_ui_request = onUiRequest;
  records_.callbacks.release_ui_response = releaseUiResponse;
  auto params = records_.decode();
  ASSERT_TRUE(params) << params.error().message;
  EXPECT_EQ(params->provider, ProviderKind::openAi);
  EXPECT_EQ(params->protocol, 1u);
  EXPECT_EQ(params->shellPolicy, ShellPolicy::sandboxed);
  EXPECT_EQ(params->runJournalMode, 1u);
  EXPECT_TRUE(params->credential.equals("sk-test-0123"));
  EXPECT_EQ(params->model, "duvide-sonnet-4-6");
  EXPECT_EQ(params->baseUrl, "https://example.invalid/v1");
  EXPECT_EQ(params->workspaceRoot, dir_.path());
  EXPECT_EQ(params->projectRoot, "/nonexistent-is-fine-here");
  EXPECT_EQ(params->callbacks.context, &records_);
  EXPECT_EQ(params->callbacks.on_ui_request, &onUiRequest);
  EXPECT_EQ(params->textBytes, 12u + 17u + 26u + dir_.path().size() + 25u);

  // Providers 1 to 3 are the kinds 0 to 2; modes 1 to 5 the internal 0, 1, 3, 4, 5.
  const std::uint8_t modes[] = {0, 1, 3, 4, 5};
  for (std::uint32_t mode = 1; mode <= 5; ++mode) {
    records_.host.provider = mode <= 3 ? mode : 3;
    records_.host.protocol = 0;
    records_.host.permission_mode = mode;
    auto decoded = records_.decode();
    ASSERT_TRUE(decoded) << mode;
    EXPECT_EQ(decoded->permissionMode, modes[mode - 1]);
    EXPECT_EQ(static_cast<std::uint32_t>(decoded->provider), records_.host.provider - 1);
  }
}

struct HeaderCase {
  const char* name;
  std::function<void(Records&)> change;
  std::uint32_t status;
  std::string_view message;
};

TEST_F(SessionConfigTest, HeaderRefusalsCarryTheirStatusAndText) {
  constexpr std::string_view kInvalid = "invalid Session create, Host, or callback config";
  static const std::string kCredentialMax(16384, 'k');
  static const std::string kCredentialOver(16385, 'k');
  const HeaderCase cases[] = {
      {"no config", [](Records& r) { r.configArg = nullptr; }, 1, "session config is required"},
      {"no host", [](Records& r) { r.config.host_config = nullptr; }, 1, "Session Host config is required"},
      {"no callbacks", [](Records& r) { r.callbacksArg = nullptr; }, 1, "session callbacks are required"},
      {"no out", [](Records& r) { r.outArg = nullptr; }, 1, "out_session is required"},
      {"config size", [](Records& r) { r.config.struct_size = 56; }, 1, kInvalid},
      {"config reserved", [](Records& r) { r.config.reserved = 1; }, 1, kInvalid},
      {"config tail", [](Records& r) { r.config.reserved_tail[2] = 1; }, 1, kInvalid},
      {"host size", [](Records& r) { r.host.struct_size = 160; }, 1, kInvalid},
      {"callbacks size", [](Records& r) { r.callbacks.struct_size = 64; }, 1, kInvalid},
      {"callbacks reserved", [](Records& r) { r.callbacks.reserved = 1; }, 1, kInvalid},
      {"callbacks tail", [](Records& r) { r.callbacks.reserved_tail[3] = 1; }, 1, kInvalid},
      {"no event callback", [](Records& r) { r.callbacks.on_event = nullptr; }, 1, kInvalid},
      {"UI request without release", [](Records& r) { r.callbacks.on_ui_request = onUiRequest; }, 1,
       kInvalid},
      {"provider 0", [](Records& r) { r.host.provider = 0; }, 1, "unknown provider"},
      {"provider 4", [](Records& r) { r.host.provider = 4; }, 1, "unknown provider"},
      {"Responses on Messages API", [](Records& r) { r.host.protocol = 1; }, 1,
       "unknown protocol for provider"},
      {"Responses on Gemini",
       [](Records& r) {
         r.host.provider = 3;
         r.host.protocol = 1;
       },
       1, "unknown protocol for provider"},
      {"OpenAI protocol 2",
       [](Records& r) {
         r.host.provider = 2;
         r.host.protocol = 2;
       },
       1, "unknown protocol for provider"},
      {"mode 0", [](Records& r) { r.host.permission_mode = 0; }, 1, "unknown permission mode"},
      {"mode 6", [](Records& r) { r.host.permission_mode = 6; }, 1, "unknown permission mode"},
      {"shell 0", [](Records& r) { r.host.shell_policy = 0; }, 1, "unknown shell policy"},
      {"shell 4", [](Records& r) { r.host.shell_policy = 4; }, 1, "unknown shell policy"},
      {"journal 2", [](Records& r) { r.host.run_journal_mode = 2; }, 1, "unknown Run journal mode"},
      {"string over 1 MiB",
       [](Records& r) { r.host.base_url = str(kOverMebibyte); },
       10, "resource limit: ResourceLimit"},
      {"strings over 4 MiB",
       [](Records& r) {
         r.config.model = str(mebibyteOf('a'));
         r.host.base_url = str(mebibyteOf('b'));
         r.host.api_key = str(mebibyteOf('a'));
         r.host.project_root = str(mebibyteOf('b'));
       },
       10, "resource limit: ResourceLimit"},
      {"strings of exactly 4 MiB reach the credential rule",
       [](Records& r) {
         r.config.model = str(mebibyteOf('a'));
         r.host.base_url = str(mebibyteOf('b'));
         r.host.api_key = str(mebibyteOf('a'));
         r.host.project_root = str(std::string_view(mebibyteOf('b')).substr(r.host.workspace_root.len));
       },
       10, "resource limit: CredentialTooLong"},
      {"null pointer with a length", [](Records& r) { r.host.base_url = {nullptr, 3}; }, 1,
       "invalid argument: InvalidArgument"},
      {"model not UTF-8", [](Records& r) { r.config.model = str("m\xC0\xAF"); }, 1,
       "invalid argument: InvalidUtf8"},
      {"strings are checked in order",
       [](Records& r) {
         r.host.api_key = str("key\xFF");
         r.config.model = {nullptr, 4};
       },
       1, "invalid argument: InvalidUtf8"},
      {"empty model", [](Records& r) { r.config.model = {}; }, 1,
       "api_key, model and workspace_root are required"},
      {"empty api_key", [](Records& r) { r.host.api_key = {}; }, 1,
       "api_key, model and workspace_root are required"},
      {"empty workspace", [](Records& r) { r.host.workspace_root = {}; }, 1,
       "api_key, model and workspace_root are required"},
      {"credential with a space", [](Records& r) { r.host.api_key = str("sk abc"); }, 1,
       "invalid argument: InvalidCredentialByte"},
      {"credential with DEL", [](Records& r) { r.host.api_key = str("sk\x7F"); }, 1,
       "invalid argument: InvalidCredentialByte"},
      {"credential of 16385 bytes", [](Records& r) { r.host.api_key = str(kCredentialOver); }, 10,
       "resource limit: CredentialTooLong"},
  };
  for (const HeaderCase& c : cases) {
    Records records(dir_.path());
    c.change(records);
    EXPECT_TRUE(isRefusal(records.decode(), c.status, c.message)) << c.name;
  }
  records_.host.api_key = str(kCredentialMax);
  EXPECT_TRUE(records_.decode());
  records_.host.api_key = str("!~");
  EXPECT_TRUE(records_.decode());
}

// ---- Workspace roots ---------------------------------------------------

TEST_F(SessionConfigTest, RootsAreCanonicalExistingDirectories) {
  const std::string real = dir_.path() + "/real";
  std::filesystem::create_directory(real);
  std::filesystem::create_directory(dir_.path() + "/other");
  std::filesystem::create_directory_symlink(real, dir_.path() + "/link");
  std::ofstream(dir_.path() + "/file") << "x";
  const std::string canonicalReal = std::filesystem::canonical(real).string();
  const std::string canonicalOther = std::filesystem::canonical(dir_.path() + "/other").string();

  auto roots = resolveRoots(dir_.path() + "/link/", dir_.path() + "/real/../other");
  ASSERT_TRUE(roots);
  EXPECT_EQ(roots->workspaceRoot, canonicalReal);
  EXPECT_EQ(roots->projectRoot, canonicalOther);

  roots = resolveRoots(dir_.path() + "/link", "");
  ASSERT_TRUE(roots);
  EXPECT_EQ(roots->projectRoot, canonicalReal);

  const std::string longPath = "/" + std::string(1023, 'a');
  const std::pair<std::string, std::string> refused[] = {
      {dir_.path() + "/missing", ""},     {dir_.path() + "/file", ""},
      {"relative/path", ""},               {longPath, ""},
      {std::string("/tm\0p", 5), ""},     {real, dir_.path() + "/missing"},
      {real, dir_.path() + "/file"},
  };
  for (const auto& [workspace, project] : refused) {
    EXPECT_TRUE(isError(resolveRoots(workspace, project), Error::InvalidWorkspace)) << workspace;
  }

  SessionParams params;
  params.workspaceRoot = dir_.path() + "/missing";
  EXPECT_TRUE(isRefusal(resolveWorkspaceRoots(params), 1, "invalid argument: InvalidWorkspace"));
}

// ---- Skill pairing -----------------------------------------------------

TEST_F(SessionConfigTest, SkillCatalogAndPolicyComeTogether) {
  SkillPolicyV1 policy{};
  policy.struct_size = sizeof policy;
  auto* catalog = reinterpret_cast<VarnellSkillCatalog*>(&policy);
  SessionHostConfigV1& host = records_.host;
  EXPECT_TRUE(checkSkillPairing(host));
  host.skill_policy = &policy;
  EXPECT_TRUE(isRefusal(checkSkillPairing(host), 1, "Skill Catalog and policy must be bound together"));
  host.skill_policy = nullptr;
  host.skill_catalog = catalog;
  EXPECT_TRUE(isRefusal(checkSkillPairing(host), 1, "Skill Catalog and policy must be bound together"));
  host.skill_policy = &policy;
  EXPECT_TRUE(isRefusal(checkSkillPairing(host), 7, "Varnell error: NotImplemented"));
}

// ---- Permission rules --------------------------------------------------

PermissionRulesV1 rulesRecord(const std::vector<StringV1>& allow, const std::vector<StringV1>& ask,
                              const std::vector<StringV1>& deny) {
  PermissionRulesV1 record{};
  record.struct_size = sizeof record;
  record.allow = allow.data();
  record.allow_count = allow.size();
  record.ask = ask.data();
  record.ask_count = ask.size();
  record.deny = deny.data();
  record.deny_count = deny.size();
  return record;
}

TEST_F(SessionConfigTest, PermissionRulesAreCopiedWithinTheirLimits) {
  auto none = decodePermissionRules(records_.host);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  const std::vector<StringV1> allow{str("Read"), str("Bash(git status)")};
  const std::vector<StringV1> deny{str("WebFetch(domain:ex\xC3\xA9.com)")};
  PermissionRulesV1 record = rulesRecord(allow, {}, deny);
  records_.host.permission_rules = &record;
  auto decoded = decodePermissionRules(records_.host);
  ASSERT_TRUE(decoded && decoded->has_value());
  EXPECT_EQ((*decoded)->allow, (std::vector<std::string>{"Read", "Bash(git status)"}));
  EXPECT_TRUE((*decoded)->ask.empty());
  EXPECT_EQ((*decoded)->deny, (std::vector<std::string>{"WebFetch(domain:ex\xC3\xA9.com)"}));

  static const std::string kRuleMax(65536, 'r');
  const std::vector<StringV1> rules1024(1024, str("Read"));
  const std::vector<StringV1> rules513(513, str("Read"));
  const std::vector<StringV1> maxRules(16, str(kRuleMax));
  const std::vector<StringV1> oneMore{str("x")};
  EXPECT_TRUE(decodePermissionRules(rulesRecord(rules1024, {}, {})));
  EXPECT_TRUE(decodePermissionRules(rulesRecord(maxRules, {}, {})));  // exactly 1 MiB

  struct Case {
    const char* name;
    PermissionRulesV1 record;
    Error error;
  };
  PermissionRulesV1 badSize = rulesRecord(allow, {}, {});
  badSize.struct_size = 80;
  PermissionRulesV1 badTail = rulesRecord(allow, {}, {});
  badTail.reserved_tail[3] = 1;
  PermissionRulesV1 nullList = rulesRecord({}, {}, {});
  nullList.ask_count = 1;
  static const std::string kRuleOver(65537, 'r');
  const std::vector<StringV1> emptyRule{str("")};
  const std::vector<StringV1> longRule{str(kRuleOver)};
  const std::vector<StringV1> nullText{StringV1{nullptr, 2}};
  const std::vector<StringV1> notUtf8{str("Bash(\xED\xA0\x80)")};
  const Case cases[] = {
      {"size", badSize, Error::InvalidArgument},
      {"reserved", badTail, Error::InvalidArgument},
      {"1025 rules across the lists", rulesRecord(rules513, rules513, {}), Error::ResourceLimit},
      {"empty rule", rulesRecord({}, emptyRule, {}), Error::InvalidRule},
      {"rule over 64 KiB", rulesRecord({}, {}, longRule), Error::InvalidRule},
      {"over 1 MiB together", rulesRecord(maxRules, oneMore, {}), Error::ResourceLimit},
      {"null list", nullList, Error::InvalidArgument},
      {"null text", rulesRecord(nullText, {}, {}), Error::InvalidArgument},
      {"not UTF-8", rulesRecord({}, {}, notUtf8), Error::InvalidUtf8},
  };
  for (const Case& c : cases) EXPECT_TRUE(isError(decodePermissionRules(c.record), c.error)) << c.name;

  record = rulesRecord(rules513, rules513, {});
  EXPECT_TRUE(isRefusal(decodePermissionRules(records_.host), 10, "resource limit: ResourceLimit"));
  record = rulesRecord({}, emptyRule, {});
  EXPECT_TRUE(isRefusal(decodePermissionRules(records_.host), 1, "invalid argument: InvalidRule"));
}

// ---- Allowed tools -----------------------------------------------------

TEST_F(SessionConfigTest, AllowedToolsGainReadArtifactAndShareTheTotal) {
  const std::vector<StringV1> without{str("Read"), str("Grep")};
  records_.host.allowed_tools = without.data();
  records_.host.allowed_tool_count = without.size();
  std::uint64_t total = 100;
  auto tools = copyAllowedTools(records_.host, total);
  ASSERT_TRUE(tools);
  EXPECT_EQ(*tools, (std::vector<std::string>{"Read", "Grep", "ReadArtifact"}));
  EXPECT_EQ(total, 108u);

  const std::vector<StringV1> with{str("ReadArtifact"), str("Read")};
  records_.host.allowed_tools = with.data();
  records_.host.allowed_tool_count = with.size();
  tools = copyAllowedTools(records_.host, total);
  ASSERT_TRUE(tools);
  EXPECT_EQ(*tools, (std::vector<std::string>{"ReadArtifact", "Read"}));

  records_.host.allowed_tools = nullptr;
  records_.host.allowed_tool_count = 0;
  tools = copyAllowedTools(records_.host, total);
  ASSERT_TRUE(tools);
  EXPECT_EQ(*tools, std::vector<std::string>{"ReadArtifact"});

  struct Case {
    const char* name;
    std::vector<StringV1> list;
    std::uint64_t count;
    std::uint64_t total;
    std::uint32_t status;
    std::string_view message;
  };
  const Case cases[] = {
      {"1025 names", std::vector<StringV1>(1025, str("Read")), 1025, 0, 10, "resource limit: ResourceLimit"},
      {"name over 1 MiB", {str(kOverMebibyte)}, 1, 0, 10, "resource limit: ResourceLimit"},
      {"past the shared 4 MiB", {str("Read")}, 1, kMaxRecordTexts - 3, 10, "resource limit: ResourceLimit"},
      {"null list", {}, 2, 0, 1, "invalid argument: InvalidArgument"},
      {"null name", {StringV1{nullptr, 1}}, 1, 0, 1, "invalid argument: InvalidArgument"},
      {"not UTF-8", {str("R\x80")}, 1, 0, 1, "invalid argument: InvalidUtf8"},
  };
  for (const Case& c : cases) {
    records_.host.allowed_tools = c.list.empty() ? nullptr : c.list.data();
    records_.host.allowed_tool_count = c.count;
    std::uint64_t running = c.total;
    EXPECT_TRUE(isRefusal(copyAllowedTools(records_.host, running), c.status, c.message)) << c.name;
  }
  std::uint64_t atLimit = kMaxRecordTexts - 4;
  const std::vector<StringV1> read{str("Read")};
  EXPECT_TRUE(copyStringList(read.data(), 1, atLimit, kMaxRecordTexts));
  EXPECT_EQ(atLimit, kMaxRecordTexts);
}

// ---- MCP selection -----------------------------------------------------

McpServerSelectionV1 server(std::string_view name) {
  McpServerSelectionV1 entry{};
  entry.struct_size = sizeof entry;
  entry.binding_digest[31] = 1;
  entry.name = str(name);
  return entry;
}

McpSelectionV1 selection(const std::vector<McpServerSelectionV1>& entries) {
  McpSelectionV1 record{};
  record.struct_size = sizeof record;
  record.entries = entries.empty() ? nullptr : entries.data();
  record.count = entries.size();
  return record;
}

TEST_F(SessionConfigTest, McpSelectionDecodeTable) {
  std::uint64_t total = 0;
  auto none = decodeMcpSelection(nullptr, total);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  const McpSelectionV1 empty = selection({});
  EXPECT_TRUE(decodeMcpSelection(&empty, total) && total == 0);

  std::vector<McpServerSelectionV1> two{server("files"), server("git")};
  two[1].binding_digest[0] = 0xAB;
  const McpSelectionV1 list = selection(two);
  auto decoded = decodeMcpSelection(&list, total);
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->size(), 2u);
  EXPECT_EQ((*decoded)[0].name, "files");
  EXPECT_EQ((*decoded)[1].bindingDigest[0], 0xAB);
  EXPECT_EQ((*decoded)[1].bindingDigest[31], 1);
  EXPECT_FALSE((*decoded)[1].hasExpectedDigest);
  EXPECT_EQ(total, 8u);

  static const std::string k256(256, 'n');
  static const std::string k257(257, 'n');
  const std::vector<McpServerSelectionV1> many(1024, server(k256));
  const McpSelectionV1 full = selection(many);
  total = 0;
  EXPECT_TRUE(decodeMcpSelection(&full, total));
  EXPECT_EQ(total, 262144u);

  auto withEntry = [](std::function<void(McpServerSelectionV1&)> change) {
    std::vector<McpServerSelectionV1> entries{server("a"), server("b"), server("c")};
    change(entries[2]);
    return entries;
  };
  struct Case {
    const char* name;
    std::vector<McpServerSelectionV1> entries;
    std::function<void(McpSelectionV1&)> changeList;
    std::uint64_t total;
    Error error;
  };
  const auto keep = [](McpSelectionV1&) {};
  const Case cases[] = {
      {"list size", {server("a")}, [](McpSelectionV1& r) { r.struct_size = 48; }, 0, Error::InvalidArgument},
      {"list reserved", {server("a")}, [](McpSelectionV1& r) { r.reserved_tail[0] = 1; }, 0,
       Error::InvalidArgument},
      {"1025 entries", {}, [](McpSelectionV1& r) { r.count = 1025; }, 0, Error::ResourceLimit},
      {"null entries", {}, [](McpSelectionV1& r) { r.count = 1; }, 0, Error::InvalidArgument},
      {"entry reserved", withEntry([](McpServerSelectionV1& e) { e.reserved_tail[1] = 1; }), keep, 0,
       Error::InvalidArgument},
      {"entry size", withEntry([](McpServerSelectionV1& e) { e.struct_size = 72; }), keep, 0,
       Error::InvalidArgument},
      {"zero digest", withEntry([](McpServerSelectionV1& e) { e.binding_digest[31] = 0; }), keep, 0,
       Error::InvalidArgument},
      {"empty name", withEntry([](McpServerSelectionV1& e) { e.name = {}; }), keep, 0, Error::ResourceLimit},
      {"257-byte name", withEntry([](McpServerSelectionV1& e) { e.name = str(k257); }), keep, 0,
       Error::ResourceLimit},
      {"past the shared total", {server("abc")}, keep, kMaxRecordTexts - 2, Error::ResourceLimit},
      {"null name", withEntry([](McpServerSelectionV1& e) { e.name = {nullptr, 4}; }), keep, 0,
       Error::InvalidArgument},
      {"name with FF", withEntry([](McpServerSelectionV1& e) { e.name = str("a\xFF"); }), keep, 0,
       Error::InvalidUtf8},
  };
  for (const Case& c : cases) {
    McpSelectionV1 record = selection(c.entries);
    c.changeList(record);
    std::uint64_t running = c.total;
    EXPECT_TRUE(isError(decodeMcpSelection(&record, running), c.error)) << c.name;
  }
}

// ---- Checkpoint budget ---------------------------------------------------

CheckpointBudgetV1 budgetRecord(const BudgetWords& words) {
  CheckpointBudgetV1 record{};
  record.struct_size = sizeof record;
  std::copy(words.begin(), words.end(), record.words);
  return record;
}

TEST_F(SessionConfigTest, CheckpointBudgetDecodeTable) {
  auto defaults = readCheckpointBudgetConfig(nullptr);
  ASSERT_TRUE(defaults);
  EXPECT_EQ(*defaults, (BudgetWords{67108864, 50331648, 8388608, 16777216, 4194304, 2097152, 2097152,
                                    4096, 1024}));
  const CheckpointBudgetV1 same = budgetRecord(kDefaultBudgetWords);
  auto repeated = readCheckpointBudgetConfig(&same);
  ASSERT_TRUE(repeated);
  EXPECT_EQ(*repeated, kDefaultBudgetWords);

  auto with = [](std::size_t index, std::uint64_t value) {
    BudgetWords words = kDefaultBudgetWords;
    words[index] = value;
    return budgetRecord(words);
  };
  // A small hard limit whose reserve + overhead + free tail reaches it exactly.
  const BudgetWords tight{1000, 500, 100, 100, 600, 100, 100, 300, 100};
  BudgetWords below = tight;
  below[0] = 1001;
  CheckpointBudgetV1 badSize = budgetRecord(kDefaultBudgetWords);
  badSize.struct_size = 104;
  CheckpointBudgetV1 badReserved = budgetRecord(kDefaultBudgetWords);
  badReserved.reserved_tail[3] = 1;

  struct Case {
    const char* name;
    CheckpointBudgetV1 record;
    std::optional<Error> error;
  };
  const Case cases[] = {
      {"hard limit 224", with(0, 224), Error::InvalidProfile},
      {"hard limit 1 GiB + 1", with(0, 1073741825), Error::InvalidProfile},
      {"free tail 90", with(8, 90), Error::InvalidProfile},
      {"free tail 91", with(8, 91), std::nullopt},
      {"item cap 0", with(2, 0), Error::InvalidProfile},
      {"reserve + overhead + tail equal to the hard limit", budgetRecord(tight), Error::InvalidProfile},
      {"one below", budgetRecord(below), std::nullopt},
      {"size", badSize, Error::InvalidArgument},
      {"reserved", badReserved, Error::InvalidArgument},
  };
  for (const Case& c : cases) {
    auto result = readCheckpointBudgetConfig(&c.record);
    if (c.error) {
      EXPECT_TRUE(isError(result, *c.error)) << c.name;
    } else {
      EXPECT_TRUE(result) << c.name;
    }
  }
}

// ---- Model declarations --------------------------------------------------

ModelCapabilityV1 declaration(std::string_view name, std::uint32_t image, const ModelLimitsV1* limits) {
  ModelCapabilityV1 entry{};
  entry.struct_size = sizeof entry;
  entry.image_input = image;
  entry.name = str(name);
  entry.limits = limits;
  return entry;
}

ModelLimitsV1 limitsOf(std::uint64_t maxOutput, std::uint64_t contextWindow) {
  ModelLimitsV1 limits{};
  limits.struct_size = sizeof limits;
  limits.max_output_tokens = maxOutput;
  limits.context_window = contextWindow;
  return limits;
}

TEST_F(SessionConfigTest, ModelDeclarationDecodeTable) {
  SessionHostConfigV1& host = records_.host;
  std::uint64_t total = 0;
  auto read = [&](const std::vector<ModelCapabilityV1>& entries, std::uint64_t start = 0) {
    host.model_capabilities = entries.empty() ? nullptr : entries.data();
    host.model_capability_count = entries.size();
    total = start;
    return readModelDeclarations(host, total);
  };

  const ModelLimitsV1 window = limitsOf(0, 1);
  const ModelLimitsV1 both = limitsOf(8192, 200000);
  auto decoded = read({declaration("duvide-haiku-4", 1, nullptr), declaration("duvide-opus-4-6", 2, &both),
                       declaration("duvide-sonnet-4-6", 0, &window)});
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->size(), 3u);
  EXPECT_EQ((*decoded)[0].imageInput, 0x0101);
  EXPECT_EQ((*decoded)[1].imageInput, 0x0100);
  EXPECT_EQ((*decoded)[1].maxOutputTokens, 8192u);
  EXPECT_TRUE((*decoded)[1].maxOutputTokensPresent);
  EXPECT_EQ((*decoded)[1].contextWindow, 200000u);
  EXPECT_EQ((*decoded)[2].imageInput, 0x0000);
  EXPECT_FALSE((*decoded)[2].maxOutputTokensPresent);
  EXPECT_TRUE((*decoded)[2].contextWindowPresent);
  EXPECT_EQ(total, 14u + 15u + 17u);

  std::vector<std::string> names;
  for (int i = 0; i < 257; ++i) names.push_back("duvide-haiku-4-" + std::to_string(i));
  std::vector<ModelCapabilityV1> many;
  for (const std::string& name : names) many.push_back(declaration(name, 1, nullptr));
  EXPECT_TRUE(read(std::vector<ModelCapabilityV1>(many.begin(), many.begin() + 256)));
  // A dated name of a family, padded to the longest name and one byte past it.
  static const std::string k256 = "duvide-haiku-4-" + std::string(241, '0');
  static const std::string k257 = k256 + "0";
  EXPECT_TRUE(read({declaration(k256, 1, nullptr)}));
  // Case folding covers ASCII letters only.
  EXPECT_TRUE(read({declaration("duvide-haiku-4-\xC3\x89", 1, nullptr),
                    declaration("duvide-haiku-4-\xC3\xA9", 1, nullptr)}));

  host.model_capabilities = many.data();
  host.model_capability_count = 0;
  EXPECT_TRUE(isError(readModelDeclarations(host, total), Error::InvalidModelCapabilities));
  host.model_capabilities = nullptr;
  host.model_capability_count = 2;
  EXPECT_TRUE(isError(readModelDeclarations(host, total), Error::InvalidModelCapabilities));

  ModelLimitsV1 badLimits = limitsOf(1, 0);
  badLimits.reserved_tail[5] = 1;
  ModelLimitsV1 badLimitsSize = limitsOf(1, 0);
  badLimitsSize.struct_size = 64;
  const ModelLimitsV1 tooMany = limitsOf(4294967296, 0);
  const ModelLimitsV1 zeros = limitsOf(0, 0);
  ModelCapabilityV1 badSize = declaration("duvide-haiku-4", 1, nullptr);
  badSize.struct_size = 32;
  ModelCapabilityV1 badReserved = declaration("duvide-haiku-4", 1, nullptr);
  badReserved.reserved = 1;
  struct Case {
    const char* name;
    std::vector<ModelCapabilityV1> entries;
    std::uint64_t total;
    Error error;
  };
  const Case cases[] = {
      {"257 entries", many, 0, Error::ResourceLimit},
      {"257-byte name", {declaration(k257, 1, nullptr)}, 0, Error::ResourceLimit},
      {"past the shared total", {declaration("duvide-haiku-4", 1, nullptr)}, kMaxRecordTexts - 13,
       Error::ResourceLimit},
      {"entry size", {badSize}, 0, Error::InvalidModelCapabilities},
      {"entry reserved", {badReserved}, 0, Error::InvalidModelCapabilities},
      {"empty name", {declaration("", 1, nullptr)}, 0, Error::InvalidModelCapabilities},
      {"null name", {declaration(std::string_view(nullptr, 0), 1, nullptr)}, 0, Error::InvalidModelCapabilities},
      {"name not UTF-8", {declaration("duvide-haiku-4\xC3", 1, nullptr)}, 0, Error::InvalidUtf8},
      {"ASCII case duplicate",
       {declaration("Duvide-Haiku-4", 1, nullptr), declaration("dUVIDE-hAIKU-4", 2, nullptr)}, 0,
       Error::DuplicateModelCapability},
      {"nothing declared", {declaration("duvide-haiku-4", 0, nullptr)}, 0, Error::InvalidModelCapabilities},
      {"limits of zero declare nothing", {declaration("duvide-haiku-4", 0, &zeros)}, 0, Error::InvalidModelCapabilities},
      {"image input 3", {declaration("duvide-haiku-4", 3, &both)}, 0, Error::InvalidModelCapabilities},
      {"max output 2^32", {declaration("duvide-haiku-4", 1, &tooMany)}, 0, Error::InvalidModelCapabilities},
      {"limits reserved", {declaration("duvide-haiku-4", 1, &badLimits)}, 0, Error::InvalidModelCapabilities},
      {"limits size", {declaration("duvide-haiku-4", 1, &badLimitsSize)}, 0, Error::InvalidModelCapabilities},
  };
  for (const Case& c : cases) EXPECT_TRUE(isError(read(c.entries, c.total), c.error)) << c.name;

  std::vector<ModelCapabilityV1> nullName{declaration("duvide-haiku-4", 1, nullptr)};
  nullName[0].name = {nullptr, 3};
  EXPECT_TRUE(isError(read(nullName), Error::InvalidArgument));
}

// ---- Team membership -----------------------------------------------------

TeamMembershipV1 membership(std::uint32_t role, std::string_view team, std::string_view member,
                            std::string_view sessionId, std::string_view leaseId) {
  TeamMembershipV1 record{};
  record.struct_size = sizeof record;
  record.role = role;
  record.team_name = str(team);
  record.member_name = str(member);
  record.session_id = str(sessionId);
  record.lease_id = str(leaseId);
  return record;
}

TEST_F(SessionConfigTest, TeamMembershipDecodeTable) {
  constexpr std::string_view kId = "0123456789abcdef01234567";
  constexpr std::string_view kLease = "fedcba987654321001234567";
  auto none = readTeamMembershipConfig(nullptr);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->present);

  const TeamMembershipV1 mate = membership(2, "Team_one-2", "worker 1", kId, kLease);
  auto teammate = readTeamMembershipConfig(&mate);
  ASSERT_TRUE(teammate);
  EXPECT_TRUE(teammate->present);
  EXPECT_TRUE(teammate->teammate);
  EXPECT_EQ(teammate->teamName, "Team_one-2");
  EXPECT_EQ(teammate->memberName, "worker 1");
  EXPECT_EQ(teammate->sessionId, kId);
  EXPECT_EQ(teammate->leaseId, kLease);

  const TeamMembershipV1 lead = membership(1, "alpha", "", "", "");
  auto asLead = readTeamMembershipConfig(&lead);
  ASSERT_TRUE(asLead);
  EXPECT_TRUE(asLead->present);
  EXPECT_FALSE(asLead->teammate);
  const TeamMembershipV1 leadWithoutTeam = membership(1, "", "", "", "");
  EXPECT_TRUE(readTeamMembershipConfig(&leadWithoutTeam));
  static const std::string k64(64, 't');
  static const std::string k65(65, 't');
  const TeamMembershipV1 longest = membership(2, k64, k64, kId, kLease);
  EXPECT_TRUE(readTeamMembershipConfig(&longest));

  TeamMembershipV1 badSize = lead;
  badSize.struct_size = 80;
  TeamMembershipV1 badReserved = lead;
  badReserved.reserved[1] = 1;
  TeamMembershipV1 nullText = lead;
  nullText.team_name = {nullptr, 2};
  const std::pair<const char*, TeamMembershipV1> refused[] = {
      {"size", badSize},
      {"reserved", badReserved},
      {"role 0", membership(0, "a", "", "", "")},
      {"role 3", membership(3, "a", "", "", "")},
      {"null text with a length", nullText},
      {"65-byte team name", membership(1, k65, "", "", "")},
      {"65-byte member name", membership(2, "a", k65, kId, kLease)},
      {"lead with a member name", membership(1, "a", "lead", "", "")},
      {"lead with a session id", membership(1, "a", "", kId, "")},
      {"teammate without team", membership(2, "", "w", kId, kLease)},
      {"teammate without name", membership(2, "a", "", kId, kLease)},
      {"upper-case hex session id", membership(2, "a", "w", "0123456789ABCDEF01234567", kLease)},
      {"23-character lease id", membership(2, "a", "w", kId, kLease.substr(1))},
      // The team name becomes a folder name and must stay a plain name.
      {"team name with ..", membership(2, "..", "w", kId, kLease)},
      {"team name with a slash", membership(1, "a/b", "", "", "")},
      {"team name climbing out", membership(2, "../../etc", "w", kId, kLease)},
      {"team name with a dot", membership(1, "a.b", "", "", "")},
      {"team name with a space", membership(1, "my team", "", "", "")},
      {"team name with a NUL", membership(1, std::string_view("a\0b", 3), "", "", "")},
      {"team name with non-ASCII", membership(1, "t\xC3\xA9", "", "", "")},
  };
  for (const auto& [name, record] : refused) {
    EXPECT_TRUE(isError(readTeamMembershipConfig(&record), Error::InvalidTeamConfig)) << name;
  }
}

// ---- Prompt profile shape ------------------------------------------------

PromptProfileEntryV1 profileEntry(std::uint32_t op, std::string_view id, std::string_view text) {
  PromptProfileEntryV1 entry{};
  entry.struct_size = sizeof entry;
  entry.op = op;
  entry.id = str(id);
  entry.text = str(text);
  return entry;
}

PromptProfileV1 profile(const std::vector<PromptProfileEntryV1>& entries) {
  PromptProfileV1 record{};
  record.struct_size = sizeof record;
  record.entries = entries.empty() ? nullptr : entries.data();
  record.count = entries.size();
  return record;
}

TEST_F(SessionConfigTest, PromptProfileShapeDecodeTable) {
  auto none = readPromptProfileConfig(nullptr);
  ASSERT_TRUE(none && none->empty());
  const PromptProfileV1 empty = profile({});
  EXPECT_TRUE(readPromptProfileConfig(&empty));

  std::vector<PromptProfileEntryV1> entries{profileEntry(1, "host:notes", "Use {{model}}."),
                                            profileEntry(3, "quillmarks:tone", "")};
  entries[0].order = -7;
  entries[0].interpolate = 1;
  const PromptProfileV1 two = profile(entries);
  auto decoded = readPromptProfileConfig(&two);
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->size(), 2u);
  EXPECT_EQ((*decoded)[0].id, "host:notes");
  EXPECT_EQ((*decoded)[0].text, "Use {{model}}.");
  EXPECT_EQ((*decoded)[0].order, -7);
  EXPECT_TRUE((*decoded)[0].interpolate);
  EXPECT_EQ((*decoded)[0].op, ProfileOp::add);
  EXPECT_EQ((*decoded)[1].op, ProfileOp::remove);
  EXPECT_TRUE((*decoded)[1].text.empty());

  static const std::string k74(74, 'i');
  static const std::string k75(75, 'i');
  static const std::string k64KiB(65536, 'x');
  static const std::string k64KiB1(65537, 'x');
  const std::vector<PromptProfileEntryV1> largest{profileEntry(1, k74, k64KiB), profileEntry(1, "b", k64KiB),
                                                  profileEntry(1, "c", k64KiB), profileEntry(1, "d", k64KiB)};
  const PromptProfileV1 atLimits = profile(largest);
  EXPECT_TRUE(readPromptProfileConfig(&atLimits));

  struct Case {
    const char* name;
    std::vector<PromptProfileEntryV1> entries;
    std::function<void(PromptProfileV1&, std::vector<PromptProfileEntryV1>&)> change;
    Error error;
  };
  const auto keep = [](PromptProfileV1&, std::vector<PromptProfileEntryV1>&) {};
  const Case cases[] = {
      {"record size", {}, [](PromptProfileV1& r, auto&) { r.struct_size = 48; }, Error::InvalidPromptProfile},
      {"record reserved", {}, [](PromptProfileV1& r, auto&) { r.reserved_tail[3] = 1; },
       Error::InvalidPromptProfile},
      {"count 0 with entries", {profileEntry(1, "a", "t")}, [](PromptProfileV1& r, auto&) { r.count = 0; },
       Error::InvalidPromptProfile},
      {"count 65", {}, [](PromptProfileV1& r, auto&) { r.count = 65; }, Error::ResourceLimit},
      {"null entries", {}, [](PromptProfileV1& r, auto&) { r.count = 1; }, Error::InvalidPromptProfile},
      {"entry size 64", {profileEntry(1, "a", "t")}, [](auto&, auto& e) { e[0].struct_size = 64; },
       Error::InvalidPromptProfile},
      {"interpolate 2", {profileEntry(1, "a", "t")}, [](auto&, auto& e) { e[0].interpolate = 2; },
       Error::InvalidPromptProfile},
      {"entry reserved", {profileEntry(1, "a", "t")}, [](auto&, auto& e) { e[0].reserved_tail[1] = 1; },
       Error::InvalidPromptProfile},
      {"op 4", {profileEntry(4, "a", "t")}, keep, Error::InvalidPromptProfile},
      {"op 0", {profileEntry(0, "a", "t")}, keep, Error::InvalidPromptProfile},
      {"id of 75 bytes", {profileEntry(1, k75, "t")}, keep, Error::ResourceLimit},
      {"text over 64 KiB", {profileEntry(1, "a", k64KiB1)}, keep, Error::ResourceLimit},
      {"texts over 256 KiB",
       {profileEntry(1, "a", k64KiB), profileEntry(1, "b", k64KiB), profileEntry(1, "c", k64KiB),
        profileEntry(1, "d", k64KiB), profileEntry(1, "e", "x")},
       keep, Error::ResourceLimit},
      // Shape faults in a later entry are found before a bad op in an earlier one.
      {"first pass before second", {profileEntry(9, "a", "t"), profileEntry(1, k75, "t")}, keep,
       Error::ResourceLimit},
      {"empty id with a pointer", {profileEntry(1, "a", "t")}, [](auto&, auto& e) { e[0].id.len = 0; },
       Error::InvalidPromptProfile},
      {"null id with a length", {profileEntry(1, "a", "t")}, [](auto&, auto& e) { e[0].id.ptr = nullptr; },
       Error::InvalidArgument},
      {"id not UTF-8", {profileEntry(1, "host:\xFF", "t")}, keep, Error::InvalidUtf8},
      {"text not UTF-8", {profileEntry(1, "host:a", "\xE2\x82")}, keep, Error::InvalidUtf8},
  };
  for (const Case& c : cases) {
    std::vector<PromptProfileEntryV1> copy = c.entries;
    PromptProfileV1 record = profile(copy);
    c.change(record, copy);
    EXPECT_TRUE(isError(readPromptProfileConfig(&record), c.error)) << c.name;
  }
}

// ---- Extras as a whole -----------------------------------------------------

TEST_F(SessionConfigTest, ExtrasDecodeInOrderAndShareTheTotal) {
  std::vector<McpServerSelectionV1> servers{server("files")};
  const McpSelectionV1 mcp = selection(servers);
  const std::vector<ModelCapabilityV1> models{declaration("duvide-sonnet-4-6", 1, nullptr)};
  const TeamMembershipV1 team = membership(1, "crew", "", "", "");
  const std::vector<PromptProfileEntryV1> entries{profileEntry(1, "host:a", "text")};
  const PromptProfileV1 prompt = profile(entries);
  records_.host.mcp_selection = &mcp;
  records_.host.model_capabilities = models.data();
  records_.host.model_capability_count = models.size();
  records_.host.team_membership = &team;
  records_.config.prompt_profile = &prompt;

  std::uint64_t total = 10;
  auto extras = decodeSessionExtras(records_.config, total);
  ASSERT_TRUE(extras) << extras.error().message;
  EXPECT_EQ(extras->mcpSelection.size(), 1u);
  EXPECT_EQ(extras->checkpointBudget, kDefaultBudgetWords);
  EXPECT_EQ(extras->promptProfile.size(), 1u);
  EXPECT_EQ(extras->modelDeclarations.size(), 1u);
  EXPECT_EQ(extras->teamMembership.teamName, "crew");
  EXPECT_EQ(total, 10u + 5u + 17u);

  // The server name alone fits the shared total; the model name then does not.
  total = kMaxRecordTexts - 6;
  EXPECT_TRUE(isRefusal(decodeSessionExtras(records_.config, total), 10, "resource limit: ResourceLimit"));

  // The first failure in reading order wins.
  CheckpointBudgetV1 budget = budgetRecord(kDefaultBudgetWords);
  budget.words[0] = 224;
  records_.host.checkpoint_budget = &budget;
  const TeamMembershipV1 badTeam = membership(1, "../x", "", "", "");
  records_.host.team_membership = &badTeam;
  total = 0;
  EXPECT_TRUE(isRefusal(decodeSessionExtras(records_.config, total), 1, "invalid argument: InvalidProfile"));
  records_.host.checkpoint_budget = nullptr;
  EXPECT_TRUE(isRefusal(decodeSessionExtras(records_.config, total), 1, "invalid argument: InvalidTeamConfig"));
  servers[0].binding_digest[31] = 0;
  EXPECT_TRUE(isRefusal(decodeSessionExtras(records_.config, total), 1, "invalid argument: InvalidArgument"));
  servers[0].binding_digest[31] = 1;
  const PromptProfileV1 tooMany = [] {
    PromptProfileV1 r = profile({});
    r.count = 65;
    return r;
  }();
  records_.config.prompt_profile = &tooMany;
  EXPECT_TRUE(isRefusal(decodeSessionExtras(records_.config, total), 10, "resource limit: ResourceLimit"));
}

// ---- Sandbox probe ---------------------------------------------------------

TEST_F(SessionConfigTest, SandboxProbeRefusals) {
  const std::string missing = dir_.path() + "/no-bwrap";
  const std::string plain = dir_.path() + "/not-executable";
  std::ofstream(plain) << "#!/bin/sh\nexit 0\n";
  ::chmod(plain.c_str(), 0644);

  const std::array<std::string_view, 1> none{missing};
  EXPECT_TRUE(isRefusal(sandboxProbe(ShellPolicy::sandboxed, none), 1, "invalid argument: MissingExecutable"));
  const std::array<std::string_view, 1> notExecutable{plain};
  EXPECT_TRUE(isRefusal(sandboxProbe(ShellPolicy::sandboxed, notExecutable), 1,
                        "invalid argument: NotExecutable"));
  const std::array<std::string_view, 1> directory{dir_.path()};
  EXPECT_TRUE(isError(probeSandbox(directory), Error::NotExecutable));
  // The second place is looked at when the first has nothing.
  const std::array<std::string_view, 2> failing{missing, "/bin/false"};
  EXPECT_TRUE(isRefusal(sandboxProbe(ShellPolicy::sandboxed, failing), 1, "invalid argument: CanaryFailed"));
  // Policies without the sandbox never probe.
  EXPECT_TRUE(sandboxProbe(ShellPolicy::unsandboxed, none));
  EXPECT_TRUE(sandboxProbe(ShellPolicy::noShell, none));
}

TEST_F(SessionConfigTest, SandboxProbeRunsTheRealCanary) {
  auto probed = probeSandbox(kSandboxProgramPaths);
  if (!probed && (probed.error() == Error::MissingExecutable || probed.error() == Error::CanaryFailed)) {
    GTEST_SKIP() << "bubblewrap cannot run a sandbox here: " << errorName(probed.error());
  }
  EXPECT_TRUE(probed);
  EXPECT_TRUE(sandboxProbe(ShellPolicy::sandboxed));
}

// ---- Secret ----------------------------------------------------------------

TEST(Secret, HoldsMovesAndNeverPrintsItsBytes) {
  Secret secret("sk-live-1234");
  EXPECT_EQ(secret.reveal(), "sk-live-1234");
  EXPECT_TRUE(secret.equals("sk-live-1234"));
  EXPECT_FALSE(secret.equals("sk-live-1235"));
  EXPECT_FALSE(secret.equals("sk-live-123"));
  EXPECT_EQ(::testing::PrintToString(secret), "<secret>");

  Secret copy = secret;
  Secret moved = std::move(secret);
  EXPECT_TRUE(secret.empty());  // NOLINT(bugprone-use-after-move): a moved secret is empty
  EXPECT_EQ(moved.reveal(), "sk-live-1234");
  EXPECT_EQ(copy.reveal(), "sk-live-1234");
  moved = Secret("other");
  EXPECT_EQ(moved.reveal(), "other");
  moved.clear();
  EXPECT_TRUE(moved.empty());
  EXPECT_TRUE(Secret().equals(""));
}

}  // namespace
}  // namespace varnell::abi
