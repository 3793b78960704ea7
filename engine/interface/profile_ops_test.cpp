// The host prompt profile through the function tables: set_prompt_profile and
// the profile given at session creation.
#include "engine/interface/profile_ops.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/interface/abi.hpp"
#include "engine/interface/run_input.hpp"
#include "engine/interface/session.hpp"
#include "engine/interface/session_testing.hpp"
#include "engine/base/test_support.hpp"
#include "engine/base/text.hpp"
#include "engine/interface/varnell.h"
#include "engine/prompt/prompt_profile.hpp"

namespace {

using varnell::prompt::ProfileOp;

using varnell::testing::stringOf;
const auto& str = stringOf;

// A profile record over entries that stay alive with it.
struct ProfileRecord {
  struct Entry {
    std::uint32_t op;
    std::string id;
    std::string text;
    std::int64_t order = 0;
  };
  explicit ProfileRecord(std::vector<Entry> list) : entries(std::move(list)) {
    for (const Entry& e : entries) {
      PromptProfileEntryV1 r{};
      r.struct_size = sizeof r;
      r.op = e.op;
      r.id = str(e.id);
      r.order = e.order;
      r.text = str(e.text);
      records.push_back(r);
    }
    record.struct_size = sizeof record;
    record.entries = records.empty() ? nullptr : records.data();
    record.count = records.size();
  }
  std::vector<Entry> entries;
  std::vector<PromptProfileEntryV1> records;
  PromptProfileV1 record{};
};

class PromptProfileOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api_ = velnor_varnell_get_api(1);
    ASSERT_EQ(varnell::testing::createPlainRuntime(api_, &runtime_, e()), 0u) << message();
    ASSERT_EQ(create(nullptr, &session_), 0u) << message();
  }
  void TearDown() override {
    if (session_ != nullptr) {
      EXPECT_EQ(api_->session->session_destroy(session_, e()), 0u) << message();
    }
    EXPECT_EQ(api_->runtime->runtime_destroy(runtime_, e()), 0u) << message();
    api_->free_bytes(&err_);
  }

  std::uint32_t create(const PromptProfileV1* profile, VarnellSessionHandle** out) {
    varnell::testing::SessionRecords r(key_, workspace_.path(), model_);
    r.callbacks.on_event = [](void*, const EventContextV1*, const std::uint8_t*, std::uint64_t) -> std::int32_t {
      return 0;
    };
    r.config.prompt_profile = profile;
    return api_->session->session_create(runtime_, &r.config, &r.callbacks, out, e());
  }

  std::uint32_t set(const PromptProfileV1* profile) {
    return api_->session_control->set_prompt_profile(session_, profile, e());
  }
  std::string message() { return std::string(reinterpret_cast<const char*>(err_.ptr), err_.len); }
  BytesV1* e() {
    api_->free_bytes(&err_);
    return &err_;
  }
  varnell::abi::SessionHandle& handle() { return *varnell::abi::SessionHandle::fromC(session_); }
  varnell::session::Session& session() { return *handle().session(); }
  std::size_t profileSize() { return session().promptProfile().entries().size(); }

  const VarnellApi* api_ = nullptr;
  std::string key_ = "sk-test-key";
  std::string model_ = "duvide-sonnet-4-6";
  varnell::testing::TempDir workspace_{"profileops"};
  VarnellRuntime* runtime_ = nullptr;
  VarnellSessionHandle* session_ = nullptr;
  BytesV1 err_{};
};

TEST_F(PromptProfileOpsTest, RefusalsLeaveTheProfileAlone) {
  ProfileRecord kept({{1, "host:notes", "Notes.", 1150}});
  ASSERT_EQ(set(&kept.record), 0u) << message();

  ProfileRecord kernelAdd({{1, "quillmarks:tone", "x"}});
  EXPECT_EQ(set(&kernelAdd.record), 1u);
  EXPECT_EQ(message(),
            "prompt profile section 0 (quillmarks:tone): add takes a host: id; quillmarks: ids are reserved "
            "for kernel sections");

  std::vector<ProfileRecord::Entry> many;
  for (int i = 0; i < 65; ++i) many.push_back({1, "host:s" + std::to_string(i), "x"});
  ProfileRecord tooMany(many);
  EXPECT_EQ(set(&tooMany.record), 10u);
  EXPECT_EQ(message(), "resource limit: ResourceLimit");

  ProfileRecord emptyWithPointer({{1, "host:a", "x"}});
  emptyWithPointer.record.count = 0;
  EXPECT_EQ(set(&emptyWithPointer.record), 1u);
  EXPECT_EQ(message(), "invalid argument: InvalidPromptProfile");

  ProfileRecord badOp({{4, "host:a", "x"}});
  EXPECT_EQ(set(&badOp.record), 1u);
  EXPECT_EQ(message(), "invalid argument: InvalidPromptProfile");

  ProfileRecord longId({{1, "host:" + std::string(70, 'a'), "x"}});
  EXPECT_EQ(set(&longId.record), 10u);

  ProfileRecord locked({{2, "quillmarks:system", "x"}});
  EXPECT_EQ(set(&locked.record), 1u);
  EXPECT_EQ(message(), "prompt profile section 0 (quillmarks:system): the section is locked");

  EXPECT_EQ(api_->session_control->set_prompt_profile(nullptr, &kept.record, e()), 1u);
  EXPECT_EQ(message(), "session is required");

  ASSERT_EQ(profileSize(), 1u);
  EXPECT_EQ(session().promptProfile().entries()[0].id, "host:notes");
}

