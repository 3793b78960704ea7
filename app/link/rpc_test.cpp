#include "app/link/rpc.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "app/link/peer_testing.hpp"

namespace {

using namespace harrowby::link;
using payload::Error;
using rpc::TerminationSignal;
using Bytes = std::vector<std::uint8_t>;
using Tag = TerminationSignal::Tag;

Bytes bytesOf(const payload::Buffer& b) { return {b.data(), b.data() + b.size()}; }

TEST(LinkRpc, MethodTable) {
  EXPECT_FALSE(rpc::methodFromCode(0));
  EXPECT_FALSE(rpc::methodFromCode(44));
  for (std::uint16_t code = 1; code <= rpc::kMethodCount; ++code) {
    const auto method = rpc::methodFromCode(code);
    ASSERT_TRUE(method);
    EXPECT_EQ(static_cast<std::uint16_t>(rpc::methodInfo(*method).method), code);
  }
  const auto& execute = rpc::methodInfo(rpc::Method::run_execute);
  EXPECT_EQ(execute.member, "run_execute");
  EXPECT_EQ(execute.port, rpc::Port::run);
  EXPECT_EQ(execute.slot, 0);
  const auto& release = rpc::methodInfo(rpc::Method::release_named);
  EXPECT_EQ(release.port, rpc::Port::none);
  EXPECT_EQ(release.target, rpc::Target::lease_id);
  EXPECT_EQ(rpc::methodInfo(rpc::Method::request_run_termination).slot, 7);
  EXPECT_EQ(rpc::methodInfo(rpc::Method::set_instructions).member, "set_instructions");
}

TEST(LinkRpc, RequestHead) {
  const auto request =
      rpc::encodeRequest(rpc::Method::run_execute, 0x0102, rpc::RunTarget{5, 6});
  ASSERT_TRUE(request);
  EXPECT_EQ(request->size(), 26u);
  EXPECT_EQ(Bytes(request->data(), request->data() + 10), (Bytes{29, 0, 2, 1, 0, 0, 0, 0, 0, 0}));
  const auto head = rpc::decodeRequestHead(request->view());
  ASSERT_TRUE(head);
  EXPECT_EQ(head->method, rpc::Method::run_execute);
  EXPECT_EQ(head->target, 0x0102u);
  const auto record = rpc::decodeRequestRecord<rpc::RunTarget>(request->view());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->runGeneration, 6u);

  Bytes nine(9, 0);
  nine[0] = 29;
  EXPECT_EQ(rpc::decodeRequestHead(nine).error(), Error::Truncated);
  Bytes zero(10, 0);
  EXPECT_EQ(rpc::decodeRequestHead(zero).error(), Error::Malformed);
  Bytes fortyFour(10, 0);
  fortyFour[0] = 44;
  EXPECT_EQ(rpc::decodeRequestHead(fortyFour).error(), Error::Malformed);
}

TEST(LinkRpc, ReplyDecoding) {
  using error_code::PortError;
  struct Case {
    const char* name;
    Bytes reply;
    std::optional<Error> failure;
    std::optional<PortError> error;
  };
  const Case cases[] = {
      {"status 0, empty result", {0, 0}, std::nullopt, std::nullopt},
      {"one byte", {0}, Error::Truncated, std::nullopt},
      {"status 0 and a byte more", {0, 0, 0}, Error::TrailingBytes, std::nullopt},
      {"status 4", {4, 0}, std::nullopt, PortError::InvalidCatalogQuery},
      {"status 4 and a byte more", {4, 0, 0}, Error::TrailingBytes, std::nullopt},
      {"status 76", {76, 0}, Error::UnknownErrorCode, std::nullopt},
      {"status 1000", {0xe8, 0x03}, std::nullopt, PortError::OutOfMemory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = rpc::decodeResponse<payload::Empty>(c.reply);
    if (c.failure) {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error(), *c.failure);
      continue;
    }
    ASSERT_TRUE(decoded);
    if (c.error) {
      ASSERT_FALSE(*decoded);
      EXPECT_EQ(decoded->error(), *c.error);
    } else {
      EXPECT_TRUE(*decoded);
    }
  }
  EXPECT_EQ(bytesOf(*rpc::encodeError(PortError::OutOfMemory)), (Bytes{0xe8, 0x03}));
}

