// Session runs through the function interface against a scripted model
// server on loopback: the run body renders and installs the prompt, runs the
// host's tools and ends the session's run on every way out.
#include "engine/interface/run_body.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "engine/interface/varnell.h"
#include "engine/providers/request_body.hpp"
#include "engine/run/journal_replay.hpp"
#include "engine/testing/model_server_process.hpp"

namespace {

StringV1 str(const std::string& s) {
  return StringV1{reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

struct Events {
  std::mutex mutex;
  std::vector<std::string> all;
  std::function<void(const std::string&)> onEvent;

  static std::int32_t on(void* context, const EventContextV1*, const std::uint8_t* json,
                         std::uint64_t len) {
    auto* self = static_cast<Events*>(context);
    std::string event(reinterpret_cast<const char*>(json), len);
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard<std::mutex> lock(self->mutex);
      self->all.push_back(event);
      hook = self->onEvent;
    }
    if (hook) hook(event);
    return 0;
  }
  std::size_t count(std::string_view prefix) {
    std::lock_guard<std::mutex> lock(mutex);
    std::size_t n = 0;
    for (const auto& e : all) n += e.starts_with(prefix) ? 1 : 0;
    return n;
  }
};

// The host's one tool: answers "found:<arguments>" or fails with `status`.
struct LookupTool {
  std::atomic<int> calls{0};
  std::atomic<std::uint32_t> status{0};
  std::string answer;

  static std::uint32_t execute(void* context, const HostCallV1*, const std::uint8_t* args,
                               std::uint64_t len, HostResultV1* result) {
    auto* self = static_cast<LookupTool*>(context);
    ++self->calls;
    if (self->status != 0) return self->status;
    self->answer = "found:" + std::string(reinterpret_cast<const char*>(args), len);
    result->ptr = reinterpret_cast<const std::uint8_t*>(self->answer.data());
    result->len = self->answer.size();
    return 0;
  }
  static void release(void*, HostResultV1*) {}
};

class RunBodyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api_ = velnor_varnell_get_api(1);
    char dir[] = "/tmp/run_body_test_XXXXXX";
    workspace_ = ::mkdtemp(dir);
    schema_ = R"({"type":"object","properties":{"q":{"type":"string"}}})";
    name_ = "lookup";
    description_ = "Looks a word up.";
    HostToolV1 tool{};
    tool.struct_size = sizeof tool;
    tool.context = &lookup_;
    tool.name = str(name_);
    tool.description = str(description_);
    tool.input_schema = str(schema_);
    tool.execute = &LookupTool::execute;
    tool.release = &LookupTool::release;
    RuntimeConfigV1 config{};
    config.struct_size = sizeof config;
    config.host_tools = &tool;
    config.host_tool_count = 1;
    std::vector<StringV1> builtins;
    for (const std::string& builtin : builtins_) builtins.push_back(str(builtin));
    config.builtin_tools = builtins.data();
    config.builtin_tool_count = builtins.size();
    ASSERT_EQ(api_->runtime->runtime_create(&config, nullptr, &runtime_, nullptr), 0u);
  }
  void TearDown() override {
    if (session_ != nullptr) api_->session->session_destroy(session_, nullptr);
    api_->runtime->runtime_destroy(runtime_, nullptr);
    std::filesystem::remove_all(workspace_);
    ::unsetenv("QUILLMARKS_PROMPT_OVERRIDE_USING_TOOLS");
    ::unsetenv("XDG_STATE_HOME");
    ::unsetenv("QUILLMARKS_PROJECT_KERNEL_PATH");
    ::unsetenv("QUILLMARKS_PROJECT_KERNEL_SHA256");
  }

  void startServer(const std::string& script) {
    varnell::testing::ModelServerOptions options;
    options.script = script;
    options.plainHttp = true;
    auto started = varnell::testing::ModelServerProcess::start(options);
    ASSERT_TRUE(started.has_value());
    server_.emplace(std::move(*started));
  }

