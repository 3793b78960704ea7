// The engine through its function tables, as a host drives it: runtimes,
// sessions, runs, input, abort, events and the control operations.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/interface/abi.hpp"
#include "engine/interface/allocation_faults.hpp"
#include "engine/interface/durable_budget.hpp"
#include "engine/base/fs.hpp"
#include "engine/interface/runtime.hpp"
#include "engine/interface/session_config.hpp"
#include "engine/interface/session.hpp"
#include "engine/base/test_support.hpp"
#include "engine/interface/varnell.h"
#include "engine/testing/model_server_process.hpp"

namespace {

// The message of a call, released at once as a host must.
std::string text(BytesV1& b) {
  std::string message(reinterpret_cast<const char*>(b.ptr), b.len);
  velnor_varnell_get_api(1)->free_bytes(&b);
  return message;
}

StringV1 str(const std::string& s) {
  return StringV1{reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// What the host's event callback saw.
struct EventLog {
  std::mutex mutex;
  std::vector<std::string> events;
  int rejectFrom = -1;  // reject the n-th event and every later one
  std::function<void()> onFirstEvent;

  static std::int32_t onEvent(void* context, const EventContextV1* ctx, const std::uint8_t* json,
                              std::uint64_t len) {
    auto* log = static_cast<EventLog*>(context);
    EXPECT_EQ(ctx->struct_size, 56u);
    EXPECT_EQ(ctx->session_id_len, 24u);
    EXPECT_NE(ctx->run_id, 0u);
    std::function<void()> first;
    int index;
    {
      std::lock_guard lock(log->mutex);
      log->events.emplace_back(reinterpret_cast<const char*>(json), len);
      index = static_cast<int>(log->events.size()) - 1;
      if (index == 0) first = log->onFirstEvent;
    }
    if (first) first();
    return log->rejectFrom >= 0 && index >= log->rejectFrom ? 1 : 0;
  }
};

class EngineApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api_ = velnor_varnell_get_api(1);
    RuntimeConfigV1 config{};
    config.struct_size = sizeof config;
    std::vector<StringV1> names;
    for (const auto& n : builtins_) names.push_back(str(n));
    config.builtin_tools = names.data();
    config.builtin_tool_count = names.size();
    ASSERT_EQ(api_->runtime->runtime_create(&config, nullptr, &runtime_, e()), 0u) << text(err_);
  }
  void TearDown() override {
    if (session_ != nullptr) {
      EXPECT_EQ(api_->session->session_destroy(session_, e()), 0u) << text(err_);
    }
    EXPECT_EQ(api_->runtime->runtime_destroy(runtime_, e()), 0u) << text(err_);
    api_->free_bytes(&err_);
  }

  // A session whose records can be adjusted before creation.
  struct Records {
    SessionConfigV1 config{};
    SessionHostConfigV1 host{};
    SessionCallbacksV1 callbacks{};
    std::string model = "duvide-sonnet-4-6";
    std::string key = "sk-test-key";
    std::string workspace;
    std::vector<std::string> allowed;
    std::vector<StringV1> allowedViews;
  };
  Records records(EventLog* log) {
    Records r;
    r.workspace = workspace_;
    r.config.struct_size = sizeof r.config;
    r.host.struct_size = sizeof r.host;
    r.host.provider = 1;
    r.host.permission_mode = 1;
    r.host.shell_policy = 3;
    r.callbacks.struct_size = sizeof r.callbacks;
    r.callbacks.context = log;
    r.callbacks.on_event = &EventLog::onEvent;
    return r;
  }
  std::uint32_t create(Records& r, VarnellSessionHandle** out) {
    r.config.host_config = &r.host;
    r.config.model = str(r.model);
    r.host.api_key = str(r.key);
    r.host.workspace_root = str(r.workspace);
    r.allowedViews.clear();
    for (const auto& a : r.allowed) r.allowedViews.push_back(str(a));
    r.host.allowed_tools = r.allowedViews.data();
    r.host.allowed_tool_count = r.allowedViews.size();
    api_->free_bytes(&err_);
    return api_->session->session_create(runtime_, &r.config, &r.callbacks, out, e());
  }
  // A session whose model is a scripted server on loopback that answers
  // every request with "Done.".
  void openSession(EventLog* log) {
    if (!server_) {
      varnell::testing::ModelServerOptions options;
      options.script = R"([{"content":[{"type":"text","text":"Done."}]}])";
      options.plainHttp = true;
      options.repeatLast = true;
      auto started = varnell::testing::ModelServerProcess::start(options);
      ASSERT_TRUE(started.has_value());
      server_.emplace(std::move(*started));
      serverUrl_ = server_->messagesUrl();
    }
    Records r = records(log);
    r.host.base_url = str(serverUrl_);
    ASSERT_EQ(create(r, &session_), 0u) << text(err_);
  }

  // A text run with default options.
  std::uint32_t run(std::uint64_t runId, const std::string& prompt, RunResultV1* result,
                    RunOptionsV1* options = nullptr) {
    RunInputV1 input{};
    input.struct_size = sizeof input;
    input.kind = 1;
    input.text = str(prompt);
    RunOptionsV1 defaults{};
    defaults.struct_size = sizeof defaults;
    defaults.max_turns = 10;
    defaults.time_context = 2;
    api_->free_bytes(&err_);
    return api_->session->run_start(session_, runId, &input, options ? options : &defaults, result, e());
  }

  // err_, its last message released, for the next call.
  BytesV1* e() {
    api_->free_bytes(&err_);
    return &err_;
  }

  varnell::abi::SessionHandle& handle() { return *varnell::abi::SessionHandle::fromC(session_); }

  const VarnellApi* api_ = nullptr;
  std::vector<std::string> builtins_{"Read", "Write", "Edit", "Bash"};
  varnell::testing::TempDir workspaceDir_{"engineapi"};
  std::string workspace_ = workspaceDir_.path();
  VarnellRuntime* runtime_ = nullptr;
  VarnellSessionHandle* session_ = nullptr;
  BytesV1 err_{};
  std::optional<varnell::testing::ModelServerProcess> server_;
  std::string serverUrl_;
};

TEST_F(EngineApiTest, RuntimeRefusesBadToolRecords) {
  auto fakeExecute = [](void*, const HostCallV1*, const std::uint8_t*, std::uint64_t, HostResultV1*) -> std::uint32_t {
    return 0;
  };
  auto fakeRelease = [](void*, HostResultV1*) {};
  std::string schema = R"({"type":"object","properties":{"q":{"type":"string"}}})";
  auto tool = [&](const std::string& name) {
    HostToolV1 t{};
    t.struct_size = sizeof t;
    t.name = str(name);
    t.input_schema = str(schema);
    t.execute = fakeExecute;
    t.release = fakeRelease;
    return t;
  };
  std::string skill = "Skill", lower = "skill", read = "Read";
  struct Case {
    std::vector<HostToolV1> tools;
    std::uint32_t status;
    std::string message;
  };
  std::vector<Case> cases = {
      {{tool(skill)}, 1, "Host tool name 'Skill' is reserved by Varnell"},
      {{tool(read)}, 1, "invalid argument: DuplicateToolName"},
      {{tool(lower)}, 0, ""},
  };
  for (auto& c : cases) {
    RuntimeConfigV1 config{};
    config.struct_size = sizeof config;
    config.host_tools = c.tools.data();
    config.host_tool_count = c.tools.size();
    StringV1 readName = str(read);
    config.builtin_tools = &readName;
    config.builtin_tool_count = 1;
    VarnellRuntime* rt = nullptr;
    EXPECT_EQ(api_->runtime->runtime_create(&config, nullptr, &rt, e()), c.status);
    EXPECT_EQ(text(err_), c.message);
    api_->free_bytes(&err_);
    if (rt != nullptr) {
      EXPECT_EQ(api_->runtime->runtime_destroy(rt, nullptr), 0u);
    }
  }

  // 1024 built-in names and one host tool are too many.
  std::vector<StringV1> many(1024, str(read));
  HostToolV1 one = tool(lower);
  RuntimeConfigV1 config{};
  config.struct_size = sizeof config;
  config.builtin_tools = many.data();
  config.builtin_tool_count = many.size();
  config.host_tools = &one;
  config.host_tool_count = 1;
  VarnellRuntime* rt = nullptr;
  EXPECT_EQ(api_->runtime->runtime_create(&config, nullptr, &rt, e()), 10u);
  EXPECT_EQ(text(err_), "Runtime tool count exceeds Varnell ABI v1 limit");
}

TEST_F(EngineApiTest, RuntimeDestroyWithALiveSessionIsBusyAndLeavesItUsable) {
  EventLog log;
  openSession(&log);
  EXPECT_EQ(api_->runtime->runtime_destroy(runtime_, e()), 3u);
  EXPECT_EQ(text(err_), "busy: RuntimeBusy");
  VarnellSessionHandle* second = nullptr;
  Records r = records(&log);
  EXPECT_EQ(create(r, &second), 0u) << text(err_);
  EXPECT_EQ(api_->session->session_destroy(second, e()), 0u);
}

TEST_F(EngineApiTest, SessionRecordsAreChecked) {
  EventLog log;
  struct Case {
    std::function<void(Records&)> change;
    std::uint32_t status;
    std::string message;
  };
  std::vector<Case> cases = {
      {[](Records& r) { r.key = "sk with space"; }, 1, "invalid argument: InvalidCredentialByte"},
      {[](Records& r) { r.key = std::string(16385, 'k'); }, 10, "resource limit: CredentialTooLong"},
      {[](Records& r) { r.host.protocol = 1; }, 1, "unknown protocol for provider"},
      {[](Records& r) { r.host.run_journal_mode = 2; }, 1, "unknown Run journal mode"},
      {[](Records& r) {
         r.host.shell_policy = 1;
         r.allowed = {"Bash"};
       },
       1, "invalid argument: ShellToolDisabled"},
      {[](Records& r) { r.allowed = {"Grep"}; }, 1, "invalid argument: ToolNotInRuntime"},
  };
  for (auto& c : cases) {
    Records r = records(&log);
    c.change(r);
    VarnellSessionHandle* s = nullptr;
    EXPECT_EQ(create(r, &s), c.status) << c.message;
    EXPECT_EQ(text(err_), c.message);
    EXPECT_EQ(s, nullptr);
  }
  Records openAi = records(&log);
  openAi.host.provider = 2;
  openAi.host.protocol = 1;
  VarnellSessionHandle* s = nullptr;
  ASSERT_EQ(create(openAi, &s), 0u) << text(err_);
  EXPECT_EQ(api_->session->session_destroy(s, nullptr), 0u);
}

TEST_F(EngineApiTest, ARunSendsRunStateFromStartingToOneFinalPhase) {
  varnell::testing::ModelServerOptions serverOptions;
  serverOptions.script = R"([{"content":[{"type":"text","text":"Done."}]}])";
  serverOptions.plainHttp = true;
  auto server = varnell::testing::ModelServerProcess::start(serverOptions);
  ASSERT_TRUE(server.has_value());
  EventLog log;
  Records r = records(&log);
  const std::string url = server->messagesUrl();
  r.host.base_url = str(url);
  ASSERT_EQ(create(r, &session_), 0u) << text(err_);
  RunResultV1 result{};
  ASSERT_EQ(run(7, "hello", &result), 0u) << text(err_);
  EXPECT_EQ(result.struct_size, 72u);
  EXPECT_EQ(result.stop_code, 1u);
  std::vector<std::string> states;
  for (const std::string& e : log.events) {
    if (e.starts_with(R"({"run_state")")) states.push_back(e);
  }
  ASSERT_GE(states.size(), 2u);
  EXPECT_EQ(states[0],
            R"({"run_state":{"run_id":7,"transition_seq":1,"phase":"starting","turn":0,"tool_calls":0,"in_flight_tools":[]}})");
  EXPECT_NE(states.back().find(R"("phase":"completed")"), std::string::npos) << states.back();
  // The final phase is sent once: asking again sends nothing.
  const std::size_t sent = log.events.size();
  EXPECT_TRUE(handle().session()->emitRunState(7, varnell::event::RunPhase::failed));
  EXPECT_EQ(log.events.size(), sent);

  // Run ids must grow.
  EXPECT_EQ(run(7, "again", &result), 4u);
  EXPECT_EQ(text(err_), "stale run: StaleRun");
  EXPECT_EQ(run(0, "zero", &result), 1u);
  EXPECT_EQ(text(err_), "invalid run id, RunInputV1, or RunOptionsV1");
}

// A checkpoint budget of 4 MiB whose request cap of tool calls and run
// inputs (the run's payload cap) and response cap of model calls are small
// enough to reach in a test.
CheckpointBudgetV1 smallBudget(std::uint64_t payloadCap, std::uint64_t modelResponseCap) {
  CheckpointBudgetV1 budget{};
  budget.struct_size = sizeof budget;
  const std::uint64_t words[9] = {4194304, 3145728, payloadCap, 1048576, modelResponseCap,
                                  4096,    4096,    64,         93};
  std::copy(std::begin(words), std::end(words), budget.words);
  return budget;
}

std::vector<std::string> conversationTexts(varnell::session::Session& s) {
  std::vector<std::string> texts;
  s.conversation().read([&](const std::vector<varnell::conversation::Message>& messages) {
    for (const auto& m : messages) {
      for (const auto& b : m.blocks) {
        if (b.kind() == varnell::content::BlockKind::text) texts.emplace_back(b.text());
      }
    }
  });
  return texts;
}

TEST_F(EngineApiTest, SubmittedInputIsChargedToTheRunsCheckpointBudget) {
  varnell::testing::ModelServerOptions serverOptions;
  serverOptions.script = R"([{"content":[{"type":"text","text":"Done."}]}])";
  serverOptions.plainHttp = true;
  serverOptions.repeatLast = true;
  auto server = varnell::testing::ModelServerProcess::start(serverOptions);
  ASSERT_TRUE(server.has_value());
  EventLog log;
  Records r = records(&log);
  const std::string url = server->messagesUrl();
  r.host.base_url = str(url);
  // The run's input "work" takes 4 + 14 of the payload cap of 300.
  const CheckpointBudgetV1 budget = smallBudget(300, 4096);
  r.host.checkpoint_budget = &budget;
  ASSERT_EQ(create(r, &session_), 0u) << text(err_);

  struct Submission {
    std::uint64_t id;
    std::size_t length;
    std::uint32_t status;
    std::uint32_t sequence;
    std::string message;
  };
  const std::string refused = "checkpoint budget required: BudgetRequired";
  const std::vector<Submission> expected = {
      {1, 200, 0, 1, ""},        // 18 + 214 of 300
      {2, 60, 18, 0, refused},   // 232 + 74 passes 300
      {3, 40, 0, 2, ""},         // the refusal took nothing: 232 + 54
      {4, 301, 18, 0, refused},  // above the cap by itself
  };
  std::vector<Submission> seen;
  log.onFirstEvent = [&] {
    for (const Submission& sub : expected) {
      const std::string words(sub.length, static_cast<char>('a' + sub.id));
      SubmittedInputV1 in{};
      in.struct_size = sizeof in;
      in.input_id = sub.id;
      in.text = str(words);
      InputReceiptV1 receipt{};
      BytesV1 e{};
      const std::uint32_t status = api_->session->submit_input(session_, 5, &in, &receipt, &e);
      seen.push_back({sub.id, sub.length, status, receipt.sequence, text(e)});
    }
  };
  RunResultV1 result{};
  ASSERT_EQ(run(5, "work", &result), 0u) << text(err_);
  ASSERT_EQ(seen.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].id);
    EXPECT_EQ(seen[i].status, expected[i].status);
    EXPECT_EQ(seen[i].sequence, expected[i].sequence);
    EXPECT_EQ(seen[i].message, expected[i].message);
  }
  EXPECT_EQ(result.stop_code, 1u);
  EXPECT_EQ(result.budget_state, 0u);
  EXPECT_EQ(result.submitted_input_count, 2u);
  EXPECT_EQ(result.adopted_input_count, 2u);
  // The refused texts never reached the conversation.
  for (const std::string& t : conversationTexts(*handle().session())) {
    EXPECT_EQ(t.find("ccc"), std::string::npos);
    EXPECT_EQ(t.find("eee"), std::string::npos);
  }
}

