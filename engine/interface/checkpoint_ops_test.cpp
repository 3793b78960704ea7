// Checkpoints through the function tables: export_checkpoint, and the
// checkpoint budget that set_model and set_prompt_profile must pass.
#include "engine/interface/checkpoint_ops.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/tool_digest.hpp"
#include "engine/base/test_support.hpp"
#include "engine/interface/abi.hpp"
#include "engine/interface/session.hpp"
#include "engine/interface/session_testing.hpp"
#include "engine/interface/varnell.h"
#include "engine/testing/model_server_process.hpp"

namespace {

using varnell::testing::ExportRecords;
using varnell::testing::Sink;
using varnell::testing::stringOf;
const auto& str = stringOf;

std::uint64_t le(const std::string& s, std::size_t at, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value |= std::uint64_t{static_cast<std::uint8_t>(s[at + i])} << (8 * i);
  return value;
}

std::string sha256(std::string_view bytes) {
  auto hasher = varnell::tools::Sha256::create();
  hasher->update(bytes);
  const auto digest = hasher->finish();
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

// A budget whose reserve is 93 bytes (model reserve 1, call overhead 1,
// marker reserve 91).
CheckpointBudgetV1 tightBudget(std::uint64_t hard) {
  CheckpointBudgetV1 b{};
  b.struct_size = sizeof b;
  const std::uint64_t words[9] = {hard, 225, 1, 1, 1, 1, 1, 1, 91};
  std::copy(std::begin(words), std::end(words), b.words);
  return b;
}

class CheckpointOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api_ = velnor_varnell_get_api(1);
    ASSERT_EQ(varnell::testing::createPlainRuntime(api_, &runtime_, e()), 0u) << message();
  }
  void TearDown() override {
    if (session_ != nullptr) {
      EXPECT_EQ(api_->session->session_destroy(session_, e()), 0u) << message();
    }
    EXPECT_EQ(api_->runtime->runtime_destroy(runtime_, e()), 0u) << message();
    api_->free_bytes(&err_);
  }

  std::uint32_t create(const std::string& model, const CheckpointBudgetV1* budget = nullptr,
                       const std::string& baseUrl = "") {
    varnell::testing::SessionRecords r(key_, workspace_.path(), model);
    r.host.base_url = str(baseUrl);
    r.host.checkpoint_budget = budget;
    r.callbacks.context = this;
    r.callbacks.on_event = [](void* context, const EventContextV1*, const std::uint8_t*,
                              std::uint64_t) -> std::int32_t {
      auto* self = static_cast<CheckpointOpsTest*>(context);
      if (self->duringRun_) std::exchange(self->duringRun_, nullptr)();
      return 0;
    };
    return api_->session->session_create(runtime_, &r.config, &r.callbacks, &session_, e());
  }

  std::uint32_t exportTo(ExportRecords& records, CheckpointExportResultV1* result) {
    return api_->session_control->export_checkpoint(session_, &records.config, result, e());
  }
  std::uint32_t setModel(const std::string& model) {
    return api_->session_control->set_model(session_, reinterpret_cast<const std::uint8_t*>(model.data()),
                                            model.size(), e());
  }
  std::string describe() {
    BytesV1 out{};
    EXPECT_EQ(api_->session_control->describe_session(session_, &out, e()), 0u) << message();
    std::string json(reinterpret_cast<const char*>(out.ptr), out.len);
    api_->free_bytes(&out);
    return json;
  }
  std::string message() { return std::string(reinterpret_cast<const char*>(err_.ptr), err_.len); }
  BytesV1* e() {
    api_->free_bytes(&err_);
    return &err_;
  }
  varnell::abi::SessionHandle& handle() { return *varnell::abi::SessionHandle::fromC(session_); }
  varnell::session::Session& session() { return *handle().session(); }

  const VarnellApi* api_ = nullptr;
  std::string key_ = "sk-test-key";
  varnell::testing::TempDir workspace_{"checkpointops"};
  VarnellRuntime* runtime_ = nullptr;
  VarnellSessionHandle* session_ = nullptr;
  BytesV1 err_{};
  std::function<void()> duringRun_;
};

