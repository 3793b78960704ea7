#include "app/files/deliver_file.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(DeliverFile, SafeRelativePaths) {
  const struct {
    std::string path;
    bool ok;
  } cases[] = {
      {"report.txt", true},          {"out/img/a b.png", true},   {std::string(512, 'a'), true},
      {"", false},                   {std::string(513, 'a'), false}, {"/etc/passwd", false},
      {"a//b", false},               {"a/./b", false},            {"../x", false},
      {"dir./x", false},             {"dir /x", false},           {"a\\b", false},
      {"c:x", false},                {"a*b", false},              {"a?b", false},
      {"a\x01" "b", false},          {"a\x7f", false},            {"\xff\xfe", false},
      {"a/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(deliver_file::validatePath(c.path), c.ok) << c.path;
}

TEST(DeliverFile, ReceiptRefusesZeroIdentityAndUnsafeLocator) {
  std::array<std::uint8_t, 16> zero{};
  std::array<std::uint8_t, 16> id{};
  id[15] = 1;
  std::array<std::uint8_t, 32> digest{};
  EXPECT_EQ(deliver_file::Receipt::init(zero, "a.txt", 1, digest).error(),
            deliver_file::Error::InvalidReceipt);
  EXPECT_EQ(deliver_file::Receipt::init(id, "../a.txt", 1, digest).error(),
            deliver_file::Error::InvalidArguments);
  auto receipt = deliver_file::Receipt::init(id, "a.txt", 1, digest);
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->locator, "a.txt");
}

}  // namespace
