// session_restore through the function tables: the host's records checked
// in order, the stream's faults as statuses, and a session that is either
// handed over whole with its report or not made at all.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "engine/base/test_support.hpp"
#include "engine/base/tool_digest.hpp"
#include "engine/interface/abi.hpp"
#include "engine/interface/allocation_faults.hpp"
#include "engine/interface/runtime.hpp"
#include "engine/interface/session.hpp"
#include "engine/interface/session_testing.hpp"
#include "engine/interface/varnell.h"

namespace {

using varnell::testing::ExportRecords;
using varnell::testing::stringOf;

// Hands a stream back `perCall` bytes at a time; fails once every byte is
// out when `failAtEnd` is set.
struct Source {
  std::string bytes;
  std::uint64_t perCall = ~std::uint64_t{0};
  bool failAtEnd = false;
  std::size_t at = 0;

  static std::int32_t read(void* context, std::uint8_t* buffer, std::uint64_t capacity, std::uint64_t* count) {
    auto* self = static_cast<Source*>(context);
    if (self->at == self->bytes.size() && self->failAtEnd) return 5;
    const std::uint64_t n = std::min<std::uint64_t>({capacity, self->perCall, self->bytes.size() - self->at});
    if (n != 0) std::memcpy(buffer, self->bytes.data() + self->at, n);
    self->at += n;
    *count = n;
    return 0;
  }
};

void putLe(std::string& s, std::size_t at, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) s[at + i] = static_cast<char>(value >> (8 * i));
}

class SessionRestoreTest : public ::testing::Test {
 protected:
  // The records of one restore, pointing at each other and at `source`.
  struct Records {
    varnell::testing::SessionRecords session;
    ExportRecords limits;
    CheckpointSourceV1 sourceRecord{};
    SessionRestoreConfigV1 config{};
    Source source;

    Records(const std::string& key, const std::string& workspace, std::string stream)
        : session(key, workspace, ""), source{std::move(stream)} {
      sourceRecord.struct_size = sizeof sourceRecord;
      sourceRecord.context = &source;
      sourceRecord.read = &Source::read;
      config.struct_size = sizeof config;
      config.host_config = &session.host;
      config.source = &sourceRecord;
      config.limits = &limits.limits;
      session.callbacks.on_event = [](void*, const EventContextV1*, const std::uint8_t*, std::uint64_t) {
        return std::int32_t{0};
      };
    }
  };

  void SetUp() override {
    api_ = velnor_varnell_get_api(1);
    ASSERT_EQ(varnell::testing::createPlainRuntime(api_, &runtime_, e()), 0u) << message();
    // A session with one compaction behind it and a conversation, exported.
    varnell::testing::SessionRecords r(key_, workspace_.path(), model_);
    r.callbacks.on_event = [](void*, const EventContextV1*, const std::uint8_t*, std::uint64_t) {
      return std::int32_t{0};
    };
    VarnellSessionHandle* original = nullptr;
    ASSERT_EQ(api_->session->session_create(runtime_, &r.config, &r.callbacks, &original, e()), 0u) << message();
    auto& conversation = varnell::abi::SessionHandle::fromC(original)->session()->conversation();
    conversation.appendText(varnell::conversation::Role::user, "hello");
    conversation.appendText(varnell::conversation::Role::assistant, "hi there");
    ExportRecords out;
    CheckpointExportResultV1 result{};
    ASSERT_EQ(api_->session_control->export_checkpoint(original, &out.config, &result, e()), 0u) << message();
    stream_ = out.host.bytes;
    ASSERT_EQ(api_->session->session_destroy(original, e()), 0u) << message();
  }
  void TearDown() override {
    for (VarnellSessionHandle* s : sessions_) {
      EXPECT_EQ(api_->session->session_destroy(s, e()), 0u) << message();
    }
    if (runtime_ != nullptr) {
      EXPECT_EQ(api_->runtime->runtime_destroy(runtime_, e()), 0u) << message();
    }
    api_->free_bytes(&err_);
  }

