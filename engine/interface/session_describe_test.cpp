// The session description: the JSON a host gets from describe_session, the
// refusals of the describe call, and the writer on its own.
#include "engine/interface/session_describe.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/interface/abi.hpp"
#include "engine/interface/runtime.hpp"
#include "engine/interface/session.hpp"
#include "engine/base/test_support.hpp"
#include "engine/interface/varnell.h"
#include "engine/prompt/context_caps.hpp"

namespace varnell::abi {
namespace {

StringV1 str(const std::string& s) {
  return StringV1{reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The bytes of an engine string, released as a host must.
std::string take(BytesV1& b) {
  std::string text(reinterpret_cast<const char*>(b.ptr), b.len);
  velnor_varnell_get_api(1)->free_bytes(&b);
  return text;
}

// What one describe_session call answered.
struct Answer {
  std::uint32_t status = 0;
  std::string description;
  std::string error;
};

// A runtime and one session made through the function tables, as a host
// makes them.
class SessionDescribeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api_ = velnor_varnell_get_api(1);
    RuntimeConfigV1 config{};
    config.struct_size = sizeof config;
    std::string read = "Read";
    StringV1 names[] = {str(read)};
    config.builtin_tools = names;
    config.builtin_tool_count = 1;
    BytesV1 err{};
    ASSERT_EQ(api_->runtime->runtime_create(&config, nullptr, &runtime_, &err), 0u) << take(err);
  }
  void TearDown() override {
    BytesV1 err{};
    if (session_ != nullptr) {
      EXPECT_EQ(api_->session->session_destroy(session_, &err), 0u) << take(err);
    }
    EXPECT_EQ(api_->runtime->runtime_destroy(runtime_, &err), 0u) << take(err);
  }

  // The host records of a session; adjust them before open().
  struct Records {
    SessionConfigV1 config{};
    SessionHostConfigV1 host{};
    SessionCallbacksV1 callbacks{};
    std::string model = "duvide-sonnet-4-6";
    std::string key = "sk-describe-secret-0001";
  };
  Records records() {
    Records r;
    r.config.struct_size = sizeof r.config;
    r.host.struct_size = sizeof r.host;
    r.host.provider = 1;
    r.host.permission_mode = 1;
    r.host.shell_policy = 1;
    r.callbacks.struct_size = sizeof r.callbacks;
    r.callbacks.on_event = [](void*, const EventContextV1*, const std::uint8_t*, std::uint64_t) -> std::int32_t {
      return 0;
    };
    return r;
  }
  void open(Records& r) {
    r.config.host_config = &r.host;
    r.config.model = str(r.model);
    r.host.api_key = str(r.key);
    r.host.workspace_root = str(workspace_.path());
    BytesV1 err{};
    ASSERT_EQ(api_->session->session_create(runtime_, &r.config, &r.callbacks, &session_, &err), 0u)
        << take(err);
  }
  void open() {
    Records r = records();
    open(r);
  }

  Answer describe(VarnellSessionHandle* handle) {
    BytesV1 out{};
    BytesV1 err{};
    Answer answer;
    answer.status = api_->session_control->describe_session(handle, &out, &err);
    answer.description = take(out);
    answer.error = take(err);
    return answer;
  }
  Answer describe() { return describe(session_); }

  SessionHandle& handle() { return *SessionHandle::fromC(session_); }
  session::Session& engineSession() { return *handle().session(); }
  runtime::Runtime& runtime() { return *runtime::Runtime::fromC(runtime_); }

  const VarnellApi* api_ = nullptr;
  testing::TempDir workspace_{"describe"};
  VarnellRuntime* runtime_ = nullptr;
  VarnellSessionHandle* session_ = nullptr;
};

TEST_F(SessionDescribeTest, FreshSessionMatchesTheDocumentedDescription) {
  ASSERT_NO_FATAL_FAILURE(open());
  const std::uint64_t usage = handle().checkpointSize();
  ASSERT_GT(usage, 0u);
  const std::string expected =
      R"({"schema":"varnell.session-description/v1","session_id":")" + engineSession().identity() +
      R"(","origin":"fresh","lifecycle":"idle","registered":true,"last_run_id":0,"last_compact_id":0,)"
      R"("checkpoint_generation":0,"policy_generation":1,"permission_mode":"default",)"
      R"("catalog_generation":0,"model":"duvide-sonnet-4-6","max_input_tokens":200000,)"
      R"("max_tokens":32000,"per_result_bytes":25000,"per_turn_bytes":204800,)"
      R"("image_input":{"supported":true,"source":"model_family"},)"
      R"("conversation":{"message_count":0,"compact_boundary":0},"skill":{"catalog_revision":null},)"
      R"("mcp":{"selection_fingerprint":")" + std::string(64, '0') + R"(","tools":[]},)"
      R"("budget":{"hard_bytes":67108864,"soft_bytes":50331648,"durable_usage_bytes":)" +
      std::to_string(usage) + R"(,"available_bytes":)" + std::to_string(67108864 - usage) +
      R"(,"compaction_recommended":false,"last_outcome":"none","required_bytes":0},)"
      R"("restore":{"health":"complete","invalidated_skill_authority":0,)"
      R"("invalidated_permission_rules":0,"invalidated_mcp_bindings":0,"issues":[]},)"
      R"("prompt":{"profile":[],"manifest":null}})";

  Answer first = describe();
  ASSERT_EQ(first.status, 0u) << first.error;
  EXPECT_EQ(first.error, "");
  EXPECT_EQ(first.description, expected);

  // Describing only reads: the session is idle again, the guard free, the
  // runtime use given back, and a second description is the same.
  EXPECT_EQ(engineSession().runState(), session::RunState::idle);
  EXPECT_EQ(handle().guard(), FacadeGuard::free);
  EXPECT_EQ(runtime().activeCalls(), 0u);
  EXPECT_EQ(describe().description, expected);
}

