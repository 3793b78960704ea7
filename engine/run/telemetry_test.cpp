#include "engine/run/telemetry.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/providers/attempt_report.hpp"

namespace varnell::telemetry {
namespace {

// The identity recomputed from the documented layout: each field preceded by
// its length as a little-endian u64, the numbers as 4 little-endian bytes.
std::string expectedIdentity(std::string_view actor, std::string_view digest, std::uint32_t turn,
                             std::uint32_t generation, std::uint32_t attempt) {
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
  field(actor);
  field(digest);
  number(turn);
  number(generation);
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

constexpr std::string_view kActor = "0123456789abcdef01234567";

ActorId actor() {
  ActorId id{};
  std::copy(kActor.begin(), kActor.end(), id.begin());
  return id;
}

DigestText digestOf(char fill) {
  DigestText text{};
  text.fill(fill);
  return text;
}

std::string view(const DigestText& text) { return {text.data(), text.size()}; }

TEST(ProviderAttemptIdentity, IsTheDigestOfTheFramedFields) {
  DigestText out{};
  writeProviderAttempt(out, actor(), digestOf('e'), 7, 0x01020304u, 1);
  EXPECT_EQ(view(out), expectedIdentity(kActor, view(digestOf('e')), 7, 0x01020304u, 1));
  DigestText again{};
  writeProviderAttempt(again, actor(), digestOf('e'), 7, 0x01020304u, 1);
  EXPECT_EQ(again, out);
  DigestText second{};
  writeProviderAttempt(second, actor(), digestOf('e'), 7, 0x01020304u, 2);
  EXPECT_NE(second, out);
}

// What the effect callback and the retry notice saw.
struct Recorder {
  std::vector<ProviderAttempt> records;
  std::vector<std::string> notices;
  std::vector<bool> answers;  // consumed front to back; accept when empty

  void attach(ProviderAttemptTracker& t) {
    t.effectContext = this;
    t.effectCallback = [](void* self, const ProviderAttempt* record) {
      auto* r = static_cast<Recorder*>(self);
      r->records.push_back(*record);
      if (r->answers.empty()) return true;
      const bool answer = r->answers.front();
      r->answers.erase(r->answers.begin());
      return answer;
    };
    t.eventSink = {this, [](void* self, const std::array<char, 24>& header, std::uint64_t pause,
                            std::uint32_t attempt, std::uint32_t maximum) {
                     static_cast<Recorder*>(self)->notices.push_back(
                         std::string(header.data(), 4) + " " + std::to_string(pause) + " " +
                         std::to_string(attempt) + "/" + std::to_string(maximum));
                   }};
  }
};

ProviderAttemptTracker tracker(Recorder& recorder, std::uint32_t maxAttempts, bool recording = true) {
  ProviderAttemptTracker t;
  recorder.attach(t);
  t.recording = recording;
  t.logicalTurn = 3;
  t.contextGeneration = 2;
  t.maxAttempts = maxAttempts;
  t.runHeader = actor();
  t.actorId = actor();
  t.requestDigest = digestOf('a');
  return t;
}

TEST(ProviderAttemptHooks, RefusalsChangeNothingButTheStoredMaximum) {
  struct Case {
    const char* name;
    std::uint32_t open;  // attempt open before the call
    bool retry;          // the retry hook, else the open hook
    std::uint32_t a;
    std::uint32_t b;
    std::uint32_t maxAfter;
  };
  // The tracker's maximum is 3.
  const Case cases[] = {
      {"open while one is open", 1, false, 1, 3, 3},
      {"open with maximum 0", 0, false, 1, 0, 3},
      {"open above the maximum", 0, false, 1, 4, 3},
      {"open attempt 0 stores the new maximum", 0, false, 0, 2, 2},
      {"open attempt above the new maximum", 0, false, 3, 2, 2},
      {"retry with a = b", 3, true, 3, 3, 3},
      {"retry of an attempt that is not open", 1, true, 2, 3, 3},
      {"retry with nothing open", 0, true, 0, 3, 3},
      {"retry with a larger maximum", 1, true, 1, 4, 3},
  };
  for (const Case& c : cases) {
    Recorder recorder;
    ProviderAttemptTracker t = tracker(recorder, 3);
    t.openAttempt = c.open;
    const bool done = c.retry ? retryProviderAttempt(t, c.a, c.b, 10) : openProviderAttempt(t, c.a, c.b);
    EXPECT_FALSE(done) << c.name;
    EXPECT_EQ(t.openAttempt, c.open) << c.name;
    EXPECT_EQ(t.maxAttempts, c.maxAfter) << c.name;
    EXPECT_TRUE(recorder.records.empty()) << c.name;
    EXPECT_TRUE(recorder.notices.empty()) << c.name;
  }
}

TEST(ProviderAttemptHooks, EveryPhysicalAttemptIsStartedAndFinished) {
  Recorder recorder;
  ProviderAttemptTracker t = tracker(recorder, 3);
  model_http::AttemptReport report;
  model_http::AttemptReport::Install installed(report);

  // A request retried twice.
  ASSERT_TRUE(openProviderAttempt(t, 1, 3));
  ASSERT_TRUE(retryProviderAttempt(t, 1, 3, 500));
  ASSERT_TRUE(openProviderAttempt(t, 2, 3));
  ASSERT_TRUE(retryProviderAttempt(t, 2, 3, 250));
  ASSERT_TRUE(openProviderAttempt(t, 3, 3));
  ASSERT_EQ(finishProviderAttempt(t, AttemptOutcome::succeeded, Metering{1, 2, 3, 4, true}),
            FinishResult::finished);
  EXPECT_EQ(finishProviderAttempt(t, AttemptOutcome::succeeded, Metering{}), FinishResult::notOpen);
  EXPECT_EQ(report.requestAttempts, 3u);
  EXPECT_EQ(recorder.notices, (std::vector<std::string>{"0123 500 1/3", "0123 250 2/3"}));

  using V = ProviderAttempt::Variant;
  ASSERT_EQ(recorder.records.size(), 6u);
  const ProviderAttempt& first = recorder.records[0];
  EXPECT_EQ(first.variant, V::started);
  EXPECT_EQ(first.schema, "quillmarks-execution-effect-v1");
  EXPECT_EQ(first.logicalTurn, 3u);
  EXPECT_EQ(first.contextGeneration, 2u);
  EXPECT_EQ(first.physicalAttempt, 1u);
  EXPECT_EQ(first.maxAttempts, 3u);
  EXPECT_EQ(first.actorId, actor());
  EXPECT_EQ(first.requestSha256, digestOf('a'));
  EXPECT_EQ(first.attemptIdText(), expectedIdentity(kActor, view(digestOf('a')), 3, 2, 1));
  const ProviderAttempt& given = recorder.records[1];
  EXPECT_EQ(given.variant, V::finished);
  EXPECT_EQ(given.attemptId, first.attemptId);
  EXPECT_EQ(given.outcome, AttemptOutcome::api_error);
  EXPECT_FALSE(given.metering.known);
  const ProviderAttempt& last = recorder.records[5];
  EXPECT_EQ(last.variant, V::finished);
  EXPECT_EQ(last.outcome, AttemptOutcome::succeeded);
  EXPECT_TRUE(last.metering.known);
  EXPECT_EQ(last.metering.cacheCreationTokens, 4u);
  EXPECT_EQ(last.attemptId, recorder.records[4].attemptId);
  // Three distinct identities, one per physical attempt.
  EXPECT_NE(recorder.records[2].attemptId, first.attemptId);
  EXPECT_NE(recorder.records[4].attemptId, recorder.records[2].attemptId);
  EXPECT_NE(recorder.records[4].attemptId, first.attemptId);
}

TEST(ProviderAttemptHooks, WithoutRecordingTheHooksStillMoveTheAttempt) {
  Recorder recorder;
  ProviderAttemptTracker t = tracker(recorder, 3, /*recording=*/false);
  ASSERT_TRUE(openProviderAttempt(t, 1, 3));
  ASSERT_TRUE(retryProviderAttempt(t, 1, 2, 5));
  EXPECT_EQ(t.openAttempt, 0u);
  EXPECT_EQ(t.maxAttempts, 2u);
  ASSERT_TRUE(openProviderAttempt(t, 2, 2));
  EXPECT_EQ(t.openAttempt, 2u);
  EXPECT_EQ(finishProviderAttempt(t, AttemptOutcome::aborted, Metering{}), FinishResult::finished);
  EXPECT_TRUE(recorder.records.empty());
  EXPECT_EQ(recorder.notices.size(), 1u);
}

TEST(ProviderAttemptHooks, AnEffectCallbackRefusalRefusesTheHook) {
  Recorder recorder;
  ProviderAttemptTracker t = tracker(recorder, 3);
  recorder.answers = {false};
  EXPECT_FALSE(openProviderAttempt(t, 1, 3));
  EXPECT_EQ(t.openAttempt, 0u);

  recorder.answers = {true, false};
  ASSERT_TRUE(openProviderAttempt(t, 1, 3));
  EXPECT_FALSE(retryProviderAttempt(t, 1, 2, 5));
  EXPECT_EQ(t.openAttempt, 0u);   // closed all the same
  EXPECT_EQ(t.maxAttempts, 3u);   // the maximum is stored only after the record
  EXPECT_TRUE(recorder.notices.empty());

  recorder.answers = {true, false};
  ASSERT_TRUE(openProviderAttempt(t, 1, 3));
  EXPECT_EQ(finishProviderAttempt(t, AttemptOutcome::stream_error, Metering{}), FinishResult::refused);
  EXPECT_EQ(t.openAttempt, 0u);
}

TEST(ProviderAttemptHooks, HooksHandTheOpenAttemptToTheProvider) {
  Recorder recorder;
  ProviderAttemptTracker t = tracker(recorder, 3);
  ASSERT_TRUE(openProviderAttempt(t, 1, 3));
  const ProviderAttemptHooks hooks = attemptHooks(t);
  EXPECT_TRUE(hooks.present);
  EXPECT_EQ(hooks.attempt, 1u);
  ASSERT_TRUE(hooks.retry(hooks.tracker, 1, 3, 7));
  ASSERT_TRUE(hooks.open(hooks.tracker, 2, 3));
  EXPECT_EQ(t.openAttempt, 2u);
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
