#include "app/session/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "app/execution_half.hpp"
#include "app/logging/log_testing.hpp"
#include "app/logging/logging.hpp"
#include "app/session/root.hpp"
#include "app/session/types.hpp"

namespace harrowby::session::runtime {
namespace {

using link::error_code::PortError;

// Copies of the engine's real tables that a test may change.
struct PatchedApi {
  VarnellApi root;
  RuntimeApi runtime;
  SessionApi session;
  SessionControlApi control;
  SkillApi skills;
  McpApi mcp;
  GoalApi goal;
  TeamApi team;

  PatchedApi() {
    const VarnellApi* real = velnor_varnell_get_api(1);
    root = *real;
    runtime = *real->runtime;
    session = *real->session;
    control = *real->session_control;
    skills = *real->skills;
    mcp = *real->mcp;
    goal = *real->goal;
    team = *real->team;
    root.runtime = &runtime;
    root.session = &session;
    root.session_control = &control;
    root.skills = &skills;
    root.mcp = &mcp;
    root.goal = &goal;
    root.team = &team;
  }
  PatchedApi(const PatchedApi&) = delete;
};

// Every group as bytes, for the size and null-function cases.
struct Group {
  const char* name;
  void* record;
  std::size_t size;
};

std::vector<Group> groups(PatchedApi& api) {
  return {{"runtime", &api.runtime, sizeof(RuntimeApi)},   {"session", &api.session, sizeof(SessionApi)},
          {"control", &api.control, sizeof(SessionControlApi)}, {"skills", &api.skills, sizeof(SkillApi)},
          {"mcp", &api.mcp, sizeof(McpApi)},                {"goal", &api.goal, sizeof(GoalApi)},
          {"team", &api.team, sizeof(TeamApi)}};
}

TEST(Types, StatusCodesConvertExceptTwentySixAndAboveThirtyThree) {
  const struct {
    std::uint32_t code;
    const char* name;
  } cases[] = {{0, "ok"}, {7, "core_error"}, {25, "invalid_mcp_selection"}, {26, nullptr},
               {27, "skill_catalog_incomplete"}, {33, "message_position_compacted"}, {34, nullptr},
               {0xFFFFFFFF, nullptr}};
  for (const auto& c : cases) {
    const auto status = types::fromCode(c.code);
    ASSERT_EQ(status.has_value(), c.name != nullptr) << c.code;
    if (status) {
      EXPECT_EQ(types::statusName(*status), c.name);
    }
  }
}

TEST(TableCheck, TheRealTablesPassAndEveryMismatchIsRefused) {
  {
    PatchedApi api;
    EXPECT_TRUE(root::validateApi(&api.root));
  }
  const std::vector<std::pair<const char*, void (*)(VarnellApi&)>> rootCases = {
      {"revision 31", [](VarnellApi& r) { r.abi_revision = 31; }},
      {"revision 29", [](VarnellApi& r) { r.abi_revision = 29; }},
      {"major 2", [](VarnellApi& r) { r.abi_major = 2; }},
      {"size 88", [](VarnellApi& r) { r.struct_size = 88; }},
      {"reserved 1", [](VarnellApi& r) { r.reserved = 1; }},
      {"no free_bytes", [](VarnellApi& r) { r.free_bytes = nullptr; }},
      {"no team group", [](VarnellApi& r) { r.team = nullptr; }},
  };
  for (const auto& [name, patch] : rootCases) {
    PatchedApi api;
    patch(api.root);
    EXPECT_FALSE(root::validateApi(&api.root)) << name;
  }
  EXPECT_FALSE(root::validateApi(nullptr));

  PatchedApi sizes;
  for (const Group& group : groups(sizes)) {
    for (const std::uint32_t wrong : {static_cast<std::uint32_t>(group.size - 8),
                                      static_cast<std::uint32_t>(group.size + 8)}) {
      PatchedApi api;
      for (const Group& target : groups(api)) {
        if (std::strcmp(target.name, group.name) == 0) std::memcpy(target.record, &wrong, 4);
      }
      EXPECT_FALSE(root::validateApi(&api.root)) << group.name << " size " << wrong;
    }
    for (std::size_t at = 8; at < group.size; at += 8) {
      PatchedApi api;
      for (const Group& target : groups(api)) {
        if (std::strcmp(target.name, group.name) == 0) {
          std::memset(static_cast<char*>(target.record) + at, 0, 8);
        }
      }
      EXPECT_FALSE(root::validateApi(&api.root)) << group.name << " function at " << at;
    }
    PatchedApi reserved;
    for (const Group& target : groups(reserved)) {
      if (std::strcmp(target.name, group.name) == 0) {
        const std::uint32_t one = 1;
        std::memcpy(static_cast<char*>(target.record) + 4, &one, 4);
      }
    }
    EXPECT_FALSE(root::validateApi(&reserved.root)) << group.name << " reserved";
  }
}

bool logged(const std::string& text) {
  const auto messages = logging_testing::processLogMessages();
  return std::find(messages.begin(), messages.end(), text) != messages.end();
}

Limits limits() { return app::runtimeLimits({}, 1000); }

std::uint32_t answerTwentySix(const RuntimeConfigV1*, const RuntimeExtensionsV1*, VarnellRuntime** out,
                              BytesV1*) {
  *out = nullptr;
  return 26;
}

std::uint32_t answerOkWithoutHandle(const RuntimeConfigV1*, const RuntimeExtensionsV1*,
                                    VarnellRuntime** out, BytesV1*) {
  *out = nullptr;
  return 0;
}

TEST(RuntimeCreate, EngineRefusalsAreLoggedByCodeAndNameAndFailTheCall) {
  logging_testing::processLogRecords();  // installs the log
  const struct {
    VarnellRuntimeCreateFn create;
    const char* line;
  } cases[] = {
      {&answerTwentySix, "agent.runtime_create_failed status=26 typed=unknown diagnostic_bytes=0"},
      {&answerOkWithoutHandle, "agent.runtime_create_failed status=0 typed=ok diagnostic_bytes=0"},
  };
  for (const auto& c : cases) {
    PatchedApi api;
    api.runtime.runtime_create = c.create;
    auto lim = limits();
    auto created = Runtime::initWithValidatedApi(&api.root, lim);
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error(), PortError::CoreCallFailed);
    EXPECT_TRUE(logged(c.line)) << c.line;
  }
}

TEST(RuntimeCreate, RequiredLimitsMustNotBeZeroButReservesMay) {
  auto noEvents = limits();
  noEvents.maxEventBytes = 0;
  auto created = Runtime::initWithValidatedApi(velnor_varnell_get_api(1), noEvents);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error(), PortError::InvalidLimits);

