#include <gtest/gtest.h>

#include "engine/interface/session.hpp"
#include "engine/providers/credential.hpp"

namespace varnell::session {
namespace {

// The session's credential cell is what its providers read at every request:
// a replaced credential must be what the next request sends.
TEST(SessionCredentialCell, ReplacingTheCredentialChangesTheProvidersSource) {
  Session s;
  s.setCredential(Secret("sk-first"));
  const auto cell = s.credentialCell();
  ASSERT_NE(cell, nullptr);
  EXPECT_TRUE(cell->copy().equals("sk-first"));

  auto generation = s.replaceCredential("sk-second");
  ASSERT_TRUE(generation);
  EXPECT_EQ(*generation, 2u);
  EXPECT_TRUE(cell->copy().equals("sk-second"));
  EXPECT_TRUE(s.credentialEquals("sk-second"));

  // A refused replacement leaves the cell alone.
  EXPECT_EQ(s.replaceCredential("has space").error(), Error::InvalidCredentialByte);
  EXPECT_TRUE(cell->copy().equals("sk-second"));
}

}  // namespace
}  // namespace varnell::session