TEST_F(SessionDescribeTest, CredentialNeverAppears) {
  ASSERT_NO_FATAL_FAILURE(open());
  const std::string replaced = "sk-describe-secret-0002";
  BytesV1 err{};
  ASSERT_EQ(api_->session->set_credential(session_, reinterpret_cast<const std::uint8_t*>(replaced.data()),
                                          replaced.size(), &err),
            0u)
      << take(err);
  Answer answer = describe();
  ASSERT_EQ(answer.status, 0u) << answer.error;
  EXPECT_EQ(answer.description.find("sk-describe-secret"), std::string::npos);
}

TEST_F(SessionDescribeTest, DeclaredModelProfileAndModeAreReported) {
  Records r = records();
  r.model = "duvide-3-haiku";
  r.host.permission_mode = 5;
  ModelLimitsV1 limits{};
  limits.struct_size = sizeof limits;
  limits.max_output_tokens = 4000;
  limits.context_window = 40000;
  ModelCapabilityV1 declared{};
  declared.struct_size = sizeof declared;
  declared.image_input = 1;
  declared.name = str(r.model);
  declared.limits = &limits;
  r.host.model_capabilities = &declared;
  r.host.model_capability_count = 1;

  const std::string tone = "host:tone", style = "quillmarks:doing-tasks", old = "quillmarks:progress";
  const std::string toneText = "Be brief.\n\"Quote\" {{model}}", styleText = "Plain";
  auto entry = [](std::uint32_t op, const std::string& id, std::int64_t order, const std::string& text,
                  bool interpolate) {
    PromptProfileEntryV1 e{};
    e.struct_size = sizeof e;
    e.op = op;
    e.id = str(id);
    e.order = order;
    e.text = text.empty() ? StringV1{nullptr, 0} : str(text);  // an empty text has no pointer
    e.interpolate = interpolate ? 1 : 0;
    return e;
  };
  PromptProfileEntryV1 entries[] = {entry(1, tone, -5, toneText, true), entry(2, style, 0, styleText, false),
                                    entry(3, old, 0, "", false)};
  PromptProfileV1 profile{};
  profile.struct_size = sizeof profile;
  profile.entries = entries;
  profile.count = 3;
  r.config.prompt_profile = &profile;
  ASSERT_NO_FATAL_FAILURE(open(r));

  Answer answer = describe();
  ASSERT_EQ(answer.status, 0u) << answer.error;
  const std::string& json = answer.description;
  EXPECT_NE(json.find(R"("permission_mode":"full_access",)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("model":"duvide-3-haiku","max_input_tokens":40000,"max_tokens":4000,)"
                      R"("per_result_bytes":8192,"per_turn_bytes":48000,)"
                      R"("image_input":{"supported":true,"source":"host"},)"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(R"("prompt":{"profile":[)"
                      R"({"op":"add","id":"host:tone","order":-5,"text":"Be brief.\n\"Quote\" {{model}}","interpolate":true},)"
                      R"({"op":"replace","id":"quillmarks:doing-tasks","order":0,"text":"Plain","interpolate":false},)"
                      R"({"op":"remove","id":"quillmarks:progress","order":0,"text":"","interpolate":false}],)"
                      R"("manifest":null}})"),
            std::string::npos)
      << json;
}

