#include "engine/tools/projection.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/base/jsonscan.hpp"
#include "engine/base/test_support.hpp"
#include "engine/tools/artifact_publication.hpp"
#include "engine/tools/blob_store.hpp"

namespace varnell::tools::projection {
namespace {

using varnell::testing::TempDir;

// A printable ASCII text of n bytes.
std::string textOf(std::size_t n, char seed = 'a') {
  std::string s(n, ' ');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 26);
  return s;
}

std::uint64_t integerMember(std::string_view json, std::string_view name) {
  auto raw = jsonscan::rawField(json, name);
  EXPECT_TRUE(raw) << name;
  return raw ? std::stoull(std::string(*raw)) : 0;
}

std::string stringMember(std::string_view json, std::string_view name) {
  auto raw = jsonscan::rawStringField(json, name);
  EXPECT_TRUE(raw) << name;
  return raw ? std::string(*raw) : std::string();
}

struct Turn {
  std::vector<std::string> texts;
  std::vector<std::string> tools;
  std::vector<bool> errors;

  void add(std::string text, std::string tool = "Bash", bool isError = false) {
    texts.push_back(std::move(text));
    tools.push_back(std::move(tool));
    errors.push_back(isError);
  }
  ProjectionStats project(const ProjectionBudget& budget) {
    std::vector<ResultSlot> slots;
    for (std::size_t i = 0; i < texts.size(); ++i)
      slots.push_back({tools[i], &texts[i], errors[i]});
    auto stats = projectToolResult(slots, budget);
    EXPECT_TRUE(stats);
    return stats ? *stats : ProjectionStats{};
  }
};

std::string imageBlock(std::size_t dataBytes) {
  return R"({"type":"image","media_type":"image/png","data":")" + std::string(dataBytes, 'A') +
         "\"}";
}

void fillStore(const std::string& root, std::uint64_t bytes) {
  const std::string dir = artifacts::shaDirPath(root);
  ASSERT_TRUE(fs::mkdirParents(dir, 0700, false));
  int fd = ::open((dir + "/filler.blob").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(bytes)), 0);
  ::close(fd);
}

// The budget examples: head and tail sizes of the spilled results, their
// omitted bytes and how many were spilled because of the turn limit.
TEST(Projection, BudgetExamplesGiveTheirPreviewSizes) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
    std::uint64_t perResult;
    std::uint64_t turnLimit;
    std::uint64_t head;  // of every spilled result
    std::uint64_t tail;
    std::size_t spilled;
    std::uint64_t turnSpills;
  };
  const Case cases[] = {
      {"one result over the per-result limit", {30000}, 25000, 1000000, 18270, 6090, 1, 0},
      {"two results over the turn limit", {20000, 20000}, 25000, 30000, 10770, 3590, 2, 2},
      {"everything fits", {20000, 20000}, 25000, 40000, 0, 0, 0, 0},
      {"one large, one small, turn tight", {50000, 1000}, 25000, 20000, 13770, 4590, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Turn turn;
    for (std::size_t size : c.sizes) turn.add(textOf(size));
    const std::vector<std::string> originals = turn.texts;
    ProjectionBudget budget{dir.path(), c.perResult, c.turnLimit, 0, false, 1u << 30};
    ProjectionStats stats = turn.project(budget);

    std::size_t spilled = 0;
    for (std::size_t i = 0; i < turn.texts.size(); ++i) {
      const std::string& text = turn.texts[i];
      if (!text.starts_with(kArtifactProjectionPrefix)) {
        EXPECT_EQ(text, originals[i]);
        continue;
      }
      ++spilled;
      EXPECT_TRUE(text.ends_with(kReadMember));
      EXPECT_EQ(integerMember(text, "preview_head_bytes"), c.head);
      EXPECT_EQ(integerMember(text, "preview_tail_bytes"), c.tail);
      EXPECT_EQ(integerMember(text, "omitted_bytes"), originals[i].size() - c.head - c.tail);
      EXPECT_EQ(integerMember(text, "original_bytes"), originals[i].size());
      EXPECT_EQ(stringMember(text, "preview_head"), originals[i].substr(0, c.head));
      EXPECT_EQ(stringMember(text, "preview_tail"),
                originals[i].substr(originals[i].size() - c.tail));
      EXPECT_EQ(stringMember(text, "media_type"), kTextMediaType);
    }
    EXPECT_EQ(spilled, c.spilled);
    EXPECT_EQ(stats.spills, c.spilled);
    EXPECT_EQ(stats.turnSpills, c.turnSpills);
    EXPECT_EQ(stats.fallback, 0u);
    std::uint64_t raw = 0;
    for (const std::string& t : originals) raw += t.size();
    EXPECT_EQ(stats.raw, raw);
    std::uint64_t projected = 0;
    for (const std::string& t : turn.texts) projected += t.size();
    EXPECT_EQ(stats.projected, projected);
    EXPECT_EQ(stats.budgetExhausted, projected > c.turnLimit);
  }
}