  void openSession(std::uint32_t journalMode = 0, const TeamMembershipV1* team = nullptr) {
    SessionHostConfigV1 host{};
    host.run_journal_mode = journalMode;
    host.team_membership = team;
    host.struct_size = sizeof host;
    host.provider = 1;
    host.permission_mode = 1;
    host.shell_policy = shellPolicy_;
    host.api_key = str(key_);
    url_ = server_->messagesUrl();
    host.base_url = str(url_);
    host.workspace_root = str(workspace_);
    allowedViews_ = {str(name_)};
    for (const std::string& builtin : builtins_) allowedViews_.push_back(str(builtin));
    host.model_capabilities = capabilities_.data();
    host.model_capability_count = capabilities_.size();
    host.allowed_tools = allowedViews_.data();
    host.allowed_tool_count = allowedViews_.size();
    SessionConfigV1 config{};
    config.struct_size = sizeof config;
    config.host_config = &host;
    config.model = str(model_);
    SessionCallbacksV1 callbacks{};
    callbacks.struct_size = sizeof callbacks;
    callbacks.context = &events_;
    callbacks.on_event = &Events::on;
    ASSERT_EQ(api_->session->session_create(runtime_, &config, &callbacks, &session_, nullptr), 0u);
  }

  std::uint32_t run(std::uint64_t id, const std::string& prompt, RunResultV1& result) {
    RunInputV1 input{};
    input.struct_size = sizeof input;
    input.kind = 1;
    input.text = str(prompt);
    RunOptionsV1 options{};
    options.struct_size = sizeof options;
    options.max_turns = 10;
    options.time_context = 2;
    result = RunResultV1{};
    return api_->session->run_start(session_, id, &input, &options, &result, nullptr);
  }

  std::vector<nlohmann::json> requestBodies() {
    std::vector<nlohmann::json> out;
    auto served = server_->requests();
    if (!served) return out;
    for (const auto& r : *served) out.push_back(nlohmann::json::parse(r.body));
    return out;
  }

  const VarnellApi* api_ = nullptr;
  VarnellRuntime* runtime_ = nullptr;
  VarnellSessionHandle* session_ = nullptr;
  std::string workspace_, schema_, name_, description_, url_;
  std::string key_ = "sk-test-key", model_ = "duvide-sonnet-4-6";
  std::vector<StringV1> allowedViews_;
  std::uint32_t shellPolicy_ = 1;  // no shell
  std::vector<std::string> builtins_;             // built-in tools of the runtime, also allowed
  std::vector<ModelCapabilityV1> capabilities_;  // the models the session declares
  LookupTool lookup_;
  Events events_;
  std::optional<varnell::testing::ModelServerProcess> server_;
};

constexpr const char* kToolThenText = R"([
  {"content":[{"type":"text","text":"Let me look."},
              {"type":"tool_use","id":"toolu_1","name":"lookup","input":{"q":"word"}}]},
  {"content":[{"type":"text","text":"It means hello."}]},
  {"content":[{"type":"text","text":"Again."}]}
])";

TEST_F(RunBodyTest, AHostToolRoundTripAndOneManifestForTwoRuns) {
  startServer(kToolThenText);
  openSession();
  RunResultV1 result;
  ASSERT_EQ(run(1, "What does word mean?", result), 0u);
  EXPECT_EQ(result.stop_code, 1u);  // end_turn
  EXPECT_EQ(result.tool_call_count, 1u);
  EXPECT_EQ(lookup_.calls, 1);
  ASSERT_EQ(run(2, "And again?", result), 0u);
  EXPECT_EQ(events_.count(R"({"prompt_manifest")"), 1u);

  const std::vector<nlohmann::json> bodies = requestBodies();
  ASSERT_EQ(bodies.size(), 3u);
  const std::string system = bodies[0]["system"].dump();
  EXPECT_NE(system.find("You are Quillmark, a local CLI agent for software engineering."),
            std::string::npos);
  EXPECT_NE(system.find("# Environment"), std::string::npos);
  const nlohmann::json& last = bodies[1]["messages"].back();
  EXPECT_EQ(last["role"], "user");
  EXPECT_EQ(last["content"][0]["type"], "tool_result");
  EXPECT_EQ(last["content"][0]["tool_use_id"], "toolu_1");
  EXPECT_NE(last["content"].dump().find(R"(found:{\"q\":\"word\"})"), std::string::npos)
      << last.dump();
  EXPECT_EQ(bodies[2]["system"], bodies[0]["system"]);
}