TEST_F(SessionDescribeTest, LearnedCapCoveringOutputLowersMaxInputTokens) {
  Records r = records();
  r.model = "describe-cap-model";  // not in any catalog: window 200000, output 32000
  ASSERT_NO_FATAL_FAILURE(open(r));
  provider::ProviderInterface p = engineSession().providerInterface();
  ASSERT_NE(p.baseUrl, nullptr);
  const std::string endpoint = p.baseUrl(p.client);
  {
    std::lock_guard lock(context_caps::capsMutex());
    context_caps::load();
    context_caps::CapEntry* entry = context_caps::insertEntry(endpoint, r.model);
    ASSERT_NE(entry, nullptr);
    entry->serverLimit = 150000;
    entry->serverLimitKind = context_caps::LimitKind::total;
    entry->serverInputCap = 118000;
    entry->serverLimitPresent = true;
  }
  Answer answer = describe();
  {
    std::lock_guard lock(context_caps::capsMutex());
    if (auto* entry = context_caps::findEntry(endpoint, r.model)) context_caps::removeEntry(*entry);
  }
  ASSERT_EQ(answer.status, 0u) << answer.error;
  EXPECT_NE(answer.description.find(R"("max_input_tokens":118000,"max_tokens":32000,)"
                                    R"("per_result_bytes":14750,"per_turn_bytes":141600,)"),
            std::string::npos)
      << answer.description;
}

TEST_F(SessionDescribeTest, BusyOrClosedSessionsAreRefusedAndLeftAsTheyWere) {
  ASSERT_NO_FATAL_FAILURE(open());
  session::Session& s = engineSession();
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::function<void()> undo;
    std::uint32_t status;
    std::string error;
  };
  const std::string busy = "busy: SessionBusy";
  std::vector<Case> cases = {
      {"configure call holds the guard", [&] { ASSERT_TRUE(handle().tryBeginConfigure()); },
       [&] { handle().endConfigureCall(); }, 3, busy},
      {"run in progress", [&] { s.setRunState(session::RunState::running); },
       [&] { s.setRunState(session::RunState::idle); }, 3, busy},
      {"already inspected", [&] { s.setRunState(session::RunState::inspected); },
       [&] { s.setRunState(session::RunState::idle); }, 3, busy},
      {"pending operation", [&] { s.setPendingOperation(true); }, [&] { s.setPendingOperation(false); }, 3,
       busy},
      {"background job running", [&] { s.setRunningJobCounter([] { return std::size_t{1}; }); },
       [&] { s.setRunningJobCounter(nullptr); }, 3, busy},
      {"cancellation callback in flight", [&] { s.beginHostCallback(); }, [&] { s.endHostCallback(); }, 3,
       busy},
      {"compaction cancel in flight",
       [&] {
         auto lock = s.lockState();
         ++s.compactionLocked().cancelCallbacksInFlight;
       },
       [&] {
         auto lock = s.lockState();
         --s.compactionLocked().cancelCallbacksInFlight;
       },
       3, busy},
      {"session closed", [&] { s.setRunState(session::RunState::closed); },
       [&] { s.setRunState(session::RunState::idle); }, 6, "invalid state: InvalidSessionState"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const session::RunState before = [&] {
      c.arrange();
      return s.runState();
    }();
    const FacadeGuard guardBefore = handle().guard();
    Answer answer = describe();
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.error, c.error);
    EXPECT_EQ(answer.description, "");
    EXPECT_EQ(s.runState(), before);
    EXPECT_EQ(handle().guard(), guardBefore);
    EXPECT_EQ(runtime().activeCalls(), 0u);
    c.undo();
  }
  // Once nothing holds it, the session is described again.
  EXPECT_EQ(describe().status, 0u);
}

