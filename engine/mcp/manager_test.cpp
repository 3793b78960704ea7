#include "engine/mcp/manager.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace varnell::mcp {
namespace {

// Host connector functions that only count references.
struct Counts {
  int retains = 0;
  int releases = 0;
};

std::uint32_t noOpen(void*, std::uint32_t, std::uint32_t, std::uint32_t, void**, std::uint64_t) {
  return 8;
}
std::uint32_t noRequest(void*, std::uint32_t, void*, const std::uint8_t*, std::uint64_t,
                        std::uint32_t, const McpCancellationV1*, McpResponseV1*) {
  return 8;
}
std::uint32_t noStream(void*, std::uint32_t, void*, const std::uint8_t*, std::uint64_t,
                       std::uint32_t, const McpCancellationV1*, const McpStreamSinkV1*) {
  return 8;
}
std::uint32_t noNotify(void*, std::uint32_t, void*, const std::uint8_t*, std::uint64_t) {
  return 1;
}
void noClose(void*, std::uint32_t, void*) {}
void noReleaseResponse(void*, McpResponseV1*) {}
void countRetain(void* context) { ++static_cast<Counts*>(context)->retains; }
void countRelease(void* context) { ++static_cast<Counts*>(context)->releases; }

// Wraps n connectors named s0, s1, ... with distinct identity digests.
class ManagerStart : public ::testing::Test {
 protected:
  void wrap(std::size_t n) {
    wrapped_.reset();
    ids_.clear();
    records_.clear();
    for (std::size_t i = 0; i < n; ++i) ids_.push_back("s" + std::to_string(i));
    for (std::size_t i = 0; i < n; ++i) {
      McpConnectorV1 c{};
      c.struct_size = 232;
      c.kind = 1;
      c.connector_class = 1;
      c.identity_digest[0] = static_cast<std::uint8_t>(i + 1);
      c.server_id = {reinterpret_cast<const std::uint8_t*>(ids_[i].data()), ids_[i].size()};
      c.second_text = {reinterpret_cast<const std::uint8_t*>("client"), 6};
      c.third_text = {reinterpret_cast<const std::uint8_t*>("2.1"), 3};
      c.connector_number = 1;
      c.callback_table_size = 88;
      c.context = &counts_;
      c.open = &noOpen;
      c.request = &noRequest;
      c.request_tool_stream = &noStream;
      c.notify = &noNotify;
      c.close = &noClose;
      c.release_response = &noReleaseResponse;
      c.retain_connector = &countRetain;
      c.release_connector = &countRelease;
      records_.push_back(c);
    }
    std::uint64_t total = 0;
    auto w = wrapConnectors(records_.data(), n, 64, total);
    ASSERT_TRUE(w);
    wrapped_ = std::move(*w);
    definitions_ = wrapped_->definitions;
  }

  Error startError(const Manager::Limits& limits = {}) {
    auto m = Manager::start(definitions_, limits);
    return m ? Error::None : m.error();
  }

