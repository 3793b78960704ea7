// The other end of the link for tests and benchmarks: a small execution
// process stand-in on its standard input and output.
//
//   link_peer serve [inline] [filler] [callbacks]
//                        identity exchange as the execution process, then
//                        answers calls (below) until its input ends or a
//                        stop frame comes; each call on a thread of its own,
//                        or with "inline" every call but 29 on the reader
//                        thread; with "filler" every call but 29 is answered
//                        with status 0 and as many filler bytes as the
//                        target says; with "callbacks" it first sends every
//                        sample callback (samples_testing.hpp), checks each
//                        answer, and then sends one event whose text is
//                        "callbacks ok <count>"
//   link_peer identity <revision> <role>
//                        writes an identity with that link revision and role,
//                        then waits for its input to end
//   link_peer raw <request bytes> <reply bytes>
//                        no link at all: reads requests of the given size
//                        and answers each with the given number of bytes
//                        (the floor the link's benchmark compares with)
//   link_peer silent     reads the other side's identity frame and exits
//                        without writing
//
// Calls answered by `serve`:
//   29 run_execute       sends as many events as the run id says (within
//                        the credit received plus a window of 64 events and
//                        4 MiB), then a run result whose diagnostic reads
//                        "events=<n> credits=<c> ahead=<most events sent
//                        beyond the credit>"
//   30 submit input      accepted, receipt number = the input id
//   31 observation       present, receipted count = the run id
//   32 termination       answer 0 (recorded)
//   4, 15                an empty result
//   3                    the error whose wire code is the target
//   1 session route      handle pair: the length and wyhash (seed 0) of the
//                        decoded route encoded again
//   2 restore            the same of the whole decoded request, then: trust
//                        root present, the source's three u64, and its
//                        stream-end tag, limit 6, checkpoint length, 0
//   5 admission          0 with a session id, 1 without
//   7 close              closed for reason 2; otherwise not closed with the
//                        contract error whose code is the target and state
//                        class = reason mod 3
//   39 skill catalog     lease id: the hash of the decoded query encoded
//                        again; identity: the workspace root; degraded: a
//                        project scope given; a skill per scope (directory,
//                        label, flag, label as list, value); with a project
//                        scope one issue (2, 3, code 8, its label and
//                        directory, true, "")
//   40 release           an empty result
//   33 activate MCP      not activated, reason 6
//   34 admission         the activation's selection (if any) with a tool
//                        "<server>/<tool>" (identity all 0) per requested tool
//   35 restore           selection: the restore word, the catalog generation,
//                        per restore tool its first identity and its three
//                        texts joined, the request's name pairs
//   36 apply             answer = the member count, at most 2
//   37 probe             activated: per member a server (identity, name,
//                        flag, last word as time to live, tools so far, name
//                        count), its names as tools, a detail (its three
//                        texts joined, identity, kind, connection id, count, 0)
//
// Session-port calls: a request with a record must carry the hash of that
// record (samples::fingerprint) as its target, else the answer is the error
// InvalidLimits; results are made from the request or, for requests without
// a record, from the target:
//   6, 8                 an empty result
//   9, 14, 18, 20, 22,
//   23, 24, 41           an empty result
//   10 snapshot          samples::snapshot(target)
//   11 permission mode   flag: the first mode above 4; value: mode * 8 + second
//   12 bounds            target, target / 2
//   13 rewind            tag = position mod 3; tag 2: (position / 3) mod 4,
//                        and whether the position is odd
//   16 prepare run       the length of the request record
//   17 begin run         ids below 1,000: refused with the contract error of
//                        that code and state class id mod 3; others began,
//                        run id = the id, generation = id + 1
//   19 prepare compact   target + 1
//   21 compact           samples::compactResult(compact id)
//   25 pending           samples::pendingObservation(target)
//   26 permission stop   the target, none for 0
//   27 pending request   samples::pendingUiRequest(target)
//   28 export            samples::exportAnswer(request), through the export
//                        result's encoder (too large: not exported, kind 2)
//   38 restore inputs    samples::restoreInputs(target)
//   42 policy matches    whether the name count is odd
//   43 instructions      whether each source is present
//
// Exit status: 0 when the input ended, 11 for a protocol violation, 13 when
// something could not be had, 20 + the handshake failure tag.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "app/link/channel.hpp"
#include "app/link/frame.hpp"
#include "app/link/handshake.hpp"
#include "app/link/payload.hpp"
#include "app/link/pending.hpp"
#include "app/link/rpc.hpp"
#include "app/link/rpc_callback.hpp"
#include "app/link/rpc_session.hpp"
#include "app/link/samples_testing.hpp"
#include "engine/base/thread.hpp"