// Small records: each byte string either decodes to the record that
// encodes back to the same bytes, or fails as given.
template <class Record>
void checkRecord(const Bytes& bytes, std::optional<Error> failure) {
  const auto decoded = payload::decodeExact<Record>(bytes);
  if (failure) {
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), *failure) << payload::errorName(decoded.error());
    return;
  }
  ASSERT_TRUE(decoded) << payload::errorName(decoded.error());
  EXPECT_EQ(bytesOf(*payload::encode(*decoded)), bytes);
}

TEST(LinkRunRecords, SmallRecords) {
  struct Case {
    const char* name;
    void (*check)(const Bytes&, std::optional<Error>);
    Bytes bytes;
    std::optional<Error> failure;
  };
  const auto signal = &checkRecord<TerminationSignal>;
  const auto receipt = &checkRecord<rpc::InputReceipt>;
  const auto answer = &checkRecord<rpc::TerminationAnswer>;
  const auto observation = &checkRecord<std::optional<rpc::InputObservation>>;
  const auto image = &checkRecord<rpc::CommittedImage>;
  const auto video = &checkRecord<rpc::CommittedVideo>;
  const Case cases[] = {
      {"stop for application shutdown", signal, {0, 3}, std::nullopt},
      {"stop reason 4", signal, {0, 4}, Error::Malformed},
      {"tag 6", signal, {6}, Error::Malformed},
      {"tag 1 alone", signal, {1}, std::nullopt},
      {"tag 1 with a value", signal, {1, 0}, Error::TrailingBytes},
      {"contract failure true", signal, {2, 1}, std::nullopt},
      {"contract failure 2", signal, {2, 2}, Error::Malformed},
      {"pipeline failure 4", signal, {3, 4}, std::nullopt},
      {"pipeline failure 5", signal, {3, 5}, Error::Malformed},
      {"tag 4 alone", signal, {4}, std::nullopt},
      {"agent failure 2", signal, {5, 2}, std::nullopt},
      {"agent failure 3", signal, {5, 3}, Error::Malformed},
      {"stop without its reason", signal, {0}, Error::Truncated},
      {"accepted", receipt, {0, 1, 2, 3, 4}, std::nullopt},
      {"refused for reason 8", receipt, {1, 8}, std::nullopt},
      {"refused for reason 9", receipt, {1, 9}, Error::Malformed},
      {"receipt tag 2", receipt, {2}, std::nullopt},
      {"receipt tag 3", receipt, {3}, Error::Malformed},
      {"accepted without its number", receipt, {0, 1, 2}, Error::Truncated},
      {"answer 5", answer, {5}, std::nullopt},
      {"answer 6", answer, {6}, Error::Malformed},
      {"no observation", observation, {0}, std::nullopt},
      {"an observation", observation, {1, 1, 2, 0, 0, 0, 3, 0, 0, 0, 0}, std::nullopt},
      {"observation flag 2", observation, {1, 2, 2, 0, 0, 0, 3, 0, 0, 0, 0}, Error::Malformed},
      {"presence 2", observation, {2}, Error::Malformed},
      {"image", image, Bytes(529, 0), std::nullopt},
      {"image format 3", image, [] { Bytes b(529, 0); b[528] = 3; return b; }(), Error::Malformed},
      {"image one byte short", image, Bytes(528, 0), Error::Truncated},
      {"video", video, Bytes(528, 0), std::nullopt},
      {"video one byte short", video, Bytes(527, 0), Error::Truncated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(c.bytes, c.failure);
  }
}

TEST(LinkRunRecords, RunResultWithNothingInIt) {
  const rpc::RunResult empty;
  const auto reply = rpc::encodeResult(empty);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->size(), 38u);
  const auto decoded = rpc::decodeResponse<rpc::RunResult>(reply->view());
  ASSERT_TRUE(decoded && *decoded);
  EXPECT_EQ(**decoded, empty);
}

