#include "app/runtime/contract.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(HeaderContract, NamesValuesAndManagedHeaders) {
  struct NameCase {
    std::string name;
    bool valid;
    bool managed;
  };
  const NameCase names[] = {
      {"X-Request-Id", true, false},   {"a!#$%&'*+-.^_`|~9", true, false},
      {"", false, false},              {"Bad Name", false, false},
      {"x:y", false, false},           {"caf\xc3\xa9", false, false},
      {"HOST", true, true},            {"Content-Length", true, true},
      {"transfer-ENCODING", true, true}, {"Connection", true, true},
      {"Keep-Alive", true, true},      {"TE", true, true},
      {"Trailer", true, true},         {"upgrade", true, true},
      {"Proxy-Connection", true, true}, {"Accept-Encoding", true, true},
      {"User-Agent", true, true},      {"Authorization", true, false},
      {"Content-Type", true, false},   {"hosts", true, false},
  };
  for (const NameCase& test : names) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(contract::validHeaderName(test.name), test.valid);
    EXPECT_EQ(contract::isEngineManagedHeader(test.name), test.managed);
  }

  struct ValueCase {
    std::string value;
    bool valid;
  };
  const ValueCase values[] = {
      {"", true},          {"Bearer abc", true},  {"a\tb", true},   {"\xc3\xa9", true},
      {" lead", false},    {"trail ", false},     {"\ttab", false}, {"tab\t", false},
      {"a\r\nb", false},   {"a\x7f", false},      {std::string("a\0b", 3), false},
      {"a\x1f", false},
  };
  for (const ValueCase& test : values) {
    SCOPED_TRACE(test.value);
    EXPECT_EQ(contract::validHeaderValue(test.value), test.valid);
  }
}

}  // namespace