TEST_F(CheckpointOpsTest, AFreshSessionExportsItsSmallestStream) {
  ASSERT_EQ(create("m"), 0u) << message();
  EXPECT_EQ(handle().checkpointSize(), 321u);

  ExportRecords first;
  CheckpointExportResultV1 result{};
  ASSERT_EQ(exportTo(first, &result), 0u) << message();
  const std::string& s = first.host.bytes;
  ASSERT_EQ(s.size(), 321u);
  EXPECT_EQ(result.struct_size, 96u);
  EXPECT_EQ(result.stream_bytes, 321u);
  EXPECT_EQ(result.checkpoint_generation, 1u);
  EXPECT_EQ(result.write_count, first.host.calls);
  EXPECT_EQ(le(s, 20, 4), 8u);  // part count
  EXPECT_EQ(le(s, 28, 4), 6u);  // section count
  EXPECT_EQ(le(s, 32, 8), 1u);  // generation
  EXPECT_EQ(le(s, 80, 8), 0u);  // messages
  EXPECT_EQ(le(s, 120, 8), 96u);
  EXPECT_EQ(s.substr(136, 24), session().identity());
  EXPECT_EQ(le(s, 168, 8), 1u);  // policy generation
  EXPECT_EQ(sha256(std::string_view(s).substr(0, 289)), s.substr(289));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(result.digest), 32), s.substr(289));
  EXPECT_EQ(std::string(32, '\0'), std::string(reinterpret_cast<const char*>(result.reserved_tail), 32));

  // Again with nothing changed: only the generation and the digest differ.
  ExportRecords second(1);
  ASSERT_EQ(exportTo(second, &result), 0u) << message();
  const std::string& t = second.host.bytes;
  ASSERT_EQ(t.size(), 321u);
  EXPECT_EQ(result.checkpoint_generation, 2u);
  EXPECT_EQ(result.write_count, 321u);  // one byte per call
  EXPECT_EQ(le(t, 32, 8), 2u);
  EXPECT_EQ(t.substr(0, 32), s.substr(0, 32));
  EXPECT_EQ(t.substr(40, 249), s.substr(40, 249));
  EXPECT_NE(t.substr(289), s.substr(289));
  EXPECT_EQ(sha256(std::string_view(t).substr(0, 289)), t.substr(289));

  const std::string description = describe();
  EXPECT_NE(description.find(R"("checkpoint_generation":2,)"), std::string::npos) << description;
  EXPECT_NE(description.find(R"("durable_usage_bytes":321,)"), std::string::npos) << description;
}

TEST_F(CheckpointOpsTest, ARefusingSinkLeavesNoCheckpoint) {
  ASSERT_EQ(create("m"), 0u) << message();
  ExportRecords refusing;
  refusing.host.refuseAt = 0;
  CheckpointExportResultV1 result;
  std::memset(&result, 0xAB, sizeof result);
  EXPECT_EQ(exportTo(refusing, &result), 22u);
  EXPECT_EQ(message(), "checkpoint I/O failed: SinkFailed");
  const std::vector<std::uint8_t> zero(sizeof result, 0);
  EXPECT_EQ(std::memcmp(&result, zero.data(), sizeof result), 0);
  EXPECT_EQ(session().runState(), varnell::session::RunState::idle);
  EXPECT_EQ(handle().guard(), varnell::abi::FacadeGuard::free);

  // A refusal after some bytes were taken changes nothing either.
  ExportRecords late;
  late.host.refuseAt = 2;
  EXPECT_EQ(exportTo(late, &result), 22u);
  ExportRecords good;
  ASSERT_EQ(exportTo(good, &result), 0u) << message();
  EXPECT_EQ(result.checkpoint_generation, 1u);
}

