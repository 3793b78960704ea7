#include <gtest/gtest.h>

#include <string>

#include "engine/rules/digest.hpp"

namespace varnell::digest {
namespace {

TEST(DigestSha256Hex, KnownVectors) {
  EXPECT_EQ(std::string(view(sha256Hex(""))),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(std::string(view(sha256Hex("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace varnell::digest
