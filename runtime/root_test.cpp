#include "runtime/root.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "engine/base/test_support.hpp"

namespace root {
namespace {

using debug::root::Field;
using debug::root::FieldValue;
using debug::root::TraceEvent;

std::string jsonString(std::string_view bytes) {
  char buffer[256];
  FixedWriter writer(buffer);
  writeJsonString(writer, bytes);
  return std::string(writer.text());
}

std::string fieldValue(const FieldValue& value) {
  char buffer[256];
  FixedWriter writer(buffer);
  formatFieldValueJson(writer, value);
  return std::string(writer.text());
}

TEST(RootJson, StringEscapes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain / text", R"("plain / text")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string_view("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\xC3\xA9\xFF", "\"\xC3\xA9\xFF\""},  // every other byte unchanged
      {"", R"("")"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(jsonString(input), expected);
}

TEST(RootJson, FieldValues) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<FieldValue, std::string_view> cases[] = {
      {FieldValue::string("a\tb"), R"("a\tb")"},
      {FieldValue::boolean(true), "true"},
      {FieldValue::boolean(false), "false"},
      {FieldValue::signedInteger(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {FieldValue::unsignedInteger(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {FieldValue::floating(0.1), "0.1"},
      {FieldValue::floating(-2.5e-300), "-2.5e-300"},
      {FieldValue::floating(3.0), "3"},
      {FieldValue::floating(nan), "null"},
      {FieldValue::floating(-inf), "null"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(fieldValue(value), expected);
}

TEST(RootText, OneLineBoundedForm) {
  const Field fields[] = {{"path", FieldValue::string("/tmp/a b")}, {"ok", FieldValue::boolean(true)}};
  TraceEvent event;
  event.timestamp = -5;
  event.name = "frame.draw";
  event.message = "two\nlines";
  event.fields = fields;
  event.spanId = 3;
  event.duration = 1500;
  event.inlineField = Field{"window", FieldValue::unsignedInteger(1)};
  event.level = debug::root::Level::warn;
  event.kind = debug::root::Kind::span_end;
  char buffer[debug::root::kLineBytes];
  EXPECT_EQ(formatTextBounded(event, buffer),
            R"(-5 warn span_end frame.draw message="two\nlines" span_id=3 duration_ns=1500 window=1 path="/tmp/a b" ok=true)");

  const std::string huge(5000, 'm');
  event.message = huge;
  std::string_view text = formatTextBounded(event, buffer);
  EXPECT_LE(text.size(), kTextFormBytes);
  EXPECT_TRUE(text.starts_with("-5 warn span_end frame.draw")) << text.substr(0, 40);
  EXPECT_EQ(text.find('\n'), std::string_view::npos);
}

TEST(RootTracing, TheSettingChoosesDirectoryAndFormat) {
  varnell::testing::TempDir dir("tracing-");
  EXPECT_EQ(setupTracing(std::string_view(""), std::nullopt, dir.path()), nullptr);
  EXPECT_FALSE(debug::root::panic_state.enabled());
  EXPECT_EQ(setupTracing(std::nullopt, std::nullopt, std::nullopt), nullptr);
  EXPECT_EQ(setupTracing(std::nullopt, std::nullopt, "/" + std::string(1024, 'd')), nullptr);

  TraceEvent event;
  event.timestamp = 7;
  event.name = "tick";
  {
    auto tracing = setupTracing(dir / "from-setting", "text", dir / "from-option");
    ASSERT_NE(tracing, nullptr);
    EXPECT_TRUE(debug::root::panic_state.enabled());
    EXPECT_EQ(tracing->sink().write(event), 0);
  }
  EXPECT_FALSE(debug::root::panic_state.enabled());
  EXPECT_EQ(varnell::testing::readText(dir / "from-setting/tavrix.jsonl"), "7 info event tick\n");
  {
    auto tracing = setupTracing(std::nullopt, "json", dir / "from-option");
    ASSERT_NE(tracing, nullptr);
    EXPECT_EQ(tracing->sink().write(event), 0);
  }
  EXPECT_EQ(varnell::testing::readText(dir / "from-option/tavrix.jsonl"),
            R"({"timestamp_ns":7,"level":"info","kind":"event","name":"tick","fields":{}})"
            "\n");
}

}  // namespace
}  // namespace root