TEST_F(EngineApiTest, AReplyThatOverflowsTheBudgetIsNotCommitted) {
  // 300 bytes of text in three deltas against a response cap of 100: the
  // second delta overflows the budget and ends the stream.
  const std::string reply = std::string(100, 'p') + std::string(100, 'q') + std::string(100, 'r');
  varnell::testing::ModelServerOptions serverOptions;
  serverOptions.script = R"([{"content":[{"type":"text","text":")" + reply + R"("}],"chunks":3}])";
  serverOptions.plainHttp = true;
  auto server = varnell::testing::ModelServerProcess::start(serverOptions);
  ASSERT_TRUE(server.has_value());
  EventLog log;
  Records r = records(&log);
  const std::string url = server->messagesUrl();
  r.host.base_url = str(url);
  const CheckpointBudgetV1 budget = smallBudget(4096, 100);
  r.host.checkpoint_budget = &budget;
  ASSERT_EQ(create(r, &session_), 0u) << text(err_);

  RunResultV1 result{};
  ASSERT_EQ(run(1, "hello", &result), 0u) << text(err_);
  EXPECT_EQ(result.stop_code, 8u);
  EXPECT_EQ(result.budget_state, 3u);
  EXPECT_EQ(result.budget_required_bytes, 200u);
  // The user's text, then the marker: nothing of the streamed reply.
  EXPECT_EQ(conversationTexts(*handle().session()),
            (std::vector<std::string>{
                "hello", std::string(varnell::run::kCheckpointPayloadResourceLimitMarker)}));
  EXPECT_EQ(handle().session()->conversation().size(), 2u);
  // The host saw the first delta stream by, and a failed run.
  EXPECT_NE(std::find(log.events.begin(), log.events.end(),
                      R"({"text_chunk":")" + std::string(100, 'p') + R"("})"),
            log.events.end());
  EXPECT_NE(log.events.back().find(R"("phase":"failed")"), std::string::npos) << log.events.back();
}

