#include "app/execution_server/registry.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "app/logging/log_testing.hpp"

namespace harrowby::execution_server {
namespace {

TEST(Registry, IdsCountFromOneAndAreNeverReused) {
  Registry registry;
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(*registry.add(100 + i, 0, {}));
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2, 3}));

  RegistryEntry* second = registry.acquire(2);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->sessionKey, 101u);
  registry.retire(second);
  registry.release(second);
  EXPECT_EQ(registry.acquire(2), nullptr);
  EXPECT_EQ(registry.acquire(0), nullptr);
  EXPECT_EQ(*registry.add(200, 0, {}), 4u);
}

TEST(Registry, AnEntryRetiredWhileInUseLivesUntilItsLastReference) {
  Registry registry;
  const auto id = *registry.add(5, 9, {});
  RegistryEntry* running = registry.acquire(id);
  RegistryEntry* retiring = registry.acquire(id);
  ASSERT_EQ(running, retiring);
  registry.retire(retiring);
  registry.release(retiring);
  EXPECT_EQ(registry.acquire(id), nullptr);
  // The run still holds it: its fields are intact (the sanitizer sees any
  // use after free), and its release frees it.
  EXPECT_EQ(running->sessionRouteId, 9u);
  EXPECT_TRUE(running->removed);
  registry.release(running);
}

// A runtime port whose catalog release fails the first time.
std::vector<catalog::Lease*> releasedLeases;
std::expected<void, PortError> releaseFailingFirst(void*, catalog::Lease* lease) {
  releasedLeases.push_back(lease);
  if (releasedLeases.size() == 1) return std::unexpected(PortError::CatalogReleaseFailed);
  return {};
}

session::port_impl::RuntimeVtable leasePort() {
  session::port_impl::RuntimeVtable port{};
  port.releaseSkillCatalog = &releaseFailingFirst;
  return port;
}

TEST(Leases, CloseGivesEveryCatalogBackAndLogsEachRefusal) {
  logging_testing::processLogRecords();  // installs the log
  Leases leases;
  auto* first = reinterpret_cast<catalog::Lease*>(0x1000);
  auto* second = reinterpret_cast<catalog::Lease*>(0x2000);
  EXPECT_EQ(*leases.add(first), 1u);
  EXPECT_EQ(*leases.add(second), 2u);
  ASSERT_TRUE(leases.beginCall());
  EXPECT_EQ(leases.find(2), second);
  EXPECT_FALSE(leases.find(3).has_value());
  leases.endCall();

  releasedLeases.clear();
  const auto port = leasePort();
  EXPECT_EQ(leases.close(nullptr, port), 1u);
  EXPECT_EQ(releasedLeases, (std::vector<catalog::Lease*>{first, second}));
  EXPECT_FALSE(leases.beginCall());

  int refusals = 0;
  for (const auto& record : logging_testing::processLogRecords()) {
    if (record.is_object() && record["event"] == "execution.catalog_release_failed") {
      ++refusals;
      EXPECT_EQ(record["level"], "warn");
      EXPECT_EQ(record["fields"]["reason"], "CatalogReleaseFailed");
    }
  }
  EXPECT_EQ(refusals, 1);
}

}  // namespace
}  // namespace harrowby::execution_server
