// A session for the writing tools' tests: a temporary working directory, a
// read tracker, edit snapshots and an observer that keeps every notice.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/base/test_support.hpp"
#include "engine/files/change_notice.hpp"
#include "engine/files/read.hpp"
#include "engine/files/read_tracker.hpp"
#include "engine/files/snapshots.hpp"
#include "engine/tools/tool_context.hpp"
#include "engine/tools/tool_outcome.hpp"

namespace varnell::files::testing {

struct KeptNotice {
  std::string path;
  std::optional<std::string> fromPath;
  std::uint64_t beforeBytes = 0;
  std::uint64_t afterBytes = 0;
  std::optional<std::string> diff;
  ChangeKind kind = ChangeKind::modified;
  ChangeStatus status = ChangeStatus::applied;
  bool diffComplete = false;
};

class WritingSession : public ::testing::Test {
 protected:
  WritingSession() {
    context_.workingDirectory = dir_.path();
    context_.homeDirectory = dir_.path();
    context_.readTracker = &tracker_;
    context_.editSnapshots = &snapshots_;
    context_.snapshotKey = "session";
    context_.fileChangeObserver = {this, &keep, true};
  }

  static void keep(void* self, const FileChangeNotice& notice) {
    KeptNotice kept{std::string(notice.path), std::nullopt, notice.beforeBytes, notice.afterBytes,
                    std::nullopt, notice.kind, notice.status, notice.diffComplete};
    if (notice.fromPath) kept.fromPath = std::string(*notice.fromPath);
    if (notice.diff) kept.diff = std::string(*notice.diff);
    static_cast<WritingSession*>(self)->notices_.push_back(std::move(kept));
  }

  std::string file(std::string_view name, std::string_view content) {
    const std::string path = dir_ / name;
    varnell::testing::writeText(path, content);
    return path;
  }
  std::string contentOf(std::string_view name) { return varnell::testing::readText(dir_ / name); }

  // Reads the file with the Read tool, so the tracker knows it.
  void readFirst(const std::string& path) {
    tools::ToolOutcome outcome;
    auto out = read::runRead(outcome, context_, R"({"file_path":")" + path + "\"}");
    ASSERT_TRUE(out.has_value()) << errorName(out.error());
  }

  // Runs a handler; the result or "error <Name>".
  template <class Handler>
  std::string run(Handler handler, const std::string& arguments) {
    context_.errorDetail.reset();
    tools::ToolOutcome outcome;
    auto out = handler(outcome, context_, arguments);
    return out ? *out : "error " + std::string(errorName(out.error()));
  }

  varnell::testing::TempDir dir_;
  ReadTracker tracker_;
  snapshots::EditSnapshots snapshots_;
  std::vector<KeptNotice> notices_;
  tools::ToolContext context_;
};

}  // namespace varnell::files::testing
