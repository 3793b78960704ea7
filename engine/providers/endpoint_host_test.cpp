#include "engine/providers/endpoint_host.hpp"

#include <gtest/gtest.h>

#include <string>

namespace varnell::provider {
namespace {

TEST(CheckEndpointHost, OnlyIpLiteralsLowerTheLimit) {
  const std::pair<const char*, bool> cases[] = {
      {"http://127.0.0.1:8080/v1", true},
      {"https://[::1]:443/", true},
      {"http://user:pw@10.0.0.2/x", true},
      {"http://[2001:db8::7]/", true},
      {"http://localhost:8080/", false},
      {"http://[::ffff:127.0.0.1]/", false},
      {"http://[::FFFF:127.0.0.1]/", false},
      {"http://256.1.1.1/", false},
      {"http://01.2.3.4/", false},
      {"http://[fe80::1%en0]/", false},
      {"http://[fe80::1%25en0]/", false},
      {"api.example.com", false},
  };
  for (const auto& [url, lowered] : cases) {
    EndpointLimit limit;
    checkEndpointHost(limit, std::string_view(url));
    EXPECT_EQ(limit.get(), lowered ? 2u : 0u) << url;
  }
  EndpointLimit limit;
  limit.value = 1;
  checkEndpointHost(limit, std::string_view("http://127.0.0.1/"));
  EXPECT_EQ(limit.get(), 1u);  // never raised
  checkEndpointHost(limit, std::nullopt);
  EXPECT_EQ(limit.get(), 1u);
}

TEST(ParseIpv6Literal, Forms) {
  const auto loopback = parseIpv6Literal("::1");
  ASSERT_TRUE(loopback);
  EXPECT_EQ((*loopback)[15], 1);
  const auto mapped = parseIpv6Literal("::ffff:1.2.3.4");
  ASSERT_TRUE(mapped);
  EXPECT_EQ((*mapped)[10], 0xFF);
  EXPECT_EQ((*mapped)[12], 1);
  EXPECT_EQ((*mapped)[15], 4);
  EXPECT_TRUE(parseIpv6Literal("1:2:3:4:5:6:7:8"));
  for (const char* bad : {"", ":", "1::2::3", "1:2:3:4:5:6:7", "1:2:3:4:5:6:7:8:9", "12345::", "g::", "1:"}) {
    EXPECT_FALSE(parseIpv6Literal(bad)) << bad;
  }
}

}  // namespace
}  // namespace varnell::provider

namespace varnell::dialect {
namespace {

TEST(SelectWithOverrides, LongestPrefixOfTheProtocolWins) {
  std::vector<DialectOverride> declarations(4);
  declarations[0] = {0, "ab", builtin(BuiltinDialect::fallback)};
  declarations[1] = {0, "abc-3", messagesDialect()};
  declarations[2] = {1, "abc-3-x", builtin(BuiltinDialect::fallback)};
  declarations[3] = {0, "ABC-3", builtin(BuiltinDialect::fallback)};  // as long: the first wins
  int marker = 0;
  declarations[1].table.context = &marker;
  EXPECT_EQ(selectWithOverrides(declarations, Protocol{0}, std::nullopt, "ABC-3-x").context, &marker);
  const Dialect fallback = selectWithOverrides(declarations, Protocol{0}, std::nullopt, "xyz");
  EXPECT_EQ(fallback.context, select(Protocol{0}, std::nullopt, "xyz").context);
  EXPECT_NE(fallback.context, &marker);
  Dialect resolved;
  const provider::DialectResolver resolver = overrideResolver(&declarations);
  resolver.resolve(resolved, resolver.context, Protocol{0}, std::nullopt, "abc-3-y");
  EXPECT_EQ(resolved.context, &marker);
}

}  // namespace
}  // namespace varnell::dialect