TEST_F(EngineApiTest, AnInFlightListThatCannotBeCopiedIsADeliveryFailure) {
  EventLog log;
  openSession(&log);
  RunResultV1 result{};
  varnell::abi::failNamedAllocationForTest(varnell::abi::NamedAllocation::inFlightTools);
  const std::uint32_t status = run(1, "hello", &result);
  varnell::abi::failNamedAllocationForTest(varnell::abi::NamedAllocation::none);
  EXPECT_EQ(status, 2u);
  EXPECT_EQ(text(err_), "out of memory: OutOfMemory");
  EXPECT_TRUE(log.events.empty());
  EXPECT_EQ(handle().session()->deliveryFailure(), 2u);
  // The run was taken down again: the session is poisoned, not stuck in a run.
  EXPECT_EQ(handle().session()->runState(), varnell::session::RunState::idle);
  EXPECT_EQ(run(2, "again", &result), 6u);
  EXPECT_EQ(text(err_), "Session is poisoned by a previous admitted Run failure");
}

// A model endpoint that reads the request and then closes, or resets, the
// connection before any response byte: each attempt fails as a transient
// network failure, the request is tried again, and the run ends with the
// endpoint's unreachable text in its model_error.
TEST_F(EngineApiTest, APeerThatHangsUpBeforeTheHeadIsATransientNetworkFailure) {
  ASSERT_EQ(::setenv("DUVIDE_CODE_MAX_RETRIES", "2", 1), 0);
  struct Case {
    std::string how;
    std::string cause;
  };
  for (const Case& c : {Case{"close", "EndOfStream"}, Case{"reset", "ConnectionResetByPeer"}}) {
    SCOPED_TRACE(c.how);
    varnell::testing::ModelServerOptions serverOptions;
    serverOptions.script = R"([{"hang_up":")" + c.how + R"("}])";
    serverOptions.plainHttp = true;
    serverOptions.repeatLast = true;
    auto server = varnell::testing::ModelServerProcess::start(serverOptions);
    ASSERT_TRUE(server.has_value());
    EventLog log;
    Records r = records(&log);
    const std::string url = server->messagesUrl();
    r.host.base_url = str(url);
    ASSERT_EQ(create(r, &session_), 0u) << text(err_);

    RunResultV1 result{};
    EXPECT_EQ(run(1, "hello", &result), 0u) << text(err_);
    EXPECT_EQ(result.stop_code, 5u);
    const std::string expected =
        R"({"model_error":{"run_id":1,"category":"connection","context_window":null,"code":null,)"
        R"("type":null,"message":"Could not reach the model endpoint: )" + c.cause +
        R"(.","http_status":null,"request_id":null,"retry":"retryable","retry_after_ms":null,)"
        R"("attempts":2,"truncated":false}})";
    EXPECT_NE(std::find(log.events.begin(), log.events.end(), expected), log.events.end());
    EXPECT_NE(log.events.back().find(R"("phase":"failed")"), std::string::npos) << log.events.back();
    auto served = server->requests();
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->size(), 2u);
    // Nothing but the user's text reached the conversation.
    EXPECT_EQ(conversationTexts(*handle().session()), std::vector<std::string>{"hello"});
    EXPECT_EQ(api_->session->session_destroy(session_, e()), 0u) << text(err_);
    session_ = nullptr;
  }
  ::unsetenv("DUVIDE_CODE_MAX_RETRIES");
}

