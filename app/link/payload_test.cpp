#include "app/link/payload.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/link/error_code.hpp"

namespace {

using namespace harrowby::link;
using payload::Error;
using Bytes = std::vector<std::uint8_t>;

// A small record of the codec's field kinds, declared here the way the
// link's records are: an optional text and a list of u32.
struct Sample {
  bool flag = false;
  std::optional<std::string> note;
  std::vector<std::uint32_t> values;
};

std::size_t encodedSize(const Sample& s) {
  return 1 + (s.note ? 1 + 4 + s.note->size() : 1) + 4 + 4 * s.values.size();
}

void write(payload::Writer& w, const Sample& s) {
  w.boolean(s.flag);
  w.presence(s.note.has_value());
  if (s.note) w.text(*s.note);
  payload::writeList(w, s.values, [&](std::uint32_t v) { w.u32(v); });
}

std::expected<void, Error> read(payload::Reader& r, Sample& s) {
  auto flag = r.boolean();
  if (!flag) return std::unexpected(flag.error());
  s.flag = *flag;
  auto present = r.presence();
  if (!present) return std::unexpected(present.error());
  if (*present) {
    auto note = r.text();
    if (!note) return std::unexpected(note.error());
    s.note = *note;
  }
  return payload::readList(r, s.values, 4, [&](std::uint32_t& v) -> std::expected<void, Error> {
    auto value = r.u32();
    if (!value) return std::unexpected(value.error());
    v = *value;
    return {};
  });
}

Bytes bytesOf(const payload::Buffer& buffer) { return {buffer.data(), buffer.data() + buffer.size()}; }

TEST(LinkPayload, Encodings) {
  Sample absent;
  EXPECT_EQ(bytesOf(*payload::encode(absent)), (Bytes{0, 0, 0, 0, 0, 0}));
  Sample emptyText{true, std::string(), {7, 0x01020304}};
  EXPECT_EQ(bytesOf(*payload::encode(emptyText)),
            (Bytes{1, 1, 0, 0, 0, 0, 2, 0, 0, 0, 7, 0, 0, 0, 4, 3, 2, 1}));
  const auto back = payload::decodeExact<Sample>(bytesOf(*payload::encode(emptyText)));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->note, std::string());
  EXPECT_EQ(back->values, (std::vector<std::uint32_t>{7, 0x01020304}));

  // An empty text alone is four bytes of 0.
  std::uint8_t out[4] = {9, 9, 9, 9};
  payload::Writer writer(out);
  writer.text("");
  writer.finish();
  EXPECT_EQ(Bytes(out, out + 4), (Bytes{0, 0, 0, 0}));
}

TEST(LinkPayload, DecodingFailures) {
  struct Case {
    const char* name;
    Bytes bytes;
    Error error;
  };
  const Case cases[] = {
      {"nothing", {}, Error::Truncated},
      {"boolean 2", {2, 0, 0, 0, 0, 0}, Error::Malformed},
      {"presence byte 2", {0, 2, 0, 0, 0, 0}, Error::Malformed},
      {"text longer than the bytes", {0, 1, 5, 0, 0, 0, 'a', 'b'}, Error::Truncated},
      {"count 3 over 2 elements", {0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0}, Error::Truncated},
      {"a huge count", {0, 0, 0xff, 0xff, 0xff, 0xff, 1, 0, 0, 0}, Error::Truncated},
      {"one byte too many", {0, 0, 0, 0, 0, 0, 0}, Error::TrailingBytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = payload::decodeExact<Sample>(c.bytes);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), c.error) << payload::errorName(decoded.error());
  }
  // Nested, the same bytes decode and leave the extra byte to the next field.
  const Bytes withExtra = {0, 0, 0, 0, 0, 0, 7};
  payload::Reader reader(withExtra);
  Sample nested;
  ASSERT_TRUE(read(reader, nested));
  EXPECT_EQ(reader.used(), 6u);
}

TEST(LinkPayload, BufferWipesAndMoves) {
  auto buffer = payload::Buffer::copyOf(Bytes{1, 2, 3});
  ASSERT_TRUE(buffer);
  payload::Buffer moved = std::move(*buffer);
  EXPECT_TRUE(buffer->empty());
  EXPECT_EQ(bytesOf(moved), (Bytes{1, 2, 3}));
  moved.reset();
  EXPECT_TRUE(moved.empty());
  auto empty = payload::Buffer::allocate(0);
  ASSERT_TRUE(empty);
  EXPECT_NE(empty->data(), nullptr);
}

// ---- Control messages ----

