#include "engine/prompt/run_journal_stage.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/base/test_support.hpp"

namespace varnell::prompt {
namespace {

using testing::listDir;
using testing::readText;
using testing::TempDir;

constexpr std::string_view kSession = "00112233445566778899aabb";

SystemPrompt promptWithTwoSections() {
  SystemPrompt prompt;
  prompt.text = "identity\n\nenv";
  prompt.manifest.push_back({"quillmarks:identity", -1000, SectionOrigin::kernel, SectionClass::replaceable, {}});
  prompt.manifest.push_back({"host:notes", 9500, SectionOrigin::host, SectionClass::removable, {}});
  prompt.sha256.fill(0x5a);
  return prompt;
}

TEST(RunJournalStage, SessionWithoutJournalFolderGetsNoHandle) {
  auto stage = openRunJournal("", true, kSession, promptWithTwoSections());
  ASSERT_TRUE(stage.has_value());
  EXPECT_EQ(stage->journal, nullptr);
  EXPECT_FALSE(stage->report.abandoned_present);
}

TEST(RunJournalStage, OpensTheJournalWithThePromptManifest) {
  TempDir dir;
  auto stage = openRunJournal(dir.path(), false, kSession, promptWithTwoSections());
  ASSERT_TRUE(stage.has_value()) << errorName(stage.error());
  ASSERT_NE(stage->journal, nullptr);
  EXPECT_EQ(stage->journal->directory(), dir.path());
  EXPECT_EQ(stage->journal->journal().sessionId(), kSession);
  const std::string text = readText(dir / journal::kJournalFileName);
  EXPECT_NE(text.find("\"sections\":[{\"id\":\"quillmarks:identity\",\"order\":-1000,\"origin\":\"kernel\","
                      "\"class\":\"replaceable\""),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("{\"id\":\"host:notes\",\"order\":9500,\"origin\":\"host\",\"class\":\"removable\""),
            std::string::npos);
  EXPECT_NE(text.find("\"prompt\":{\"sha256\":\"5a5a"), std::string::npos);

  // A second run on the folder fails and holds nothing.
  auto busy = openRunJournal(dir.path(), true, kSession, promptWithTwoSections());
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error(), Error::JournalBusy);
  EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{std::string(journal::kJournalFileName),
                                                            std::string(journal::kLockFileName)}));
}

}  // namespace
}  // namespace varnell::prompt