rpc::RunResult fullRunResult() {
  rpc::RunResult r;
  r.diagnostic = "run ended";
  r.diagnosticTruncated = true;
  r.status = 33;
  r.engineStatus = 1234;
  r.stopReason = 8;
  r.reportedStopReason = 9;
  r.abortStatus = 25;
  r.abortCode = 77;
  r.signal = TerminationSignal{Tag::pipeline_failure, 4};
  r.eventsDegraded = true;
  r.visionUsage = std::array<std::uint64_t, 4>{1, 2, 3, 4};
  r.deliveredFiles[0] = rpc::EventAttachment{};
  r.deliveredFiles[0]->path[0] = '/';
  r.deliveredFiles[7] = rpc::EventAttachment{};
  r.deliveredFiles[7]->digest[31] = 0xee;
  r.images[2] = rpc::ImageSlot{};
  r.images[2]->image.format = 2;
  r.video = rpc::VideoSlot{};
  r.video->video.second = 99;
  r.fault = false;
  r.disposition = 2;
  r.checkpointFigures = std::array<std::uint64_t, 2>{5, 6};
  r.inputCounts = std::array<std::uint32_t, 2>{7, 8};
  rpc::CallbackRejection rejection;
  rejection.boundary = 12;
  rejection.reason = 21;
  rejection.eventKind = 20;
  rejection.errorCode = 73;
  rejection.hostRunId = 4;
  rejection.handleMatches = true;
  rejection.state = 9;
  rejection.tail = rpc::CallbackRejection::Tail{1, 2, 3};
  r.rejection = rejection;
  r.failure = rpc::FailureClass{1, 4};
  r.closeMode = 3;
  rpc::ModelError model;
  model.runId = 4;
  model.category = 13;
  model.code = rpc::InlineText{};
  model.code->length = 3;
  model.message[0] = 'x';
  model.messageLength = 1;
  model.httpStatus = 529;
  model.retry = 2;
  model.retryAfterMs = 1500;
  model.attempts = 3;
  r.modelError = model;
  return r;
}

TEST(LinkRunRecords, RunResultRoundTripsAndChecksItsRanges) {
  const rpc::RunResult full = fullRunResult();
  const auto reply = rpc::encodeResult(full);
  ASSERT_TRUE(reply);
  const auto decoded = rpc::decodeResponse<rpc::RunResult>(reply->view());
  ASSERT_TRUE(decoded && *decoded);
  EXPECT_EQ(**decoded, full);

  // Offsets of single bytes in the encoding above, changed to a value
  // outside their range.
  const Bytes good = bytesOf(*reply);
  const std::size_t status = 2 + 4 + 9 + 1 + 1;  // the status's u32
  struct Case {
    const char* name;
    std::size_t offset;
    std::uint8_t value;
  };
  const Case cases[] = {
      {"engine status 26", status, 26},
      {"engine status 34", status, 34},
      {"stop reason 0", status + 4 + 5 + 1, 0},
      {"stop reason 9", status + 4 + 5 + 1, 9},
      {"diagnostic flag 2", status - 2, 2},
      {"signal tag 6", status + 4 + 5 + 5 + 5 + 5 + 5 + 1, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes broken = good;
    broken[c.offset] = c.value;
    const auto refused = rpc::decodeResponse<rpc::RunResult>(broken);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), Error::Malformed);
  }
  Bytes longer = good;
  longer.push_back(0);
  EXPECT_EQ(rpc::decodeResponse<rpc::RunResult>(longer).error(), Error::TrailingBytes);
  Bytes shorter(good.begin(), good.end() - 1);
  EXPECT_EQ(rpc::decodeResponse<rpc::RunResult>(shorter).error(), Error::Truncated);
}

