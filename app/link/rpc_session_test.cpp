#include "app/link/rpc_session.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/link/peer_testing.hpp"
#include "app/link/record_testing.hpp"
#include "app/link/samples_testing.hpp"

namespace {

using namespace harrowby::link;
using payload::Error;
using records::Bytes;
using records::bytesOf;
using records::encoded;
using records::errorOf;

Bytes u64le(std::uint64_t v) {
  Bytes out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return out;
}

Bytes text(std::string_view t) {
  Bytes out = {static_cast<std::uint8_t>(t.size()), 0, 0, 0};
  out.insert(out.end(), t.begin(), t.end());
  return out;
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

rpc::PreparedRunRequest fullPreparedRun() {
  rpc::PreparedRunRequest r;
  r.input.kind = rpc::RunInput::Kind::message;
  r.input.parts = {{rpc::ContentPart::Kind::text, "look at this", "", 0},
                   {rpc::ContentPart::Kind::text_attachment, "notes.md", "# notes", 0},
                   {rpc::ContentPart::Kind::image, "", "\x89PNG", 3}};
  r.input.selected = rpc::SelectedSkill{"skill-1", "review"};
  r.installationOwner = 77;
  r.image = rpc::ImageGenerationBinding{"https://img.test", "velnor", "image-1",
                                        varnell::Secret("sk-img"), true};
  r.video = rpc::VideoGenerationBinding{"https://video.test", "velnor", "video-1"};
  r.delivery = true;
  r.vision = rpc::VisionBinding{
      {"custom_provider:local", rpc::RouteProtocol::openai_responses, "", "claude-sonnet-4"}, true};
  return r;
}

// Records with few fields, byte for byte.
TEST(LinkSessionRecords, ByteExactEncodings) {
  struct Case {
    const char* name;
    Bytes actual;
    Bytes expected;
  };
  rpc::PreparedRunRequest textRun;
  textRun.input.text = "hi";
  rpc::PreparedRunRequest skillRun;
  skillRun.input = {rpc::RunInput::Kind::skill, {}, std::nullopt, "s", "r", {"x"}};
  rpc::CheckpointExport notExported;
  notExported.failure = {true, 2, false};
  const Case cases[] = {
      {"setInstructions with both sources absent",
       bytesOf(*rpc::encodeRequest(rpc::Method::set_instructions, 3, rpc::InstructionsRequest{})),
       {43, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"one instruction source",
       encoded(rpc::InstructionsRequest{std::nullopt, rpc::InstructionSource{"p", "t", true}}),
       join({{0, 1}, text("p"), text("t"), {1}})},
      {"text run, nothing optional", encoded(textRun), join({{1}, text("hi"), {0, 0, 0, 0, 0}})},
      {"skill run", encoded(skillRun),
       join({{2}, text("s"), text("r"), {1, 0, 0, 0}, text("x"), {0, 0, 0, 0, 0}})},
      {"compact cancellation", encoded(rpc::CompactCancellationRequest{5, rpc::StopReason::timeout}),
       join({u64le(5), {1}})},
      {"permission response",
       encoded(rpc::PermissionResponse{1, 2, rpc::PermissionDecision::allow_session}),
       join({u64le(1), u64le(2), {3}})},
      {"skill policy", encoded(rpc::SkillPolicyRequest{9, {"a"}}),
       join({u64le(9), {1, 0, 0, 0}, text("a")})},
      {"began", encoded(rpc::BeginRunOutcome{true, 1, 2}), join({{0}, u64le(1), u64le(2)})},
      {"refused",
       encoded(rpc::BeginRunOutcome{false, 0, 0, error_code::PortError::SessionNotIdle, 2}),
       {1, 40, 0, 2}},
      {"rewind tag 0", encoded(rpc::RewindResult{}), {0}},
      {"rewind tag 2", encoded(rpc::RewindResult{2, 3, true}), {2, 3, 1}},
      {"no pending observation", encoded(std::optional<rpc::PendingObservation>{}), {0}},
      {"no permission stop", encoded(std::optional<rpc::Word>{}), {0}},
      {"restore inputs with nothing", encoded(rpc::RestoreInputs{}), {0, 0, 0, 0, 0}},
      {"not exported", encoded(notExported), {1, 1, 2, 0, 0, 0, 0, 0}},
      {"snapshot", encoded(rpc::SessionSnapshot{1, rpc::SessionState::closed, "", 2, 3, 4, {}}),
       join({u64le(1), {9}, text(""), u64le(2), u64le(3), {1}, u64le(4), Bytes(10, 0)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.actual, c.expected);
  }
  // The not-exported result carries no description, only its three small
  // fields and the bytes.
  EXPECT_EQ(encoded(notExported).size(), 1u + 3 + 4);
  EXPECT_EQ(encoded(samples::pendingObservation(1)).size(), 1u + 8 * 3 + 1 + 4);
}

// Every record with something in every field decodes to what was encoded.
TEST(LinkSessionRecords, FullRecordsRoundTrip) {
  const auto run = fullPreparedRun();
  EXPECT_EQ(*payload::decodeExact<rpc::PreparedRunRequest>(encoded(run)), run);
  rpc::CheckpointExport exported{true, samples::description(3), {}, "checkpoint"};
  EXPECT_EQ(*payload::decodeExact<rpc::CheckpointExport>(encoded(exported)), exported);
  EXPECT_EQ(*payload::decodeExact<rpc::CompactResult>(encoded(samples::compactResult(5))),
            samples::compactResult(5));
  EXPECT_EQ(*payload::decodeExact<rpc::RestoreInputs>(encoded(samples::restoreInputs(4))),
            samples::restoreInputs(4));
}

TEST(LinkSessionRecords, OutOfRangeAndShortRecordsAreRefused) {
  Bytes snapshot = encoded(samples::snapshot(0));
  const std::size_t stateAt = 8;
  Bytes stateNine = snapshot;
  stateNine[stateAt] = 9;
  Bytes stateTen = snapshot;
  stateTen[stateAt] = 10;
  rpc::CompactResult compact = samples::compactResult(0);
  compact.status = 0;
  Bytes compactBytes = encoded(compact);
  const std::size_t statusAt = 4 + compact.diagnostic.size() + 1 + 1;
  auto withStatus = [&](std::uint8_t status) {
    Bytes b = compactBytes;
    b[statusAt] = status;
    return b;
  };
  Bytes outcomeThree = compactBytes;
  outcomeThree.back() = 3;
  Bytes partKind = encoded(fullPreparedRun());
  partKind[1 + 4] = 3;  // the first part's kind
  Bytes mediaType = encoded(fullPreparedRun());
  const std::size_t imagePartAt = 1 + 4 + (1 + 4 + 12) + (1 + 4 + 8 + 4 + 7);
  mediaType[imagePartAt + 1] = 4;
  rpc::CheckpointExport exported{true, samples::description(2), {}, ""};
  Bytes firstKind = encoded(exported);
  firstKind[1 + 24 + 32 + 4 + 24 + 1] = 3;
  Bytes restoreMode = encoded(rpc::RestoreInputs{});
  restoreMode[2] = 5;

  struct Case {
    const char* name;
    std::function<std::optional<Error>()> decode;
    std::optional<Error> expected;
  };
  const Case cases[] = {
      {"snapshot state 9", [&] { return errorOf<rpc::SessionSnapshot>(stateNine); }, std::nullopt},
      {"snapshot state 10", [&] { return errorOf<rpc::SessionSnapshot>(stateTen); },
       Error::Malformed},
      {"compact status 25", [&] { return errorOf<rpc::CompactResult>(withStatus(25)); },
       std::nullopt},
      {"compact status 26", [&] { return errorOf<rpc::CompactResult>(withStatus(26)); },
       Error::Malformed},
      {"compact status 27", [&] { return errorOf<rpc::CompactResult>(withStatus(27)); },
       std::nullopt},
      {"compact outcome 3", [&] { return errorOf<rpc::CompactResult>(outcomeThree); },
       Error::Malformed},
      {"begin-run refused with code 0",
       [] { return errorOf<rpc::BeginRunOutcome>({1, 0, 0, 0}); }, Error::Malformed},
      {"begin-run refused with out-of-memory",
       [] { return errorOf<rpc::BeginRunOutcome>({1, 0xe8, 0x03, 0}); }, Error::Malformed},
      {"begin-run state class 3", [] { return errorOf<rpc::BeginRunOutcome>({1, 40, 0, 3}); },
       Error::Malformed},
      {"begin-run tag 2", [] { return errorOf<rpc::BeginRunOutcome>({2}); }, Error::Malformed},
      {"begin-run began, short", [] { return errorOf<rpc::BeginRunOutcome>({0, 1, 0, 0}); },
       Error::Truncated},
      {"rewind tag 3", [] { return errorOf<rpc::RewindResult>({3}); }, Error::Malformed},
      {"rewind tag 2 value 4", [] { return errorOf<rpc::RewindResult>({2, 4, 0}); },
       Error::Malformed},
      {"rewind tag 1 and a byte", [] { return errorOf<rpc::RewindResult>({1, 0}); },
       Error::TrailingBytes},
      {"permission mode 7", [] { return errorOf<rpc::PermissionModeUpdate>({7, 7}); },
       std::nullopt},
      {"permission mode 8", [] { return errorOf<rpc::PermissionModeUpdate>({0, 8}); },
       Error::Malformed},
      {"permission decision 4",
       [] { return errorOf<rpc::PermissionResponse>(join({u64le(1), u64le(2), {4}})); },
       Error::Malformed},
      {"compact cancellation reason 4",
       [] { return errorOf<rpc::CompactCancellationRequest>(join({u64le(1), {4}})); },
       Error::Malformed},
      {"instruction presence 2", [] { return errorOf<rpc::InstructionsRequest>({0, 2}); },
       Error::Malformed},
      {"run input kind 3", [] { return errorOf<rpc::PreparedRunRequest>({3}); }, Error::Malformed},
      {"content part kind 3", [&] { return errorOf<rpc::PreparedRunRequest>(partKind); },
       Error::Malformed},
      {"image media type 4", [&] { return errorOf<rpc::PreparedRunRequest>(mediaType); },
       Error::Malformed},
      {"parts counted beyond the message",
       [] { return errorOf<rpc::PreparedRunRequest>({0, 3, 0, 0, 0, 0, 0, 0, 0}); },
       Error::Truncated},
      {"export tag 2", [] { return errorOf<rpc::CheckpointExport>({2}); }, Error::Malformed},
      {"export failure kind 10",
       [] { return errorOf<rpc::CheckpointExport>({1, 0, 10, 0, 0, 0, 0, 0}); },
       Error::Malformed},
      {"description kind 3", [&] { return errorOf<rpc::CheckpointExport>(firstKind); },
       Error::Malformed},
      {"restore inputs permission mode 5", [&] { return errorOf<rpc::RestoreInputs>(restoreMode); },
       Error::Malformed},
      {"pending observation presence 2",
       [] { return errorOf<std::optional<rpc::PendingObservation>>({2}); }, Error::Malformed},
      {"pending request, short", [] { return errorOf<rpc::PendingUiRequest>(Bytes(27, 0)); },
       Error::Truncated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.decode(), c.expected);
  }
}

// Limit 1 is capped as for a restore, and a reply that could not cross is
// answered as a resource limit instead.
TEST(LinkSessionRecords, ExportSizes) {
  rpc::ExportRequest request{{rpc::kMaxCheckpointBytes, 1, 1, 1, 1, 1}, 1, 2, "claude-sonnet-4"};
  const auto fits = rpc::encodeExportRequest(3, request);
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->size(), 10u + 44 + 16 + 4 + 15);
  request.limits.limit1 = std::uint64_t{1} << 30;
  EXPECT_EQ(rpc::encodeExportRequest(3, request).error(), error_code::PortError::InvalidLimits);

  rpc::CheckpointExport result{true, samples::description(1), {}, "ckpt"};
  const auto small = rpc::encodeExportResult(result);
  ASSERT_TRUE(small);
  EXPECT_EQ(**rpc::decodeResponse<rpc::CheckpointExport>(small->view()), result);
  result.bytes.assign(rpc::kMaxCheckpointCallBytes - 2 - encoded(result).size() + 4, 'c');
  const auto largest = rpc::encodeExportResult(result);
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->size(), rpc::kMaxCheckpointCallBytes);
  result.bytes.push_back('c');
  const auto refused = rpc::encodeExportResult(result);
  ASSERT_TRUE(refused);
  EXPECT_EQ(bytesOf(*refused), (Bytes{0, 0, 1, 1, 2, 0, 0, 0, 0, 0}));
}

TEST(LinkSessionRecordsDeathTest, EncodersStopOnValuesOutsideTheirRange) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(encoded(rpc::RewindResult{3, 0, false}), "tag out of range");
  EXPECT_DEATH(encoded(rpc::PermissionModeUpdate{8, 0}), "permission mode out of range");
  EXPECT_DEATH(
      encoded(rpc::BeginRunOutcome{false, 0, 0, error_code::PortError::OutOfMemory, 0}),
      "not a contract error");
}

// Calls whose record has fields carry its hash as their target; the peer
// refuses the call when the record it decoded hashes otherwise.
template <class Result, class Record>
Result invokeChecked(rpc::Caller& caller, rpc::Method method, const Record& record) {
  auto reply = caller.invoke<Result>(method, samples::fingerprint(record).registryId, record);
  EXPECT_TRUE(reply && *reply) << rpc::methodInfo(method).member;
  return reply && *reply ? **reply : Result{};
}

template <class Result>
Result invokeBare(rpc::Caller& caller, rpc::Method method, std::uint64_t target) {
  auto reply = caller.invoke<Result>(method, target, payload::Empty{});
  EXPECT_TRUE(reply && *reply) << rpc::methodInfo(method).member;
  return reply && *reply ? **reply : Result{};
}

TEST(LinkSessionAcrossProcesses, EveryCallDecodesOnTheOtherSide) {
  peers::UiEnd link;
  ASSERT_TRUE(link.ready());
  auto& caller = link.caller();
  using M = rpc::Method;
  using payload::Empty;

  invokeBare<Empty>(caller, M::stop_event_delivery, 3);
  invokeBare<Empty>(caller, M::clear_skill_policy, 3);
  invokeChecked<Empty>(caller, M::set_model, rpc::SetModelRequest{"claude-opus-4"});
  invokeChecked<Empty>(caller, M::update_credential, rpc::UpdateCredentialRequest{varnell::Secret("sk-new")});
  invokeChecked<Empty>(caller, M::cancel_prepared_run, rpc::Word{5});
  invokeChecked<Empty>(caller, M::cancel_prepared_compact, rpc::Word{6});
  invokeChecked<Empty>(caller, M::fail_ui_request_identity_contract, rpc::Word{7});
  invokeChecked<Empty>(caller, M::request_compact_cancellation,
                       rpc::CompactCancellationRequest{6, rpc::StopReason::application_shutdown});
  invokeChecked<Empty>(caller, M::respond_permission,
                       rpc::PermissionResponse{1, 2, rpc::PermissionDecision::deny_session});
  invokeChecked<Empty>(caller, M::refresh_skill_catalog,
                       rpc::SkillPolicyRequest{4, {"review", "deploy"}});
  // A record that hashes otherwise than its target is refused by the peer.
  const auto mismatch = caller.invoke<Empty>(M::set_model, 1, rpc::SetModelRequest{"x"});
  ASSERT_TRUE(mismatch);
  EXPECT_EQ(mismatch->error(), error_code::PortError::InvalidLimits);

  EXPECT_EQ(invokeBare<rpc::SessionSnapshot>(caller, M::snapshot, 19), samples::snapshot(19));
  EXPECT_EQ(invokeChecked<rpc::PermissionModeOutcome>(caller, M::update_permission_mode,
                                                      rpc::PermissionModeUpdate{7, 5}),
            (rpc::PermissionModeOutcome{true, 61}));
  EXPECT_EQ(invokeBare<rpc::ConversationBounds>(caller, M::conversation_bounds, 40),
            (rpc::ConversationBounds{40, 20}));
  EXPECT_EQ(invokeChecked<rpc::RewindResult>(caller, M::rewind_to_user_message, rpc::Word{11}),
            (rpc::RewindResult{2, 3, true}));
  EXPECT_EQ(invokeChecked<rpc::RewindResult>(caller, M::rewind_to_user_message, rpc::Word{4}),
            (rpc::RewindResult{1, 0, false}));
  const auto run = fullPreparedRun();
  EXPECT_EQ(invokeChecked<rpc::Word>(caller, M::prepare_run, run).value, encoded(run).size());
  EXPECT_EQ(invokeChecked<rpc::BeginRunOutcome>(caller, M::begin_run, rpc::Word{1234}),
            (rpc::BeginRunOutcome{true, 1234, 1235}));
  EXPECT_EQ(invokeChecked<rpc::BeginRunOutcome>(caller, M::begin_run, rpc::Word{40}),
            (rpc::BeginRunOutcome{false, 0, 0, error_code::PortError::SessionNotIdle, 1}));
  EXPECT_EQ(invokeBare<rpc::Word>(caller, M::prepare_compact, 8).value, 9u);
  EXPECT_EQ(invokeChecked<rpc::CompactResult>(caller, M::execute_prepared_compact, rpc::Word{9}),
            samples::compactResult(9));
  EXPECT_EQ(invokeBare<std::optional<rpc::PendingObservation>>(caller, M::pending_ui_observation,
                                                               0),
            std::nullopt);
  EXPECT_EQ(invokeBare<std::optional<rpc::PendingObservation>>(caller, M::pending_ui_observation,
                                                               12),
            samples::pendingObservation(12));
  EXPECT_EQ(invokeBare<std::optional<rpc::Word>>(caller, M::permission_stop_request, 13),
            rpc::Word{13});
  EXPECT_EQ(invokeBare<rpc::PendingUiRequest>(caller, M::copy_pending_ui_request, 14),
            samples::pendingUiRequest(14));
  EXPECT_EQ(invokeBare<rpc::RestoreInputs>(caller, M::capture_restore_inputs, 15),
            samples::restoreInputs(15));
  EXPECT_EQ(invokeBare<rpc::RestoreInputs>(caller, M::capture_restore_inputs, 0),
            rpc::RestoreInputs{});
  EXPECT_TRUE(invokeChecked<rpc::Flag>(caller, M::skill_policy_matches,
                                       rpc::SkillPolicyRequest{4, {"review"}})
                  .value);
  EXPECT_EQ(invokeChecked<rpc::InstructionsResult>(
                caller, M::set_instructions,
                rpc::InstructionsRequest{rpc::InstructionSource{"/home/u/.harrowby/AGENTS.md",
                                                                "be brief", false},
                                         std::nullopt}),
            (rpc::InstructionsResult{true, false}));

  const rpc::ExportRequest failing{{1024, 512, 256, 3, 7, 0}, 1, 2, "claude-sonnet-4"};
  EXPECT_EQ(invokeChecked<rpc::CheckpointExport>(caller, M::export_checkpoint, failing),
            samples::exportAnswer(failing));
  EXPECT_FALSE(caller.lost());
}

// The largest checkpoint crosses in an export reply; one that would make
// the reply too large comes back as a resource limit, and the link stays.
TEST(LinkSessionAcrossProcesses, ExportUpToTheReplyCap) {
  peers::UiEnd link;
  ASSERT_TRUE(link.ready());
  auto& caller = link.caller();

  const rpc::ExportRequest largest{{rpc::kMaxCheckpointBytes, 1, 1, 1, 1, 1}, 5, 6, "m"};
  auto bytes = rpc::encodeExportRequest(samples::fingerprint(largest).registryId, largest);
  ASSERT_TRUE(bytes);
  auto reply = caller.call(bytes->view());
  ASSERT_TRUE(reply);
  auto exported = rpc::decodeResponse<rpc::CheckpointExport>(reply->view());
  ASSERT_TRUE(exported && *exported);
  EXPECT_TRUE((*exported)->exported);
  EXPECT_EQ((*exported)->bytes.size(), rpc::kMaxCheckpointBytes);
  EXPECT_EQ((*exported)->description.head[0], 5u);

  // A model name of 1 MiB goes into the description and pushes the reply
  // past 68,157,440 bytes.
  const rpc::ExportRequest tooLarge{
      {rpc::kMaxCheckpointBytes, 1, 1, 1, 1, 1}, 5, 6, std::string(1 << 20, 'm')};
  const auto refused =
      invokeChecked<rpc::CheckpointExport>(caller, rpc::Method::export_checkpoint, tooLarge);
  EXPECT_FALSE(refused.exported);
  EXPECT_EQ(refused.failure, (rpc::ExportFailure{true, rpc::kExportResourceLimit, false}));
  EXPECT_TRUE(refused.bytes.empty());
  EXPECT_FALSE(caller.lost());
}

// A request the execution process cannot decode ends it with status 11.
TEST(LinkSessionAcrossProcesses, AnUndecodableRequestEndsThePeer) {
  peers::UiEnd link;
  ASSERT_TRUE(link.ready());
  const Bytes request = {11, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 8};  // second mode 8
  EXPECT_EQ(link.caller().call(request).error(), rpc::CallError::LinkLost);
  const int status = link.peer().wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 11);
}

}  // namespace
