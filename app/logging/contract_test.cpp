#include "app/logging/contract.hpp"

#include <gtest/gtest.h>

#include <string>

namespace contract {
namespace {

TEST(LanguageTag, WellFormedTagsKeepTheirTextOthersBecomeInvalid) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"en-US", true},
      {"zh-Hant-TW", true},
      {"de-DE-1996", true},
      {"x-whatever", true},
      {"i-klingon", true},
      {"sgn-CH-DE", true},
      {"EN-gb-OED", true},
      {"zh-yue-HK", true},
      {"sl-rozaj-biske", true},
      {"en-a-bbb-x-a-ccc", true},
      {"es-419", true},
      {"", false},
      {"en--US", false},
      {"de-DE-1996-1996", false},
      {"a-b", false},
      {"en-a", false},
      {"en-a-bb-a-cc", false},
      {"x", false},
      {"en-x", false},
      {"en-US-", false},
      {"en_US", false},
      {"abcdefghi", false},
      {"sgn-CH-DE-x", false},
      {"en-" + std::string(32, 'a'), false},  // 35 bytes but a subtag of 32
      {"en-US-" + std::string(30, '1'), false},
  };
  for (const Case& c : cases) {
    LanguageTag tag = LanguageTag::init(c.text);
    EXPECT_EQ(tag.valid(), c.valid) << c.text;
    EXPECT_EQ(tag.text(), c.valid ? std::string_view(c.text) : std::string_view("invalid")) << c.text;
  }
}

TEST(LanguageTag, LengthLimitIs35Bytes) {
  // Private-use subtags of eight letters: 35 bytes pass, 36 fail.
  const std::string at35 = "x-abcdefgh-abcdefgh-abcdefgh-abcde";
  ASSERT_EQ(at35.size(), 34u);
  EXPECT_TRUE(LanguageTag::init(at35 + "f").valid());
  EXPECT_FALSE(LanguageTag::init(at35 + "fg").valid());
}

TEST(Fields, EveryKindRendersItsMembersInOrder) {
  Header header;
  header.os = "linux";
  header.osVersion = "12";
  header.uiLanguage = LanguageTag::init("en-US");
  header.varnellVersion = kVarnellVersion;
  header.abiRevision = kAbiRevision;
  struct Case {
    Fields fields;
    std::string_view expected;
  };
  const Case cases[] = {
      {Fields::started(), "{}"},
      {Fields::legacy("hello \"x\"\n", false), R"({"message":"hello \"x\"\n"})"},
      {Fields::legacy("cut", true), R"({"message":"cut","truncated":true})"},
      {Fields::header(header),
       R"({"product_version":"0.3.2","build_type":"development","os":"linux","os_version":"12",)"
       R"("arch":"x86_64","ui_language":"en-US","webview_version":null,)"
       R"("varnell_version":"0.18.0-fork.1","abi_revision":30})"},
      {Fields::dropped(72, -5, 1700000000000), R"({"count":72,"first_unix_ms":-5,"last_unix_ms":1700000000000})"},
      {Fields::displayLanguage(LanguageTag::init("zh-CN")), R"({"language":"zh-CN"})"},
      {Fields::exited(executionExitName(13)), R"({"reason":"resource_unavailable"})"},
      {Fields::exited(app::exitReasonName(app::ExitReason::user_quit)), R"({"reason":"user_quit"})"},
      {Fields::shutdownReceived(app::ExitReason::startup_failed), R"({"source":"startup_failed"})"},
      {Fields::instanceHandoff(), R"({"secondary_exit_reason":"single_instance_handoff"})"},
      {Fields::trayCommand(4294967295u, TrayResult::quit_requested),
       R"({"item_id":4294967295,"result":"quit_requested"})"},
      {Fields::windowCreated(), R"({"window_id":1})"},
      {Fields::windowClosed(18446744073709551615u), R"({"window_id":18446744073709551615})"},
      {Fields::catalogReleaseFailed("LeaseLost"), R"({"reason":"LeaseLost"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.fields.text(), c.expected);
}

TEST(Fields, ExecutionExitNames) {
  const std::pair<int, std::string_view> cases[] = {
      {0, "link_closed"},       {10, "identity_refused"},      {11, "protocol_violation"},
      {12, "transport_failed"}, {13, "resource_unavailable"},  {14, "exit_deadline"},
      {1, "unknown"}};
  for (const auto& [code, name] : cases) EXPECT_EQ(executionExitName(code), name) << code;
}

// The message member's value as written (still escaped).
std::string_view messageValue(const Fields& fields) {
  std::string_view text = fields.text();
  constexpr std::string_view kOpen = "{\"message\":\"";
  EXPECT_TRUE(text.starts_with(kOpen)) << text;
  const std::size_t end = text.rfind("\",\"truncated\":true}");
  EXPECT_NE(end, std::string_view::npos) << text;
  return text.substr(kOpen.size(), end - kOpen.size());
}

TEST(Fields, LongMessagesAreCutToFitAndMarked) {
  // 10,000 plain bytes: the field buffer holds at most 3,840 of them.
  Fields plain = Fields::legacy(std::string(4096, 'm'), true);
  EXPECT_LE(plain.length, kFieldBytes);
  EXPECT_GT(messageValue(plain).size(), 3700u);
  EXPECT_LE(messageValue(plain).size(), 4096u);

  // Escaping doubles quotation marks, so about half of them fit.
  Fields quotes = Fields::legacy(std::string(4000, '"'), false);
  const std::size_t kept = messageValue(quotes).size() / 2;
  EXPECT_GE(kept, 1850u);
  EXPECT_LE(kept, 1910u);
  EXPECT_EQ(messageValue(quotes).size() % 2, 0u) << "an escape was split";

  // A value over 4,096 bytes fails the first render and is cut by the search.
  Fields over = Fields::legacy(std::string(10000, 'z'), false);
  EXPECT_LE(messageValue(over).size(), 4096u);
  EXPECT_TRUE(over.text().ends_with(",\"truncated\":true}"));
}

TEST(Fields, CutNeverSplitsACharacter) {
  for (std::size_t lead = 0; lead < 4; ++lead) {
    std::string text(lead, 'a');
    while (text.size() < 5000) text += "\xE2\x82\xAC";  // three-byte euro sign
    Fields fields = Fields::legacy(text, false);
    std::string_view value = messageValue(fields);
    ASSERT_GE(value.size(), lead);
    EXPECT_EQ((value.size() - lead) % 3, 0u) << "lead " << lead;
  }
}

TEST(Fields, RenderReportsOverflowAndOverlongValues) {
  auto one = [](MemberWriter& writer, const void* raw) {
    writer.string("v", *static_cast<const std::string_view*>(raw));
  };
  std::string big(4097, 'b');
  std::string_view value = big;
  Fields out;
  EXPECT_FALSE(Fields::render(out, one, &value, kMaxLimit, false));  // over 4,096 bytes
  EXPECT_FALSE(Fields::render(out, one, &value, 4000, false));       // does not fit
  ASSERT_TRUE(Fields::render(out, one, &value, 5, true));
  EXPECT_EQ(out.text(), R"({"v":"bbbbb","truncated":true})");
}

}  // namespace
}  // namespace contract