TEST(Projection, InlineThresholdSearchesTheLargestFittingSize) {
  const std::vector<SizedResult> two{{20000, false}, {20000, false}};
  EXPECT_EQ(inlineThreshold(two, 0, 30000, 25000, 24360), 15000u);
  EXPECT_EQ(inlineThreshold(two, 0, 40000, 25000, 24360), 25000u);
  // Exempt results add nothing of their own; the base counts.
  const std::vector<SizedResult> withExempt{{20000, false}, {90000, true}};
  EXPECT_EQ(inlineThreshold(withExempt, 5000, 30000, 25000, 24360), 25000u);
  EXPECT_EQ(inlineThreshold(withExempt, 15000, 30000, 25000, 24360), 15000u);
  // Nothing fits: 0.
  EXPECT_EQ(inlineThreshold(two, 50000, 30000, 25000, 24360), 0u);
  EXPECT_EQ(inlineThreshold(two, 0, 0, 0, 0), 0u);
}

TEST(Projection, PreviewTextRulesAndEncodings) {
  EXPECT_TRUE(isPreviewText("plain\ttext\r\n"));
  EXPECT_TRUE(isPreviewText("caf\xC3\xA9"));
  EXPECT_FALSE(isPreviewText(std::string("nul\0byte", 8)));
  EXPECT_FALSE(isPreviewText("bell\x07"));
  EXPECT_FALSE(isPreviewText("cut \xC3"));
  EXPECT_FALSE(isPreviewText("\xED\xA0\x80"));  // a surrogate

  EXPECT_EQ(encodedPreviewLength("a\"\\\n\x7F", false), 8u);
  EXPECT_EQ(encodedPreviewLength("abcd", true), 8u);
  EXPECT_EQ(encodedPreviewLength("", true), 0u);

  struct Case {
    std::string bytes;
    std::uint64_t budget;
    bool base64;
    std::size_t kept;
  };
  const Case cases[] = {
      {"abcdef", 4, false, 4},      {"ab\"cd", 3, false, 2},       // the quote takes two characters
      {"ab\"cd", 4, false, 3},      {"x\xC3\xA9yz", 3, false, 2},  // never starts inside a
                                                                   // character
      {"x\xC3\xA9yz", 4, false, 4}, {"abcdefgh", 8, true, 6},     {"abcdefgh", 7, true, 3},
      {"ab", 100, true, 2},         {"abc", 0, false, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(previewByteBudget(c.bytes, c.budget, c.base64), c.kept) << c.bytes << " " << c.budget;
  }
}

TEST(Projection, InlinePreviewsCutOnCharactersAndFallBackToBase64) {
  // Head budget 6 of 8: the two-byte character would straddle the cut.
  std::string out;
  writeInlinePreviews(out, "aaaaa\xC3\xA9zzzzzzzz", 8);
  EXPECT_EQ(out, R"(,"preview_encoding":"utf-8","preview_head":"aaaaa","preview_tail":"zzz",)"
                 R"("preview_head_bytes":5,"preview_tail_bytes":3,"omitted_bytes":7)");

  // A NUL byte makes the whole preview base64, with padding.
  out.clear();
  writeInlinePreviews(out, std::string("ab\0cd", 5), 12);
  EXPECT_EQ(out, R"(,"preview_encoding":"base64","preview_head":"YWIAY2Q=","preview_tail":"",)"
                 R"("preview_head_bytes":5,"preview_tail_bytes":0,"omitted_bytes":0)");
  out.clear();
  writeInlinePreviews(out, std::string("ab\0cdefghij", 11), 12);
  EXPECT_EQ(out, R"(,"preview_encoding":"base64","preview_head":"YWIAY2Rl","preview_tail":"aGlq",)"
                 R"("preview_head_bytes":6,"preview_tail_bytes":3,"omitted_bytes":2)");

  // A budget larger than the output: head and tail never overlap.
  out.clear();
  writeInlinePreviews(out, "short", 1000);
  EXPECT_EQ(out, R"(,"preview_encoding":"utf-8","preview_head":"short","preview_tail":"",)"
                 R"("preview_head_bytes":5,"preview_tail_bytes":0,"omitted_bytes":0)");

  // Escapes count: a head of three quarters of 8 holds three quotes.
  out.clear();
  writeInlinePreviews(out, "\"\"\"\"\"\"", 8);
  EXPECT_EQ(out, R"(,"preview_encoding":"utf-8","preview_head":"\"\"\"","preview_tail":"\"",)"
                 R"("preview_head_bytes":3,"preview_tail_bytes":1,"omitted_bytes":2)");
}