namespace {

using namespace harrowby::link;

constexpr std::uint64_t kWindowEvents = 64;
constexpr std::uint64_t kWindowBytes = 4'194'304;
constexpr std::size_t kCallStackBytes = 4 * 1024 * 1024;

[[noreturn]] void fail(int status, std::string_view why) {
  std::fprintf(stderr, "link_peer: %.*s\n", static_cast<int>(why.size()), why.data());
  ::_exit(status);
}

struct Server {
  channel::Outbound outbound;
  std::mutex mutex;
  std::condition_variable creditChanged;
  control::Granted granted;
  std::uint64_t credits = 0;
  std::uint64_t eventsSent = 0;
  std::uint64_t bytesSent = 0;
  bool answerInline = false;
  bool filler = false;
  pending::Table table;
  rpc::Caller caller{table, outbound, [this] { table.close(); }};

  void reply(std::uint64_t id, std::expected<payload::Buffer, payload::Error> bytes) {
    if (!bytes) fail(13, "reply could not be encoded");
    if (outbound.submit(frame::Kind::reply, id, std::move(*bytes), true) !=
        channel::Submitted::queued) {
      fail(13, "reply not queued");
    }
  }

  // Sends `count` events for the run, each only within the credit.
  std::string runEvents(std::uint64_t sessionId, std::uint64_t runId) {
    std::uint64_t mostAhead = 0;
    for (std::uint64_t n = 1; n <= runId; ++n) {
      rpc::EventFrame event;
      event.sequence = n;
      event.sessionId = sessionId;
      event.runId = runId;
      event.text = R"({"kind":"text_chunk","text":"event )" + std::to_string(n) + R"("})";
      event.accountedSize = event.text.size();
      auto bytes = rpc::encodeEvent(event);
      if (!bytes) fail(13, "event could not be encoded");
      {
        std::unique_lock lock(mutex);
        creditChanged.wait(lock, [&] {
          return eventsSent < granted.events + kWindowEvents &&
                 bytesSent + event.text.size() <= granted.bytes + kWindowBytes;
        });
        ++eventsSent;
        bytesSent += event.text.size();
        if (eventsSent > granted.events) mostAhead = std::max(mostAhead, eventsSent - granted.events);
      }
      if (outbound.submit(frame::Kind::event, 0, std::move(*bytes), true) !=
          channel::Submitted::queued) {
        fail(13, "event not queued");
      }
    }
    std::lock_guard lock(mutex);
    return "events=" + std::to_string(runId) + " credits=" + std::to_string(credits) +
           " ahead=" + std::to_string(mostAhead);
  }

  template <class Record>
  rpc::SessionHandlePair fingerprint(const Record& record) {
    return samples::fingerprint(record);
  }

  template <class Record>
  Record decodeRecord(std::span<const std::uint8_t> request) {
    auto record = rpc::decodeRequestRecord<Record>(request);
    if (!record) fail(11, "request record does not decode");
    return std::move(*record);
  }

  // A session-port request whose target must be the hash of its record;
  // nothing when it is not (the call is then answered with an error).
  template <class Record>
  std::optional<Record> checked(std::uint64_t id, const rpc::RequestHead& head,
                                std::span<const std::uint8_t> request) {
    Record record = decodeRecord<Record>(request);
    if (samples::fingerprint(record).registryId != head.target) {
      reply(id, rpc::encodeError(error_code::PortError::InvalidLimits));
      return std::nullopt;
    }
    return record;
  }