TEST(LinkRunRecordsDeathTest, EncodersStopOnValuesOutsideTheirRange) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH((void)payload::encode(TerminationSignal{Tag::stop_requested, 4}), "out of range");
  EXPECT_DEATH((void)payload::encode(static_cast<rpc::TerminationAnswer>(6)), "out of range");
  rpc::RunResult result;
  result.disposition = 3;
  EXPECT_DEATH((void)rpc::encodeResult(result), "out of range");
  result.disposition = 0;
  result.status = 26;
  EXPECT_DEATH((void)rpc::encodeResult(result), "out of range");
}

TEST(LinkEvents, EncodingAndTheReceiversRules) {
  rpc::EventFrame event;
  event.sequence = 1;
  event.sessionId = 2;
  event.runId = 3;
  event.text = R"({"kind":"text_chunk"})";
  event.accountedSize = event.text.size();
  const auto bytes = rpc::encodeEvent(event);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), 32 + 4 + event.text.size() + 3);
  auto decoded = rpc::decodeEvent(bytes->view());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, event);

  event.first = "image";
  event.attachment = rpc::EventAttachment{};
  decoded = rpc::decodeEvent(rpc::encodeEvent(event)->view());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, event);

  struct Case {
    const char* name;
    void (*change)(rpc::EventFrame&);
  };
  const Case refused[] = {
      {"accounted size one above the text", [](rpc::EventFrame& e) { ++e.accountedSize; }},
      {"sequence 0", [](rpc::EventFrame& e) { e.sequence = 0; }},
      {"session 0", [](rpc::EventFrame& e) { e.sessionId = 0; }},
      {"run 0", [](rpc::EventFrame& e) { e.runId = 0; }},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    rpc::EventFrame changed = event;
    c.change(changed);
    EXPECT_EQ(rpc::decodeEvent(rpc::encodeEvent(changed)->view()).error(), Error::Malformed);
  }
  Bytes extra = bytesOf(*rpc::encodeEvent(event));
  extra.push_back(0);
  EXPECT_EQ(rpc::decodeEvent(extra).error(), Error::TrailingBytes);
}

// The encoder refuses what the receiver would end the link for.
TEST(LinkEvents, LargestEvent) {
  rpc::EventFrame event;
  event.sequence = event.sessionId = event.runId = 1;
  event.text.assign(5'065'536 - 32 - 4 - 3, 'a');
  event.accountedSize = event.text.size();
  const auto largest = rpc::encodeEvent(event);
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->size(), 5'065'536u);
  event.text.push_back('a');
  event.accountedSize = event.text.size();
  const auto tooLarge = rpc::encodeEvent(event);
  ASSERT_FALSE(tooLarge);
  EXPECT_EQ(tooLarge.error(), Error::MessageTooLarge);
}

// ---- A run across two processes ----

TEST(LinkRunAcrossProcesses, EventsUnderCreditThenTheResult) {
  peers::UiEnd link;
  ASSERT_TRUE(link.ready());
  constexpr std::uint64_t kEvents = 100;
  constexpr std::uint64_t kSession = 7;
  auto run = std::async(std::launch::async, [&] {
    return link.caller().invoke<rpc::RunResult>(rpc::Method::run_execute, kSession,
                                                rpc::RunTarget{kEvents, 1});
  });

  // The consumer: take events, count them, send credit by the rule.
  control::CreditRule credit;
  std::uint64_t expected = 1;
  int creditsSent = 0;
  while (expected <= kEvents) {
    bool nowEmpty = false;
    auto event = link.takeEvent(std::chrono::seconds(20), &nowEmpty);
    ASSERT_TRUE(event) << "no event " << expected;
    EXPECT_EQ(event->sequence, expected);
    EXPECT_EQ(event->sessionId, kSession);
    EXPECT_EQ(event->text, R"({"kind":"text_chunk","text":"event )" + std::to_string(expected) +
                               R"("})");
    ++expected;
    credit.consumed(event->accountedSize);
    if (auto message = credit.due(nowEmpty)) {
      const auto bytes = payload::encode(*message);
      const auto queued = link.outbound().submit(frame::Kind::control, 0, bytes->view(), false);
      if (queued && *queued == channel::Submitted::queued) {
        credit.sent(*message);
        ++creditsSent;
      }
    }
  }
  const auto result = run.get();
  ASSERT_TRUE(result && *result);
  // The peer never ran more than its window ahead of what was consumed.
  const std::string& diagnostic = (*result)->diagnostic;
  EXPECT_TRUE(diagnostic.starts_with("events=100 credits=")) << diagnostic;
  const auto ahead = std::stoul(diagnostic.substr(diagnostic.find("ahead=") + 6));
  EXPECT_LE(ahead, 64u) << diagnostic;
  EXPECT_GT(creditsSent, 0);

  // Every event arrived before the result.
  const auto arrivals = link.arrivals();
  ASSERT_EQ(arrivals.size(), kEvents + 1);
  for (std::uint64_t i = 0; i < kEvents; ++i) {
    EXPECT_EQ(arrivals[i].kind, frame::Kind::event);
    EXPECT_EQ(arrivals[i].sequence, i + 1);
  }
  EXPECT_EQ(arrivals.back().kind, frame::Kind::reply);
}

