#include "engine/prompt/prompt_template.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/base/tool_digest.hpp"
#include "engine/prompt/environment_section.hpp"

namespace varnell::prompt {
namespace {

std::string hex(const Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : digest) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

Digest sha256(std::string_view bytes) {
  auto hasher = tools::Sha256::create();
  hasher->update(bytes);
  return hasher->finish();
}

ProfileEntry add(std::string id, std::string text, std::int64_t order, bool interpolate = false) {
  return {std::move(id), order, std::move(text), ProfileOp::add, interpolate};
}
ProfileEntry replace(std::string id, std::string text, bool interpolate = false) {
  return {std::move(id), 0, std::move(text), ProfileOp::replace, interpolate};
}
ProfileEntry remove(std::string id) { return {std::move(id), 0, {}, ProfileOp::remove, false}; }

std::vector<std::string> ids(const SystemPrompt& prompt) {
  std::vector<std::string> out;
  for (const ManifestEntry& e : prompt.manifest) out.push_back(e.id);
  return out;
}

class PromptTemplateTest : public ::testing::Test {
 protected:
  SystemPrompt render(const std::vector<ProfileEntry>& profile, std::string_view deferred = {}) {
    texts_.deferredTools = deferred;
    const auto records = seedRunSections(texts_);
    return renderTemplate(records, profile, "model-x", "/work/space", "\n\n");
  }
  RunSectionTexts texts_{true, false, "# Using your tools\n - Use only tools present.", {},
                         "# Environment\nYou have been invoked in the following environment: \n"};
};

TEST_F(PromptTemplateTest, NoProfileGivesElevenSectionsInOrder) {
  const SystemPrompt prompt = render({});
  EXPECT_EQ(ids(prompt),
            (std::vector<std::string>{"quillmarks:identity", "quillmarks:safety-policy", "quillmarks:system",
                                      "quillmarks:doing-tasks", "quillmarks:validation", "quillmarks:actions",
                                      "quillmarks:using-tools", "quillmarks:tone",
                                      "quillmarks:output-efficiency", "quillmarks:progress",
                                      "quillmarks:env"}));
  std::string expected;
  const auto records = seedRunSections(texts_);
  std::size_t entry = 0;
  for (const KernelSectionRecord& r : records) {
    if (r.optional && r.text.empty()) continue;
    if (!expected.empty()) expected.append("\n\n");
    expected.append(r.text);
    const ManifestEntry& m = prompt.manifest[entry++];
    EXPECT_EQ(m.order, r.order);
    EXPECT_EQ(m.sectionClass, r.sectionClass);
    EXPECT_EQ(m.origin, SectionOrigin::kernel);
    EXPECT_EQ(m.sha256, sha256(r.text)) << r.id;
  }
  EXPECT_EQ(prompt.text, expected);
  EXPECT_EQ(prompt.sha256, sha256(expected));
  EXPECT_EQ(prompt.text.find("\n\n\n"), std::string::npos);

  // The same input always gives the same prompt.
  const SystemPrompt again = render({});
  EXPECT_EQ(again.text, prompt.text);
  EXPECT_EQ(promptDigest(again), promptDigest(prompt));

  // Comment guard and a deferred list add their two sections.
  texts_.commentGuard = true;
  const SystemPrompt guarded = render({}, "# Deferred tools\nlist");
  EXPECT_EQ(guarded.manifest.size(), 13u);
  EXPECT_EQ(guarded.manifest[4].id, "quillmarks:comment-guidance");
  EXPECT_EQ(guarded.manifest[8].id, "quillmarks:deferred-tools");
}

TEST_F(PromptTemplateTest, AddedSectionsTakeTheirPlaceByOrderThenId) {
  const SystemPrompt prompt = render({add("host:x", "host text", 100), add("host:late", "late", 9500),
                                      add("host:first", "first", -2000), add("host:b", "b", 1150),
                                      add("host:a.b", "ab", 1150), add("host:a", "a", 1150)});
  const std::vector<std::string> got = ids(prompt);
  EXPECT_EQ(got.front(), "host:first");
  EXPECT_EQ(got[1], "quillmarks:identity");
  EXPECT_EQ(got[3], "host:x");
  EXPECT_EQ(got[4], "quillmarks:system");
  EXPECT_NE(prompt.text.find("host text\n\n# System\n"), std::string::npos);
  EXPECT_EQ(got[8], "quillmarks:using-tools");
  EXPECT_EQ((std::vector<std::string>(got.begin() + 9, got.begin() + 12)),
            (std::vector<std::string>{"host:a", "host:a.b", "host:b"}));
  EXPECT_EQ(got[12], "quillmarks:tone");
  EXPECT_EQ(got.back(), "host:late");
  const ManifestEntry& added = prompt.manifest[3];
  EXPECT_EQ(added.origin, SectionOrigin::host);
  EXPECT_EQ(added.sectionClass, SectionClass::removable);
  EXPECT_EQ(added.order, 100);
}

TEST_F(PromptTemplateTest, ReplaceAndRemove) {
  const SystemPrompt plain = render({});
  const SystemPrompt changed =
      render({replace("quillmarks:tone", "# Tone\nbe kind"), remove("quillmarks:progress")});
  ASSERT_EQ(changed.manifest.size(), plain.manifest.size() - 1);
  for (std::size_t i = 0; i < changed.manifest.size(); ++i) {
    const ManifestEntry& m = changed.manifest[i];
    EXPECT_NE(m.id, "quillmarks:progress");
    if (m.id == "quillmarks:tone") {
      EXPECT_EQ(m.origin, SectionOrigin::host);
      EXPECT_EQ(m.order, 2000);
      EXPECT_EQ(m.sectionClass, SectionClass::removable);
      EXPECT_EQ(m.sha256, sha256("# Tone\nbe kind"));
    } else {
      const std::size_t same = i < 9 ? i : i + 1;  // progress stood before env
      EXPECT_EQ(m.sha256, plain.manifest[same].sha256) << m.id;
    }
  }
  EXPECT_NE(changed.sha256, plain.sha256);
  EXPECT_NE(changed.text.find("be kind\n\n# Output efficiency"), std::string::npos);
  EXPECT_NE(changed.text.find("or tool calls.\n\n# Environment"), std::string::npos);

  // A replace of an optional section left empty changes nothing; with a list
  // the host text takes its place.
  const std::vector<ProfileEntry> deferred{replace("quillmarks:deferred-tools", "host list")};
  EXPECT_EQ(render(deferred).text, plain.text);
  const SystemPrompt listed = render(deferred, "# Deferred tools\nkernel list");
  EXPECT_EQ(listed.manifest[7].id, "quillmarks:deferred-tools");
  EXPECT_EQ(listed.manifest[7].origin, SectionOrigin::host);
  EXPECT_EQ(listed.manifest[7].sectionClass, SectionClass::replaceable);
  EXPECT_NE(listed.text.find("host list"), std::string::npos);
  EXPECT_EQ(listed.text.find("kernel list"), std::string::npos);

  // Sections this prompt does not carry are left alone.
  EXPECT_EQ(render({replace("quillmarks:subagent", "sub")}).text, plain.text);
}

TEST_F(PromptTemplateTest, InterpolatedTextsAreRendered) {
  texts_.environment = "env {{model}}";  // kernel texts are never rendered
  const SystemPrompt prompt =
      render({add("host:a", "Model: {{model}} in {{workspace_root}} on {{platform}}", 5000, true),
              add("host:b", "Kept: {{model}}", 5001)});
  EXPECT_NE(prompt.text.find("Model: model-x in /work/space on " + currentPlatform()), std::string::npos);
  EXPECT_NE(prompt.text.find("Kept: {{model}}"), std::string::npos);
  EXPECT_TRUE(prompt.text.ends_with("env {{model}}"));

  // Inserted values are not scanned again.
  const std::vector<KernelSectionRecord> none;
  const std::vector<ProfileEntry> profile{add("host:a", "{{model}}|{{workspace_root}}", 1, true)};
  EXPECT_EQ(renderTemplate(none, profile, "{{workspace_root}}", "/w", "\n").text, "{{workspace_root}}|/w");
  // A text that renders to nothing is left out like any empty added section.
  const std::vector<ProfileEntry> empty{add("host:a", "{{workspace_root}}", 1, true)};
  const SystemPrompt nothing = renderTemplate(none, empty, "m", "", "\n");
  EXPECT_TRUE(nothing.text.empty());
  EXPECT_TRUE(nothing.manifest.empty());
  EXPECT_EQ(hex(nothing.sha256), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(PromptTemplateTest, EmptyRequiredSectionsKeepTheirSeparators) {
  texts_.usingTools = {};
  const SystemPrompt prompt = render({});
  EXPECT_EQ(prompt.manifest.size(), 11u);
  EXPECT_EQ(prompt.manifest[6].sha256, sha256(""));
  EXPECT_NE(prompt.text.find("cut once.\n\n\n\n# Tone and style"), std::string::npos);

  std::vector<KernelSectionRecord> records{{"a", 1, "", SectionClass::locked, false, SectionOrigin::kernel},
                                           {"b", 2, "x", SectionClass::locked, false, SectionOrigin::kernel},
                                           {"c", 3, "", SectionClass::locked, false, SectionOrigin::kernel}};
  EXPECT_EQ(assembleSystemPrompt(records, "--").text, "--x--");
}

TEST_F(PromptTemplateTest, SubagentPrompt) {
  const auto records = seedSubagentSections(false, "# Environment\n");
  const SystemPrompt plain = renderTemplate(records, {}, "m", "/w", "\n");
  EXPECT_EQ(plain.text, std::string(kSubagentText) + "\n# Environment\n");
  EXPECT_EQ(ids(plain), (std::vector<std::string>{"quillmarks:subagent", "quillmarks:env"}));

  const auto guarded = seedSubagentSections(true, "# Environment\n");
  const std::vector<ProfileEntry> profile{replace("quillmarks:subagent", "Helper."),
                                          replace("quillmarks:identity", "Me.")};
  const SystemPrompt replaced = renderTemplate(guarded, profile, "m", "/w", "\n");
  EXPECT_EQ(replaced.text, "Helper.\n" + std::string(kCommentGuidance) + "\n# Environment\n");
  EXPECT_EQ(replaced.manifest[0].origin, SectionOrigin::host);
}

TEST(PromptDigest, FieldsInTheirLayout) {
  SystemPrompt prompt;
  prompt.text = "a";
  prompt.sha256 = sha256("a");
  prompt.manifest.push_back({"x", -1, SectionOrigin::host, SectionClass::removable, sha256("a")});
  EXPECT_EQ(hex(promptDigest(prompt)), "f1b6dc3b0d1b40237eb7a05173241d78e7e1ead63569e8d06036eccd93ea31b7");
}

}  // namespace
}  // namespace varnell::prompt