TEST_F(EngineApiTest, RunStartRefusesBadOptionsAndInputs) {
  EventLog log;
  openSession(&log);
  RunResultV1 result{};
  RunOptionsV1 options{};
  options.struct_size = sizeof options;
  options.max_turns = 10;
  options.time_context = 1;
  options.utc_offset_minutes = 841;
  EXPECT_EQ(run(1, "x", &result, &options), 1u);
  EXPECT_EQ(text(err_), "invalid argument: InvalidTimeContext");

  std::vector<ContextBlockV1> blocks(33);
  std::string label = "note", body = "text";
  for (auto& b : blocks) {
    b.struct_size = sizeof b;
    b.label = str(label);
    b.text = str(body);
  }
  options.time_context = 2;
  options.utc_offset_minutes = 0;
  options.context_blocks = blocks.data();
  options.context_block_count = blocks.size();
  EXPECT_EQ(run(2, "x", &result, &options), 10u);

  // An image part with base64 that is not a multiple of four characters.
  RunInputPartV1 part{};
  part.struct_size = sizeof part;
  part.kind = 2;
  std::string png = "image/png", data = "abcde";
  part.media_type = str(png);
  part.data = str(data);
  RunInputV1 input{};
  input.struct_size = sizeof input;
  input.kind = 3;
  input.parts = &part;
  input.part_count = 1;
  RunOptionsV1 plain{};
  plain.struct_size = sizeof plain;
  plain.max_turns = 10;
  plain.time_context = 2;
  EXPECT_EQ(api_->session->run_start(session_, 3, &input, &plain, &result, e()), 1u);
  EXPECT_EQ(text(err_), "invalid argument: InvalidImageBase64");
  for (std::uint32_t kind : {0u, 5u}) {
    RunInputV1 unknown{};
    unknown.struct_size = sizeof unknown;
    unknown.kind = kind;
    EXPECT_EQ(api_->session->run_start(session_, 4, &unknown, &plain, &result, e()), 1u) << kind;
    EXPECT_EQ(text(err_), "unknown RunInputV1 kind") << kind;
  }
  EXPECT_TRUE(log.events.empty());  // nothing ran
}