// The shell tools run with the session's job manager: KillShell finds no
// such job (rather than no job manager at all), ReadArtifact asks the store.
TEST_F(RunBodyTest, ShellToolsReachTheSessionsJobsAndTheArtifactStore) {
  api_->runtime->runtime_destroy(runtime_, nullptr);
  const std::string killShell = "KillShell";
  const StringV1 builtin = str(killShell);
  RuntimeConfigV1 config{};
  config.struct_size = sizeof config;
  config.builtin_tools = &builtin;
  config.builtin_tool_count = 1;
  ASSERT_EQ(api_->runtime->runtime_create(&config, nullptr, &runtime_, nullptr), 0u);
  name_ = killShell;
  shellPolicy_ = 3;  // unsandboxed
  const std::string state = workspace_ + "/state";
  ::setenv("XDG_STATE_HOME", state.c_str(), 1);
  std::filesystem::create_directories(state + "/tool-results/sha256");
  std::filesystem::permissions(state + "/tool-results", std::filesystem::perms::owner_all);
  std::filesystem::permissions(state + "/tool-results/sha256", std::filesystem::perms::owner_all);
  startServer(R"([
    {"content":[{"type":"tool_use","id":"toolu_k","name":"KillShell","input":{"job_id":"0123456789ab"}},
                {"type":"tool_use","id":"toolu_r","name":"ReadArtifact",
                 "input":{"artifact_id":"sha256:0000000000000000000000000000000000000000000000000000000000000000"}}]},
    {"content":[{"type":"text","text":"Nothing to stop."}]}
  ])");
  openSession();
  RunResultV1 result;
  ASSERT_EQ(run(1, "Stop the job.", result), 0u);
  EXPECT_EQ(result.stop_code, 1u);
  const std::vector<nlohmann::json> bodies = requestBodies();
  ASSERT_EQ(bodies.size(), 2u);
  const std::string results = bodies[1]["messages"].back()["content"].dump();
  EXPECT_NE(results.find("JobNotFound"), std::string::npos) << results;
  EXPECT_NE(results.find("ArtifactNotFound"), std::string::npos) << results;
}

TEST_F(RunBodyTest, EachModelRequestBodyIsWrittenOnce) {
  // Its token estimate, its budget reservation, its digest and its send all
  // read the one body.
  startServer(R"([
    {"content":[{"type":"tool_use","id":"toolu_1","name":"lookup","input":{"q":"a"}}]},
    {"content":[{"type":"tool_use","id":"toolu_2","name":"lookup","input":{"q":"b"}}]},
    {"content":[{"type":"text","text":"Done."}]}
  ])");
  openSession();
  RunResultV1 result;
  const std::uint64_t before = varnell::anthropic::requestBodiesWritten();
  ASSERT_EQ(run(1, "Look both up.", result), 0u);
  EXPECT_EQ(result.tool_call_count, 2u);
  auto served = server_->requests();
  ASSERT_TRUE(served.has_value());
  ASSERT_EQ(served->size(), 3u);
  EXPECT_EQ(varnell::anthropic::requestBodiesWritten() - before, served->size());
}

TEST_F(RunBodyTest, AFatalHostToolClosesTheSession) {
  startServer(kToolThenText);
  openSession();
  lookup_.status = 9;
  RunResultV1 result;
  EXPECT_EQ(run(1, "What does word mean?", result), 8u);  // callback failed
  EXPECT_EQ(result.stop_code, 0u);
  EXPECT_EQ(result.turn_count, 0u);
  EXPECT_EQ(run(2, "Still there?", result), 6u);  // the session is closed
}

