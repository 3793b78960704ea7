#include "engine/run/ledger.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <expected>
#include <string>

#include "engine/base/test_support.hpp"

namespace varnell::ledger {
namespace {

using varnell::testing::readText;
using varnell::testing::TempDir;

RequestRecord sampleRecord() {
  RequestRecord r;
  r.ts = 1700000000123;
  r.sessionId = "0123456789abcdef01234567";
  r.providerId = "velnor";
  r.protocol = "messages";
  r.model = "model \"x\"\n";
  r.localRequestId = "abcdef012345";
  r.serverRequestId = "req_9";
  r.httpStatus = 200;
  r.outcome = "completed";
  r.retryAttempt = 2;
  r.inputTokens = 10;
  r.outputTokens = 20;
  r.cacheReadTokens = 30;
  r.cacheCreationTokens = 18446744073709551615ull;
  r.wallElapsedMs = 1234;
  return r;
}

Environment envWith(const char* ledgerDir) {
  return [ledgerDir](const char* name) -> const char* {
    return std::string_view(name) == kLedgerDirVariable ? ledgerDir : nullptr;
  };
}

TEST(RequestLedgerLine, KeysInOrderWithEscapedStringsAndPlainIntegers) {
  EXPECT_EQ(formatRequestLine(sampleRecord()),
            R"({"schema_version":1,"ts":1700000000123,"session_id":"0123456789abcdef01234567",)"
            R"("provider_id":"velnor","protocol":"messages","model":"model \"x\"\n",)"
            R"("local_request_id":"abcdef012345","server_request_id":"req_9","http_status":200,)"
            R"("outcome":"completed","retry_attempt":2,"input_tokens":10,"output_tokens":20,)"
            R"("cache_read_tokens":30,"cache_creation_tokens":18446744073709551615,)"
            R"("wall_elapsed_ms":1234})"
            "\n");
  RequestRecord negative;
  negative.ts = -5;
  EXPECT_TRUE(formatRequestLine(negative).starts_with(R"({"schema_version":1,"ts":-5,"session_id":"",)"));
}

TEST(RequestLedgerPath, VariableWinsThenStateFolderThenNoHome) {
  struct Case {
    const char* variable;
    std::string_view state;
    std::expected<std::string, Error> expected;
  };
  const Case cases[] = {
      {"/tmp/led//", "/var/st", "/tmp/led/velnor.ndjson"},  // no "ledger" folder, no doubled "/"
      {"/x/env", "", "/x/env/velnor.ndjson"},
      {"relative", "", "relative/velnor.ndjson"},
      {"///", "", "/velnor.ndjson"},
      {nullptr, "/var/st/", "/var/st/ledger/velnor.ndjson"},
      {nullptr, "/var/st", "/var/st/ledger/velnor.ndjson"},
      {nullptr, "/", "/ledger/velnor.ndjson"},
      {"", "/var/st", "/var/st/ledger/velnor.ndjson"},  // an empty variable counts as unset
      {nullptr, "", std::unexpected(Error::NoHome)},
      {"", "", std::unexpected(Error::NoHome)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ledgerFilePath(c.state, envWith(c.variable)), c.expected)
        << (c.variable ? c.variable : "(unset)") << " " << c.state;
  }
}

TEST(RequestLedgerAppend, CreatesTheFolderAndAppendsWholeLines) {
  TempDir dir;
  const RequestRecord record = sampleRecord();
  ASSERT_TRUE(appendRequestRecord(dir.path(), record, envWith(nullptr)));
  RequestRecord second = record;
  second.outcome = "failed";
  ASSERT_TRUE(appendRequestRecord(dir.path(), second, envWith(nullptr)));
  EXPECT_EQ(readText(dir / "ledger/velnor.ndjson"),
            formatRequestLine(record) + formatRequestLine(second));

  // The variable names a folder that does not exist yet; the run's folder is
  // left alone.
  const std::string elsewhere = dir / "env/nested";
  ASSERT_TRUE(appendRequestRecord(dir.path(), record, envWith(elsewhere.c_str())));
  EXPECT_EQ(readText(elsewhere + "/velnor.ndjson"), formatRequestLine(record));
  EXPECT_EQ(readText(dir / "ledger/velnor.ndjson"),
            formatRequestLine(record) + formatRequestLine(second));
}

TEST(RequestLedgerAppend, ModesAndRefusals) {
  TempDir dir;
  const std::string state = dir / "state/deeper";
  ASSERT_TRUE(appendRequestRecord(state, sampleRecord(), envWith(nullptr)));
  struct stat st {};
  ASSERT_EQ(::stat((state + "/ledger").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((state + "/ledger/velnor.ndjson").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A model name with a quote and a line feed keeps the line one line.
  const std::string written = readText(state + "/ledger/velnor.ndjson");
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1);

  // Nothing is created without a home.
  EXPECT_EQ(appendRequestRecord("", sampleRecord(), envWith(nullptr)).error(), Error::NoHome);

  // A symbolic link at the ledger's path is refused; its target is untouched.
  const std::string linked = dir / "linked";
  ASSERT_EQ(::mkdir(linked.c_str(), 0700), 0);
  varnell::testing::writeText(dir / "target", "keep");
  ASSERT_EQ(::symlink((dir / "target").c_str(), (linked + "/velnor.ndjson").c_str()), 0);
  EXPECT_EQ(appendRequestRecord("", sampleRecord(), envWith(linked.c_str())).error(), Error::WriteFailed);
  EXPECT_EQ(readText(dir / "target"), "keep");

  // The ledger file's place is taken by a folder.
  ASSERT_EQ(::mkdir((dir / "ledger").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((dir / "ledger/velnor.ndjson").c_str(), 0700), 0);
  EXPECT_EQ(appendRequestRecord(dir.path(), sampleRecord(), envWith(nullptr)).error(), Error::WriteFailed);
  // A file where the folder should be: the folder creation's own error.
  varnell::testing::writeText(dir / "plain", "x");
  const std::string underFile = dir / "plain/sub";
  EXPECT_EQ(appendRequestRecord("", sampleRecord(), envWith(underFile.c_str())).error(), Error::MkdirFailed);
}

}  // namespace
}  // namespace varnell::ledger
