// The permission policy fingerprint.
#include "engine/permissions/rules.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "engine/base/tool_digest.hpp"

namespace varnell::permissions::rules {
namespace {

struct Policy {
  std::vector<std::string> allow{"Read"};
  std::vector<std::string> ask{"Bash"};
  std::vector<std::string> deny{"Write", "Edit"};
  std::vector<std::string> tools{"Read", "Bash", "ReadArtifact"};
  bool withRules = true;
  PolicyInput input() const {
    PolicyInput in;
    in.mode = 1;
    if (withRules) in.rules = RuleLists{allow, ask, deny};
    in.workingDirectory = "/work/project";
    in.homeDirectory = "/work";
    in.shellPolicy = 2;
    in.toolNames = tools;
    return in;
  }
};

void lengthPrefixed(std::string& out, std::string_view text) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((text.size() >> (8 * i)) & 0xFF));
  out.append(text);
}

TEST(PolicyFingerprint, HashesTheDocumentedInputInSortedLists) {
  Policy p;
  std::string input("varnell-r6-policy-fingerprint\0\x01", 31);
  lengthPrefixed(input, "/work/project");
  lengthPrefixed(input, "/work");
  input.push_back('\x02');
  auto list = [&](std::string_view name, std::vector<std::string> entries) {
    std::sort(entries.begin(), entries.end());
    lengthPrefixed(input, name);
    std::string count;
    lengthPrefixed(count, "");
    count[0] = static_cast<char>(entries.size());
    input.append(count);
    for (const auto& e : entries) lengthPrefixed(input, e);
  };
  list("deny", p.deny);
  list("ask", p.ask);
  list("allow", p.allow);
  list("tools", p.tools);
  auto hasher = tools::Sha256::create();
  hasher->update(input);
  EXPECT_EQ(policyFingerprint(p.input()).value(), hasher->finish());
}

TEST(PolicyFingerprint, OrderDoesNotMatterEveryFieldDoes) {
  const Policy base;
  const Fingerprint fp = policyFingerprint(base.input()).value();
  Policy reordered;
  std::reverse(reordered.deny.begin(), reordered.deny.end());
  std::reverse(reordered.tools.begin(), reordered.tools.end());
  EXPECT_EQ(policyFingerprint(reordered.input()).value(), fp);

  const std::vector<std::function<void(Policy&, PolicyInput&)>> changes = {
      [](Policy&, PolicyInput& in) { in.mode = 5; },
      [](Policy&, PolicyInput& in) { in.workingDirectory = "/work/other"; },
      [](Policy&, PolicyInput& in) { in.homeDirectory = ""; },
      [](Policy&, PolicyInput& in) { in.shellPolicy = 1; },
      [](Policy& p, PolicyInput& in) {
        p.withRules = false;
        in = p.input();
      },
      [](Policy& p, PolicyInput& in) {
        std::swap(p.allow, p.ask);  // the same texts under other names
        in = p.input();
      },
      [](Policy& p, PolicyInput& in) {
        p.tools.push_back("Grep");
        in = p.input();
      },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    SCOPED_TRACE(i);
    Policy p;
    PolicyInput in = p.input();
    changes[i](p, in);
    EXPECT_NE(policyFingerprint(in).value(), fp);
  }
}

TEST(PolicyFingerprint, Refusals) {
  struct Case {
    const char* name;
    std::function<void(Policy&, PolicyInput&)> change;
    Error error;
  };
  const Case cases[] = {
      {"internal mode", [](Policy&, PolicyInput& in) { in.mode = 6; }, Error::InvalidIdentity},
      {"no working directory", [](Policy&, PolicyInput& in) { in.workingDirectory = ""; }, Error::InvalidIdentity},
      {"home not UTF-8", [](Policy&, PolicyInput& in) { in.homeDirectory = "\xff"; }, Error::InvalidIdentity},
      {"empty rule",
       [](Policy& p, PolicyInput& in) {
         p.ask.push_back("");
         in = p.input();
       },
       Error::InvalidIdentity},
      {"rule above 64 KiB",
       [](Policy& p, PolicyInput& in) {
         p.allow.push_back(std::string(65537, 'r'));
         in = p.input();
       },
       Error::InvalidIdentity},
      {"1025 rules",
       [](Policy& p, PolicyInput& in) {
         p.allow.assign(1022, "x");
         in = p.input();
       },
       Error::ResourceLimit},
      {"rules above 1 MiB",
       [](Policy& p, PolicyInput& in) {
         p.allow.assign(17, std::string(65536, 'r'));
         in = p.input();
       },
       Error::ResourceLimit},
      {"tool name of 513 bytes",
       [](Policy& p, PolicyInput& in) {
         p.tools.push_back(std::string(513, 't'));
         in = p.input();
       },
       Error::InvalidIdentity},
      {"1025 tools",
       [](Policy& p, PolicyInput& in) {
         p.tools.assign(1025, "t");
         in = p.input();
       },
       Error::ResourceLimit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Policy p;
    PolicyInput in = p.input();
    c.change(p, in);
    auto fp = policyFingerprint(in);
    ASSERT_FALSE(fp.has_value());
    EXPECT_EQ(fp.error(), c.error);
  }
  Policy limits;
  limits.allow.assign(1021, "x");  // 1021 + 1 + 2 = 1024
  limits.tools.assign(1024, "t");
  EXPECT_TRUE(policyFingerprint(limits.input()).has_value());
}

}  // namespace
}  // namespace varnell::permissions::rules