TEST_F(RunBodyTest, AHostAbortDuringTheRunEndsItAborted) {
  startServer(R"([{"content":[{"type":"text","text":"Thinking it over"}],"stall_ms":20000},
                  {"content":[{"type":"text","text":"Back."}]}])");
  openSession();
  std::atomic<bool> aborted{false};
  std::thread aborter;
  events_.onEvent = [this, &aborted, &aborter](const std::string& event) {
    if (event.starts_with(R"({"text_chunk")") && !aborted.exchange(true)) {
      aborter = std::thread([this] { api_->session->run_abort(session_, 1, 1, nullptr); });
    }
  };
  RunResultV1 result;
  EXPECT_EQ(run(1, "Take your time.", result), 0u);
  ASSERT_TRUE(aborter.joinable());
  aborter.join();
  EXPECT_EQ(result.stop_code, 3u);  // aborted
  events_.onEvent = nullptr;
  ASSERT_EQ(run(2, "Again?", result), 0u);
  EXPECT_EQ(result.stop_code, 1u);
}

TEST_F(RunBodyTest, UsingToolsOverrideOnlyWhenItIsStrictBase64) {
  startServer(R"([{"content":[{"type":"text","text":"a"}]},{"content":[{"type":"text","text":"b"}]}])");
  openSession();
  RunResultV1 result;
  ::setenv("QUILLMARKS_PROMPT_OVERRIDE_USING_TOOLS", "not base64!", 1);
  ASSERT_EQ(run(1, "one", result), 0u);
  // "# Using your tools\nCall lookup first." in base64.
  ::setenv("QUILLMARKS_PROMPT_OVERRIDE_USING_TOOLS",
           "IyBVc2luZyB5b3VyIHRvb2xzCkNhbGwgbG9va3VwIGZpcnN0Lg==", 1);
  ASSERT_EQ(run(2, "two", result), 0u);
  const std::vector<nlohmann::json> bodies = requestBodies();
  ASSERT_EQ(bodies.size(), 2u);
  const std::string generated = bodies[0]["system"].dump();
  const std::string replaced = bodies[1]["system"].dump();
  EXPECT_NE(generated.find("# Using your tools"), std::string::npos);
  EXPECT_EQ(generated.find("Call lookup first."), std::string::npos);
  EXPECT_NE(replaced.find(R"(# Using your tools\nCall lookup first.\n\n# Tone and style)"),
            std::string::npos)
      << replaced;
  EXPECT_EQ(events_.count(R"({"prompt_manifest")"), 2u);
}

