#include "engine/prompt/prompt_profile.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnell::prompt {
namespace {

using Code = ProfileFaultCode;

ProfileEntry add(std::string id, std::string text, std::int64_t order = 0, bool interpolate = false) {
  return {std::move(id), order, std::move(text), ProfileOp::add, interpolate};
}
ProfileEntry replace(std::string id, std::string text, bool interpolate = false) {
  return {std::move(id), 0, std::move(text), ProfileOp::replace, interpolate};
}
ProfileEntry remove(std::string id) { return {std::move(id), 0, {}, ProfileOp::remove, false}; }

TEST(PromptProfileCheck, FaultTable) {
  struct Case {
    const char* name;
    std::vector<ProfileEntry> entries;
    std::optional<Code> code;  // none: accepted
    std::size_t index = 0;
  };
  ProfileEntry removeWithText = remove("quillmarks:tone");
  removeWithText.text = "x";
  ProfileEntry removeInterpolated = remove("quillmarks:tone");
  removeInterpolated.interpolate = true;
  ProfileEntry replaceWithOrder = replace("quillmarks:tone", "x");
  replaceWithOrder.order = 5;
  const Case cases[] = {
      {"upper-case name", {add("host:a", "x"), add("host:Notes", "x")}, Code::badId, 1},
      {"empty name", {add("host:", "x")}, Code::badId},
      {"bad first byte", {add("host:-x", "x")}, Code::badId},
      {"other prefix", {add("user:x", "x")}, Code::badId},
      {"name of 65 bytes", {add("host:" + std::string(65, 'a'), "x")}, Code::badId},
      {"name of 64 bytes", {add("host:" + std::string(64, 'a'), "x")}, std::nullopt},
      {"every name byte", {add("host:a.b_c-1", "x")}, std::nullopt},
      {"same id twice", {add("host:a", "x"), add("host:a", "y")}, Code::duplicateId, 1},
      {"same id, other ops", {replace("quillmarks:tone", "x"), remove("quillmarks:tone")}, Code::duplicateId, 1},
      {"text too large", {add("host:a", std::string(65537, 'x'))}, Code::textTooLarge},
      {"texts fit exactly",
       {add("host:a", std::string(65536, 'x')), add("host:b", std::string(65536, 'x')),
        add("host:c", std::string(65536, 'x')), add("host:d", std::string(65536, 'x'))},
       std::nullopt},
      {"texts one byte over",
       {add("host:a", std::string(65536, 'x')), add("host:b", std::string(65536, 'x')),
        add("host:c", std::string(65536, 'x')), add("host:d", std::string(65535, 'x')),
        add("host:e", "xx")},
       Code::textsTooLarge, 4},
      {"not UTF-8", {add("host:a", "\xff")}, Code::textNotUtf8},
      {"add of a kernel id", {add("quillmarks:tone", "x")}, Code::addNeedsHostId},
      {"add without text", {add("host:a", "")}, Code::emptyText},
      {"add at any order", {add("host:a", "x", -2000), add("host:b", "x", 9000)}, std::nullopt},
      {"replace of a host id", {replace("host:x", "x")}, Code::noSuchKernelSection},
      {"replace of a locked section", {replace("quillmarks:system", "x")}, Code::sectionLocked},
      {"remove of a locked section", {remove("quillmarks:safety-policy")}, Code::sectionLocked},
      {"replace of a generated section", {replace("quillmarks:env", "x")}, Code::sectionGenerated},
      {"remove of comment guidance", {remove("quillmarks:comment-guidance")}, Code::sectionGenerated},
      {"remove of a replaceable section", {remove("quillmarks:identity")}, Code::sectionNotRemovable},
      {"replace without text", {replace("quillmarks:identity", "")}, Code::emptyText},
      {"remove with text", {removeWithText}, Code::removeTakesNoText},
      {"remove with interpolation", {removeInterpolated}, Code::removeTakesNoText},
      {"remove of a removable section", {remove("quillmarks:tone")}, std::nullopt},
      {"replace with an order", {replaceWithOrder}, Code::orderNotAllowed},
      {"replace of subagent", {replace("quillmarks:subagent", "x")}, std::nullopt},
      {"known variables", {add("host:a", "Model {{model}} on {{platform}}", 0, true)}, std::nullopt},
      {"spaced variable", {add("host:a", "{{ model }}", 0, true)}, Code::malformedVariable},
      {"unclosed variable", {add("host:a", "{{model", 0, true)}, Code::malformedVariable},
      {"upper-case variable", {add("host:a", "{{Model}}", 0, true)}, Code::malformedVariable},
      {"unknown variable", {replace("quillmarks:tone", "{{user}}", true)}, Code::unknownVariable},
      {"variables unchecked without the flag", {add("host:a", "{{user}} {{ x {{Model}}")}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProfileFault fault = checkProfile(c.entries);
    EXPECT_EQ(fault.failed, c.code.has_value());
    if (c.code && fault.failed) {
      EXPECT_EQ(fault.code, *c.code);
      EXPECT_EQ(fault.index, c.index);
      EXPECT_EQ(fault.id, c.entries[c.index].id);
    }
  }

  const std::vector<ProfileEntry> tooMany(65, add("host:a", "x"));
  const ProfileFault fault = checkProfile(tooMany);
  EXPECT_TRUE(fault.failed);
  EXPECT_EQ(fault.code, Code::tooManyEntries);
  EXPECT_EQ(fault.index, 64u);
  EXPECT_TRUE(fault.id.empty());
}

TEST(PromptProfileCheck, FaultMessages) {
  auto message = [](const std::vector<ProfileEntry>& entries) {
    auto valid = validateProfile(entries);
    return valid ? std::string("ok") : valid.error();
  };
  EXPECT_EQ(message({add("quillmarks:tone", "x")}),
            "prompt profile section 0 (quillmarks:tone): add takes a host: id; quillmarks: ids are "
            "reserved for kernel sections");
  EXPECT_EQ(message({add("host:a", "x"), add("host:b", "x"), add("host:notes", "")}),
            "prompt profile section 2 (host:notes): add and replace need non-empty text");
  EXPECT_EQ(message({add("", "x")}),
            "prompt profile section 0: the id is not quillmarks:<name> or host:<name> with a "
            "[a-z0-9][a-z0-9._-]* name of at most 64 bytes");
  EXPECT_EQ(message(std::vector<ProfileEntry>(65, add("host:a", "x"))),
            "prompt profile section 64: the profile has more sections than allowed");
  EXPECT_EQ(message({add("host:" + std::string(500, 'a'), "x")}), "invalid prompt profile");
  EXPECT_EQ(message({add("host:a", "x"), remove("quillmarks:tone")}), "ok");
}

TEST(PromptProfileTemplate, VariableScan) {
  using Kind = TemplateVariable::Kind;
  const std::string_view text = "a {b} {{model}}}x{{workspace_root}}";
  const TemplateVariable first = nextTemplateVariable(text, 0);
  EXPECT_EQ(first.kind, Kind::variable);
  EXPECT_EQ(first.start, 6u);
  EXPECT_EQ(first.name, "model");
  EXPECT_EQ(first.end, 15u);
  const TemplateVariable second = nextTemplateVariable(text, first.end);
  EXPECT_EQ(second.name, "workspace_root");
  EXPECT_EQ(second.end, text.size());
  EXPECT_EQ(nextTemplateVariable(text, second.end).kind, Kind::none);
  EXPECT_EQ(nextTemplateVariable("}} {{}}", 0).kind, Kind::malformed);
  EXPECT_EQ(nextTemplateVariable("{{{model}}", 0).kind, Kind::malformed);

  EXPECT_EQ(checkTemplateVariables("plain } and { and }}"), std::nullopt);
  EXPECT_EQ(checkTemplateVariables("{{platform}}{{model}}"), std::nullopt);
  EXPECT_EQ(checkTemplateVariables("{{model}} {{user_name}}"), Code::unknownVariable);
  EXPECT_EQ(checkTemplateVariables("{{model}} {{mo-del}}"), Code::malformedVariable);
}

TEST(PromptProfileEquality, EveryFieldCounts) {
  const std::vector<ProfileEntry> base{add("host:a", "x", 5), replace("quillmarks:identity", "me")};
  EXPECT_TRUE(profilesEqual(base, base));
  EXPECT_TRUE(profilesEqual({}, {}));
  auto changed = [&](auto change) {
    std::vector<ProfileEntry> other = base;
    change(other[0]);
    return profilesEqual(base, other);
  };
  EXPECT_FALSE(changed([](ProfileEntry& e) { e.order = 6; }));
  EXPECT_FALSE(changed([](ProfileEntry& e) { e.text = "y"; }));
  EXPECT_FALSE(changed([](ProfileEntry& e) { e.id = "host:b"; }));
  EXPECT_FALSE(changed([](ProfileEntry& e) { e.interpolate = true; }));
  EXPECT_FALSE(changed([](ProfileEntry& e) { e.op = ProfileOp::replace; }));
  EXPECT_FALSE(profilesEqual(base, std::vector<ProfileEntry>{base[0]}));

  EXPECT_FALSE(keepsKernelIdentity(base));
  EXPECT_TRUE(keepsKernelIdentity(std::vector<ProfileEntry>{base[0], replace("quillmarks:subagent", "s")}));
  EXPECT_TRUE(keepsKernelIdentity({}));
}

TEST(PromptProfileSection, EncodesOneAddInFortyEightBytes) {
  const std::vector<ProfileEntry> entries{add("host:a", "hi", -2, true)};
  const std::string bytes = encodeProfileSection(entries);
  const std::string expected =
      std::string("R18PRMT\0", 8) + std::string("\1\0\0\0", 4) + std::string(4, '\0') +  // header
      std::string("\1\1", 2) + std::string(6, '\0') +                                  // op, flag
      std::string("\xfe\xff\xff\xff\xff\xff\xff\xff", 8) +                            // order -2
      std::string("\6\0\0\0", 4) + std::string("\2\0\0\0", 4) + "host:a" + "hi";
  EXPECT_EQ(bytes.size(), 48u);
  EXPECT_EQ(bytes, expected);

  auto restored = restoreProfileSection(bytes);
  ASSERT_TRUE(restored.has_value());
  EXPECT_TRUE(profilesEqual(restored->entries(), entries));

  EXPECT_EQ(encodeProfileSection({}), "");
  auto empty = restoreProfileSection("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(PromptProfileSection, RestoreRefusesBrokenLayouts) {
  const std::vector<ProfileEntry> entries{add("host:a", "hi", 7), remove("quillmarks:tone")};
  const std::string good = encodeProfileSection(entries);
  ASSERT_EQ(good.size(), 16u + 32u + 39u);
  ASSERT_TRUE(restoreProfileSection(good).has_value());

  auto with = [&](std::size_t at, char value) {
    std::string bytes = good;
    bytes[at] = value;
    return bytes;
  };
  struct Case {
    const char* name;
    std::string bytes;
    Error error;
  };
  const Case cases[] = {
      {"count 0", with(8, '\0'), Error::Corrupt},
      {"count beyond the bytes", with(8, '\5'), Error::Corrupt},
      {"count of one less leaves trailing bytes", with(8, '\1'), Error::Corrupt},
      {"reserved word", with(12, '\1'), Error::Corrupt},
      {"tag", with(0, 'X'), Error::Corrupt},
      {"tag terminator", with(7, '!'), Error::Corrupt},
      {"shorter than a header", good.substr(0, 15), Error::Corrupt},
      {"trailing byte", good + "x", Error::Corrupt},
      {"missing byte", good.substr(0, good.size() - 1), Error::Corrupt},
      {"op 0", with(16, '\0'), Error::Corrupt},
      {"op 4", with(16, '\4'), Error::Corrupt},
      {"interpolate 2", with(17, '\2'), Error::Corrupt},
      {"padding", with(20, '\1'), Error::Corrupt},
      {"id past the end", with(32, '\x7f'), Error::Corrupt},
      {"id rules", with(16 + 24, 'H'), Error::UnsupportedSchema},
      {"remove with an order", with(48 + 8, '\1'), Error::UnsupportedSchema},
  };
  for (const Case& c : cases) {
    auto restored = restoreProfileSection(c.bytes);
    ASSERT_FALSE(restored.has_value()) << c.name;
    EXPECT_EQ(restored.error(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace varnell::prompt