TEST(Projection, SpilledResultsAreWrittenByteForByte) {
  TempDir dir;
  ProjectionStats stats;
  std::string text = "hello world, this is a tool result";
  ASSERT_TRUE(spillResult(text, false, dir.path(), stats, 12, true));
  auto whole =
      artifacts::readArtifactRange(dir.path(), "sha256:" + stringMember(text, "sha256"), 0, 100);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->bytes, "hello world, this is a tool result");
  const std::string sha = stringMember(text, "sha256");
  EXPECT_EQ(text,
            R"({"schema_version":"quillmarks.tool-result-projection.v1","projection":"artifact",)"
            R"("artifact_id":"sha256:)" +
                sha +
                R"(","media_type":"text/plain; charset=utf-8",)"
                R"("original_bytes":34,"sha256":")" +
                sha +
                R"(","capture_complete":true,"recoverable":true,)"
                R"("preview_encoding":"utf-8","preview_head":"hello wor","preview_tail":"ult",)"
                R"("preview_head_bytes":9,"preview_tail_bytes":3,"omitted_bytes":22,)"
                R"("read":{"tool":"ReadArtifact","offset":0,"limit_max":32768}})");
  EXPECT_EQ(stats.spills, 1u);
  EXPECT_EQ(stats.artifactBytes, 34u);
  EXPECT_EQ(stats.turnSpills, 1u);
  EXPECT_EQ(readProjectedOriginalBytes(text), 34u);
  auto reference = readArtifactReference(text);
  ASSERT_TRUE(reference);
  EXPECT_EQ(reference->artifactId, "sha256:" + sha);
  EXPECT_EQ(reference->mediaType, kTextMediaType);
  EXPECT_TRUE(reference->captureComplete);

  // Without a store: a fallback projection that names the reason.
  ProjectionStats fallbackStats;
  std::string json = R"({"k":"v"})";
  ASSERT_TRUE(spillResult(json, true, "", fallbackStats, 0, false));
  EXPECT_EQ(
      json,
      R"({"schema_version":"quillmarks.tool-result-projection.v1","projection":"fallback",)"
      R"("artifact_id":null,"media_type":"application/json","original_bytes":9,)"
      R"("sha256":"666c1aa02e8068c6d5cc1d3295009432c16790bec28ec8ce119d0d1a18d61319",)"
      R"("capture_complete":true,"recoverable":false,"storage_error":"artifact_store_unavailable",)"
      R"("preview_encoding":"utf-8","preview_head":"","preview_tail":"",)"
      R"("preview_head_bytes":0,"preview_tail_bytes":0,"omitted_bytes":9})");
  EXPECT_EQ(fallbackStats.fallback, 1u);
  EXPECT_EQ(fallbackStats.jsonFallbacks, 1u);
  EXPECT_EQ(fallbackStats.spills, 0u);
  EXPECT_FALSE(readProjectedOriginalBytes(json));
  EXPECT_FALSE(readArtifactReference(json));
}

TEST(Projection, StorageErrorCodes) {
  const std::pair<Error, std::string_view> cases[] = {
      {Error::ArtifactPathSymlink, "artifact_store_unsafe"},
      {Error::ArtifactDirectoryUnsafe, "artifact_store_unsafe"},
      {Error::ArtifactDirectoryUntrusted, "artifact_store_unsafe"},
      {Error::ArtifactUnsafeFile, "artifact_store_unsafe"},
      {Error::SessionQuotaExceeded, "artifact_session_quota_exceeded"},
      {Error::ArtifactRootUnavailable, "artifact_store_unavailable"},
      {Error::ArtifactTooLarge, "artifact_too_large"},
      {Error::ArtifactPublishFailed, "artifact_persist_failed"},
      {Error::SyncFailed, "artifact_persist_failed"},
  };
  for (const auto& [error, code] : cases)
    EXPECT_EQ(storageErrorCode(error), code) << errorName(error);
}

