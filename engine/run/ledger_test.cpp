#include "engine/run/ledger.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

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

TEST(RequestLedgerPath, VariableWinsThenLedgerFolderThenNothing) {
  struct Case {
    const char* variable;
    std::optional<std::string_view> directory;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"/x/env", std::string_view("/x/dir"), "/x/env/velnor.ndjson"},
      {"/x/env", std::nullopt, "/x/env/velnor.ndjson"},
      {nullptr, std::string_view("/x/dir"), "/x/dir/ledger/velnor.ndjson"},
      {"", std::string_view("/x/dir"), "/x/dir/ledger/velnor.ndjson"},
      {nullptr, std::nullopt, std::nullopt},
      {"", std::string_view(""), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ledgerFilePath(c.directory, envWith(c.variable)), c.expected)
        << (c.variable ? c.variable : "(unset)");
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

TEST(RequestLedgerAppend, ReportsPathAndFileFailures) {
  TempDir dir;
  EXPECT_EQ(appendRequestRecord(std::string(1100, 'd'), sampleRecord(), envWith(nullptr)).error(),
            Error::PathTooLong);
  // The ledger file's place is taken by a folder.
  ASSERT_EQ(::mkdir((dir / "ledger").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((dir / "ledger/velnor.ndjson").c_str(), 0700), 0);
  EXPECT_EQ(appendRequestRecord(dir.path(), sampleRecord(), envWith(nullptr)).error(),
            Error::OpenFailed);
  // A file where the folder should be.
  varnell::testing::writeText(dir / "plain", "x");
  const std::string underFile = dir / "plain/sub";
  EXPECT_EQ(appendRequestRecord(std::nullopt, sampleRecord(), envWith(underFile.c_str())).error(),
            Error::MkdirFailed);
}

}  // namespace
}  // namespace varnell::ledger
