#include "engine/interface/abi.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>

#include "engine/base/test_support.hpp"
#include "engine/interface/allocation_faults.hpp"
#include "engine/interface/runtime.hpp"
#include "engine/interface/session.hpp"
#include "engine/shell/jobs.hpp"

namespace varnell::abi {
namespace {

std::string text(const BytesV1& b) { return std::string(reinterpret_cast<const char*>(b.ptr), b.len); }

TEST(AbiStatus, TextsOfEveryCode) {
  const std::pair<std::uint32_t, const char*> texts[] = {
      {0, "Varnell error"},  {1, "invalid argument"},  {2, "out of memory"},
      {3, "busy"},           {4, "stale run"},         {5, "abort too late"},
      {6, "invalid state"},  {7, "Varnell error"},     {8, "callback failed"},
      {9, "Varnell error"},  {10, "resource limit"},   {11, "Skill catalog invalid"},
      {12, "stale Skill catalog"}, {13, "Skill not found"}, {14, "invalid Skill arguments"},
      {15, "Skill policy violation"}, {16, "Skill unavailable"}, {17, "stale compact operation"},
      {18, "checkpoint budget required"}, {19, "checkpoint corrupt"}, {20, "checkpoint unsupported"},
      {21, "checkpoint incompatible"}, {22, "checkpoint I/O failed"}, {23, "logical Session conflict"},
      {24, "MCP catalog not refreshed"}, {25, "invalid MCP selection"}, {26, "Varnell error"},
      {27, "Varnell error"}, {28, "Varnell error"}, {29, "Varnell error"}, {30, "goal conflict"},
      {31, "message position out of range"}, {32, "not a user message"},
      {33, "message position compacted"}, {34, "Varnell error"}, {0xffffffffu, "Varnell error"},
  };
  for (auto [status, expected] : texts) EXPECT_EQ(statusText(status), expected) << status;
}

TEST(AbiStatus, ComposedMessagesFitTheBufferOrBecomeTheFixedText) {
  BytesV1 out{};
  EXPECT_EQ(statusMessage(6, Error::RuntimeUnavailable, &out), 6u);
  EXPECT_EQ(text(out), "invalid state: RuntimeUnavailable");
  freeBytes(&out);
  EXPECT_EQ(statusMessage(7, Error::CoreError, &out), 7u);
  EXPECT_EQ(text(out), "Varnell error: CoreError");
  freeBytes(&out);

  char buffer[kMessageBufferSize];
  // "busy: " is 6 bytes: a 186-byte name fills the buffer exactly, 187 does not.
  std::string fits(186, 'N');
  EXPECT_EQ(formatStatusMessage(buffer, 3, fits), "busy: " + fits);
  EXPECT_EQ(formatStatusMessage(buffer, 3, fits + "N"), "Varnell operation failed");

  // No out string: the status still comes back and nothing is written.
  EXPECT_EQ(statusMessage(3, Error::SessionBusy, nullptr), 3u);
}

TEST(AbiBytes, SetAndFree) {
  BytesV1 out{reinterpret_cast<std::uint8_t*>(1), 99};
  setOutError("", &out);
  EXPECT_EQ(out.ptr, nullptr);
  EXPECT_EQ(out.len, 0u);
  setOutError("session is required", &out);
  EXPECT_EQ(text(out), "session is required");
  freeBytes(&out);
  EXPECT_EQ(out.ptr, nullptr);
  EXPECT_EQ(out.len, 0u);
  freeBytes(nullptr);
  // A zero-length string is never freed, whatever its pointer says.
  BytesV1 empty{reinterpret_cast<std::uint8_t*>(0x10), 0};
  freeBytes(&empty);
  EXPECT_EQ(empty.ptr, nullptr);
  setOutError("ignored", nullptr);
}

TEST(AbiStatus, FailureTables) {
  struct Row {
    Error error;
    std::uint32_t runtimeLevel, configure, record;
  };
  const Row rows[] = {
      {Error::OutOfMemory, 2, 2, 2},
      {Error::ResourceLimit, 10, 10, 10},
      {Error::RuntimeUnavailable, 6, 6, 1},
      {Error::InvalidSessionState, 6, 6, 1},
      {Error::RuntimeBusy, 3, 3, 1},
      {Error::SessionBusy, 3, 3, 1},
      {Error::InvalidWorkspace, 1, 1, 1},
      {Error::WrongRuntime, 1, 1, 1},
      {Error::WrongWorkspace, 1, 1, 1},
      {Error::InvalidSource, 1, 7, 1},
      {Error::UnsupportedFilesystem, 16, 7, 1},
      {Error::SkillCatalogNotBound, 7, 6, 1},
      {Error::InvalidModel, 7, 1, 1},
      {Error::InvalidRule, 7, 1, 1},
      {Error::PermissionModeDisabled, 7, 1, 1},
      {Error::InvalidPromptProfile, 7, 1, 1},
      {Error::InvalidSkillId, 7, 1, 1},
      {Error::DuplicateSkillId, 7, 1, 1},
      {Error::ForeignSkillId, 7, 1, 1},
      {Error::CheckpointBudgetRequired, 7, 18, 1},
      {Error::CoreError, 7, 7, 1},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(statusFromError(r.error), r.runtimeLevel) << errorName(r.error);
    EXPECT_EQ(statusFromCallError(r.error), r.configure) << errorName(r.error);
    EXPECT_EQ(statusFromRecordError(r.error), r.record) << errorName(r.error);
  }
}

// A runtime made through the table and a session handle attached to it.
class CallProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api_ = velnor_varnell_get_api(1);
    ASSERT_NE(api_, nullptr);
    RuntimeConfigV1 config{};
    config.struct_size = sizeof config;
    VarnellRuntime* rt = nullptr;
    ASSERT_EQ(api_->runtime->runtime_create(&config, nullptr, &rt, nullptr), 0u);
    runtime_ = runtime::Runtime::fromC(rt);
    handle_ = std::make_unique<SessionHandle>(runtime_, std::make_unique<session::Session>());
  }
  void TearDown() override {
    EXPECT_EQ(runtime_->activeCalls(), 0u);
    if (handle_) {
      EXPECT_EQ(handle_->guard(), FacadeGuard::free);
    }
    handle_.reset();
    if (runtime_->lifecycle() == runtime::Lifecycle::closing) runtime_->abortClose();
    EXPECT_EQ(api_->runtime->runtime_destroy(runtime_->toC(), nullptr), 0u);
  }