  Counts counts_;
  std::vector<std::string> ids_;
  std::vector<McpConnectorV1> records_;
  std::optional<WrappedConnectors> wrapped_;
  std::vector<ConnectorDefinition> definitions_;
};

TEST_F(ManagerStart, CopiesAndRetainsTheDefinitions) {
  wrap(2);
  auto manager = Manager::start(definitions_, {});
  ASSERT_TRUE(manager);
  Manager& m = **manager;
  ASSERT_EQ(m.definitions().size(), 2u);
  EXPECT_EQ(m.definitions()[1].serverId, "s1");
  EXPECT_EQ(m.definitions()[1].secondText, "client");
  EXPECT_EQ(m.definitions()[1].thirdText, "2.1");
  EXPECT_EQ(m.definitions()[1].identityDigest[0], 2);
  EXPECT_EQ(m.definitions()[1].connector.get(), definitions_[1].factory);
  EXPECT_NE(m.definitions()[0].serverId.data(), definitions_[0].serverId.data());
  EXPECT_EQ(m.limits().catalogByteBudget, 67108864u);
  EXPECT_EQ(m.limits().defaultTtlMs, 30000u);
  EXPECT_EQ(m.limits().maxTtlMs, 300000u);
  ASSERT_NE(m.shared(), nullptr);
  EXPECT_EQ(m.shared().use_count(), 1);
  EXPECT_GT(m.now(), 0);

  // The manager's references outlive the wrapping's temporary ones.
  wrapped_.reset();
  EXPECT_EQ(counts_.releases, 0);
  manager->reset();
  EXPECT_EQ(counts_.releases, 2);
  EXPECT_EQ(counts_.retains, 2);
}

TEST_F(ManagerStart, LimitRules) {
  wrap(3);
  using Change = std::function<void(Manager::Limits&)>;
  const std::pair<const char*, Change> refused[] = {
      {"maxServers 0", [](Manager::Limits& l) { l.maxServers = 0; }},
      {"names 0", [](Manager::Limits& l) { l.maxNamespaceBytes = 0; }},
      {"issues 0", [](Manager::Limits& l) { l.maxIssues = 0; }},
      {"budget 0", [](Manager::Limits& l) { l.catalogByteBudget = 0; }},
      {"default ttl 0", [](Manager::Limits& l) { l.defaultTtlMs = 0; }},
      {"max ttl 0", [](Manager::Limits& l) { l.maxTtlMs = 0; }},
      {"max ttl below default", [](Manager::Limits& l) { l.maxTtlMs = 29999; }},
      {"too many", [](Manager::Limits& l) { l.maxServers = 2; }},
  };
  for (const auto& [what, change] : refused) {
    Manager::Limits limits;
    change(limits);
    EXPECT_EQ(startError(limits), Error::InvalidConfig) << what;
  }
  Manager::Limits equal;
  equal.maxTtlMs = equal.defaultTtlMs;
  equal.maxServers = 3;
  EXPECT_EQ(startError(equal), Error::None);
  EXPECT_EQ(counts_.retains, counts_.releases + 3);  // only the wrapping's references are left
}

TEST_F(ManagerStart, ServerIdRules) {
  wrap(1);
  struct IdCase {
    std::string id;
    std::uint64_t nameLimit;
    bool accepted;
  };
  const IdCase cases[] = {
      {"a", 24, true},
      {"Docs_v2", 24, true},
      {"a_b_c", 24, true},
      {std::string(24, 'x'), 24, true},
      {std::string(24, 'x'), 64, true},
      {std::string(25, 'x'), 64, false},
      {"abcde", 4, false},
      {"abcd", 4, true},
      {"", 24, false},
      {"1abc", 24, false},
      {"_abc", 24, false},
      {"a__b", 24, false},
      {"ab_", 24, true},
      {"a-b", 24, false},
      {"a.b", 24, false},
      {"caf\xC3\xA9", 24, false},
  };
  for (const IdCase& c : cases) {
    std::vector<ConnectorDefinition> defs = definitions_;
    defs[0].serverId = c.id;
    auto copied = Manager::copyDefinitions(defs, 64, c.nameLimit);
    EXPECT_EQ(copied.has_value(), c.accepted) << c.id << " limit " << c.nameLimit;
    if (!copied) {
      EXPECT_EQ(copied.error(), Error::InvalidConfig);
    }
  }
}

TEST_F(ManagerStart, DefinitionRefusalsReleaseWhatWasCopied) {
  wrap(3);
  using Change = std::function<void(std::vector<ConnectorDefinition>&)>;
  const std::pair<const char*, Change> refused[] = {
      {"zero identity", [](auto& d) { d[2].identityDigest = {}; }},
      {"same identity", [](auto& d) { d[2].identityDigest = d[0].identityDigest; }},
      {"same server id", [](auto& d) { d[2].serverId = d[1].serverId; }},
      {"class", [](auto& d) { d[2].connectorClass = 4; }},
      {"no factory", [](auto& d) { d[2].factory = nullptr; }},
      {"limit 2", [](auto& d) { d[2].quota.limits[1] = 1025; }},
      {"limit 1 below 5",
       [](auto& d) {
         d[2].quota.limits[0] = 10;
         d[2].quota.limits[4] = 11;
       }},
  };
  for (const auto& [what, change] : refused) {
    std::vector<ConnectorDefinition> defs = definitions_;
    change(defs);
    const int releasesBefore = counts_.releases;
    auto copied = Manager::copyDefinitions(defs, 64, 24);
    ASSERT_FALSE(copied) << what;
    EXPECT_EQ(copied.error(), Error::InvalidConfig) << what;
    // The first two were retained and are released again.
    EXPECT_EQ(definitions_[0].factory->refCount(), 1u) << what;
    EXPECT_EQ(definitions_[1].factory->refCount(), 1u) << what;
    EXPECT_EQ(counts_.releases, releasesBefore) << what;
  }
  EXPECT_EQ(Manager::copyDefinitions(definitions_, 2, 24).error(), Error::InvalidConfig);
}

TEST_F(ManagerStart, RetainFailureIsResourceLimit) {
  wrap(2);
  definitions_[1].factory->setRefCountForTesting(std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(startError(), Error::ResourceLimit);
  EXPECT_EQ(definitions_[0].factory->refCount(), 1u);
  definitions_[1].factory->setRefCountForTesting(1);
}

}  // namespace
}  // namespace varnell::mcp