TEST_F(RunBodyTest, AJournalingSessionRecordsEachRunsStartAndEnd) {
  const std::string state = workspace_ + "/state";
  ::setenv("XDG_STATE_HOME", state.c_str(), 1);
  startServer(kToolThenText);
  openSession(1);
  RunResultV1 result;
  ASSERT_EQ(run(1, "What does word mean?", result), 0u);
  ASSERT_EQ(run(2, "And again?", result), 0u);
  std::string journal;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(state)) {
    if (entry.path().filename() == "tool-observations.jsonl") {
      std::ifstream in(entry.path());
      journal.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  std::size_t started = 0, finished = 0;
  for (std::size_t at = journal.find("run_started"); at != std::string::npos;
       at = journal.find("run_started", at + 1)) {
    ++started;
  }
  for (std::size_t at = journal.find("end_turn"); at != std::string::npos;
       at = journal.find("end_turn", at + 1)) {
    ++finished;
  }
  EXPECT_EQ(started, 2u) << journal;
  EXPECT_EQ(finished, 2u) << journal;
}

std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every physical attempt of a request retried after two 503 answers leaves a
// started and a finished record in the journal, the host hears of each
// retry, and the request's one ledger line lands below the state root.
TEST_F(RunBodyTest, RetriedConnectsLeaveOneAttemptRecordPairEachAndOneLedgerLine) {
  const std::string state = workspace_ + "/state";
  ::setenv("XDG_STATE_HOME", state.c_str(), 1);
  ::unsetenv("QUILLMARKS_LEDGER_DIR");
  startServer(R"([{"status":503,"retry_after":"0"},{"status":503,"retry_after":"0"},
                  {"content":[{"type":"text","text":"Here."}]}])");
  openSession(1);
  RunResultV1 result;
  ASSERT_EQ(run(1, "Hello?", result), 0u);
  EXPECT_EQ(result.stop_code, 1u);
  EXPECT_EQ(events_.count(R"({"retry_notice")"), 2u);

  std::string journal;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(state)) {
    if (entry.path().filename() == "tool-observations.jsonl") journal = readAll(entry.path());
  }
  std::vector<nlohmann::json> started, finished;
  std::size_t at = 0;
  while (at < journal.size()) {
    const std::size_t end = journal.find('\n', at);
    const nlohmann::json line = nlohmann::json::parse(journal.substr(at, end - at));
    at = end + 1;
    const nlohmann::json& event = line["event"];
    if (!event.contains("provider_attempt")) continue;
    const nlohmann::json& attempt = event["provider_attempt"];
    if (attempt.contains("started")) started.push_back(attempt["started"]);
    if (attempt.contains("finished")) finished.push_back(attempt["finished"]);
  }
  ASSERT_EQ(started.size(), 3u) << journal;
  ASSERT_EQ(finished.size(), 3u) << journal;
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(started[i]["physical_attempt"], i + 1);
    EXPECT_EQ(started[i]["attempt_id"], finished[i]["attempt_id"]);
    EXPECT_EQ(started[i]["logical_turn"], 1);
  }
  EXPECT_NE(started[0]["attempt_id"], started[1]["attempt_id"]);
  EXPECT_NE(started[1]["attempt_id"], started[2]["attempt_id"]);
  EXPECT_NE(started[0]["attempt_id"], started[2]["attempt_id"]);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(finished[i]["outcome"], "api_error");
    EXPECT_EQ(finished[i]["metering"], nlohmann::json::parse(R"({"unknown":{}})"));
  }
  EXPECT_EQ(finished[2]["outcome"], "succeeded");
  EXPECT_TRUE(finished[2]["metering"].contains("known"));
  std::string session = journal.substr(journal.find("\"session_id\":\"") + 14, 24);
  EXPECT_TRUE(varnell::journal::replay(journal, session).has_value());

  const std::string ledger = readAll(state + "/ledger/velnor.ndjson");
  ASSERT_EQ(std::count(ledger.begin(), ledger.end(), '\n'), 1) << ledger;
  const nlohmann::json line = nlohmann::json::parse(ledger);
  EXPECT_EQ(line.size(), 16u);
  EXPECT_EQ(line["outcome"], "completed");
  EXPECT_EQ(line["protocol"], "anthropic_messages");
  EXPECT_EQ(line["provider_id"], "velnor");
  EXPECT_EQ(line["model"], model_);
  // The members in their fixed order.
  std::size_t previous = 0;
  for (const char* name : {"schema_version", "ts", "session_id", "provider_id", "protocol", "model",
                           "local_request_id", "server_request_id", "http_status", "outcome", "retry_attempt",
                           "input_tokens", "output_tokens", "cache_read_tokens", "cache_creation_tokens",
                           "wall_elapsed_ms"}) {
    const std::size_t where = ledger.find("\"" + std::string(name) + "\":");
    ASSERT_NE(where, std::string::npos) << name;
    EXPECT_GE(where, previous) << name;
    previous = where;
  }
}