TEST(Projection, JsonResultsAreSpilledAsJson) {
  TempDir dir;
  Turn turn;
  turn.add(R"({"items":[")" + textOf(3000) + R"("]})");
  turn.add("{ not json " + textOf(3000));
  ProjectionStats stats = turn.project({dir.path(), 2000, 1000000, 0, false, 1u << 30});
  EXPECT_EQ(stringMember(turn.texts[0], "media_type"), kJsonMediaType);
  EXPECT_EQ(stringMember(turn.texts[1], "media_type"), kTextMediaType);
  EXPECT_EQ(stats.jsonResults, 1u);
  EXPECT_EQ(stats.spills, 2u);

  // A projection of JSON counts as JSON on the next turn.
  ProjectionStats again = turn.project({dir.path(), 2000, 1000000, 0, false, 1u << 30});
  EXPECT_EQ(again.jsonResults, 1u);
  EXPECT_EQ(again.spills, 2u);
  EXPECT_EQ(again.raw, stats.raw);
}

TEST(Projection, ErrorsReadArtifactResultsAndProjectionsAreNeverSpilled) {
  TempDir dir;
  Turn turn;
  turn.add(textOf(50000), "Bash", true);
  turn.add(textOf(50000), "ReadArtifact");
  const std::string fallback =
      std::string(kProjectionPrefix) + R"("fallback","pad":")" + textOf(50000) + "\"}";
  turn.add(fallback);
  const std::vector<std::string> before = turn.texts;
  ProjectionStats stats = turn.project({dir.path(), 1000, 2000, 0, false, 1u << 30});
  EXPECT_EQ(turn.texts, before);
  EXPECT_EQ(stats.spills, 0u);
  EXPECT_TRUE(stats.budgetExhausted);
}

TEST(Projection, EarlierProjectionsGrowBackOrReturnInline) {
  TempDir dir;
  const std::string original = textOf(5000);
  Turn turn;
  turn.add(original);
  turn.add(original, "Grep");
  // First turn: small limits spill both.
  ProjectionStats first = turn.project({dir.path(), 1000, 1000000, 0, false, 1u << 30});
  ASSERT_EQ(first.spills, 2u);
  EXPECT_EQ(integerMember(turn.texts[0], "preview_head_bytes") +
                integerMember(turn.texts[0], "preview_tail_bytes"),
            360u);

  // Mark the second as an incomplete capture: it may only regrow.
  const std::string incomplete = artifacts::replaceFirst(
      turn.texts[1], R"("capture_complete":true)", R"("capture_complete":false)");
  turn.texts[1] = incomplete;

  ProjectionStats second = turn.project({dir.path(), 10000, 1000000, 0, false, 1u << 30});
  EXPECT_EQ(turn.texts[0], original);
  EXPECT_EQ(second.reinlined, 1u);
  EXPECT_EQ(second.regrown, 2u);
  ASSERT_TRUE(turn.texts[1].starts_with(kArtifactProjectionPrefix));
  // Budget 9360 shows the whole 5000 bytes as head.
  EXPECT_EQ(integerMember(turn.texts[1], "preview_head_bytes"), 5000u);
  EXPECT_EQ(integerMember(turn.texts[1], "omitted_bytes"), 0u);
  EXPECT_NE(turn.texts[1].find(R"("capture_complete":false)"), std::string::npos);
  EXPECT_EQ(second.spills, 1u);
  EXPECT_EQ(second.artifactBytes, 5000u);
}

TEST(Projection, ProjectionsOfMissingArtifactsStayAsTheyAre) {
  TempDir dir;
  Turn turn;
  turn.add(textOf(5000));
  turn.project({dir.path(), 1000, 1000000, 0, false, 1u << 30});
  const std::string projection = turn.texts[0];
  const std::string blob =
      artifacts::blobPath(artifacts::shaDirPath(dir.path()), stringMember(projection, "sha256"));
  ASSERT_EQ(::unlink(blob.c_str()), 0);
  ProjectionStats stats = turn.project({dir.path(), 10000, 1000000, 0, false, 1u << 30});
  EXPECT_EQ(turn.texts[0], projection);
  EXPECT_EQ(stats.regrown, 0u);
  EXPECT_EQ(stats.spills, 1u);
}