TEST_F(EngineApiTest, SubmittedInputsAreNumberedAndLimited) {
  EventLog log;
  openSession(&log);
  std::vector<std::uint32_t> statuses;
  std::vector<std::uint32_t> sequences;
  // While the run is announced (running), the host submits from its callback.
  log.onFirstEvent = [&] {
    for (std::uint64_t id = 1; id <= 66; ++id) {
      std::string words = "input " + std::to_string(id);
      SubmittedInputV1 in{};
      in.struct_size = sizeof in;
      in.input_id = id == 66 ? 1 : id;  // the last one repeats an id
      in.text = str(words);
      InputReceiptV1 receipt{};
      BytesV1 e{};
      statuses.push_back(api_->session->submit_input(session_, 5, &in, &receipt, &e));
      sequences.push_back(receipt.sequence);
      api_->free_bytes(&e);
    }
    std::string blank = " \t\r\n";
    SubmittedInputV1 in{};
    in.struct_size = sizeof in;
    in.input_id = 99;
    in.text = str(blank);
    InputReceiptV1 receipt{};
    statuses.push_back(api_->session->submit_input(session_, 5, &in, &receipt, nullptr));
  };
  RunResultV1 result{};
  ASSERT_EQ(run(5, "work", &result), 0u) << text(err_);
  ASSERT_EQ(statuses.size(), 67u);
  for (std::size_t i = 0; i < 64; ++i) {
    EXPECT_EQ(statuses[i], 0u);
    EXPECT_EQ(sequences[i], i + 1);
  }
  EXPECT_EQ(statuses[64], 10u);  // the 65th input
  EXPECT_EQ(statuses[65], 1u);   // a repeated id is refused before the limit is looked at
  EXPECT_EQ(statuses[66], 1u);   // blank text
  EXPECT_EQ(result.submitted_input_count, 64u);

  // After the run: too late for it, stale for older runs.
  SubmittedInputV1 late{};
  late.struct_size = sizeof late;
  late.input_id = 100;
  std::string words = "late";
  late.text = str(words);
  InputReceiptV1 receipt{};
  EXPECT_EQ(api_->session->submit_input(session_, 5, &late, &receipt, e()), 5u);
  EXPECT_EQ(text(err_), "abort too late: InputTooLate");
  api_->free_bytes(&err_);
  ASSERT_EQ(run(6, "next", &result), 0u);
  EXPECT_EQ(api_->session->submit_input(session_, 4, &late, &receipt, e()), 4u);
}