  // A session-port request answered with an empty result.
  template <class Record>
  void emptyAfter(std::uint64_t id, const rpc::RequestHead& head,
                  std::span<const std::uint8_t> request) {
    if (checked<Record>(id, head, request)) reply(id, rpc::encodeResult(payload::Empty{}));
  }

  // The session port's calls (methods 6 to 28 but 7 and 15, 38, 41 to 43).
  bool answerSession(std::uint64_t id, const rpc::RequestHead& head,
                     std::span<const std::uint8_t> request) {
    using rpc::Method;
    const std::uint64_t target = head.target;
    switch (head.method) {
      case Method::stop_event_delivery:
      case Method::clear_skill_policy:
        decodeRecord<payload::Empty>(request);
        reply(id, rpc::encodeResult(payload::Empty{}));
        return true;
      case Method::set_model: emptyAfter<rpc::SetModelRequest>(id, head, request); return true;
      case Method::update_credential:
        emptyAfter<rpc::UpdateCredentialRequest>(id, head, request);
        return true;
      case Method::cancel_prepared_run:
      case Method::cancel_prepared_compact:
      case Method::fail_ui_request_identity_contract:
        emptyAfter<rpc::Word>(id, head, request);
        return true;
      case Method::request_compact_cancellation:
        emptyAfter<rpc::CompactCancellationRequest>(id, head, request);
        return true;
      case Method::respond_permission:
        emptyAfter<rpc::PermissionResponse>(id, head, request);
        return true;
      case Method::refresh_skill_catalog:
        emptyAfter<rpc::SkillPolicyRequest>(id, head, request);
        return true;
      case Method::snapshot:
        decodeRecord<payload::Empty>(request);
        reply(id, rpc::encodeResult(samples::snapshot(target)));
        return true;
      case Method::update_permission_mode:
        if (auto r = checked<rpc::PermissionModeUpdate>(id, head, request)) {
          reply(id, rpc::encodeResult(rpc::PermissionModeOutcome{
                        r->mode > 4, static_cast<std::uint64_t>(r->mode) * 8 + r->secondMode}));
        }
        return true;
      case Method::conversation_bounds:
        decodeRecord<payload::Empty>(request);
        reply(id, rpc::encodeResult(rpc::ConversationBounds{target, target / 2}));
        return true;
      case Method::rewind_to_user_message:
        if (auto r = checked<rpc::Word>(id, head, request)) {
          const auto tag = static_cast<std::uint8_t>(r->value % 3);
          reply(id, rpc::encodeResult(rpc::RewindResult{
                        tag, static_cast<std::uint8_t>(tag == 2 ? r->value / 3 % 4 : 0),
                        tag == 2 && r->value % 2 == 1}));
        }
        return true;
      case Method::prepare_run:
        if (auto r = checked<rpc::PreparedRunRequest>(id, head, request)) {
          reply(id, rpc::encodeResult(rpc::Word{samples::fingerprint(*r).sessionId}));
        }
        return true;
      case Method::begin_run:
        if (auto r = checked<rpc::Word>(id, head, request)) {
          rpc::BeginRunOutcome outcome{true, r->value, r->value + 1};
          if (r->value < 1000) {
            const auto error = error_code::decodeContract(static_cast<std::uint16_t>(r->value));
            if (!error) fail(11, "no such contract error code");
            outcome = {false, 0, 0, *error, static_cast<std::uint8_t>(r->value % 3)};
          }
          reply(id, rpc::encodeResult(outcome));
        }
        return true;
      case Method::prepare_compact:
        decodeRecord<payload::Empty>(request);
        reply(id, rpc::encodeResult(rpc::Word{target + 1}));
        return true;
      case Method::execute_prepared_compact:
        if (auto r = checked<rpc::Word>(id, head, request)) {
          reply(id, rpc::encodeResult(samples::compactResult(r->value)));
        }
        return true;
      case Method::pending_ui_observation:
        decodeRecord<payload::Empty>(request);
        reply(id, rpc::encodeResult(samples::pendingObservation(target)));
        return true;
      case Method::permission_stop_request:
        decodeRecord<payload::Empty>(request);
        reply(id, rpc::encodeResult(target == 0 ? std::optional<rpc::Word>()
                                                : std::optional<rpc::Word>(rpc::Word{target})));
        return true;
      case Method::copy_pending_ui_request:
        decodeRecord<payload::Empty>(request);
        reply(id, rpc::encodeResult(samples::pendingUiRequest(target)));
        return true;
      case Method::export_checkpoint:
        if (auto r = checked<rpc::ExportRequest>(id, head, request)) {
          reply(id, rpc::encodeExportResult(samples::exportAnswer(*r)));
        }
        return true;
      case Method::capture_restore_inputs:
        decodeRecord<payload::Empty>(request);
        reply(id, rpc::encodeResult(samples::restoreInputs(target)));
        return true;
      case Method::skill_policy_matches:
        if (auto r = checked<rpc::SkillPolicyRequest>(id, head, request)) {
          reply(id, rpc::encodeResult(rpc::Flag{r->names.size() % 2 == 1}));
        }
        return true;
      case Method::set_instructions:
        if (auto r = checked<rpc::InstructionsRequest>(id, head, request)) {
          reply(id, rpc::encodeResult(
                        rpc::InstructionsResult{r->global.has_value(), r->project.has_value()}));
        }
        return true;
      default:
        return false;
    }
  }