TEST_F(CheckpointOpsTest, EntryChecksAndLimits) {
  ASSERT_EQ(create("m"), 0u) << message();
  CheckpointExportResultV1 result{};
  struct Case {
    const char* name;
    std::function<void(ExportRecords&)> change;
    std::uint32_t status;
    std::string message;
  };
  const std::string badConfig = "invalid checkpoint export or sink config";
  const Case cases[] = {
      {"no limits", [](ExportRecords& r) { r.config.limits = nullptr; }, 1, "checkpoint limits are required"},
      {"no sink", [](ExportRecords& r) { r.config.sink = nullptr; }, 1, "checkpoint sink is required"},
      {"export size", [](ExportRecords& r) { r.config.struct_size = 48; }, 1, badConfig},
      {"export reserved", [](ExportRecords& r) { r.config.reserved_tail[2] = 1; }, 1, badConfig},
      {"sink size", [](ExportRecords& r) { r.sink.struct_size = 48; }, 1, badConfig},
      {"sink reserved", [](ExportRecords& r) { r.sink.reserved = 1; }, 1, badConfig},
      {"no write", [](ExportRecords& r) { r.sink.write = nullptr; }, 1, badConfig},
      {"stream 224", [](ExportRecords& r) { r.limits.max_stream_bytes = 224; }, 1, "invalid argument: InvalidBudget"},
      // 225 passes the limits; the 321-byte stream does not fit them.
      {"stream 225", [](ExportRecords& r) { r.limits.max_stream_bytes = 225; }, 10, "resource limit: ResourceLimit"},
      {"stream 1 GiB + 1", [](ExportRecords& r) { r.limits.max_stream_bytes = 1073741825; }, 10,
       "resource limit: ResourceLimit"},
      {"chunk 0", [](ExportRecords& r) { r.limits.chunk_bytes = 0; }, 1, "invalid argument: InvalidBudget"},
      {"chunk 1 MiB + 1", [](ExportRecords& r) { r.limits.chunk_bytes = 1048577; }, 10,
       "resource limit: ResourceLimit"},
      {"reserved limit word", [](ExportRecords& r) { r.limits.reserved_tail[0] = 1; }, 1,
       "invalid argument: InvalidArgument"},
      {"text above section", [](ExportRecords& r) { r.limits.max_text_bytes = r.limits.max_section_bytes + 1; }, 1,
       "invalid argument: InvalidBudget"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExportRecords records;
    c.change(records);
    EXPECT_EQ(exportTo(records, &result), c.status);
    EXPECT_EQ(message(), c.message);
    EXPECT_TRUE(records.host.bytes.empty());
    EXPECT_EQ(result.struct_size, 0u);
  }

  ExportRecords records;
  EXPECT_EQ(api_->session_control->export_checkpoint(nullptr, &records.config, &result, e()), 1u);
  EXPECT_EQ(message(), "session is required");
  EXPECT_EQ(api_->session_control->export_checkpoint(session_, nullptr, &result, e()), 1u);
  EXPECT_EQ(message(), "checkpoint export config is required");
  result.struct_size = 7;
  EXPECT_EQ(api_->session_control->export_checkpoint(session_, &records.config, nullptr, e()), 1u);
  EXPECT_EQ(message(), "checkpoint export result is required");
  records.config.limits = nullptr;
  EXPECT_EQ(api_->session_control->export_checkpoint(session_, &records.config, &result, nullptr), 1u);
  EXPECT_EQ(result.struct_size, 0u);  // cleared although another argument was missing
  EXPECT_EQ(handle().checkpointGeneration(), 0u);
}

TEST_F(CheckpointOpsTest, BusyPoisonedAndUncheckpointableSessions) {
  varnell::testing::ModelServerOptions options;
  options.script = R"([{"content":[{"type":"text","text":"Done."}]}])";
  options.plainHttp = true;
  auto server = varnell::testing::ModelServerProcess::start(options);
  ASSERT_TRUE(server.has_value());
  ASSERT_EQ(create("duvide-sonnet-4-6", nullptr, server->messagesUrl()), 0u) << message();

  std::optional<std::uint32_t> statusDuringRun;
  std::string messageDuringRun;
  duringRun_ = [&] {
    ExportRecords records;
    CheckpointExportResultV1 result{};
    BytesV1 err{};
    statusDuringRun = api_->session_control->export_checkpoint(session_, &records.config, &result, &err);
    messageDuringRun.assign(reinterpret_cast<const char*>(err.ptr), err.len);
    api_->free_bytes(&err);
  };
  RunInputV1 input{};
  input.struct_size = sizeof input;
  input.kind = 1;
  const std::string prompt = "hello";
  input.text = str(prompt);
  RunOptionsV1 runOptions{};
  runOptions.struct_size = sizeof runOptions;
  runOptions.max_turns = 4;
  runOptions.time_context = 2;
  RunResultV1 run{};
  ASSERT_EQ(api_->session->run_start(session_, 9, &input, &runOptions, &run, e()), 0u) << message();
  ASSERT_TRUE(statusDuringRun.has_value());
  EXPECT_EQ(*statusDuringRun, 3u);
  EXPECT_EQ(messageDuringRun, "busy: SessionBusy");

  // After the run: the run is the checkpoint's terminal, its two messages
  // its records.
  ExportRecords after;
  CheckpointExportResultV1 result{};
  ASSERT_EQ(exportTo(after, &result), 0u) << message();
  EXPECT_EQ(le(after.host.bytes, 40, 8), 9u);
  EXPECT_EQ(le(after.host.bytes, 56, 8), 9u);
  EXPECT_EQ(le(after.host.bytes, 160, 4), 1u);
  EXPECT_EQ(le(after.host.bytes, 80, 8), 2u);
  EXPECT_EQ(handle().checkpointSize(), result.stream_bytes);

  // A text that is not UTF-8 and too long as well cannot be checkpointed.
  session().conversation().appendText(varnell::conversation::Role::user, std::string(100, 'a') + "\xff");
  ExportRecords corrupt;
  corrupt.limits.max_text_bytes = 50;
  EXPECT_EQ(exportTo(corrupt, &result), 7u);
  EXPECT_EQ(message(), "Varnell error: Corrupt");
  EXPECT_TRUE(corrupt.host.bytes.empty());

  handle().poison();
  ExportRecords poisoned;
  EXPECT_EQ(exportTo(poisoned, &result), 6u);
  EXPECT_EQ(message(), "invalid state: InvalidSessionState");
}

TEST_F(CheckpointOpsTest, SetModelMustLeaveRoomForTheReserve) {
  // "duvide-haiku-4" (14 bytes) makes 334; "duvide-sonnet-4-6" (17) 337.
  const CheckpointBudgetV1 exact = tightBudget(337 + 93);
  ASSERT_EQ(create("duvide-haiku-4", &exact), 0u) << message();
  EXPECT_EQ(handle().checkpointSize(), 334u);
  ASSERT_EQ(setModel("duvide-sonnet-4-6"), 0u) << message();
  EXPECT_EQ(session().model(), "duvide-sonnet-4-6");
  EXPECT_EQ(handle().checkpointSize(), 337u);

  EXPECT_EQ(setModel("duvide-sonnet-4-6x"), 18u);
  EXPECT_EQ(message(), "checkpoint budget required: CheckpointBudgetRequired");
  EXPECT_EQ(session().model(), "duvide-sonnet-4-6");
  EXPECT_EQ(handle().checkpointSize(), 337u);
  std::string description = describe();
  EXPECT_NE(description.find(R"("last_outcome":"budget_required","required_bytes":338})"), std::string::npos)
      << description;

  // A later accepted change clears the record.
  ASSERT_EQ(setModel("duvide-haiku-4"), 0u) << message();
  description = describe();
  EXPECT_NE(description.find(R"("durable_usage_bytes":334,)"), std::string::npos) << description;
  EXPECT_NE(description.find(R"("last_outcome":"none","required_bytes":0})"), std::string::npos) << description;
}

TEST_F(CheckpointOpsTest, ASessionAboveItsHardBytesRefusesEveryChange) {
  const CheckpointBudgetV1 small = tightBudget(1000);
  ASSERT_EQ(create("duvide-haiku-4", &small), 0u) << message();
  session().conversation().appendText(varnell::conversation::Role::user, std::string(700, 'w'));
  EXPECT_EQ(setModel("d"), 10u);  // even one that makes it smaller
  EXPECT_EQ(message(), "resource limit: ResourceLimit");
  EXPECT_EQ(session().model(), "duvide-haiku-4");
  EXPECT_EQ(api_->session_control->set_prompt_profile(session_, nullptr, e()), 0u);  // no change: no check
  PromptProfileEntryV1 entry{};
  entry.struct_size = sizeof entry;
  entry.op = 1;
  const std::string id = "host:notes";
  const std::string text = "Notes.";
  entry.id = str(id);
  entry.text = str(text);
  PromptProfileV1 profile{};
  profile.struct_size = sizeof profile;
  profile.entries = &entry;
  profile.count = 1;
  EXPECT_EQ(api_->session_control->set_prompt_profile(session_, &profile, e()), 10u);
  EXPECT_TRUE(session().promptProfile().entries().empty());
  ExportRecords records;
  CheckpointExportResultV1 result{};
  EXPECT_EQ(exportTo(records, &result), 10u);
}

TEST_F(CheckpointOpsTest, SetPromptProfileMustLeaveRoomForTheReserve) {
  PromptProfileEntryV1 entry{};
  entry.struct_size = sizeof entry;
  entry.op = 1;
  const std::string id = "host:notes";
  std::string text = "Notes.";
  entry.id = str(id);
  PromptProfileV1 profile{};
  profile.struct_size = sizeof profile;
  profile.entries = &entry;
  profile.count = 1;
  // The section: 16 bytes of header, 24 per entry, the id and the text.
  const std::uint64_t section = 16 + 24 + id.size() + text.size();
  const CheckpointBudgetV1 exact = tightBudget(321 + section + 93);
  ASSERT_EQ(create("m", &exact), 0u) << message();

  entry.text = str(text);
  ASSERT_EQ(api_->session_control->set_prompt_profile(session_, &profile, e()), 0u) << message();
  EXPECT_EQ(handle().checkpointSize(), 321u + section);
  EXPECT_EQ(session().promptProfileSection().size(), section);

  text = "Notes!!";
  entry.text = str(text);
  EXPECT_EQ(api_->session_control->set_prompt_profile(session_, &profile, e()), 18u);
  EXPECT_EQ(session().promptProfile().entries()[0].text, "Notes.");
  const std::string description = describe();
  EXPECT_NE(description.find(R"("required_bytes":)" + std::to_string(321 + section + 1) + "}"), std::string::npos)
      << description;

  // The profile travels in the stream as the session holds it.
  ExportRecords records;
  CheckpointExportResultV1 result{};
  ASSERT_EQ(exportTo(records, &result), 0u) << message();
  EXPECT_EQ(le(records.host.bytes, 20, 4), 9u);
  EXPECT_EQ(le(records.host.bytes, 184, 8), section);
  EXPECT_EQ(records.host.bytes.substr(192 + 1 + 96, section), session().promptProfileSection());
}

}  // namespace