TEST_F(EngineApiTest, DuplicateInputIdsAreRefused) {
  EventLog log;
  openSession(&log);
  std::uint32_t second = 0;
  log.onFirstEvent = [&] {
    std::string words = "same id";
    SubmittedInputV1 in{};
    in.struct_size = sizeof in;
    in.input_id = 42;
    in.text = str(words);
    InputReceiptV1 receipt{};
    EXPECT_EQ(api_->session->submit_input(session_, 9, &in, &receipt, nullptr), 0u);
    BytesV1 e{};
    second = api_->session->submit_input(session_, 9, &in, &receipt, &e);
    EXPECT_EQ(text(e), "invalid argument: DuplicateInputId");
    api_->free_bytes(&e);
  };
  RunResultV1 result{};
  ASSERT_EQ(run(9, "go", &result), 0u);
  EXPECT_EQ(second, 1u);
}

TEST_F(EngineApiTest, AbortKeepsTheFirstCause) {
  EventLog log;
  openSession(&log);
  struct Answer {
    std::uint32_t status;
    std::string message;
    bool operator==(const Answer&) const = default;
  };
  std::vector<Answer> answers;
  log.onFirstEvent = [&] {
    struct Call {
      std::uint64_t runId;
      std::uint32_t reason;
    };
    for (Call call : {Call{3, 2}, Call{3, 1}, Call{3, 3}, Call{0, 1}, Call{2, 1}}) {
      BytesV1 e{};
      const std::uint32_t status = api_->session->run_abort(session_, call.runId, call.reason, &e);
      answers.push_back({status, text(e)});
    }
  };
  RunResultV1 result{};
  ASSERT_EQ(run(3, "go", &result), 0u);
  EXPECT_EQ(answers, (std::vector<Answer>{{0, ""},
                                          {0, ""},
                                          {1, "unknown abort reason"},
                                          {1, "run_id must be nonzero"},
                                          {4, "stale run: StaleRun"}}));
  EXPECT_EQ(handle().session()->cancelRecord().cause.load(),
            static_cast<std::uint8_t>(varnell::session::CancelCause::timeout));
  // After the run: too late for it.
  EXPECT_EQ(api_->session->run_abort(session_, 3, 1, e()), 5u);
  EXPECT_EQ(text(err_), "abort too late: AbortTooLate");
}

TEST_F(EngineApiTest, AStopReasonWithoutAStopCodePoisonsTheSession) {
  varnell::testing::ModelServerOptions serverOptions;
  serverOptions.script = R"([{"content":[{"type":"text","text":"Done."}]}])";
  serverOptions.plainHttp = true;
  auto server = varnell::testing::ModelServerProcess::start(serverOptions);
  ASSERT_TRUE(server.has_value());
  EventLog log;
  Records r = records(&log);
  const std::string url = server->messagesUrl();
  r.host.base_url = str(url);
  ASSERT_EQ(create(r, &session_), 0u) << text(err_);
  // An engine-side cancellation for the evaluation budget ends the run with
  // stop reason budget, which this interface revision has no code for.
  log.onFirstEvent = [&] {
    handle().session()->cancelRecord().cancel(varnell::session::CancelCause::evaluation_budget);
  };
  RunResultV1 result{};
  EXPECT_EQ(run(1, "hello", &result), 9u);
  EXPECT_EQ(text(err_), "core returned a stop reason unsupported by Varnell ABI v1");
  EXPECT_EQ(result.stop_code, 0u);
  EXPECT_EQ(result.struct_size, 0u);
  EXPECT_TRUE(handle().isPoisoned());
  EXPECT_EQ(run(2, "again", &result), 6u);
  EXPECT_EQ(text(err_), "Session is poisoned by a previous admitted Run failure");
}

TEST_F(EngineApiTest, ARejectedFirstEventFailsTheRunAndPoisonsTheSession) {
  EventLog log;
  log.rejectFrom = 0;
  openSession(&log);
  RunResultV1 result{};
  EXPECT_EQ(run(1, "hello", &result), 8u);
  EXPECT_EQ(text(err_), "callback failed: CallbackFailed");
  EXPECT_EQ(log.events.size(), 1u);  // nothing more after the rejection
  EXPECT_EQ(run(2, "again", &result), 6u);
  EXPECT_EQ(text(err_), "Session is poisoned by a previous admitted Run failure");
  // A poisoned session can always be closed.
  EXPECT_EQ(api_->session->session_destroy(session_, e()), 0u);
  session_ = nullptr;
}