  void answer(std::uint64_t id, const payload::Buffer& request) {
    auto head = rpc::decodeRequestHead(request.view());
    if (!head) fail(11, "request head does not decode");
    if (filler && head->method != rpc::Method::run_execute) {
      reply(id, payload::Buffer::allocate(2 + head->target));
      return;
    }
    if (answerSession(id, *head, request.view())) return;
    switch (head->method) {
      case rpc::Method::run_execute: {
        const auto run = decodeRecord<rpc::RunTarget>(request.view());
        rpc::RunResult result;
        result.diagnostic = runEvents(head->target, run.runId);
        result.disposition = 0;
        reply(id, rpc::encodeResult(result));
        return;
      }
      case rpc::Method::control_submit_input: {
        const auto input = decodeRecord<rpc::SubmitInputRequest>(request.view());
        rpc::InputReceipt receipt{rpc::InputReceipt::Kind::accepted,
                                  static_cast<std::uint32_t>(input.inputId), 0};
        reply(id, rpc::encodeResult(receipt));
        return;
      }
      case rpc::Method::control_input_observation: {
        const auto run = decodeRecord<rpc::RunTarget>(request.view());
        std::optional<rpc::InputObservation> observation =
            rpc::InputObservation{true, static_cast<std::uint32_t>(run.runId), 0, false};
        reply(id, rpc::encodeResult(observation));
        return;
      }
      case rpc::Method::control_request_termination:
        decodeRecord<rpc::ControlTerminationRequest>(request.view());
        reply(id, rpc::encodeResult(rpc::TerminationAnswer::recorded));
        return;
      case rpc::Method::request_run_termination:
        decodeRecord<rpc::RuntimeTerminationRequest>(request.view());
        reply(id, rpc::encodeResult(payload::Empty{}));
        return;
      case rpc::Method::request_termination:
        decodeRecord<rpc::SessionTerminationRequest>(request.view());
        reply(id, rpc::encodeResult(payload::Empty{}));
        return;
      case rpc::Method::create_session_route: {
        const auto route = decodeRecord<rpc::SessionRoute>(request.view());
        reply(id, rpc::encodeResult(fingerprint(route)));
        return;
      }
      case rpc::Method::restore_session_route: {
        const auto restore = decodeRecord<rpc::RestoreRequest>(request.view());
        rpc::RestoredSession restored;
        restored.handles = fingerprint(restore);
        restored.flag = restore.route.trustRoot.has_value();
        restored.words = {restore.source.checkpointGeneration, restore.source.lastRunId,
                          restore.source.lastCompactionId};
        restored.counts = {restore.source.streamEnd, restore.limits.limit6,
                           static_cast<std::uint32_t>(restore.source.checkpoint.size()), 0};
        reply(id, rpc::encodeResult(restored));
        return;
      }
      case rpc::Method::restore_admission: {
        const auto admission = decodeRecord<rpc::AdmissionRequest>(request.view());
        reply(id, rpc::encodeResult(admission.sessionId ? rpc::AdmissionAnswer::admitted
                                                        : rpc::AdmissionAnswer::no_free_slot));
        return;
      }
      case rpc::Method::close_outcome: {
        const auto close = decodeRecord<rpc::CloseReason>(request.view());
        rpc::CloseOutcome outcome;
        if (close.reason != rpc::StopReason::session_close) {
          auto error = error_code::decodeContract(static_cast<std::uint16_t>(head->target));
          if (!error) fail(11, "no such contract error code");
          outcome = {false, *error, static_cast<std::uint8_t>(static_cast<unsigned>(close.reason) % 3u)};
        }
        reply(id, rpc::encodeResult(outcome));
        return;
      }
      case rpc::Method::query_skill_catalog: {
        const auto query = decodeRecord<rpc::SkillCatalogQuery>(request.view());
        rpc::SkillCatalogSnapshot snapshot;
        snapshot.leaseId = fingerprint(query).registryId;
        snapshot.catalogIdentity = query.workspaceRoot;
        snapshot.degraded = query.project.has_value();
        for (const auto& scope : query.scopes) {
          rpc::SkillEntry entry;
          entry.identity = {scope.directory, scope.label, "", ""};
          entry.flag = scope.flag;
          entry.presentationList = {scope.label};
          entry.value = scope.value;
          snapshot.skills.push_back(std::move(entry));
        }
        if (query.project) {
          snapshot.issues.push_back(
              {2, 3, 8, query.project->label, query.project->directory, true, ""});
        }
        reply(id, rpc::encodeResult(snapshot));
        return;
      }
      case rpc::Method::release_named:
        decodeRecord<payload::Empty>(request.view());
        reply(id, rpc::encodeResult(payload::Empty{}));
        return;
      case rpc::Method::activate_mcp: {
        decodeRecord<payload::Empty>(request.view());
        rpc::McpActivationOutcome outcome;
        outcome.kind = rpc::McpActivationOutcome::Kind::not_activated;
        outcome.reason = 6;
        reply(id, rpc::encodeResult(outcome));
        return;
      }
      case rpc::Method::create_mcp_admission_selection: {
        // The activation's selection with every requested tool added.
        const auto admission = decodeRecord<rpc::McpAdmissionSelectionRequest>(request.view());
        std::optional<rpc::McpSelection> selection = admission.activation.selection;
        if (selection) {
          for (const auto& server : admission.servers) {
            for (const auto& tool : server.tools) {
              selection->tools.push_back({{}, server.server + "/" + tool});
            }
          }
        }
        reply(id, rpc::encodeResult(selection));
        return;
      }
      case rpc::Method::prepare_mcp_restore_selection: {
        const auto restore = decodeRecord<rpc::McpRestoreSelectionRequest>(request.view());
        rpc::McpSelection selection{restore.restore.word, restore.activation.catalogGeneration,
                                    {}, restore.pairs};
        for (const auto& tool : restore.restore.tools) {
          selection.tools.push_back({tool.first, tool.a + tool.b + tool.c});
        }
        reply(id, rpc::encodeResult(selection));
        return;
      }
      case rpc::Method::apply_mcp_configuration: {
        const auto membership = decodeRecord<rpc::McpMembership>(request.view());
        const auto answer = static_cast<std::uint8_t>(std::min<std::size_t>(membership.members.size(), 2));
        reply(id, rpc::encodeResult(static_cast<rpc::McpApplyAnswer>(answer)));
        return;
      }
      case rpc::Method::probe_mcp: {
        // Every member becomes a server of the activation, its names its tools.
        const auto membership = decodeRecord<rpc::McpMembership>(request.view());
        rpc::McpActivationOutcome outcome;
        outcome.kind = rpc::McpActivationOutcome::Kind::activated;
        auto& activation = outcome.activation;
        activation.activationId = membership.word;
        for (const auto& member : membership.members) {
          activation.servers.push_back({member.identity, member.serverName, member.flag,
                                        member.lastWord,
                                        static_cast<std::uint32_t>(activation.tools.size()),
                                        static_cast<std::uint32_t>(member.names.size())});
          for (const auto& name : member.names) activation.tools.push_back({member.identity, name});
          activation.details.push_back({member.second + member.third + member.fourth,
                                        member.identity, member.kind,
                                        static_cast<std::uint32_t>(member.connectionId),
                                        member.count, 0});
        }
        reply(id, rpc::encodeResult(outcome));
        return;
      }
      case rpc::Method::release_closed_session: {
        auto error = error_code::decode(static_cast<std::uint16_t>(head->target));
        if (!error) fail(11, "no such error code");
        reply(id, rpc::encodeError(*error));
        return;
      }
      default:
        fail(11, "method not served");
    }
  }