TEST_F(SessionDescribeTest, PoisonedSessionIsDescribedAsPoisoned) {
  ASSERT_NO_FATAL_FAILURE(open());
  handle().poison();
  Answer answer = describe();
  ASSERT_EQ(answer.status, 0u) << answer.error;
  EXPECT_NE(answer.description.find(R"("origin":"fresh","lifecycle":"poisoned",)"), std::string::npos);
}

TEST_F(SessionDescribeTest, CallRefusalsBeforeTheSessionIsHeld) {
  ASSERT_NO_FATAL_FAILURE(open());
  BytesV1 out{};
  BytesV1 err{};
  EXPECT_EQ(api_->session_control->describe_session(nullptr, &out, &err), 1u);
  EXPECT_EQ(take(err), "session is required");
  EXPECT_EQ(api_->session_control->describe_session(session_, nullptr, &err), 1u);
  EXPECT_EQ(take(err), "out_description_json is required");

  runtime().setActiveCallsForTest(std::numeric_limits<std::uint64_t>::max());
  Answer full = describe();
  runtime().setActiveCallsForTest(0);
  EXPECT_EQ(full.status, 10u);
  EXPECT_EQ(full.error, "resource limit: ResourceLimit");
  EXPECT_EQ(full.description, "");

  // Without an out_error slot the status still comes back.
  ASSERT_TRUE(handle().tryBeginConfigure());
  EXPECT_EQ(api_->session_control->describe_session(session_, &out, nullptr), 3u);
  EXPECT_EQ(out.len, 0u);
  handle().endConfigureCall();

  SessionHandle orphan(nullptr, std::make_unique<session::Session>());
  Answer orphaned = describe(orphan.toC());
  EXPECT_EQ(orphaned.status, 6u);
  EXPECT_EQ(orphaned.error, "invalid state: InvalidSessionState");

  // A runtime that is closing: one without sessions, so it may begin to close.
  RuntimeConfigV1 config{};
  config.struct_size = sizeof config;
  VarnellRuntime* other = nullptr;
  ASSERT_EQ(api_->runtime->runtime_create(&config, nullptr, &other, nullptr), 0u);
  runtime::Runtime& closing = *runtime::Runtime::fromC(other);
  SessionHandle unattached(&closing, std::make_unique<session::Session>());
  ASSERT_TRUE(closing.beginClose());
  Answer unavailable = describe(unattached.toC());
  closing.abortClose();
  EXPECT_EQ(unavailable.status, 7u);
  EXPECT_EQ(unavailable.error, "Varnell error: RuntimeUnavailable");
  EXPECT_EQ(unattached.guard(), FacadeGuard::free);
  EXPECT_EQ(api_->runtime->runtime_destroy(other, nullptr), 0u);
}

// ---- The writer and the derived numbers on their own ---------------------------

