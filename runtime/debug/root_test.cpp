#include "runtime/debug/root.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "engine/base/test_support.hpp"

namespace debug::root {
namespace {

using varnell::testing::TempDir;
using varnell::testing::readText;

std::string line(Format format, const TraceEvent& event) {
  char buffer[kLineBytes];
  return std::string(formatTraceLine(format, event, buffer));
}

TraceEvent named(std::string_view name) {
  TraceEvent event;
  event.timestamp = 1;
  event.name = name;
  return event;
}

TEST(TraceLine, JsonMembersInOrder) {
  const Field fields[] = {{"bytes", FieldValue::signedInteger(-3)}, {"hit", FieldValue::boolean(false)}};
  TraceEvent event;
  event.timestamp = static_cast<i128>(1) << 70;
  event.name = "cache \"load\"";
  event.message = "ok";
  event.fields = fields;
  event.spanId = 5;
  event.parentSpanId = 4;
  event.duration = 99;
  event.inlineField = Field{"ratio", FieldValue::floating(0.25)};
  event.level = Level::err;
  event.kind = Kind::counter;
  EXPECT_EQ(line(Format::jsonLines, event),
            R"({"timestamp_ns":1180591620717411303424,"level":"err","kind":"counter","name":"cache \"load\"",)"
            R"("message":"ok","span_id":5,"parent_span_id":4,"duration_ns":99,)"
            R"("fields":{"ratio":0.25,"bytes":-3,"hit":false}})"
            "\n");
  EXPECT_EQ(line(Format::jsonLines, named("n")),
            R"({"timestamp_ns":1,"level":"info","kind":"event","name":"n","fields":{}})"
            "\n");
  EXPECT_EQ(line(Format::text, named("n")), "1 info event n\n");
}

TEST(TraceLine, AnOversizedEventKeepsFourMembersAndIsMarked) {
  const std::string name(300, 'N');
  const std::string message(5000, 'm');
  TraceEvent event = named(name);
  event.message = message;
  event.level = Level::fatal;
  event.kind = Kind::frame;
  EXPECT_EQ(line(Format::jsonLines, event),
            R"({"timestamp_ns":1,"level":"fatal","kind":"frame","name":")" + std::string(128, 'N') +
                R"(","truncated":true})"
                "\n");
  EXPECT_LE(line(Format::text, event).size(), kLineBytes);
}

TEST(TraceLine, FormatSetting) {
  EXPECT_EQ(formatFromSetting("text"), Format::text);
  EXPECT_EQ(formatFromSetting("jsonl"), Format::jsonLines);
  EXPECT_EQ(formatFromSetting("json_lines"), Format::jsonLines);
  EXPECT_EQ(formatFromSetting("TEXT"), Format::jsonLines);
  EXPECT_EQ(formatFromSetting(std::nullopt), Format::jsonLines);
}

TEST(FileTraceSink, AppendsAndReopensADeletedFile) {
  TempDir dir("trace-");
  const std::string path = dir / "t/tavrix.jsonl";
  FileTraceSink sink(dir / "t", path, Format::text);
  EXPECT_EQ(sink.write(named("a")), 0);
  EXPECT_EQ(sink.write(named("b")), 0);
  EXPECT_EQ(readText(path), "1 info event a\n1 info event b\n");
  std::filesystem::remove(path);
  EXPECT_EQ(sink.write(named("c")), 0);
  EXPECT_EQ(readText(path), "1 info event c\n");
}

TEST(FileTraceSink, AfterAFailedCreate64LinesDropWithoutTouchingTheDisk) {
  TempDir dir("trace-");
  varnell::testing::writeText(dir / "blocker", "a file where the folder should be");
  const std::string folder = dir / "blocker/trace";
  FileTraceSink sink(folder, folder + "/tavrix.jsonl", Format::jsonLines);
  EXPECT_EQ(sink.write(named("first")), 0);  // fails to create: dropped
  std::filesystem::remove(dir / "blocker");
  for (int i = 1; i <= 64; ++i) {
    EXPECT_EQ(sink.write(named("skipped")), 0);
    ASSERT_FALSE(std::filesystem::exists(dir / "blocker")) << "write " << i << " touched the disk";
  }
  EXPECT_EQ(sink.write(named("retried")), 0);
  EXPECT_EQ(readText(folder + "/tavrix.jsonl"),
            R"({"timestamp_ns":1,"level":"info","kind":"event","name":"retried","fields":{}})"
            "\n");
}

struct CountingSink {
  int result = 0;
  int calls = 0;
  TraceSink sink() {
    return TraceSink{this, [](void* context, const TraceEvent&) {
                       auto* self = static_cast<CountingSink*>(context);
                       ++self->calls;
                       return self->result;
                     }};
  }
};

TEST(FanoutTraceSink, ReturnsTheFirstErrorAndStillFeedsEverySink) {
  CountingSink ok, failing{7}, later{3}, last;
  FanoutTraceSink fanout({ok.sink(), failing.sink(), later.sink(), last.sink()});
  EXPECT_EQ(fanout.sink().write(named("x")), 7);
  EXPECT_EQ(ok.calls + failing.calls + later.calls + last.calls, 4);
  FanoutTraceSink clean({ok.sink(), last.sink()});
  EXPECT_EQ(clean.write(named("x")), 0);
}

TEST(PanicOutput, RewritesThePanicTextAndAppendsOneTraceLine) {
  TempDir dir("panic-");
  const std::string folder = dir / "p";
  PanicState state;
  state.write("ignored while disabled", 1);
  ASSERT_TRUE(state.enable(folder, folder + "/tavrix.jsonl", folder + "/last-panic.txt"));
  state.write("first", std::nullopt);
  state.write("boom", 0x1234);
  EXPECT_EQ(readText(folder + "/last-panic.txt"), "panic: boom\nreturn_address: 0x1234\n");
  EXPECT_EQ(readText(folder + "/tavrix.jsonl"),
            R"({"timestamp_ns":0,"level":"fatal","kind":"event","name":"panic","message":"first","fields":{}})"
            "\n"
            R"({"timestamp_ns":0,"level":"fatal","kind":"event","name":"panic","message":"boom",)"
            R"("fields":{"return_address":4660}})"
            "\n");
}

TEST(PanicOutput, AMessageTooLongForTheTextLeavesNothing) {
  TempDir dir("panic-");
  PanicState state;
  ASSERT_TRUE(state.enable(dir.path(), dir / "tavrix.jsonl", dir / "last-panic.txt"));
  // "panic: " + message + "\n" + "return_address: 0x1\n" is 1,025 bytes.
  state.write(std::string(kPanicTextBytes - 7 - 1 - 20 + 1, 'x'), 1);
  EXPECT_FALSE(std::filesystem::exists(dir / "last-panic.txt"));
  EXPECT_FALSE(std::filesystem::exists(dir / "tavrix.jsonl"));
  state.write(std::string(kPanicTextBytes - 7 - 1 - 20, 'x'), 1);  // exactly 1,024: fits
  EXPECT_EQ(std::filesystem::file_size(dir / "last-panic.txt"), kPanicTextBytes);
  EXPECT_FALSE(state.enable(std::string(kMaxDirectoryBytes + 1, 'd'), "t", "p"));
  EXPECT_FALSE(state.enabled());
}

}  // namespace
}  // namespace debug::root