  // The reader thread's delivery.
  bool deliver(frame::Kind kind, std::uint64_t id, std::span<const std::uint8_t> message) {
    switch (kind) {
      case frame::Kind::call: {
        auto copy = payload::Buffer::copyOf(message);
        if (!copy) fail(13, "no memory for a call");
        auto head = rpc::decodeRequestHead(message);
        if (answerInline && head && head->method != rpc::Method::run_execute) {
          answer(id, *copy);
          return false;
        }
        auto started = varnell::thread::startDetached(
            kCallStackBytes, [this, id, request = std::make_shared<payload::Buffer>(
                                            std::move(*copy))] { answer(id, *request); });
        if (!started) fail(13, "no thread for a call");
        return false;
      }
      case frame::Kind::reply: {
        auto copy = payload::Buffer::copyOf(message);
        if (!copy) fail(13, "no memory for a reply");
        table.deposit(id, std::move(*copy));
        return false;
      }
      case frame::Kind::control: {
        auto decoded = payload::decodeExact<control::Message>(message);
        if (!decoded) fail(11, "control message does not decode");
        if (decoded->tag == control::Tag::ping) {
          control::Message pong{control::Tag::pong, decoded->first, 0};
          auto bytes = payload::encode(pong);
          if (bytes) (void)outbound.submit(frame::Kind::control, 0, bytes->view(), false);
          return false;
        }
        if (decoded->tag == control::Tag::credit) {
          std::lock_guard lock(mutex);
          ++credits;
          if (granted.raise(*decoded)) creditChanged.notify_all();
          return false;
        }
        fail(11, "unexpected control message");
      }
      default:
        fail(11, "unexpected message kind");
    }
  }
};

// Sends every sample callback and checks what comes back; a video above
// 64 MiB must be refused before anything is sent.
void runCallbacks(Server& server) {
  rpc::CommitVideoRequest tooLarge{1, std::string(rpc::kMaxVideoBytes + 1, 'v'), std::nullopt};
  if (rpc::encodeCommitVideoRequest(3, tooLarge).error() != payload::Error::MessageTooLarge) {
    fail(1, "an oversized video was encoded");
  }
  tooLarge = {};
  std::uint64_t count = 0;
  samples::forEachCallback([&](rpc::Callback callback, std::uint64_t target, const auto& request,
                               const auto& expected) {
    using Request = std::decay_t<decltype(request)>;
    using Result = std::decay_t<decltype(expected)>;
    std::expected<payload::Buffer, payload::Error> bytes;
    if constexpr (std::is_same_v<Request, rpc::CommitVideoRequest>) {
      bytes = rpc::encodeCommitVideoRequest(target, request);
    } else {
      bytes = rpc::encodeCallbackRequest(callback, target, request);
    }
    if (!bytes) fail(13, "callback not encoded");
    auto reply = server.caller.call(bytes->view());
    if (!reply) fail(13, "callback not answered");
    auto decoded = rpc::decodeCallbackResponse<Result>(callback, reply->view());
    if (!decoded) fail(11, "callback reply does not decode");
    if (!*decoded || !(**decoded == expected)) {
      fail(1, "callback " + std::to_string(static_cast<unsigned>(callback)) +
                  " answered otherwise");
    }
    ++count;
  });
  rpc::EventFrame event;
  event.sequence = 1;
  event.sessionId = 1;
  event.runId = 1;
  event.text = "callbacks ok " + std::to_string(count);
  event.accountedSize = event.text.size();
  auto bytes = rpc::encodeEvent(event);
  if (!bytes || server.outbound.submit(frame::Kind::event, 0, std::move(*bytes), true) !=
                    channel::Submitted::queued) {
    fail(13, "event not queued");
  }
}

int serve(bool answerInline, bool filler, bool callbacks) {
  frame::Reader reader(0);
  auto exchanged =
      exchangeIdentityDetailed(1, reader, handshake::Role::execution, handshake::local());
  if (!exchanged) fail(10, "version too long");
  if (!*exchanged) fail(20 + static_cast<int>(exchanged->error().tag), "handshake failed");

  static Server server;  // call threads may outlive main's frame
  server.answerInline = answerInline;
  server.filler = filler;
  if (!server.table.init(64)) fail(13, "no pending-call table");
  if (!server.outbound.start(1, channel::Config{})) fail(13, "outbound channel did not start");
  channel::Inbound inbound;
  if (!inbound.init(reader, channel::Limits{},
                    [](frame::Kind kind, std::uint64_t id, std::span<const std::uint8_t> message) {
                      return server.deliver(kind, id, message);
                    })) {
    fail(13, "inbound channel did not start");
  }
  if (callbacks) {
    auto started = varnell::thread::startDetached(kCallStackBytes, [] { runCallbacks(server); });
    if (!started) fail(13, "no thread for the callbacks");
  }
  const channel::EndReason end = inbound.run();
  server.outbound.stop();
  ::_exit(end.end == channel::End::ended ? 0 : 11);
}

unsigned long number(std::string_view text) {
  unsigned long value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

int identity(std::string_view revisionText, std::string_view roleText) {
  const unsigned long revision = number(revisionText);
  const unsigned long role = number(roleText);
  auto body = handshake::encode(handshake::local(), static_cast<handshake::Role>(role));
  body[4] = static_cast<std::uint8_t>(revision);
  body[5] = static_cast<std::uint8_t>(revision >> 8);
  const frame::Header header{0, handshake::kIdentityBytes, frame::Kind::handshake, true};
  if (!frame::write(1, header, body)) fail(12, "identity not written");
  char sink[4096];
  while (::read(0, sink, sizeof sink) > 0) {
  }
  return 0;
}

int raw(std::size_t requestBytes, std::size_t replyBytes) {
  std::vector<std::uint8_t> request(requestBytes);
  const std::vector<std::uint8_t> reply(replyBytes, 'r');
  frame::Reader reader(0);
  while (reader.readExact(request) == frame::Reader::Status::ok) {
    if (!frame::writeAll(1, reply)) return 12;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "serve") {
    bool answerInline = false;
    bool filler = false;
    bool callbacks = false;
    for (int i = 2; i < argc; ++i) {
      const std::string_view option = argv[i];
      if (option == "inline") {
        answerInline = true;
      } else if (option == "filler") {
        filler = true;
      } else if (option == "callbacks") {
        callbacks = true;
      } else {
        return 2;
      }
    }
    return serve(answerInline, filler, callbacks);
  }
  if (mode == "identity" && argc == 4) return identity(argv[2], argv[3]);
  if (mode == "raw" && argc == 4) return raw(number(argv[2]), number(argv[3]));
  if (mode == "silent") {
    std::uint8_t identity[frame::kHeaderBytes + handshake::kIdentityBytes];
    frame::Reader reader(0);
    (void)reader.readExact(identity);
    return 0;
  }
  std::fprintf(stderr,
               "usage: link_peer serve [inline] [filler] [callbacks] | identity <revision> <role> | raw <request> <reply> | "
               "silent\n");
  return 2;
}
