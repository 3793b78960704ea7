#include "engine/tools/exact_edit.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/base/test_support.hpp"
#include "engine/tools/tool_context.hpp"

namespace varnell::tools::exec {
namespace {

using varnell::testing::readText;
using varnell::testing::TempDir;
using varnell::testing::writeText;

// A gate that answers one fixed decision and keeps what it was asked.
struct Gate {
  rules::GateDecision answer;
  std::vector<std::string> askedTools;
  std::vector<std::string> askedCallIds;
  bool oldTextDigestPresent = false;

  static rules::GateDecision decide(void* self, const ProjectRequest& request) {
    auto* gate = static_cast<Gate*>(self);
    gate->askedTools.emplace_back(request.toolName);
    gate->askedCallIds.emplace_back(request.callId);
    gate->oldTextDigestPresent = request.oldTextDigestPresent;
    return gate->answer;
  }
};

class ExactEditTest : public ::testing::Test {
 protected:
  ExactEditTest() {
    context.workingDirectory = dir.path();
    context.homeDirectory = dir.path();
    context.projectGate.context = &gate;
    context.projectGate.decide = &Gate::decide;
    context.projectGate.present = true;
  }

  std::string writeArgs(const std::string& path, std::string_view content = "new") const {
    return R"({"file_path":")" + path + R"(","content":")" + std::string(content) + R"("})";
  }

  std::expected<ExactEdit, Error> redo(const std::string& arguments) {
    return redoWriteAsExactEdit("call-1", "Write", arguments, context, "req000000001");
  }

  TempDir dir;
  Gate gate;
  ToolContext context;
};

TEST_F(ExactEditTest, SynthesisReplacesTheWholeCurrentContent) {
  const std::string file = dir / "f.txt";
  writeText(file, "say \"hi\"\n\tend\x01");
  const auto edit = synthesizeExactEdit(writeArgs(file, R"(line\nnext \"q\")"), context);
  ASSERT_TRUE(edit) << errorName(edit.error());
  EXPECT_EQ(*edit, R"({"file_path":")" + file +
                       R"(","old_string":"say \"hi\"\n\tend\u0001","new_string":"line\nnext \"q\"","replace_all":false})");
  EXPECT_EQ(readText(file), "say \"hi\"\n\tend\x01");  // never written

  // "path" stands in for a missing "file_path"; relative paths resolve
  // against the working directory.
  writeText(dir / "rel.txt", "");
  const auto relative = synthesizeExactEdit(R"({"path":"./rel.txt","content":""})", context);
  ASSERT_TRUE(relative);
  EXPECT_EQ(*relative, R"({"file_path":")" + (dir / "rel.txt") +
                           R"(","old_string":"","new_string":"","replace_all":false})");
}