TEST_F(PromptProfileOpsTest, SetReplacesTheWholeProfileAndItsSection) {
  const std::uint64_t before = handle().checkpointSize();
  ProfileRecord profile({{2, "quillmarks:identity", "I am the workbench."}, {3, "quillmarks:tone", ""},
                         {1, "host:outputs", "Outputs.", 1200}});
  ASSERT_EQ(set(&profile.record), 0u) << message();
  const auto entries = session().promptProfile().entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].op, ProfileOp::replace);
  EXPECT_EQ(entries[1].op, ProfileOp::remove);
  EXPECT_EQ(entries[2].order, 1200);
  EXPECT_EQ(session().promptProfileSection(), varnell::prompt::encodeProfileSection(entries));
  EXPECT_EQ(handle().checkpointSize(), before + session().promptProfileSection().size());
  EXPECT_EQ(session().runState(), varnell::session::RunState::idle);

  // The same profile again changes nothing and asks no budget, even when
  // none would be left.
  const auto words = session().budgetWords();
  session().setBudgetWords({handle().checkpointSize(), 225, 1, 1, 1, 1, 1, 1, 91});
  EXPECT_EQ(set(&profile.record), 0u) << message();
  ProfileRecord other({{1, "host:other", std::string(200, 'o')}});
  EXPECT_EQ(set(&other.record), 18u);
  EXPECT_EQ(message(), "checkpoint budget required: CheckpointBudgetRequired");
  EXPECT_EQ(profileSize(), 3u);
  EXPECT_EQ(session().runState(), varnell::session::RunState::idle);

  // A null record clears the profile and drops its section; twice is fine.
  session().setBudgetWords(words);
  EXPECT_EQ(set(nullptr), 0u) << message();
  EXPECT_EQ(profileSize(), 0u);
  EXPECT_TRUE(session().promptProfileSection().empty());
  EXPECT_EQ(handle().checkpointSize(), before);
  ProfileRecord empty({});
  EXPECT_EQ(set(&empty.record), 0u);
}

TEST_F(PromptProfileOpsTest, BusySessionsKeepTheirProfile) {
  ProfileRecord profile({{1, "host:a", "A."}});
  using varnell::session::RunState;

  session().setRunState(RunState::running);
  EXPECT_EQ(set(&profile.record), 3u);
  EXPECT_EQ(message(), "busy: SessionBusy");
  session().setRunState(RunState::closed);
  EXPECT_EQ(set(&profile.record), 6u);
  EXPECT_EQ(message(), "invalid state: InvalidSessionState");
  session().setRunState(RunState::idle);

  ASSERT_TRUE(handle().tryEnterGuard(varnell::abi::FacadeGuard::read));
  EXPECT_EQ(set(&profile.record), 3u);
  EXPECT_EQ(message(), "Session has an active facade call");
  handle().leaveGuard(varnell::abi::FacadeGuard::read);
  EXPECT_EQ(profileSize(), 0u);

  handle().poison();
  EXPECT_EQ(set(&profile.record), 6u);
  EXPECT_EQ(message(), "Session is poisoned by a previous admitted Run failure");
  EXPECT_EQ(profileSize(), 0u);
}

TEST_F(PromptProfileOpsTest, CreationInstallsACheckedProfile) {
  ProfileRecord base({{2, "quillmarks:identity", "Workbench."}, {2, "quillmarks:subagent", "Helper."},
                      {1, "host:global-instructions", "G.", 1150}, {1, "host:outputs", "O.", 1200}});
  VarnellSessionHandle* made = nullptr;
  ASSERT_EQ(create(&base.record, &made), 0u) << message();
  auto& s = *varnell::abi::SessionHandle::fromC(made)->session();
  EXPECT_EQ(s.promptProfile().entries().size(), 4u);
  EXPECT_FALSE(varnell::prompt::keepsKernelIdentity(s.promptProfile().entries()));
  EXPECT_EQ(s.promptProfileSection(), varnell::prompt::encodeProfileSection(s.promptProfile().entries()));
  EXPECT_EQ(api_->session->session_destroy(made, e()), 0u);

  ProfileRecord bad({{1, "host:a", "A."}, {3, "quillmarks:identity", ""}});
  made = nullptr;
  EXPECT_EQ(create(&bad.record, &made), 1u);
  EXPECT_EQ(message(),
            "prompt profile section 1 (quillmarks:identity): the section may be replaced but not removed");
  EXPECT_EQ(made, nullptr);
}

TEST(PromptDateSentence, NegativeOffsetWithMinutes) {
  varnell::text::Buffer out;
  constexpr std::int64_t kNewYear2026 = 1767225600;  // 2026-01-01T00:00:00Z
  ASSERT_TRUE(varnell::prompt::sections::writeTodayDate(out, kNewYear2026, {-150, "", true}).has_value());
  EXPECT_EQ(out.view(), "Today's date is 2025-12-31 (Wednesday). Time zone: UTC-02:30.");
}

}  // namespace