TEST(Projection, AFullStoreGivesAFallbackProjection) {
  TempDir dir;
  fillStore(dir.path(), artifacts::kStoreQuotaBytes);
  Turn turn;
  turn.add(textOf(30000));
  ProjectionStats stats = turn.project({dir.path(), 25000, 1000000, 0, false, 1u << 30});
  const std::string& text = turn.texts[0];
  EXPECT_TRUE(
      text.starts_with(std::string(kProjectionPrefix) + R"("fallback","artifact_id":null,)"));
  EXPECT_NE(text.find(R"("recoverable":false,"storage_error":"artifact_session_quota_exceeded")"),
            std::string::npos);
  EXPECT_EQ(integerMember(text, "preview_head_bytes"), 18270u);
  EXPECT_EQ(stats.fallback, 1u);
  EXPECT_EQ(stats.spills, 0u);
  EXPECT_EQ(stats.sessionArtifactBytes, artifacts::kStoreQuotaBytes);
}

TEST(Projection, ImagesOverTheImageBudgetAreSpilledLongestFirst) {
  TempDir dir;
  Turn turn;
  turn.add(imageBlock(800000), "Read");
  turn.add(imageBlock(1000000), "Read");
  turn.add(imageBlock(1000000), "Read");
  const std::string small = turn.texts[0];
  ProjectionStats stats = turn.project({dir.path(), 25000, 100000000, 0, false, 1500000});
  EXPECT_EQ(turn.texts[0], small);
  for (std::size_t i = 1; i < 3; ++i) {
    const std::string& text = turn.texts[i];
    ASSERT_TRUE(text.starts_with(kArtifactProjectionPrefix)) << i;
    EXPECT_EQ(stringMember(text, "media_type"), kJsonMediaType);
    EXPECT_EQ(stringMember(text, "preview_head"), "");
    EXPECT_EQ(stringMember(text, "preview_tail"), "");
  }
  EXPECT_EQ(stats.imageSpills, 2u);
  EXPECT_EQ(stats.imageExempt, 1u);  // the remaining image is over the per-result limit
  EXPECT_EQ(stats.turnSpills, 0u);
  EXPECT_FALSE(stats.budgetExhausted);
}

TEST(Projection, BashResultsCountTheirCapturedBytes) {
  Turn turn;
  turn.add(
      R"({"schema":"quillmarks.bash-result.v2","stdout_captured_bytes":700,"stderr_captured_bytes":20})");
  turn.add(R"({"schema":"quillmarks.bash-result.v2","stdout_captured_bytes":-1})");
  ProjectionStats stats = turn.project({"", 25000, 100000, 0, false, 1u << 30});
  EXPECT_EQ(stats.raw, 720u + turn.texts[1].size());
  EXPECT_EQ(stats.jsonResults, 2u);
}

TEST(Projection, PreviewProjectionsOfStagedOutputsDropTheOverlap) {
  TempDir dir;
  auto spool = artifacts::Spool::create(dir.path());
  ASSERT_TRUE(spool);
  const std::string bytes = textOf(1200);
  ASSERT_TRUE(spool->append(bytes));
  auto staged = spool->finish();
  ASSERT_TRUE(staged);

  ToolOutcome outcome;
  outcome.resultKind = ResultKind::stagedArtifact;
  outcome.outputSpools.slots[0].staged = std::move(*staged);
  outcome.outputSpools.slots[0].present = true;
  outcome.outputSpools.slots[0].captureComplete = false;
  outcome.outputSpools.slots[0].mediaKind = artifacts::MediaKind::binary;
  outcome.outputSpools.count = 1;
  auto result = projectExternalResult(outcome);
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->isError);
  const std::string text(result->text());
  const std::string sha = outcome.outputSpools.slots[0].staged.sha256;
  EXPECT_EQ(
      text,
      std::string(kArtifactProjectionPrefix) + R"(,"artifact_id":"sha256:)" + sha +
          R"(","media_type":"application/octet-stream","original_bytes":1200,"sha256":")" + sha +
          R"(","capture_complete":false,"recoverable":true,"preview_encoding":"utf-8","preview_head":")" +
          bytes.substr(0, 1152) + R"(","preview_tail":")" + bytes.substr(1152) +
          R"(","preview_head_bytes":1152,"preview_tail_bytes":48,"omitted_bytes":0)" +
          std::string(kReadMember));

  outcome.resultKind = ResultKind::text;
  outcome.resultText = "plain";
  auto plain = projectExternalResult(outcome);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->text(), "plain");
  EXPECT_FALSE(plain->isOwned);
  outcome.resultKind = ResultKind::errorText;
  auto failed = projectExternalResult(outcome);
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->isError);
  EXPECT_EQ(failed->text(), "plain");
}

}  // namespace
}  // namespace varnell::tools::projection