TEST(LinkRunAcrossProcesses, ControlCalls) {
  peers::UiEnd link;
  ASSERT_TRUE(link.ready());
  auto& caller = link.caller();
  const auto receipt = caller.invoke<rpc::InputReceipt>(
      rpc::Method::control_submit_input, 3, rpc::SubmitInputRequest{1, 2, 41, "more please"});
  ASSERT_TRUE(receipt && *receipt);
  EXPECT_EQ(**receipt, (rpc::InputReceipt{rpc::InputReceipt::Kind::accepted, 41, 0}));

  const auto observation = caller.invoke<std::optional<rpc::InputObservation>>(
      rpc::Method::control_input_observation, 3, rpc::RunTarget{6, 2});
  ASSERT_TRUE(observation && *observation && **observation);
  EXPECT_EQ(***observation, (rpc::InputObservation{true, 6, 0, false}));

  const TerminationSignal cancel{Tag::stop_requested,
                                 static_cast<std::uint8_t>(rpc::StopReason::user_cancel)};
  const auto answer = caller.invoke<rpc::TerminationAnswer>(
      rpc::Method::control_request_termination, 3, rpc::ControlTerminationRequest{1, 2, cancel});
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ(**answer, rpc::TerminationAnswer::recorded);

  EXPECT_TRUE(*caller.invoke<payload::Empty>(rpc::Method::request_termination, 3,
                                             rpc::SessionTerminationRequest{1, cancel}));
  EXPECT_TRUE(*caller.invoke<payload::Empty>(rpc::Method::request_run_termination, 0,
                                             rpc::RuntimeTerminationRequest{3, 1, cancel}));
  const auto error = caller.invoke<payload::Empty>(rpc::Method::release_closed_session, 34,
                                                   payload::Empty{});
  ASSERT_TRUE(error);
  ASSERT_FALSE(*error);
  EXPECT_EQ(error->error(), error_code::PortError::UnknownSession);
  EXPECT_FALSE(caller.lost());
}

// The peer dies in the middle of a call: the call is lost, not hung.
TEST(LinkRunAcrossProcesses, ACallOutlivingThePeerIsLost) {
  peers::UiEnd link;
  ASSERT_TRUE(link.ready());
  auto run = std::async(std::launch::async, [&] {
    // No credit is ever sent: the peer stops after its window of 64 events.
    return link.caller().invoke<rpc::RunResult>(rpc::Method::run_execute, 1,
                                                rpc::RunTarget{1000, 1});
  });
  bool nowEmpty = false;
  ASSERT_TRUE(link.takeEvent(std::chrono::seconds(20), &nowEmpty));
  link.peer().kill(SIGKILL);
  const auto result = run.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), rpc::CallError::LinkLost);
  EXPECT_EQ(link.readerEnd(), (channel::EndReason{channel::End::ended, channel::Violation::frame_header}));
}

}  // namespace