  auto overflow = limits();
  overflow.maxEventBytes = UINT64_MAX / 2;
  created = Runtime::initWithValidatedApi(velnor_varnell_get_api(1), overflow);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error(), PortError::InvalidLimits);

  auto noReserves = limits();
  noReserves.eventReserve = noReserves.eventReserveBytes = 0;
  noReserves.sessionEventReserve = noReserves.sessionEventReserveBytes = 0;
  created = Runtime::initWithValidatedApi(velnor_varnell_get_api(1), noReserves);
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ((*created)->lastSessionId(), 1000u);
  EXPECT_TRUE((*created)->shutdown().has_value());
}

TEST(RuntimeCreate, RuntimesOfOneProcessTakeMcpIdentitiesOneAndTwo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto first = limits();
        auto second = limits();
        auto a = Runtime::initWithValidatedApi(velnor_varnell_get_api(1), first);
        auto b = Runtime::initWithValidatedApi(velnor_varnell_get_api(1), second);
        const bool ids = a && b && (*a)->mcpOwnerId() == 1 && (*b)->mcpOwnerId() == 2;
        const bool down = a && b && (*a)->shutdown() && (*b)->shutdown();
        std::_Exit(ids && down ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// A runtime_destroy held at a gate that fails or destroys for real.
struct DestroyGate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  bool fail = false;
  int entered = 0;
};
DestroyGate gate;

std::uint32_t gatedDestroy(VarnellRuntime* runtime, BytesV1* error) {
  std::unique_lock lock(gate.mutex);
  ++gate.entered;
  gate.changed.notify_all();
  gate.changed.wait(lock, [] { return gate.open; });
  if (gate.fail) return 7;
  return velnor_varnell_get_api(1)->runtime->runtime_destroy(runtime, error);
}

TEST(RuntimeShutdown, ConcurrentCallersShareOneOutcomeAndAFailedShutdownCanBeRepeated) {
  PatchedApi api;
  api.runtime.runtime_destroy = &gatedDestroy;
  auto lim = limits();
  auto created = Runtime::initWithValidatedApi(&api.root, lim);
  ASSERT_TRUE(created.has_value());
  Runtime& runtime = **created;

  Outcome first;
  Outcome second;
  std::thread a([&] { first = runtime.shutdown(); });
  {
    std::unique_lock lock(gate.mutex);
    gate.changed.wait(lock, [] { return gate.entered == 1; });
  }
  std::thread b([&] { second = runtime.shutdown(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    std::lock_guard lock(gate.mutex);
    gate.fail = true;
    gate.open = true;
  }
  gate.changed.notify_all();
  a.join();
  b.join();
  EXPECT_EQ(gate.entered, 1);
  ASSERT_FALSE(first.has_value());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(first.error(), PortError::RuntimeDestroyFailed);
  EXPECT_EQ(second.error(), PortError::RuntimeDestroyFailed);
  EXPECT_TRUE(runtime.closing());

  gate.fail = false;
  EXPECT_TRUE(runtime.shutdown().has_value());
  EXPECT_EQ(gate.entered, 2);
  EXPECT_TRUE(runtime.shutdown().has_value());
  EXPECT_EQ(gate.entered, 2);
}

TEST(RuntimeShutdown, HeldCatalogLeasesKeepTheEngineRuntimeUntilGivenBack) {
  auto lim = limits();
  auto created = Runtime::initWithValidatedApi(velnor_varnell_get_api(1), lim);
  ASSERT_TRUE(created.has_value());
  (*created)->adjustCatalogLeases(1);
  auto outcome = (*created)->shutdown();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), PortError::CatalogLeasesOutstanding);
  (*created)->adjustCatalogLeases(-1);
  EXPECT_TRUE((*created)->shutdown().has_value());
}

}  // namespace
}  // namespace harrowby::session::runtime
