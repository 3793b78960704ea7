#include "engine/files/mutation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/files/change_notice.hpp"
#include "engine/rules/digest.hpp"
#include "engine/tools/tool_context.hpp"

namespace varnell::files {
namespace {

using mutation::BeforeState;
using mutation::MutationSlot;
using tools::exec::WriteEvidenceRecord;

std::string hex(std::string_view bytes) { return std::string(digest::view(digest::sha256Hex(bytes))); }
std::string text(const tools::exec::HexDigest& digest) { return {digest.data(), digest.size()}; }

TEST(MutationRecord, BeforeStatesAndChanges) {
  struct Case {
    const char* name;
    mutation::PreviousContent previous;
    std::uint8_t beforeState;
    std::uint64_t beforeBytes;
    std::string beforeSha;
    std::uint8_t change;
  };
  const std::string zeros(64, '0');
  const Case cases[] = {
      {"created", {BeforeState::missing, {}}, 0, 0, zeros, WriteEvidenceRecord::kChanged},
      {"same bytes", {BeforeState::known, "new"}, 1, 3, hex("new"), WriteEvidenceRecord::kUnchanged},
      {"other bytes", {BeforeState::known, "older"}, 1, 5, hex("older"), WriteEvidenceRecord::kChanged},
      {"unreadable", {BeforeState::unknown, "ignored"}, 2, 0, zeros, WriteEvidenceRecord::kUnobserved},
  };
  for (const Case& c : cases) {
    MutationSlot slot;
    mutation::record(&slot, "/w/f.txt", c.previous, "new");
    EXPECT_TRUE(slot.record.target) << c.name;
    EXPECT_FALSE(slot.record.taken) << c.name;  // the dispatch finish re-observes the file
    EXPECT_TRUE(slot.keep) << c.name;
    EXPECT_EQ(slot.targetPath, "/w/f.txt") << c.name;
    EXPECT_EQ(text(slot.record.pathSha256), hex("/w/f.txt")) << c.name;
    EXPECT_EQ(slot.record.beforeState, c.beforeState) << c.name;
    EXPECT_EQ(slot.record.beforeBytes, c.beforeBytes) << c.name;
    EXPECT_EQ(text(slot.record.beforeSha256), c.beforeSha) << c.name;
    EXPECT_EQ(slot.record.afterBytes, 3u) << c.name;
    EXPECT_EQ(text(slot.record.afterSha256), hex("new")) << c.name;
    EXPECT_EQ(slot.record.afterState, c.change) << c.name;
  }
  mutation::record(nullptr, "/w/f.txt", {}, "x");  // no slot: nothing
}

TEST(MutationRecord, OnlyTheFirstFittingMutationOfACallIsRecorded) {
  MutationSlot slot;
  mutation::record(&slot, "/w/a", {BeforeState::missing, {}}, "a");
  mutation::record(&slot, "/w/b", {BeforeState::missing, {}}, "bb");
  EXPECT_EQ(slot.targetPath, "/w/a");
  EXPECT_EQ(slot.record.afterBytes, 1u);
  EXPECT_FALSE(slot.keep);

  for (const std::string& path : {std::string(1025, 'p'), std::string()}) {
    MutationSlot unfit;
    mutation::record(&unfit, path, {BeforeState::missing, {}}, "a");
    EXPECT_FALSE(unfit.record.target) << path.size();
    EXPECT_TRUE(unfit.targetPath.empty()) << path.size();
    EXPECT_FALSE(unfit.keep) << path.size();
  }
  MutationSlot longest;
  mutation::record(&longest, std::string(1024, 'p'), {BeforeState::missing, {}}, "a");
  EXPECT_TRUE(longest.record.target);
  EXPECT_TRUE(longest.keep);
}

TEST(FileChangeNotice, NamesAndTheObserver) {
  EXPECT_EQ(changeKindName(ChangeKind::created), "created");
  EXPECT_EQ(changeKindName(ChangeKind::moved), "moved");
  EXPECT_EQ(changeStatusName(ChangeStatus::no_change), "no_change");
  EXPECT_EQ(changeStatusName(ChangeStatus::partial), "partial");

  struct Seen {
    std::vector<std::string> paths;
    static void take(void* self, const FileChangeNotice& notice) {
      static_cast<Seen*>(self)->paths.emplace_back(notice.path);
    }
  } seen;
  tools::ToolContext context;
  FileChangeNotice notice;
  notice.path = "/w/a";
  notice.kind = ChangeKind::created;
  notifyFileChange(context, notice);  // no observer
  context.fileChangeObserver = {&seen, &Seen::take, false};
  notifyFileChange(context, notice);  // not present
  context.fileChangeObserver.present = true;
  notifyFileChange(context, notice);
  EXPECT_EQ(seen.paths, std::vector<std::string>{"/w/a"});
}

}  // namespace
}  // namespace varnell::files