TEST_F(RunBodyTest, AGatedRunWithBackgroundWorkIsRefusedAndTheSessionStaysIdle) {
  const std::string state = workspace_ + "/state";
  ::setenv("XDG_STATE_HOME", state.c_str(), 1);
  ::setenv("QUILLMARKS_PROJECT_KERNEL_PATH", "/opt/kernel", 1);
  ::setenv("QUILLMARKS_PROJECT_KERNEL_SHA256", std::string(64, 'e').c_str(), 1);
  const std::string rules = state + "/sessions/project-rules";
  std::filesystem::create_directories(rules);
  std::ofstream(rules + "/active.json") << "{\"revision\":1}\n";
  startServer(R"([{"content":[{"type":"text","text":"ok"}]}])");
  const std::string teamName = "crew";
  TeamMembershipV1 team{};
  team.struct_size = sizeof team;
  team.role = 1;
  team.team_name = str(teamName);
  openSession(1, &team);
  RunResultV1 result;
  BytesV1 error{};
  RunInputV1 input{};
  input.struct_size = sizeof input;
  input.kind = 1;
  const std::string prompt = "go";
  input.text = str(prompt);
  RunOptionsV1 options{};
  options.struct_size = sizeof options;
  options.max_turns = 3;
  options.time_context = 2;
  EXPECT_NE(api_->session->run_start(session_, 1, &input, &options, &result, &error), 0u);
  const std::string message(reinterpret_cast<const char*>(error.ptr), error.len);
  EXPECT_NE(message.find("ProjectRulesRequireDetachedWorkersIdle"), std::string::npos) << message;
  api_->free_bytes(&error);
  ASSERT_TRUE(server_->requests().has_value());
  EXPECT_TRUE(server_->requests()->empty());  // the model was never asked

  // The session stayed idle: without active rules the next run goes through.
  std::filesystem::remove(rules + "/active.json");
  EXPECT_EQ(run(2, "again", result), 0u);
  EXPECT_EQ(result.stop_code, 1u);
}

// ---------------------------------------------------------------------------
// The file tools in a run: Read's per-session description reaches the model,
// its numbered lines come back, and an image the declared model cannot take
// is refused with the models that can.

class RunBodyFileToolsTest : public RunBodyTest {
 protected:
  void SetUp() override {
    builtins_ = {"Read"};
    RunBodyTest::SetUp();
  }
  static ModelCapabilityV1 declared(const std::string& name, std::uint32_t image) {
    ModelCapabilityV1 entry{};
    entry.struct_size = sizeof entry;
    entry.image_input = image;
    entry.name = str(name);
    return entry;
  }
  // The text of the tool result the second request carries.
  std::string readResult(const std::string& path) {
    startServer(R"([{"content":[{"type":"tool_use","id":"toolu_1","name":"Read","input":{"file_path":")" +
                path + R"("}}]},{"content":[{"type":"text","text":"Done."}]}])");
    openSession();
    RunResultV1 result;
    EXPECT_EQ(run(1, "Look at the file.", result), 0u);
    EXPECT_EQ(result.tool_call_count, 1u);
    const std::vector<nlohmann::json> bodies = requestBodies();
    if (bodies.size() != 2) return "<" + std::to_string(bodies.size()) + " requests>";
    for (const nlohmann::json& tool : bodies[0]["tools"]) {
      if (tool["name"] == "Read") readDescription_ = tool["description"];
    }
    const nlohmann::json& content = bodies[1]["messages"].back()["content"][0]["content"];
    return content.is_string() ? content.get<std::string>() : content.dump();
  }
  std::string readDescription_;
};

TEST_F(RunBodyFileToolsTest, TheModelSeesReadsDescriptionAndNumberedLines) {
  std::ofstream(workspace_ + "/notes.txt") << "a\nb\nc";
  EXPECT_EQ(readResult("notes.txt"), "     1\ta\n     2\tb\n     3\tc");
  EXPECT_EQ(readDescription_.size(), 2086u);
  EXPECT_TRUE(readDescription_.starts_with("Reads a file from the local filesystem."));
}

TEST_F(RunBodyFileToolsTest, AnImageTheDeclaredModelCannotTakeIsRefusedWithTheModelsThatCan) {
  std::ofstream(workspace_ + "/pic.png") << "\x89PNG....";
  const std::string opus = "duvide-opus-4-6", haiku = "duvide-haiku-4";
  capabilities_ = {declared(model_, 2), declared(opus, 1), declared(haiku, 1)};
  const std::string text = readResult("pic.png");
  EXPECT_NE(text.find("capability_unsupported"), std::string::npos) << text;
  EXPECT_NE(text.find("Image file exists (image/png, 8 bytes) but model \\\"duvide-sonnet-4-6\\\" cannot "
                      "receive images on this route (image_input=false). Models on this route that "
                      "declare image input: duvide-opus-4-6, duvide-haiku-4. Switch with /model <id>"),
            std::string::npos)
      << text;
}

}  // namespace
