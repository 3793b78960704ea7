#include "engine/run/telemetry.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engine/providers/attempt_report.hpp"

namespace varnell::telemetry {
namespace {

// The identifier recomputed from the documented layout: each field preceded
// by its length as a little-endian u64, the numbers as 4 little-endian bytes.
std::string expectedIdentifier(const AttemptIdentity& identity, const DigestText& digest,
                               std::uint32_t turn, std::uint32_t retries, std::uint32_t attempt) {
  std::string bytes;
  auto field = [&bytes](std::string_view value) {
    std::uint64_t n = value.size();
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    bytes.append(value);
  };
  auto number = [&field](std::uint32_t v) {
    const char le[4] = {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
                        static_cast<char>((v >> 16) & 0xFF), static_cast<char>((v >> 24) & 0xFF)};
    field(std::string_view(le, 4));
  };
  field("quillmarks-provider-attempt-v1");
  field(std::string_view(reinterpret_cast<const char*>(identity.data()), identity.size()));
  field(std::string_view(digest.data(), digest.size()));
  number(turn);
  number(retries);
  number(attempt);

  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), md, &length, EVP_sha256(), nullptr), 1);
  std::string hex;
  char pair[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", md[i]);
    hex += pair;
  }
  return hex;
}

AttemptIdentity sampleIdentity() {
  AttemptIdentity id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(0xF0 - 7 * i);
  return id;
}

TEST(ProviderAttempt, IdentifierIsTheDigestOfTheLengthPrefixedFields) {
  DigestText digest = zeroDigestText();
  digest[0] = 'a';
  digest[63] = 'f';
  ProviderAttempt out;
  writeProviderAttempt(out, sampleIdentity(), digest, 7, 0x01020304u, 2);
  EXPECT_EQ(out.schema, "quillmarks-provider-attempt-v1");
  EXPECT_EQ(out.turn, 7u);
  EXPECT_EQ(out.retriesSoFar, 0x01020304u);
  EXPECT_EQ(out.attempt, 2u);
  EXPECT_EQ(out.attemptIdentity, sampleIdentity());
  EXPECT_EQ(out.requestDigest, digest);
  EXPECT_EQ(out.identifierText(), expectedIdentifier(sampleIdentity(), digest, 7, 0x01020304u, 2));

  // Every number takes part: swapping turn and attempt changes the identifier.
  ProviderAttempt swapped;
  writeProviderAttempt(swapped, sampleIdentity(), digest, 2, 0x01020304u, 7);
  EXPECT_NE(swapped.identifierText(), out.identifierText());
}

// A sink that keeps what it is given and answers from a script.
struct RecordingSink {
  std::vector<ExecutionEffect> effects;
  std::vector<bool> answers;  // consumed front to back; accept when empty

  ExecutionEffectSink sink() {
    return {this,
            [](void* self, const ExecutionEffect& effect) {
              auto* s = static_cast<RecordingSink*>(self);
              s->effects.push_back(effect);
              if (s->answers.empty()) return true;
              bool answer = s->answers.front();
              s->answers.erase(s->answers.begin());
              return answer;
            },
            true};
  }
};

AttemptRecord recordWith(ExecutionEffectSink sink, std::uint32_t maximum) {
  AttemptRecord record;
  record.sink = sink;
  record.identity = sampleIdentity();
  record.turn = 3;
  record.retriesSoFar = 1;
  record.maximum = maximum;
  return record;
}

TEST(EffectAttempt, BeginRefusesWithoutChangingAnything) {
  struct Case {
    const char* name;
    std::uint32_t open;
    std::uint32_t attempt;
    std::uint32_t maximum;
  };
  // Recorded maximum 3.
  const Case cases[] = {
      {"attempt still open", 1, 2, 3},
      {"maximum 0", 0, 1, 0},
      {"maximum above the recorded one", 0, 1, 4},
      {"attempt above the maximum", 0, 3, 2},
      {"attempt 0", 0, 0, 3},
  };
  for (const Case& c : cases) {
    RecordingSink recorder;
    AttemptRecord record = recordWith(recorder.sink(), 3);
    record.openAttempt = c.open;
    model_http::AttemptReport report;
    model_http::AttemptReport::Install installed(report);
    EXPECT_FALSE(beginEffectAttempt(record, c.attempt, c.maximum)) << c.name;
    EXPECT_EQ(record.openAttempt, c.open) << c.name;
    EXPECT_TRUE(recorder.effects.empty()) << c.name;
    EXPECT_EQ(report.requestAttempts, 0u) << c.name;
  }
}