TEST(SessionDescribeLimits, FollowTheWindowAndTheLearnedCap) {
  struct Case {
    std::uint32_t window;
    std::uint32_t maxOutput;
    std::optional<LearnedInputCap> cap;
    DescribedLimits expected;
  };
  const Case cases[] = {
      {200000, 32000, std::nullopt, {200000, 25000, 204800}},             // 240000 capped
      {40000, 4000, std::nullopt, {40000, 8192, 48000}},                  // 5000 raised
      {600000, 32000, std::nullopt, {600000, 65536, 204800}},             // 75000 capped
      {10000, 4000, std::nullopt, {10000, 8192, 16384}},                  // 12000 raised
      {200000, 32000, LearnedInputCap{150000, true}, {118000, 14750, 141600}},
      {200000, 32000, LearnedInputCap{150000, false}, {150000, 18750, 180000}},
      {200000, 32000, LearnedInputCap{900000, false}, {200000, 25000, 204800}},  // window is smaller
      {200000, 32000, LearnedInputCap{20000, true}, {0, 8192, 16384}},           // not below 0
      {0, 0, std::nullopt, {0, 8192, 16384}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.window);
    EXPECT_EQ(describedLimits(c.window, c.maxOutput, c.cap), c.expected);
  }
}

Digest32 filled(std::uint8_t first, std::uint8_t last) {
  Digest32 d{};
  d[0] = first;
  d[31] = last;
  return d;
}

SessionDescription sample() {
  SessionDescription d;
  d.sessionId = "0123456789abcdef01234567";
  d.restored = true;
  d.permissionMode = 7;
  d.policyGeneration = 3;
  d.model = "duvide-haiku-4";
  d.imageSource = 0;
  d.hardBytes = 1000;
  d.softBytes = 600;
  d.durableUsageBytes = 600;
  d.lastOutcome = 1;
  d.requiredBytes = 1001;
  return d;
}

TEST(SessionDescribeWriter, NestedObjectsKeepTheirMemberOrder) {
  SessionDescription d = sample();
  d.catalogRevision = std::string(64, 'e');
  d.selectionFingerprint = filled(0xab, 0x01);
  d.tools.push_back({"mcp__files__read", "files", "read", filled(0x10, 0x11), filled(0x20, 0x21),
                     filled(0x30, 0x31), 2});
  DescribedIssue issue;
  issue.canonicalName = "";
  issue.issueId = filled(0xff, 0x00);
  issue.kind = 0;
  issue.reason = 4;
  issue.skillId.fill('a');
  d.issues.push_back(issue);
  DescribedIssue mcpIssue;
  mcpIssue.canonicalName = "read";
  mcpIssue.issueId = filled(0x01, 0x02);
  mcpIssue.kind = 2;
  mcpIssue.reason = 2;
  mcpIssue.serverBindingIdentity = filled(0x0f, 0xf0);
  d.issues.push_back(mcpIssue);
  d.degraded = true;
  d.invalidatedMcpBindings = 1;
  d.manifest = DescribedManifest{filled(0xaa, 0xbb),
                                 {{"quillmarks:identity", -1, false, 0, filled(1, 2)},
                                  {"host:tone", 4, true, 1, filled(3, 4)}}};

  const std::string json = writeSessionDescription(d);
  auto hex = [](std::uint8_t first, std::uint8_t last) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s = {kDigits[first >> 4], kDigits[first & 15]};
    s += std::string(60, '0');
    s += {kDigits[last >> 4], kDigits[last & 15]};
    return s;
  };
  const std::string expected =
      R"({"schema":"varnell.session-description/v1","session_id":"0123456789abcdef01234567",)"
      R"("origin":"restored","lifecycle":"idle","registered":true,"last_run_id":0,"last_compact_id":0,)"
      R"("checkpoint_generation":0,"policy_generation":3,"permission_mode":"full_access",)"
      R"("catalog_generation":0,"model":"duvide-haiku-4","max_input_tokens":0,"max_tokens":0,"per_result_bytes":0,)"
      R"("per_turn_bytes":0,"image_input":{"supported":false,"source":"unknown"},)"
      R"("conversation":{"message_count":0,"compact_boundary":0},)"
      R"("skill":{"catalog_revision":")" + std::string(64, 'e') + R"("},)"
      R"("mcp":{"selection_fingerprint":")" + hex(0xab, 0x01) + R"(","tools":[)"
      R"({"model_name":"mcp__files__read","namespace":"files","canonical_name":"read",)"
      R"("server_binding_identity":")" + hex(0x10, 0x11) + R"(","schema_fingerprint":")" + hex(0x20, 0x21) +
      R"(","permission_binding":")" + hex(0x30, 0x31) + R"(","negotiated_protocol":"2025-06-18"}]},)"
      R"("budget":{"hard_bytes":1000,"soft_bytes":600,"durable_usage_bytes":600,"available_bytes":400,)"
      R"("compaction_recommended":true,"last_outcome":"budget_required","required_bytes":1001},)"
      R"("restore":{"health":"degraded","invalidated_skill_authority":0,"invalidated_permission_rules":0,)"
      R"("invalidated_mcp_bindings":1,"issues":[)"
      R"({"issue_id":")" + hex(0xff, 0x00) + R"(","subsystem":"skill","reason":"authority_narrowed",)"
      R"("skill_id":")" + std::string(64, 'a') + R"(","permission_rule_id":null,)"
      R"("server_binding_identity":null,"authority_binding":null,"canonical_name":null},)"
      R"({"issue_id":")" + hex(0x01, 0x02) + R"(","subsystem":"mcp","reason":"schema_changed",)"
      R"("skill_id":null,"permission_rule_id":null,"server_binding_identity":")" + hex(0x0f, 0xf0) +
      R"(","authority_binding":null,"canonical_name":"read"}]},)"
      R"("prompt":{"profile":[],"manifest":{"sha256":")" + hex(0xaa, 0xbb) + R"(","sections":[)"
      R"({"id":"quillmarks:identity","order":-1,"origin":"kernel","class":"locked","sha256":")" + hex(1, 2) +
      R"("},{"id":"host:tone","order":4,"origin":"host","class":"replaceable","sha256":")" + hex(3, 4) +
      R"("}]}}})";
  EXPECT_EQ(json, expected);
}