  // Calls set_model and returns its status and message.
  std::pair<std::uint32_t, std::string> setModel() {
    BytesV1 err{};
    const std::string_view model = "duvide-haiku-4";
    std::uint32_t status = api_->session_control->set_model(
        handle_->toC(), reinterpret_cast<const std::uint8_t*>(model.data()), model.size(), &err);
    std::string message = text(err);
    api_->free_bytes(&err);
    return {status, message};
  }
  std::pair<std::uint32_t, std::string> runStart() {
    BytesV1 err{};
    RunResultV1 result{};
    result.stop_code = 99;
    std::uint32_t status =
        api_->session->run_start(handle_->toC(), 1, nullptr, nullptr, &result, &err);
    EXPECT_EQ(result.stop_code, 0u);  // cleared before any check
    std::string message = text(err);
    api_->free_bytes(&err);
    return {status, message};
  }

  const VarnellApi* api_ = nullptr;
  runtime::Runtime* runtime_ = nullptr;
  std::unique_ptr<SessionHandle> handle_;
};

TEST_F(CallProtocolTest, SecondFacadeCallIsRefusedNotQueued) {
  ASSERT_TRUE(handle_->tryEnterGuard(FacadeGuard::configure));  // another set_model in flight
  EXPECT_EQ(setModel(), std::make_pair(3u, std::string("Session has an active facade call")));
  EXPECT_EQ(runStart(), std::make_pair(3u, std::string("Session has an active facade call")));
  handle_->endConfigureCall();
}

TEST_F(CallProtocolTest, UnguardedCallsPassWhileCompactHoldsTheSession) {
  ASSERT_TRUE(handle_->tryEnterGuard(FacadeGuard::compact));
  auto expectAccepted = [](std::uint32_t status, BytesV1& err) {
    EXPECT_NE(status, 3u);
    EXPECT_NE(text(err), "Session has an active facade call");
    freeBytes(&err);
  };
  BytesV1 err{};
  expectAccepted(api_->session_control->cancel_operation(handle_->toC(), 7, &err), err);
  expectAccepted(api_->session->run_abort(handle_->toC(), 1, 1, &err), err);
  handle_->leaveGuard(FacadeGuard::compact);
}