TEST_F(EngineApiTest, ControlOperationsAnswerTheirStatuses) {
  EventLog log;
  openSession(&log);
  RunResultV1 result{};
  ASSERT_EQ(run(1, "first question", &result), 0u);
  ASSERT_EQ(run(2, "second question", &result), 0u);
  // Each question and its answer.
  ASSERT_EQ(conversationTexts(*handle().session()),
            (std::vector<std::string>{"first question", "Done.", "second question", "Done."}));

  CompactResultV1 compact{};
  ASSERT_EQ(api_->session_control->compact(session_, 5, &compact, e()), 0u) << text(err_);
  EXPECT_EQ(compact.struct_size, 88u);
  EXPECT_EQ(compact.outcome, 2u);  // nothing to compact yet
  EXPECT_EQ(api_->session_control->compact(session_, 5, &compact, e()), 17u);
  EXPECT_EQ(text(err_), "stale compact operation: StaleCompact");
  struct CancelCase {
    std::uint64_t id;
    std::uint32_t status;
  };
  for (auto [id, status] : {CancelCase{5, 5}, CancelCase{4, 17}, CancelCase{6, 1}}) {
    EXPECT_EQ(api_->session_control->cancel_operation(session_, id, nullptr), status) << id;
  }

  // Rewind: to an assistant message, past the end, into the compacted part.
  EXPECT_EQ(api_->session_control->rewind_to_message(session_, 4, e()), 32u);
  EXPECT_EQ(text(err_), "not a user message: NotUserMessage");
  EXPECT_EQ(api_->session_control->rewind_to_message(session_, 9, nullptr), 31u);
  EXPECT_EQ(api_->session_control->rewind_to_message(session_, 0, e()), 1u);
  EXPECT_EQ(text(err_), "message position counts from 1");
  handle().session()->setCompactedPrefix(1);
  EXPECT_EQ(api_->session_control->rewind_to_message(session_, 1, nullptr), 33u);
  handle().session()->setCompactedPrefix(0);
  EXPECT_EQ(api_->session_control->rewind_to_message(session_, 3, nullptr), 0u);
  EXPECT_EQ(handle().session()->conversation().size(), 2u);
  EXPECT_EQ(api_->session_control->rewind_to_message(session_, 1, nullptr), 0u);
  EXPECT_EQ(handle().session()->conversation().size(), 0u);

  // set_model: the same name changes nothing; an empty one is refused first.
  std::string same = "duvide-sonnet-4-6";
  EXPECT_EQ(api_->session_control->set_model(session_, reinterpret_cast<const std::uint8_t*>(same.data()),
                                             same.size(), nullptr),
            0u);
  EXPECT_EQ(api_->session_control->set_model(session_, nullptr, 0, e()), 1u);
  EXPECT_EQ(text(err_), "model is required");
  std::string other = "duvide-opus-4-6";
  EXPECT_EQ(api_->session_control->set_model(session_, reinterpret_cast<const std::uint8_t*>(other.data()),
                                             other.size(), nullptr),
            0u);
  EXPECT_EQ(handle().session()->model(), other);
}

TEST_F(EngineApiTest, CredentialsAreReplacedByTheSameRule) {
  EventLog log;
  openSession(&log);
  auto set = [&](const std::string& key) {
    return api_->session->set_credential(session_, reinterpret_cast<const std::uint8_t*>(key.data()),
                                         key.size(), e());
  };
  EXPECT_EQ(set("has space"), 1u);
  EXPECT_EQ(text(err_), "invalid argument: InvalidCredentialByte");
  EXPECT_EQ(set(std::string(16385, 'k')), 10u);
  EXPECT_EQ(text(err_), "credential exceeds Varnell ABI v1 limit");
  EXPECT_EQ(set(""), 1u);
  EXPECT_EQ(text(err_), "invalid argument: EmptyCredential");
  EXPECT_EQ(handle().session()->credentialGeneration(), 1u);
  EXPECT_EQ(set("sk-new-key"), 0u);
  EXPECT_EQ(handle().session()->credentialGeneration(), 2u);
  EXPECT_TRUE(handle().session()->credentialEquals("sk-new-key"));
}

TEST_F(EngineApiTest, SessionCreateRefusesBadRecords) {
  EventLog log;
  CheckpointBudgetV1 budget{};
  budget.struct_size = sizeof budget;
  for (std::size_t i = 0; i < 9; ++i) budget.words[i] = varnell::abi::kDefaultBudgetWords[i];
  budget.words[0] = 224;
  ModelLimitsV1 limits{};
  limits.struct_size = sizeof limits;
  limits.context_window = 1000;
  std::vector<std::string> names;
  for (int i = 0; i < 257; ++i) names.push_back("duvide-haiku-4-" + std::to_string(i));
  std::vector<ModelCapabilityV1> models(257);
  for (int i = 0; i < 257; ++i) {
    models[i].struct_size = sizeof(ModelCapabilityV1);
    models[i].name = str(names[i]);
    models[i].limits = &limits;
  }
  const std::string server = "files";
  McpServerSelectionV1 selected{};
  selected.struct_size = sizeof selected;
  selected.binding_digest[31] = 1;
  selected.name = str(server);
  McpSelectionV1 selection{};
  selection.struct_size = sizeof selection;
  selection.entries = &selected;
  selection.count = 1;
  const std::string identity = "quillmarks:identity";
  PromptProfileEntryV1 removal{};
  removal.struct_size = sizeof removal;
  removal.op = 3;
  removal.id = str(identity);
  PromptProfileV1 badProfile{};
  badProfile.struct_size = sizeof badProfile;
  badProfile.entries = &removal;
  badProfile.count = 1;
  const std::string profileFault =
      "prompt profile section 0 (quillmarks:identity): the section may be replaced but not removed";
  struct Case {
    std::string name;
    std::function<void(Records&)> change;
    std::uint32_t status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"hard limit 224", [&](Records& r) { r.host.checkpoint_budget = &budget; }, 1,
       "invalid argument: InvalidProfile"},
      {"257 model declarations",
       [&](Records& r) {
         r.host.model_capabilities = models.data();
         r.host.model_capability_count = models.size();
       },
       10, "resource limit: ResourceLimit"},
      {"a tool twice", [](Records& r) { r.allowed = {"Read", "Read"}; }, 1,
       "invalid argument: DuplicateToolName"},
      // Runtime creation offers no Monitor; Bash follows the same rule.
      {"Bash without a shell",
       [](Records& r) {
         r.allowed = {"Bash"};
         r.host.shell_policy = 1;
       },
       1, "invalid argument: ShellToolDisabled"},
      {"a credential of 16385 bytes", [](Records& r) { r.key = std::string(16385, 'k'); }, 10,
       "resource limit: CredentialTooLong"},
      // The runtime keeps no MCP catalog: a selection could never be served.
      {"an MCP selection", [&](Records& r) { r.host.mcp_selection = &selection; }, 25,
       "invalid MCP selection: InvalidMcpBinding"},
      // The prompt profile is checked as soon as it is read, before the
      // sandbox probe and the checks of the session's build.
      {"a bad profile and a tool the runtime lacks",
       [&](Records& r) {
         r.allowed = {"Grep"};
         r.config.prompt_profile = &badProfile;
       },
       1, profileFault},
      {"a bad profile and an MCP selection",
       [&](Records& r) {
         r.host.mcp_selection = &selection;
         r.config.prompt_profile = &badProfile;
       },
       1, profileFault},
  };
  for (const Case& c : cases) {
    Records r = records(&log);
    c.change(r);
    VarnellSessionHandle* session = nullptr;
    EXPECT_EQ(create(r, &session), c.status) << c.name;
    EXPECT_EQ(text(err_), c.message) << c.name;
    EXPECT_EQ(session, nullptr) << c.name;
  }
  // Nothing stays registered: the runtime closes cleanly in TearDown.
}