TEST(SessionDescribeWriter, TextsThatAreNotUtf8BecomeByteArrays) {
  SessionDescription d = sample();
  d.model = std::string("a\xff", 2);
  d.profile.push_back({0, "host:x", 0, "tab\there \xc3", false});
  const std::string json = writeSessionDescription(d);
  EXPECT_NE(json.find(R"("model":[97,255],)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("text":[116,97,98,9,104,101,114,101,32,195],)"), std::string::npos) << json;
}

TEST(SessionDescribeWriter, SizeAndIssueLimits) {
  SessionDescription d = sample();
  d.profile.push_back({0, "host:big", 0, "", false});
  const std::size_t base = writeSessionDescription(d).size();
  d.profile[0].text.assign(kMaxDescriptionBytes - base, 'x');
  auto exact = renderSessionDescription(d);
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->size(), kMaxDescriptionBytes);
  d.profile[0].text.push_back('x');
  EXPECT_EQ(renderSessionDescription(d), std::unexpected(Error::ResourceLimit));

  SessionDescription withIssues = sample();
  withIssues.degraded = true;
  DescribedIssue issue;
  issue.issueId = filled(1, 1);
  issue.skillId.fill('b');
  withIssues.issues.assign(kMaxDescribedIssues, issue);
  EXPECT_TRUE(renderSessionDescription(withIssues).has_value());
  withIssues.issues.push_back(issue);
  EXPECT_EQ(renderSessionDescription(withIssues), std::unexpected(Error::ResourceLimit));
}

TEST(SessionDescribeWriterDeathTest, BrokenInvariantsStopTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  SessionDescription overUsed = sample();
  overUsed.durableUsageBytes = overUsed.hardBytes + 1;
  EXPECT_DEATH(writeSessionDescription(overUsed), "durable usage above the hard limit");
  SessionDescription modeTwo = sample();
  modeTwo.permissionMode = 2;
  EXPECT_DEATH(writeSessionDescription(modeTwo), "permission mode");
}

}  // namespace
}  // namespace varnell::abi