TEST_F(ExactEditTest, SynthesisRefusesWhatItCannotDoSafely) {
  writeText(dir / "target", "t");
  ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
  writeText(dir / "linked", "t");
  ASSERT_EQ(::link((dir / "linked").c_str(), (dir / "other-name").c_str()), 0);
  ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  for (const auto& [name, size] : {std::pair{"large", kProjectFileLimit + 1},
                                   std::pair{"limit", kProjectFileLimit}}) {
    const int fd = ::open((dir / name).c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
  }
  writeText(dir / "binary", "ok\xFF");

  struct Case {
    std::string arguments;
    Error expected;
  };
  const Case cases[] = {
      {R"({"content":"x"})", Error::MissingPath},
      {R"({"file_path":"a"})", Error::MissingContent},
      {R"({"file_path":"","content":"x"})", Error::EmptyPath},
      {R"({"file_path":"\u0000","content":"x"})", Error::EmbeddedNullByte},
      {writeArgs(dir / "missing"), Error::ProjectExactEditTargetUnavailable},
      {writeArgs(dir / "link"), Error::ProjectExactEditTargetUnavailable},
      {writeArgs(dir / "linked"), Error::ProjectExactEditTargetUnavailable},
      {writeArgs(dir / "folder"), Error::ProjectExactEditTargetUnavailable},
      {writeArgs(dir / "fifo"), Error::ProjectExactEditTargetUnavailable},
      {writeArgs(dir / "large"), Error::ProjectExactEditTargetUnavailable},
      {writeArgs(dir / "binary"), Error::ProjectExactEditSourceNotUtf8},
      {writeArgs(dir / "limit"), Error::ProjectExactEditInputTooLarge},
  };
  for (const Case& c : cases) {
    const auto edit = synthesizeExactEdit(c.arguments, context);
    ASSERT_FALSE(edit) << c.arguments;
    EXPECT_EQ(edit.error(), c.expected) << c.arguments << " gave " << errorName(edit.error());
  }
}

TEST_F(ExactEditTest, TheGateDecidesAboutTheSynthesisedEdit) {
  const std::string file = dir / "f.txt";
  writeText(file, "old");
  const std::string arguments = writeArgs(file);

  gate.answer = {rules::ProjectVerdict::exactEditAdmitted, false};
  const auto admitted = redo(arguments);
  ASSERT_TRUE(admitted);
  EXPECT_EQ(admitted->step, ExactEditStep::admitted);
  EXPECT_EQ(admitted->arguments, *synthesizeExactEdit(arguments, context));
  EXPECT_EQ(admitted->request.toolName, "Edit");
  EXPECT_EQ(admitted->request.callId, "call-1");
  EXPECT_EQ(admitted->request.argumentsLength, admitted->arguments.size());
  EXPECT_EQ(admitted->request.fileTargetKind, mutations::FileTargetKind::regular);
  EXPECT_TRUE(admitted->resultText.empty());
  EXPECT_EQ(gate.askedTools, std::vector<std::string>{"Edit"});
  EXPECT_EQ(gate.askedCallIds, std::vector<std::string>{"call-1"});
  EXPECT_TRUE(gate.oldTextDigestPresent);

  gate.answer = {rules::ProjectVerdict::blocked, true};
  const auto recovery = redo(arguments);
  ASSERT_TRUE(recovery);
  EXPECT_EQ(recovery->step, ExactEditStep::blocked);
  EXPECT_EQ(recovery->resultText, projectBlockedRecoveryResult("Edit"));

  gate.answer = {rules::ProjectVerdict::blocked, false};
  const auto blocked = redo(arguments);
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->step, ExactEditStep::blocked);
  EXPECT_EQ(blocked->resultText,
            projectBlockedResult("Edit", mutations::FileTargetKind::regular));

  for (const auto verdict : {rules::ProjectVerdict::allow, rules::ProjectVerdict::redoAsExactEdit,
                             rules::ProjectVerdict::failedClosed}) {
    gate.answer = {verdict, true};
    const auto fatal = redo(arguments);
    ASSERT_TRUE(fatal);
    EXPECT_EQ(fatal->step, ExactEditStep::fatal) << static_cast<int>(verdict);
    EXPECT_TRUE(fatal->resultText.empty());
  }
  EXPECT_EQ(readText(file), "old");
}

TEST_F(ExactEditTest, AFailedSynthesisIsBlockedWithoutAskingTheGate) {
  const auto result = redo(writeArgs(dir / "missing"));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->step, ExactEditStep::blocked);
  EXPECT_EQ(result->resultText, projectBlockedRecoveryResult("Write"));
  EXPECT_TRUE(gate.askedTools.empty());
}

TEST_F(ExactEditTest, LogLinesNameTheCallAndTheError) {
  varnell::testing::expectInFreshProcess([this](varnell::testing::Scenario& s) {
    const std::string file = dir / "f.txt";
    writeText(file, "old");
    const auto failed = redo(writeArgs(dir / "missing"));
    s.check(failed && failed->step == ExactEditStep::blocked, "failed closed");
    gate.answer = {rules::ProjectVerdict::allow, false};
    const auto lacked = redo(writeArgs(file));
    s.check(lacked && lacked->step == ExactEditStep::fatal, "lacked admission");
    return std::vector<std::string>{
        "project exact-Edit synthesis failed closed name=Write id=call-1 "
        "err=ProjectExactEditTargetUnavailable",
        "project synthesized exact Edit lacked recovery admission name=Write id=call-1"};
  });
}

TEST_F(ExactEditTest, AVerdictOutOfRangeStopsTheProcess) {
  const std::string file = dir / "f.txt";
  writeText(file, "old");
  gate.answer = {static_cast<rules::ProjectVerdict>(5), false};
  EXPECT_DEATH((void)redo(writeArgs(file)), "verdict out of range");
}

}  // namespace
}  // namespace varnell::tools::exec