TEST(LinkControl, Decoding) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<Error> error;
    control::Message message;
  };
  const Bytes eight(8, 0);
  auto with = [](std::uint8_t tag, std::size_t size) {
    Bytes out(size, 0);
    out[0] = tag;
    if (size > 1) out[1] = 5;
    return out;
  };
  const Case cases[] = {
      {"credit", with(0, 17), std::nullopt, {control::Tag::credit, 5, 0}},
      {"ping", with(1, 9), std::nullopt, {control::Tag::ping, 5, 0}},
      {"pong", with(2, 9), std::nullopt, {control::Tag::pong, 5, 0}},
      {"withdrawal", with(3, 9), std::nullopt, {control::Tag::withdrawal, 5, 0}},
      {"ping of 17 bytes", with(1, 17), Error::TrailingBytes, {}},
      {"credit of 9 bytes", with(0, 9), Error::Truncated, {}},
      {"tag 4", with(4, 9), Error::Malformed, {}},
      {"no bytes", {}, Error::Truncated, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = payload::decodeExact<control::Message>(c.bytes);
    if (c.error) {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error(), *c.error);
    } else {
      ASSERT_TRUE(decoded);
      EXPECT_EQ(decoded->tag, c.message.tag);
      EXPECT_EQ(decoded->first, c.message.first);
      EXPECT_EQ(bytesOf(*payload::encode(*decoded)), c.bytes);
    }
  }
  const auto credit =
      bytesOf(*payload::encode(control::Message{control::Tag::credit, 0x0102, 0x0304}));
  EXPECT_EQ(credit, (Bytes{0, 2, 1, 0, 0, 0, 0, 0, 0, 4, 3, 0, 0, 0, 0, 0, 0}));
}

TEST(LinkControl, CreditRule) {
  control::CreditRule rule;
  EXPECT_FALSE(rule.due(true));  // nothing consumed yet
  for (int i = 0; i < 63; ++i) rule.consumed(10);
  EXPECT_FALSE(rule.due(false));
  rule.consumed(10);
  auto credit = rule.due(false);
  ASSERT_TRUE(credit);
  EXPECT_EQ(credit->tag, control::Tag::credit);
  EXPECT_EQ(credit->first, 64u);
  EXPECT_EQ(credit->second, 640u);
  // Not queued: still due, and the next one carries the newer totals.
  rule.consumed(5);
  credit = rule.due(false);
  ASSERT_TRUE(credit);
  EXPECT_EQ(credit->first, 65u);
  rule.sent(*credit);
  EXPECT_FALSE(rule.due(false));
  EXPECT_FALSE(rule.due(true));
  // Bytes alone, and a queue that just became empty.
  rule.consumed(4'194'304);
  EXPECT_TRUE(rule.due(false));
  rule.sent(*rule.due(false));
  rule.consumed(1);
  EXPECT_FALSE(rule.due(false));
  credit = rule.due(true);
  ASSERT_TRUE(credit);
  EXPECT_EQ(credit->first, 67u);
  EXPECT_EQ(credit->second, 645u + 4'194'304u + 1u);

  control::Granted granted;
  EXPECT_TRUE(granted.raise({control::Tag::credit, 10, 100}));
  EXPECT_FALSE(granted.raise({control::Tag::credit, 9, 100}));  // late or repeated
  EXPECT_EQ(granted.events, 10u);
  EXPECT_TRUE(granted.raise({control::Tag::credit, 9, 200}));
  EXPECT_EQ(granted.events, 10u);
  EXPECT_EQ(granted.bytes, 200u);
}

// ---- Wire error codes ----

TEST(LinkErrorCode, Table) {
  using error_code::PortError;
  struct Case {
    std::uint16_t code;
    std::optional<PortError> error;
    bool inRecords;
  };
  const Case cases[] = {
      {0, std::nullopt, false},
      {1, PortError::InvalidLimits, true},
      {4, PortError::InvalidCatalogQuery, true},
      {38, PortError::PermissionModeBudgetRequired, true},
      {39, PortError::QueueFull, true},
      {71, PortError::LogicalSessionConflict, true},
      {72, PortError::RewindFailed, true},
      {73, PortError::DependencyUnreachable, true},
      {75, PortError::InstructionsUpdateFailed, true},
      {76, std::nullopt, false},
      {999, std::nullopt, false},
      {1000, PortError::OutOfMemory, false},
      {1001, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(error_code::decode(c.code), c.error);
    EXPECT_EQ(error_code::decodeContract(c.code).has_value(), c.inRecords);
    if (c.error) {
      EXPECT_EQ(error_code::encode(*c.error), c.code);
    }
  }
  EXPECT_EQ(error_code::name(PortError::McpConfigurationApplyUncertain),
            "McpConfigurationApplyUncertain");
  // Every code from 1 to 75 names an error of its own.
  for (std::uint16_t code = 1; code <= 75; ++code) {
    ASSERT_TRUE(error_code::decode(code));
    EXPECT_NE(error_code::name(*error_code::decode(code)), "unknown") << code;
  }
}

}  // namespace