  // Restores from `r`; a session made is destroyed at teardown, a report is
  // kept in report_.
  std::uint32_t restore(Records& r, VarnellSessionHandle** out = nullptr, BytesV1* report = nullptr) {
    VarnellSessionHandle* session = reinterpret_cast<VarnellSessionHandle*>(&r);  // must be cleared
    BytesV1 text{reinterpret_cast<std::uint8_t*>(&r), 3};
    const std::uint32_t status = api_->session_control->session_restore(
        runtime_, &r.config, &r.session.callbacks, out != nullptr ? out : &session,
        report != nullptr ? report : &text, e());
    VarnellSessionHandle* made = out != nullptr ? *out : session;
    if (status == 0) {
      sessions_.push_back(made);
      report_.assign(reinterpret_cast<const char*>(text.ptr), text.len);
      api_->free_bytes(&text);
    } else {
      EXPECT_EQ(made, nullptr);
      if (report == nullptr) {
        EXPECT_EQ(text.ptr, nullptr);
      }
    }
    return status;
  }
  Records records() { return Records(key_, workspace_.path(), stream_); }
  std::string message() { return std::string(reinterpret_cast<const char*>(err_.ptr), err_.len); }
  BytesV1* e() {
    api_->free_bytes(&err_);
    return &err_;
  }
  std::uint64_t sessionCount() { return varnell::runtime::Runtime::fromC(runtime_)->sessionCount(); }

  const VarnellApi* api_ = nullptr;
  std::string key_ = "sk-test-key";
  std::string model_ = "duvide-sonnet-4-6";
  varnell::testing::TempDir workspace_{"restoreops"};
  VarnellRuntime* runtime_ = nullptr;
  std::vector<VarnellSessionHandle*> sessions_;
  std::string stream_;
  std::string report_;
  BytesV1 err_{};
};

TEST_F(SessionRestoreTest, RestoresTheExportedSessionWithItsReport) {
  Records r = records();
  r.source.perCall = 1;
  ASSERT_EQ(restore(r), 0u) << message();
  const std::string id(stream_.substr(136, 24));
  EXPECT_EQ(report_, R"({"schema":"varnell.restore-report/v1","health":"complete","session_id":")" + id +
                         R"(","checkpoint_generation":1,"policy_generation":1,"catalog_generation":0,)"
                         R"("skill":{"disposition":"not_bound","checkpoint_enabled":0,"restored_enabled":0,"invalidated":0},)"
                         R"("permission":{"restored_rules":0,"invalidated_rules":0},)"
                         R"("mcp":{"restored_bindings":0,"invalidated_bindings":0},"issues":[]})");
  auto* handle = varnell::abi::SessionHandle::fromC(sessions_.back());
  EXPECT_EQ(handle->session()->identity(), id);
  EXPECT_EQ(handle->session()->model(), "duvide-sonnet-4-6");
  EXPECT_EQ(handle->checkpointGeneration(), 1u);
  std::size_t messages = 0;
  handle->session()->conversation().read([&](const auto& m) { messages = m.size(); });
  EXPECT_EQ(messages, 2u);
  BytesV1 description{};
  ASSERT_EQ(api_->session_control->describe_session(sessions_.back(), &description, e()), 0u) << message();
  const std::string json(reinterpret_cast<const char*>(description.ptr), description.len);
  api_->free_bytes(&description);
  EXPECT_NE(json.find(R"("origin":"restored")"), std::string::npos) << json;
}

