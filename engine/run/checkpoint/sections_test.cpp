// The four rebuilt checkpoint sections and the MCP selection fingerprint.
#include "engine/run/checkpoint/sections.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/base/tool_digest.hpp"

namespace varnell::checkpoint {
namespace {

using Bytes32 = std::array<std::uint8_t, 32>;

Bytes32 filled(std::uint8_t value) {
  Bytes32 out;
  out.fill(value);
  return out;
}

std::uint64_t readLe(const std::string& bytes, std::size_t at, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value |= std::uint64_t{static_cast<std::uint8_t>(bytes[at + i])} << (8 * i);
  return value;
}

Bytes32 sha256(std::string_view bytes) {
  auto hasher = tools::Sha256::create();
  hasher->update(bytes);
  return hasher->finish();
}

std::string_view view(const Bytes32& digest) { return {reinterpret_cast<const char*>(digest.data()), 32}; }

// ---- goal ----------------------------------------------------------------------------

TEST(GoalSection, LayoutAndAbsence) {
  EXPECT_EQ(encodeGoalSection(nullptr).value(), "");
  goal::Goal absent;
  EXPECT_EQ(encodeGoalSection(&absent).value(), "");

  goal::Goal g;
  g.present = true;
  std::memcpy(g.id.data(), "0123456789abcdef01234567", 24);
  g.status = 2;
  g.tokensUsed = 7;
  g.timeUsedMs = 8;
  g.createdAtMs = -1;
  g.updatedAtMs = 10;
  const std::string empty = encodeGoalSection(&g).value();
  ASSERT_EQ(empty.size(), 80u);
  EXPECT_EQ(empty.substr(0, 8), std::string("R23GOAL\0", 8));
  EXPECT_EQ(empty[8], 2);
  EXPECT_EQ(empty[9], 0);   // no token budget
  EXPECT_EQ(readLe(empty, 40, 8), 0u);
  EXPECT_EQ(readLe(empty, 12, 4), 0u);
  EXPECT_EQ(empty.substr(16, 24), "0123456789abcdef01234567");
  EXPECT_EQ(readLe(empty, 48, 8), 7u);
  EXPECT_EQ(readLe(empty, 56, 8), 8u);
  EXPECT_EQ(readLe(empty, 64, 8), ~std::uint64_t{0});
  EXPECT_EQ(readLe(empty, 72, 8), 10u);

  g.objective = "ship it";
  g.tokenBudget = 5000;
  const std::string full = encodeGoalSection(&g).value();
  ASSERT_EQ(full.size(), 87u);
  EXPECT_EQ(full[9], 1);
  EXPECT_EQ(readLe(full, 12, 4), 7u);
  EXPECT_EQ(readLe(full, 40, 8), 5000u);
  EXPECT_EQ(full.substr(80), "ship it");
}

// ---- MCP selection --------------------------------------------------------------------

mcp::SelectedTool tool(std::string name, std::uint8_t identity, std::uint8_t schema = 0x22,
                       std::uint8_t protocol = 0) {
  mcp::SelectedTool t;
  t.modelName = std::move(name);
  t.toolNamespace = "ns";
  t.canonicalName = "canonical";
  t.serverBindingIdentity = filled(identity);
  t.schemaFingerprint = filled(schema);
  t.permissionBinding = filled(0x33);
  t.negotiatedProtocol = protocol;
  return t;
}

Bytes32 fingerprintOf(const std::vector<mcp::SelectedTool>& tools) {
  std::vector<mcp::FingerprintEntry> entries;
  for (const auto& t : tools) entries.push_back({t.modelName, t.serverBindingIdentity, t.schemaFingerprint});
  return mcp::SessionSelection::computeFingerprint(entries).value();
}

mcp::SessionSelection selectionOf(std::vector<mcp::SelectedTool> tools) {
  mcp::SessionSelection s;
  s.catalogGeneration = 4;
  s.catalogDigest = filled(0x44);
  s.tools = std::move(tools);
  if (s.tools.size() <= mcp::kMaxSelectedTools) s.selectionFingerprint = fingerprintOf(s.tools);
  return s;
}

TEST(SelectionFingerprint, CoversNamesIdentitiesAndSchemasInAnyOrder) {
  std::string label(32, '\0');
  std::copy(mcp::kSelectionFingerprintLabel.begin(), mcp::kSelectionFingerprintLabel.end(), label.begin());
  EXPECT_EQ(fingerprintOf({}), sha256(label));

  const std::vector<mcp::SelectedTool> base = {tool("read", 1), tool("write", 2), tool("list", 3)};
  const Bytes32 fp = fingerprintOf(base);
  // By hand: the tool digests sorted, after the label field.
  std::vector<Bytes32> digests;
  for (const auto& t : base) {
    digests.push_back(sha256(std::string(view(t.serverBindingIdentity)) + t.modelName +
                             std::string(view(t.schemaFingerprint))));
  }
  std::sort(digests.begin(), digests.end());
  std::string input = label;
  for (const auto& d : digests) input += view(d);
  EXPECT_EQ(fp, sha256(input));

  EXPECT_EQ(fingerprintOf({base[2], base[0], base[1]}), fp);
  std::vector<mcp::SelectedTool> protocol = base;
  protocol[1].negotiatedProtocol = 4;
  EXPECT_EQ(fingerprintOf(protocol), fp);
  std::vector<mcp::SelectedTool> changed = base;
  changed[0].modelName = "reae";
  EXPECT_NE(fingerprintOf(changed), fp);
  changed = base;
  changed[1].serverBindingIdentity[31] ^= 1;
  EXPECT_NE(fingerprintOf(changed), fp);
  changed = base;
  changed[2].schemaFingerprint[0] ^= 1;
  EXPECT_NE(fingerprintOf(changed), fp);
}

TEST(McpSelectionSection, LayoutOfAnEmptyAndOfAOneToolSelection) {
  EXPECT_EQ(encodeMcpSelectionSection(nullptr).value(), "");
  const mcp::SessionSelection none = selectionOf({});
  const std::string empty = encodeMcpSelectionSection(&none).value();
  ASSERT_EQ(empty.size(), 96u);
  EXPECT_EQ(empty.substr(0, 8), std::string("MCPSEL\0\0", 8));
  EXPECT_EQ(readLe(empty, 16, 8), 4u);
  EXPECT_EQ(empty.substr(56, 32), view(fingerprintOf({})));

  const mcp::SessionSelection one = selectionOf({tool("grep", 9, 0x55, 3)});
  const std::string bytes = encodeMcpSelectionSection(&one).value();
  ASSERT_EQ(bytes.size(), 96u + 72u + 4u);
  EXPECT_EQ(readLe(bytes, 8, 8), 0u);
  EXPECT_EQ(bytes.substr(24, 32), view(filled(0x44)));
  EXPECT_EQ(readLe(bytes, 88, 4), 1u);
  EXPECT_EQ(readLe(bytes, 92, 4), 0u);
  EXPECT_EQ(bytes.substr(96, 32), view(filled(9)));
  EXPECT_EQ(bytes.substr(128, 32), view(filled(0x55)));
  EXPECT_EQ(readLe(bytes, 160, 4), 4u);
  EXPECT_EQ(bytes[164], 3);  // protocol codes 3 and 4 are written as they are
  EXPECT_EQ(bytes.substr(165, 3), std::string(3, '\0'));
  EXPECT_EQ(bytes.substr(168), "grep");
}

TEST(McpSelectionSection, RefusesSelectionsThatCannotBeRestored) {
  struct Case {
    const char* name;
    std::vector<mcp::SelectedTool> tools;
    bool ok;
  };
  const Case cases[] = {
      {"name of 256 bytes", {tool(std::string(256, 'n'), 1)}, true},
      {"name of 257 bytes", {tool(std::string(257, 'n'), 1)}, false},
      {"empty name", {tool("", 1)}, false},
      {"byte 127", {tool("a\x7f", 1)}, true},
      {"byte 31", {tool("a\x1f", 1)}, false},
      {"tab, carriage return, line feed", {tool("a\tb\rc\nd", 1)}, true},
      {"not UTF-8", {tool("a\xff", 1)}, false},
      {"identity all zero", {tool("a", 0)}, false},
      {"schema all zero", {tool("a", 1, 0)}, false},
      {"same name on another binding", {tool("a", 1), tool("a", 2)}, true},
      {"same name on the same binding", {tool("a", 1), tool("b", 1), tool("a", 1, 0x23)}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const mcp::SessionSelection s = selectionOf(c.tools);
    auto section = encodeMcpSelectionSection(&s);
    EXPECT_EQ(section.has_value(), c.ok);
    if (!c.ok && !section) {
      EXPECT_EQ(section.error(), Error::InvalidState);
    }
  }

  mcp::SessionSelection generationZero = selectionOf({tool("a", 1)});
  generationZero.catalogGeneration = 0;
  EXPECT_EQ(encodeMcpSelectionSection(&generationZero).error(), Error::InvalidState);
  mcp::SessionSelection stale = selectionOf({tool("a", 1), tool("b", 2)});
  stale.tools[1].modelName = "c";  // the fingerprint no longer matches
  EXPECT_EQ(encodeMcpSelectionSection(&stale).error(), Error::InvalidState);
}

TEST(McpSelectionSection, ToolCountAndSizeLimits) {
  std::vector<mcp::SelectedTool> tools;
  for (int i = 0; i < 1025; ++i) tools.push_back(tool("t" + std::to_string(i), 1));
  const mcp::SessionSelection over = selectionOf(tools);  // refused before any fingerprint
  EXPECT_EQ(encodeMcpSelectionSection(&over).error(), Error::InvalidState);
  tools.pop_back();
  const mcp::SessionSelection full = selectionOf(tools);
  EXPECT_TRUE(encodeMcpSelectionSection(&full).has_value());

  // The largest selection the entry limits allow, 1024 tools of 256-byte
  // names, is 335,968 bytes: within the 2 MiB cap.
  std::vector<mcp::SelectedTool> longest;
  for (int i = 0; i < 1024; ++i) {
    std::string name = std::to_string(i);
    name.resize(256, 'x');
    longest.push_back(tool(std::move(name), 1));
  }
  const mcp::SessionSelection largest = selectionOf(std::move(longest));
  EXPECT_EQ(encodeMcpSelectionSection(&largest).value().size(), 335968u);
  // The cap itself: a section of exactly the cap passes, one byte more is a
  // resource limit.
  EXPECT_TRUE(encodeMcpSelectionSection(&largest, 335968).has_value());
  EXPECT_EQ(encodeMcpSelectionSection(&largest, 335967).error(), Error::ResourceLimit);
}

// ---- permissions ----------------------------------------------------------------------

permissions::Grant grant(std::string name, permissions::ToolNamespace ns = permissions::ToolNamespace::builtin) {
  permissions::Grant g;
  g.toolName = std::move(name);
  g.toolNamespace = ns;
  g.toolBindingDigest = ns == permissions::ToolNamespace::builtin ? Bytes32{} : filled(0x61);
  g.targetDigest = filled(0x62);
  g.ruleIdDigest = filled(0x63);
  g.policyGeneration = 3;
  return g;
}

TEST(PermissionSection, LayoutOfTheHeaderAndOfAGrant) {
  const Bytes32 fp = filled(0x70);
  const permissions::SessionGrants none(1);
  const std::string empty = encodePermissionSection(4, none, fp).value();
  ASSERT_EQ(empty.size(), 96u);
  EXPECT_EQ(empty.substr(0, 8), std::string("R6PERM\0\0", 8));
  EXPECT_EQ(readLe(empty, 8, 2), 1u);
  EXPECT_EQ(empty[10], 4);
  EXPECT_EQ(readLe(empty, 12, 4), 0u);
  EXPECT_EQ(readLe(empty, 16, 8), 1u);
  EXPECT_EQ(empty.substr(24, 32), view(fp));
  EXPECT_EQ(empty.substr(56, 40), std::string(40, '\0'));

  permissions::Grant g = grant("mcp__fs__read", permissions::ToolNamespace::mcp);
  g.decision = permissions::GrantDecision::deny;
  g.scope = permissions::GrantScope::fileTarget;
  const permissions::SessionGrants one(7, {g});
  const std::string bytes = encodePermissionSection(0, one, fp).value();
  ASSERT_EQ(bytes.size(), 96u + 112u + 13u);
  EXPECT_EQ(readLe(bytes, 16, 8), 7u);
  EXPECT_EQ(bytes[96], 0);   // deny
  EXPECT_EQ(bytes[97], 2);   // mcp
  EXPECT_EQ(bytes[98], 1);   // file_target
  EXPECT_EQ(bytes[99], 0);
  EXPECT_EQ(readLe(bytes, 100, 4), 13u);
  EXPECT_EQ(bytes.substr(104, 32), view(filled(0x61)));
  EXPECT_EQ(bytes.substr(136, 32), view(filled(0x62)));
  EXPECT_EQ(bytes.substr(168, 32), view(filled(0x63)));
  EXPECT_EQ(bytes.substr(200, 8), std::string(8, '\0'));
  EXPECT_EQ(bytes.substr(208), "mcp__fs__read");
}

TEST(PermissionSection, ModesGenerationsAndGrantCounts) {
  const Bytes32 fp{};
  const permissions::SessionGrants none(1);
  for (std::uint8_t mode : {0, 1, 3, 4, 5}) EXPECT_TRUE(encodePermissionSection(mode, none, fp)) << int(mode);
  for (std::uint8_t mode : {2, 6, 7, 8}) {
    EXPECT_EQ(encodePermissionSection(mode, none, fp).error(), Error::Corrupt) << int(mode);
  }
  const permissions::SessionGrants generationZero(0);
  EXPECT_EQ(encodePermissionSection(0, generationZero, fp).error(), Error::Corrupt);

  std::vector<permissions::Grant> list;
  for (int i = 0; i < 128; ++i) list.push_back(grant("Tool" + std::to_string(i)));
  const permissions::SessionGrants full(2, list);
  auto section = encodePermissionSection(0, full, fp);
  ASSERT_TRUE(section.has_value());
  EXPECT_EQ(readLe(*section, 12, 4), 128u);
  list.push_back(grant("Tool128"));
  const permissions::SessionGrants over(2, list);
  EXPECT_EQ(encodePermissionSection(0, over, fp).error(), Error::Corrupt);
}

// ---- Skills ----------------------------------------------------------------------------

std::string hex64(int seed) {
  static const char digits[] = "0123456789abcdef";
  std::string out(64, '0');
  for (int i = 0; i < 64; ++i) out[static_cast<std::size_t>(i)] = digits[(seed + i) % 16];
  return out;
}

struct BoundCatalog {
  std::shared_ptr<skills::Catalog> catalog = std::make_shared<skills::Catalog>();
  skills::SessionSkillBinding binding;

  explicit BoundCatalog(std::size_t count) {
    catalog->revision = hex64(1);
    for (std::size_t i = 0; i < count; ++i) {
      skills::CatalogEntry entry;
      entry.skillId = hex64(static_cast<int>(i));
      entry.name = "skill" + std::to_string(i);
      catalog->entries.push_back(std::move(entry));
      binding.policy.values.push_back(static_cast<std::uint8_t>(i % 2));
    }
    binding.bound = true;
    binding.catalog = catalog;
    binding.policy.catalog = catalog.get();
  }
};

TEST(SkillSection, LayoutAndCounts) {
  EXPECT_EQ(encodeSkillSection(nullptr, nullptr).value(), "");
  BoundCatalog empty(0);
  const std::string header = encodeSkillSection(empty.catalog.get(), &empty.binding).value();
  ASSERT_EQ(header.size(), 80u);
  EXPECT_EQ(header.substr(0, 8), std::string("R6SKILL\0", 8));
  EXPECT_EQ(readLe(header, 8, 2), 1u);
  EXPECT_EQ(readLe(header, 10, 2), 0u);
  EXPECT_EQ(readLe(header, 12, 4), 0u);
  EXPECT_EQ(header.substr(16, 64), hex64(1));

  BoundCatalog two(2);
  const std::string bytes = encodeSkillSection(two.catalog.get(), &two.binding).value();
  ASSERT_EQ(bytes.size(), 80u + 144u);
  EXPECT_EQ(readLe(bytes, 12, 4), 2u);
  EXPECT_EQ(bytes.substr(80, 64), hex64(0));
  EXPECT_EQ(bytes[144], 0);
  EXPECT_EQ(bytes.substr(145, 7), std::string(7, '\0'));
  EXPECT_EQ(bytes.substr(152, 64), hex64(1));
  EXPECT_EQ(bytes[216], 1);

  BoundCatalog full(1024);
  EXPECT_TRUE(encodeSkillSection(full.catalog.get(), &full.binding).has_value());
  BoundCatalog over(1025);
  EXPECT_EQ(encodeSkillSection(over.catalog.get(), &over.binding).error(), Error::ResourceLimit);
}

TEST(SkillSection, RefusesBindingsThatDoNotFitTheirCatalog) {
  BoundCatalog bound(3);
  EXPECT_EQ(encodeSkillSection(bound.catalog.get(), nullptr).error(), Error::InvalidState);
  EXPECT_EQ(encodeSkillSection(nullptr, &bound.binding).error(), Error::InvalidState);

  BoundCatalog other(3);
  EXPECT_EQ(encodeSkillSection(other.catalog.get(), &bound.binding).error(), Error::InvalidState);
  BoundCatalog shortTable(3);
  shortTable.binding.policy.values.pop_back();
  EXPECT_EQ(encodeSkillSection(shortTable.catalog.get(), &shortTable.binding).error(), Error::InvalidState);

  BoundCatalog upperRevision(1);
  upperRevision.catalog->revision[5] = 'A';
  EXPECT_EQ(encodeSkillSection(upperRevision.catalog.get(), &upperRevision.binding).error(),
            Error::InvalidState);
  BoundCatalog upperId(2);
  upperId.catalog->entries[1].skillId[63] = 'F';
  EXPECT_EQ(encodeSkillSection(upperId.catalog.get(), &upperId.binding).error(), Error::InvalidState);
  BoundCatalog shortId(1);
  shortId.catalog->entries[0].skillId.pop_back();
  EXPECT_EQ(encodeSkillSection(shortId.catalog.get(), &shortId.binding).error(), Error::InvalidState);
}

TEST(SectionText, ControlBytesLengthAndEncoding) {
  EXPECT_TRUE(checkSectionText("a\tb\nc\rd\x7f", 256));
  EXPECT_TRUE(checkSectionText(std::string(4, 'x'), 4));
  EXPECT_EQ(checkSectionText(std::string(5, 'x'), 4).error(), Error::InvalidValue);
  EXPECT_EQ(checkSectionText("", 4).error(), Error::InvalidValue);
  EXPECT_EQ(checkSectionText(std::string("a\0b", 3), 4).error(), Error::InvalidValue);
  EXPECT_EQ(checkSectionText("\xc3", 4).error(), Error::InvalidValue);
}

}  // namespace
}  // namespace varnell::checkpoint
