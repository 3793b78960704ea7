#include "engine/permissions/permissions.hpp"

#include <gtest/gtest.h>

#include <string>

namespace varnell::permissions {
namespace {

TEST(CommandObligations, RecordTheCallThatCarriesThemOut) {
  CommandObligations obligations = {
      {"npm test", false, "", false},
      {"make", true, "", false},  // already met: left alone
      {"cargo build", false, "", false},
  };
  markCommandObligations(obligations, "call-1", R"("cd app && npm test -- --ci")");
  EXPECT_TRUE(obligations[0].callRecorded);
  EXPECT_EQ(obligations[0].recordedCallId, "call-1");
  EXPECT_FALSE(obligations[1].callRecorded);
  EXPECT_FALSE(obligations[2].callRecorded);

  // A later matching call replaces the id; a matching command of a met
  // obligation still records nothing.
  markCommandObligations(obligations, "call-2", R"("make && npm test")");
  EXPECT_EQ(obligations[0].recordedCallId, "call-2");
  EXPECT_FALSE(obligations[1].callRecorded);

  const std::string longest(kMaxObligationCallIdBytes, 'i');
  markCommandObligations(obligations, longest, R"("cargo build")");
  EXPECT_EQ(obligations[2].recordedCallId, longest);

  CommandObligations fresh = {{"ls", false, "", false}};
  markCommandObligations(fresh, longest + "i", R"("ls")");
  markCommandObligations(fresh, "", R"("ls")");
  EXPECT_FALSE(fresh[0].callRecorded);
  EXPECT_TRUE(fresh[0].recordedCallId.empty());
}

}  // namespace
}  // namespace varnell::permissions