TEST_F(SessionRestoreTest, EntryChecksInTheirOrder) {
  const std::string longKey(1048577, '\xff');
  struct Case {
    const char* name;
    std::function<void(Records&)> change;
    std::uint32_t status;
    std::string message;
  };
  const std::string badRecords = "invalid restore, Host, callback, or source config";
  const Case cases[] = {
      {"a reserved word of the config", [](Records& r) { r.config.reserved_tail[3] = 1; }, 1, badRecords},
      {"a UI request callback without its release",
       [](Records& r) {
         r.session.callbacks.on_ui_request = [](void*, const EventContextV1*, const std::uint8_t*, std::uint64_t,
                                                BytesV1*) { return std::uint32_t{0}; };
       },
       1, badRecords},
      {"a source without read", [](Records& r) { r.sourceRecord.read = nullptr; }, 1, badRecords},
      {"Gemini with protocol 1", [](Records& r) { r.session.host.provider = 3, r.session.host.protocol = 1; }, 1,
       "unknown protocol for provider"},
      {"run journal mode 2", [](Records& r) { r.session.host.run_journal_mode = 2; }, 1, "unknown Run journal mode"},
      {"an api_key above 1 MiB, not even UTF-8", [&](Records& r) { r.session.host.api_key = stringOf(longKey); }, 10,
       "resource limit: ResourceLimit"},
      {"an api_key with a space", [](Records& r) { r.session.host.api_key = stringOf(" k"); }, 1,
       "invalid argument: InvalidCredentialByte"},
      {"no workspace root", [](Records& r) { r.session.host.workspace_root = StringV1{}; }, 1,
       "api_key and workspace_root are required"},
      {"a Skill policy without a catalog",
       [](Records& r) { r.session.host.skill_policy = reinterpret_cast<const SkillPolicyV1*>(&r); }, 1,
       "Skill Catalog and policy must be bound together"},
      {"limits with chunk 0", [](Records& r) { r.limits.limits.chunk_bytes = 0; }, 1,
       "invalid argument: InvalidBudget"},
      {"a flipped byte", [](Records& r) { r.source.bytes[200] ^= 1; }, 19, "checkpoint corrupt: Corrupt"},
      {"format version 2", [](Records& r) { putLe(r.source.bytes, 16, 2, 4); }, 20,
       "checkpoint unsupported: UnsupportedSchema"},
      {"part count 11", [](Records& r) { putLe(r.source.bytes, 20, 11, 4); }, 21,
       "checkpoint incompatible: IncompatibleAbi"},
      {"one byte past the total", [](Records& r) { r.source.bytes += 'x'; }, 19, "checkpoint corrupt: Corrupt"},
      {"a source failing on the final probe", [](Records& r) { r.source.failAtEnd = true; }, 22,
       "checkpoint I/O failed: SourceFailed"},
      {"a total above the session's hard bytes",
       [](Records& r) {
         static CheckpointBudgetV1 budget{};
         budget.struct_size = sizeof budget;
         const std::uint64_t words[9] = {300, 225, 1, 1, 1, 1, 1, 1, 91};
         std::copy(std::begin(words), std::end(words), budget.words);
         r.session.host.checkpoint_budget = &budget;
       },
       10, "resource limit: ResourceLimit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Records r = records();
    c.change(r);
    EXPECT_EQ(restore(r), c.status);
    EXPECT_EQ(message(), c.message);
    EXPECT_EQ(sessionCount(), 0u);
  }
}

TEST_F(SessionRestoreTest, ReportIsRequiredAndSessionStaysNull) {
  Records r = records();
  VarnellSessionHandle* session = reinterpret_cast<VarnellSessionHandle*>(&r);
  EXPECT_EQ(api_->session_control->session_restore(runtime_, &r.config, &r.session.callbacks, &session, nullptr,
                                                    e()),
            1u);
  EXPECT_EQ(message(), "out_restore_report_json is required");
  EXPECT_EQ(session, nullptr);
}

TEST_F(SessionRestoreTest, ProtocolOneIsAnOpenAiSelector) {
  Records r = records();
  r.session.host.provider = 2;
  r.session.host.protocol = 1;
  EXPECT_EQ(restore(r), 0u) << message();
}

TEST_F(SessionRestoreTest, SandboxedShellNeedsTheSandboxProgram) {
  if (::access("/usr/bin/bwrap", F_OK) == 0 || ::access("/usr/local/bin/bwrap", F_OK) == 0) {
    GTEST_SKIP() << "bwrap is installed here";
  }
  Records r = records();
  r.session.host.shell_policy = 2;
  EXPECT_EQ(restore(r), 1u);
  EXPECT_EQ(message(), "invalid argument: MissingExecutable");
}

TEST_F(SessionRestoreTest, OneLogicalSessionAtATime) {
  Records first = records();
  ASSERT_EQ(restore(first), 0u) << message();
  Records second = records();
  EXPECT_EQ(restore(second), 23u);
  EXPECT_EQ(message(), "logical Session conflict: SessionAlreadyOpen");
  EXPECT_EQ(sessionCount(), 1u);
}

TEST_F(SessionRestoreTest, AReportThatCannotBeWrittenLeavesNoSession) {
  Records r = records();
  varnell::abi::failNamedAllocationForTest(varnell::abi::NamedAllocation::restoreReport);
  const std::uint32_t status = restore(r);
  varnell::abi::failNamedAllocationForTest(varnell::abi::NamedAllocation::none);
  EXPECT_EQ(status, 2u);
  EXPECT_EQ(message(), "out of memory: OutOfMemory");
  EXPECT_EQ(sessionCount(), 0u);
  Records again = records();
  EXPECT_EQ(restore(again), 0u) << message();  // its id was given back
}

TEST_F(SessionRestoreTest, AClosingRuntimeIsRefusedFirst) {
  Records r = records();
  ASSERT_EQ(restore(r), 0u) << message();
  varnell::runtime::Runtime::fromC(runtime_)->setClosingForTest();
  Records late = records();
  late.limits.limits.chunk_bytes = 0;  // never looked at
  EXPECT_EQ(restore(late), 6u);
  EXPECT_EQ(message(), "invalid state: RuntimeUnavailable");
  varnell::runtime::Runtime::fromC(runtime_)->abortClose();
}

}  // namespace