TEST_F(EngineApiTest, CloseDuringARunIsRefusedAndCredentialMovesOn) {
  EventLog log;
  openSession(&log);
  std::uint32_t closeStatus = 0;
  std::uint32_t credentialStatus = 1;
  std::uint64_t generation = 0;
  log.onFirstEvent = [&] {
    closeStatus = api_->session->session_destroy(session_, nullptr);
    const std::string key = "sk-rotated";
    credentialStatus = api_->session->set_credential(
        session_, reinterpret_cast<const std::uint8_t*>(key.data()), key.size(), nullptr);
    generation = handle().session()->credentialGeneration();
  };
  RunResultV1 result{};
  run(1, "hello", &result);
  EXPECT_EQ(closeStatus, 3u);
  EXPECT_EQ(credentialStatus, 0u);
  EXPECT_EQ(generation, 2u);
}

TEST_F(EngineApiTest, TheLastSessionOfAClosingRuntimeDestroysIt) {
  // The interface never closes a runtime that still has sessions; the
  // runtime's own rule is that the last hold given back while it is closing
  // ends it.
  RuntimeConfigV1 config{};
  config.struct_size = sizeof config;
  VarnellRuntime* handle = nullptr;
  ASSERT_EQ(api_->runtime->runtime_create(&config, nullptr, &handle, e()), 0u) << text(err_);
  auto* rt = varnell::runtime::Runtime::fromC(handle);
  ASSERT_TRUE(rt->attachSession());
  ASSERT_TRUE(rt->attachSession());
  EXPECT_FALSE(rt->detachSession());  // still open
  rt->setClosingForTest();
  EXPECT_TRUE(rt->detachSession());  // gone (a leak would fail the run)
}

TEST_F(EngineApiTest, TeammateSessionJoinsItsTeam) {
  varnell::testing::TempDir state{"teamstate"};
  ASSERT_EQ(::setenv("XDG_STATE_HOME", state.path().c_str(), 1), 0);
  const std::string teamDir = state.path() + "/teams/alpha";
  ASSERT_TRUE(varnell::fs::mkdirParents(teamDir + "/inboxes", 0700, false));
  ASSERT_TRUE(varnell::fs::writeFileAtomic(
      teamDir + "/config.json",
      R"({"name":"alpha","leadAgentId":"team-lead@alpha","createdAt":1,"members":[]})"));

  EventLog log;
  const std::string team = "alpha", member = "reviewer one", sid(24, 'a'), lease(24, 'b');
  TeamMembershipV1 membership{};
  membership.struct_size = sizeof membership;
  membership.role = 2;
  membership.team_name = str(team);
  membership.member_name = str(member);
  membership.session_id = str(sid);
  membership.lease_id = str(lease);
  Records r = records(&log);
  r.host.team_membership = &membership;
  ASSERT_EQ(create(r, &session_), 0u) << text(err_);

  const std::string config = varnell::testing::readText(teamDir + "/config.json");
  EXPECT_NE(config.find("\"name\":\"reviewer-one\""), std::string::npos) << config;
  EXPECT_NE(config.find("\"agentId\":\"reviewer-one@alpha\""), std::string::npos) << config;
  EXPECT_EQ(varnell::testing::readText(teamDir + "/inboxes/reviewer-one.json"), "[]");

  // A team name that would leave the teams folder is refused.
  const std::string escape = "../x";
  membership.team_name = str(escape);
  VarnellSessionHandle* other = nullptr;
  EXPECT_EQ(create(r, &other), 1u);
  EXPECT_EQ(text(err_), "invalid argument: InvalidTeamConfig");
  ::unsetenv("XDG_STATE_HOME");
}

}  // namespace