TEST(EffectAttempt, BeginRegistersAndEndClosesWithTheFinalRecord) {
  RecordingSink recorder;
  AttemptRecord record = recordWith(recorder.sink(), 3);
  model_http::AttemptReport report;
  model_http::AttemptReport::Install installed(report);

  ASSERT_TRUE(beginEffectAttempt(record, 3, 3));  // the last allowed attempt
  EXPECT_EQ(record.openAttempt, 3u);
  EXPECT_EQ(report.requestAttempts, 1u);
  ASSERT_EQ(recorder.effects.size(), 1u);
  const ExecutionEffect begun = recorder.effects[0];
  EXPECT_EQ(begun.schema, "quillmarks-execution-effect-v1");
  EXPECT_FALSE(begun.isFinal);
  EXPECT_FALSE(begun.usageReported);
  EXPECT_EQ(begun.outcome, EffectOutcome::completed);
  EXPECT_EQ(begun.turn, 3u);
  EXPECT_EQ(begun.retriesSoFar, 1u);
  EXPECT_EQ(begun.attempt, 3u);
  EXPECT_EQ(begun.maximum, 3u);
  EXPECT_EQ(begun.providerAttempt.identifierText(),
            expectedIdentifier(sampleIdentity(), zeroDigestText(), 3, 1, 3));

  // A second begin while open, and ends that name another attempt or
  // maximum, change nothing.
  EXPECT_FALSE(beginEffectAttempt(record, 3, 3));
  EXPECT_FALSE(endEffectAttempt(record, 2, 3, EffectOutcome::failed));
  EXPECT_FALSE(endEffectAttempt(record, 3, 2, EffectOutcome::failed));
  EXPECT_EQ(record.openAttempt, 3u);
  EXPECT_EQ(recorder.effects.size(), 1u);

  ASSERT_TRUE(endEffectAttempt(record, 3, 3, EffectOutcome::notSent));
  EXPECT_EQ(record.openAttempt, 0u);
  ASSERT_EQ(recorder.effects.size(), 2u);
  const ExecutionEffect& ended = recorder.effects[1];
  EXPECT_TRUE(ended.isFinal);
  EXPECT_EQ(ended.outcome, EffectOutcome::notSent);
  EXPECT_EQ(ended.attempt, 0u);
  EXPECT_EQ(ended.maximum, 0u);
  EXPECT_EQ(ended.providerAttempt.attempt, 3u);
  EXPECT_EQ(ended.providerAttempt.identifierText(), begun.providerAttempt.identifierText());
  // Nothing open any more.
  EXPECT_FALSE(endEffectAttempt(record, 3, 3, EffectOutcome::notSent));
}

TEST(EffectAttempt, RefusalsAndAnAbsentSink) {
  // A refused registration leaves no attempt open but counts the attempt.
  RecordingSink refusing;
  refusing.answers = {false};
  AttemptRecord record = recordWith(refusing.sink(), 2);
  model_http::AttemptReport report;
  model_http::AttemptReport::Install installed(report);
  EXPECT_FALSE(beginEffectAttempt(record, 1, 2));
  EXPECT_EQ(record.openAttempt, 0u);
  EXPECT_EQ(report.requestAttempts, 1u);

  // A refused close still closes.
  refusing.answers = {true, false};
  ASSERT_TRUE(beginEffectAttempt(record, 1, 2));
  EffectUsage usage{5, 6, 7, 8, true};
  EXPECT_EQ(closeEffectAttempt(record, EffectOutcome::completed, usage), CloseResult::refused);
  EXPECT_EQ(record.openAttempt, 0u);
  const ExecutionEffect& closed = refusing.effects.back();
  EXPECT_TRUE(closed.isFinal && closed.usageReported);
  EXPECT_EQ(closed.inputTokens + closed.outputTokens + closed.cacheReadTokens +
                closed.cacheCreationTokens,
            26u);
  EXPECT_EQ(closeEffectAttempt(record, EffectOutcome::completed, usage), CloseResult::notOpen);

  // Present without a callback refuses; absent accepts and reports nothing.
  AttemptRecord broken = recordWith(ExecutionEffectSink{nullptr, nullptr, true}, 2);
  EXPECT_FALSE(beginEffectAttempt(broken, 1, 2));
  AttemptRecord absent = recordWith(ExecutionEffectSink{}, 2);
  EXPECT_TRUE(beginEffectAttempt(absent, 1, 2));
  EXPECT_EQ(closeEffectAttempt(absent, EffectOutcome::aborted, {}), CloseResult::closed);
}

TEST(ClassifyProviderAttempt, CopiesTheNotedRequestsWithTheirCauses) {
  EXPECT_TRUE(classifyProviderAttempt().attempts.empty());  // no report on this thread

  model_http::AttemptReport report;
  model_http::AttemptReport::Install installed(report);
  report.beginModelCall();
  report.noteRequest("first body");
  report.setPendingCause(model_http::AttemptCause::transient_retry);
  report.noteRequest("second");
  report.newestEntry()->httpStatus = 529;
  report.newestEntry()->httpStatusPresent = true;
  report.newestEntry()->requestId.assignDetail("req_2", report.credentialTag);

  AttemptClassification classified = classifyProviderAttempt();
  EXPECT_EQ(classified.requestsNoted, report.requestsNoted);
  ASSERT_EQ(classified.attempts.size(), 2u);
  EXPECT_EQ(classified.attempts[0].cause, "first");
  EXPECT_EQ(classified.attempts[0].bodyLength, 10u);
  EXPECT_EQ(classified.attempts[1].cause, "transient_retry");
  EXPECT_EQ(classified.attempts[1].httpStatus, 529);
  EXPECT_TRUE(classified.attempts[1].httpStatusPresent);
  EXPECT_EQ(classified.attempts[1].requestId, "req_2");
  EXPECT_EQ(classified.attempts[1].bodySha256, report.entries[1].bodySha256);
}

}  // namespace
}  // namespace varnell::telemetry