TEST_F(CallProtocolTest, PoisonedSessionAcceptsOnlyCallsThatDoNotCheck) {
  handle_->poison();
  const auto poisoned = std::make_pair(6u, std::string(kSessionPoisoned));
  EXPECT_EQ(setModel(), poisoned);
  EXPECT_EQ(runStart(), poisoned);
  EXPECT_EQ(handle_->guard(), FacadeGuard::free);  // the guard was given back
}

TEST_F(CallProtocolTest, RuntimeUseFailures) {
  runtime_->setActiveCallsForTest(std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(runStart(), std::make_pair(10u, std::string("resource limit: ResourceLimit")));
  runtime_->setActiveCallsForTest(0);

  ASSERT_TRUE(runtime_->beginClose());
  EXPECT_EQ(runStart(), std::make_pair(6u, std::string("invalid state: RuntimeUnavailable")));
  // set_model takes no runtime use, so a closing runtime does not stop it.
  EXPECT_NE(setModel().first, 6u);
  runtime_->abortClose();

  SessionHandle orphan(nullptr, std::make_unique<session::Session>());
  BytesV1 err{};
  EXPECT_EQ(api_->session->run_start(orphan.toC(), 1, nullptr, nullptr, nullptr, &err), 6u);
  EXPECT_EQ(text(err), "Session has no owning Runtime");
  api_->free_bytes(&err);
}

TEST_F(CallProtocolTest, RequiredOutputsAreNamed) {
  BytesV1 err{};
  RunInputV1* input = reinterpret_cast<RunInputV1*>(&err);  // never read before the out check
  RunOptionsV1* options = reinterpret_cast<RunOptionsV1*>(&err);
  EXPECT_EQ(api_->session->run_start(handle_->toC(), 1, input, options, nullptr, &err), 1u);
  EXPECT_EQ(text(err), "out_result is required");
  api_->free_bytes(&err);
  EXPECT_EQ(api_->session_control->compact(handle_->toC(), 1, nullptr, &err), 1u);
  EXPECT_EQ(text(err), "out_result is required");
  api_->free_bytes(&err);
  SessionHostConfigV1 host{};
  SessionConfigV1 config{};
  config.host_config = &host;
  SessionCallbacksV1 callbacks{};
  EXPECT_EQ(api_->session->session_create(runtime_->toC(), &config, &callbacks, nullptr, &err), 1u);
  EXPECT_EQ(text(err), "out_session is required");
  api_->free_bytes(&err);
  // A failing call without out_error still reports its status.
  EXPECT_EQ(api_->session->run_start(nullptr, 1, nullptr, nullptr, nullptr, nullptr), 1u);
}

TEST_F(CallProtocolTest, RuntimeDestroyWaitsForSessions) {
  ASSERT_TRUE(runtime_->attachSession());
  BytesV1 err{};
  EXPECT_EQ(api_->runtime->runtime_destroy(runtime_->toC(), &err), 3u);
  EXPECT_EQ(text(err), "busy: RuntimeBusy");
  api_->free_bytes(&err);
  EXPECT_EQ(runtime_->lifecycle(), runtime::Lifecycle::open);  // still usable
  EXPECT_NE(runStart().first, 6u);
  runtime_->detachSession();
}

TEST(AbiRuntimeCreate, ChecksTheConfigHeader) {
  const VarnellApi* api = velnor_varnell_get_api(1);
  BytesV1 err{};
  VarnellRuntime* rt = reinterpret_cast<VarnellRuntime*>(0x1);
  EXPECT_EQ(api->runtime->runtime_create(nullptr, nullptr, &rt, &err), 1u);
  EXPECT_EQ(rt, nullptr);
  EXPECT_EQ(text(err), "runtime config is required");
  api->free_bytes(&err);

  RuntimeConfigV1 config{};
  config.struct_size = sizeof config;
  EXPECT_EQ(api->runtime->runtime_create(&config, nullptr, nullptr, &err), 1u);
  EXPECT_EQ(text(err), "out_runtime is required");
  api->free_bytes(&err);

  auto refuse = [&](RuntimeConfigV1 bad) {
    EXPECT_EQ(api->runtime->runtime_create(&bad, nullptr, &rt, &err), 1u);
    EXPECT_EQ(text(err), "invalid RuntimeConfigV1");
    EXPECT_EQ(rt, nullptr);
    api->free_bytes(&err);
  };
  RuntimeConfigV1 bad = config;
  bad.struct_size = 95;
  refuse(bad);
  bad = config;
  bad.preview_features = 2;
  refuse(bad);
  bad = config;
  bad.run_option = 2;
  refuse(bad);
  bad = config;
  bad.reserved_tail = 1;
  refuse(bad);

  BytesV1 gone{};
  EXPECT_EQ(api->runtime->runtime_destroy(nullptr, &gone), 1u);
  EXPECT_EQ(text(gone), "runtime is required");
  api->free_bytes(&gone);
}

TEST(AbiRuntimeCreate, PluginRootsAreCheckedInOrder) {
  const VarnellApi* api = velnor_varnell_get_api(1);
  struct Case {
    const char* name;
    std::string path;
    std::uint32_t layer;
    std::string message;
  };
  const Case cases[] = {
      {"relative", "plugins", 1, "invalid argument: InvalidArgument"},
      // A relative path is refused as such before its bytes are read as UTF-8.
      {"relative and not UTF-8", "plugins\xff", 1, "invalid argument: InvalidArgument"},
      {"absolute and not UTF-8", "/plugins\xff", 1, "invalid argument: InvalidUtf8"},
      {"1024 bytes", "/" + std::string(1023, 'p'), 1, "invalid argument: InvalidArgument"},
      {"layer 6", "/plugins", 6, "invalid argument: InvalidArgument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PluginRootV1 root{};
    root.struct_size = sizeof root;
    root.layer = c.layer;
    root.path = StringV1{reinterpret_cast<const std::uint8_t*>(c.path.data()), c.path.size()};
    RuntimeExtensionsV1 extensions{};
    extensions.struct_size = sizeof extensions;
    extensions.plugin_roots = &root;
    extensions.plugin_root_count = 1;
    RuntimeConfigV1 config{};
    config.struct_size = sizeof config;
    VarnellRuntime* rt = nullptr;
    BytesV1 err{};
    EXPECT_EQ(api->runtime->runtime_create(&config, &extensions, &rt, &err), 1u);
    EXPECT_EQ(text(err), c.message);
    EXPECT_EQ(rt, nullptr);
    api->free_bytes(&err);
  }
}

TEST(AbiRuntimeCreate, AllocationFailuresHaveTheirOwnTexts) {
  const VarnellApi* api = velnor_varnell_get_api(1);
  varnell::testing::TempDir base{"rtalloc"};
  const char* previous = std::getenv("TMPDIR");
  const std::string kept = previous != nullptr ? previous : "";
  ASSERT_EQ(::setenv("TMPDIR", base.path().c_str(), 1), 0);
  auto execute = [](void*, const HostCallV1*, const std::uint8_t*, std::uint64_t, HostResultV1*) -> std::uint32_t {
    return 0;
  };
  auto streamExecute = [](void*, const HostCallV1*, const std::uint8_t*, std::uint64_t, const HostChunkSinkV1*,
                          std::uint32_t*, HostResultV1*) -> std::uint32_t { return 0; };
  auto release = [](void*, HostResultV1*) {};
  const std::string name = "lookup", streamName = "watch", schema = R"({"type":"object"})";
  HostToolV1 tool{};
  tool.struct_size = sizeof tool;
  tool.name = StringV1{reinterpret_cast<const std::uint8_t*>(name.data()), name.size()};
  tool.input_schema = StringV1{reinterpret_cast<const std::uint8_t*>(schema.data()), schema.size()};
  tool.execute = execute;
  tool.release = release;
  HostStreamToolV1 streamTool{};
  streamTool.struct_size = sizeof streamTool;
  streamTool.name = StringV1{reinterpret_cast<const std::uint8_t*>(streamName.data()), streamName.size()};
  streamTool.input_schema = tool.input_schema;
  streamTool.stream_execute = streamExecute;
  streamTool.release = release;
  RuntimeExtensionsV1 extensions{};
  extensions.struct_size = sizeof extensions;
  extensions.host_stream_tools = &streamTool;
  extensions.host_stream_tool_count = 1;
  RuntimeConfigV1 config{};
  config.struct_size = sizeof config;
  config.host_tools = &tool;
  config.host_tool_count = 1;

  struct Case {
    abi::NamedAllocation which;
    std::string message;
  };
  const Case cases[] = {
      {abi::NamedAllocation::runtime, "allocating Runtime failed"},
      {abi::NamedAllocation::hostTools, "allocating Host tools failed"},
      {abi::NamedAllocation::hostStreamTools, "allocating Host stream tools failed"},
      {abi::NamedAllocation::hostDefinitions, "allocating Host definitions failed"},
      {abi::NamedAllocation::hostStreamDefinitions, "allocating Host stream definitions failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    abi::failNamedAllocationForTest(c.which);
    VarnellRuntime* rt = nullptr;
    BytesV1 err{};
    const std::uint32_t status = api->runtime->runtime_create(&config, &extensions, &rt, &err);
    abi::failNamedAllocationForTest(abi::NamedAllocation::none);
    EXPECT_EQ(status, 2u);
    EXPECT_EQ(text(err), c.message);
    EXPECT_EQ(rt, nullptr);
    api->free_bytes(&err);
    // The runtime is allocated before its temporary directory is made, and
    // a failure after that removes the directory again.
    EXPECT_TRUE(std::filesystem::is_empty(base.path()));
  }
  VarnellRuntime* rt = nullptr;
  ASSERT_EQ(api->runtime->runtime_create(&config, &extensions, &rt, nullptr), 0u);
  EXPECT_FALSE(std::filesystem::is_empty(base.path()));
  EXPECT_EQ(api->runtime->runtime_destroy(rt, nullptr), 0u);
  if (previous != nullptr) {
    ::setenv("TMPDIR", kept.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

TEST(IdleView, RefusesBusyAndClosedSessions) {
  session::Session s;
  using session::RunState;
  for (RunState busy : {RunState::running, RunState::abortRequested, RunState::compacting,
                        RunState::compacted, RunState::maintenance, RunState::inspected}) {
    s.setRunState(busy);
    auto view = s.acquireIdleView();
    ASSERT_FALSE(view);
    EXPECT_EQ(view.error(), Error::SessionBusy);
  }
  for (RunState closed : {RunState::closed, RunState::tornDown}) {
    s.setRunState(closed);
    auto view = s.acquireIdleView();
    ASSERT_FALSE(view);
    EXPECT_EQ(view.error(), Error::InvalidSessionState);
  }
  s.setRunState(RunState::idle);
  s.setPendingOperation(true);
  EXPECT_FALSE(s.acquireIdleView());
  s.setPendingOperation(false);
  s.setRunningJobCounter([] { return std::size_t{1}; });
  EXPECT_FALSE(s.acquireIdleView());
  {
    // A measurement does not wait for background jobs; a second one waits
    // for the first.
    auto view = s.tryAcquireIdleView();
    ASSERT_TRUE(view);
    EXPECT_EQ(s.runState(), RunState::inspected);
    auto second = s.tryAcquireIdleView();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), Error::SessionBusy);
  }
  s.setRunningJobCounter({});
  {
    auto view = s.acquireIdleView();
    ASSERT_TRUE(view);
    EXPECT_EQ(s.runState(), RunState::inspected);
  }
  EXPECT_EQ(s.runState(), RunState::idle);
}

// The session's own job manager counts: a running job keeps it busy, and
// the manager goes (its jobs stopped) with the session.
TEST(AbiSession, RunningJobsOfItsManagerKeepTheSessionBusy) {
  varnell::testing::TempDir tmp;
  pid_t group = 0;
  {
    session::Session s;
    auto manager = varnell::shell::jobs::JobManager::createIn(tmp.path());
    ASSERT_TRUE(manager);
    varnell::shell::jobs::SpawnRequest request;
    request.command = "sleep 30";
    auto job = varnell::shell::jobs::spawnJob(**manager, request);
    ASSERT_TRUE(job);
    s.setJobManager(std::move(*manager));
    EXPECT_EQ(s.acquireIdleView().error(), Error::SessionBusy);
    ASSERT_TRUE(s.jobManager()->killJob(job->idText()));
    EXPECT_TRUE(s.acquireIdleView());
    auto second = varnell::shell::jobs::spawnJob(*s.jobManager(), request);
    ASSERT_TRUE(second);
    group = second->processGroup;
  }
  EXPECT_TRUE(varnell::testing::listDir(tmp / ("quillmarks-jobs/" + std::to_string(::getuid())))
                  .empty());
  EXPECT_NE(::kill(group, 0), 0);  // stopped and reaped with the session
}

TEST(AbiInvariants, LeavingAGuardInTheWrongStateStopsTheProcess) {
  SessionHandle handle(nullptr, nullptr);
  ASSERT_TRUE(handle.tryEnterGuard(FacadeGuard::read));
  EXPECT_DEATH(handle.leaveGuard(FacadeGuard::configure), "facade guard");
  runtime::Runtime rt;
  EXPECT_DEATH(rt.releaseUse(), "below 0");
  handle.endReadCall();
}

}  // namespace
}  // namespace varnell::abi
