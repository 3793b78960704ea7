// The C interface's record decoding: session_create, run_start and the
// session's control operations through the public function table, with
// field values and lengths taken from the input.
//
// The input is read as a sequence of choices; a zero byte always chooses
// the well-formed value, so an input of zeros creates a working session and
// runs it. A model server on loopback answers every request with a short
// text reply. Paths are kept inside a scratch folder and the model URL on
// the loopback peer, so no input reaches past the machine or writes
// elsewhere.
//
// Properties:
//  - every operation returns a known status, a failed one an error text,
//    and a failed creation no session;
//  - redaction: the session's credential never appears in an error text,
//    a session description or a log line (log lines: unless the input holds
//    a piece of it, see holdsCredentialPiece);
//  - a session description is one JSON document the strict reader accepts;
//  - a session is always destroyed cleanly, whatever came before.
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/text.hpp"
#include "engine/base/tool_digest.hpp"
#include "engine/interface/varnell.h"
#include "fuzz/fuzz_support.hpp"

namespace {

using harrowby::fuzz::check;
using harrowby::fuzz::Input;

constexpr std::uint32_t kLastStatus = VARNELL_STATUS_MESSAGE_POSITION_COMPACTED;

// The reply every model request gets: a complete text turn.
constexpr std::string_view kReply =
    "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\nConnection: close\r\n\r\n"
    "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_1\",\"model\":\"m\","
    "\"usage\":{\"input_tokens\":10,\"output_tokens\":1}}}\n\n"
    "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":"
    "{\"type\":\"text\",\"text\":\"\"}}\n\n"
    "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":"
    "{\"type\":\"text_delta\",\"text\":\"Done.\"}}\n\n"
    "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
    "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\","
    "\"stop_sequence\":null},\"usage\":{\"output_tokens\":2}}\n\n"
    "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";

struct Fixture {
  const VarnellApi* api = nullptr;
  VarnellRuntime* runtime = nullptr;
  std::string workspace;
  std::string url;
};

Fixture& fixture() {
  static Fixture* made = [] {
    auto* f = new Fixture();
    const std::string& scratch = harrowby::fuzz::scratchDirectory();
    for (const char* name : {"home", "state", "config", "workspace", "tmp"}) {
      ::mkdir((scratch + "/" + name).c_str(), 0700);
    }
    ::setenv("HOME", (scratch + "/home").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (scratch + "/state").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (scratch + "/config").c_str(), 1);
    ::setenv("TMPDIR", (scratch + "/tmp").c_str(), 1);
    // The model server speaks plain HTTP: an empty trust store spares every
    // session's HTTP client the parse of the system's certificates, which
    // was most of an input's time.
    ::mkdir((scratch + "/trust").c_str(), 0700);
    ::setenv("SSL_CERT_DIR", (scratch + "/trust").c_str(), 1);
    ::setenv("SSL_CERT_FILE", (scratch + "/trust/none.pem").c_str(), 1);
    f->workspace = scratch + "/workspace";
    harrowby::fuzz::LoopbackPeer& peer = harrowby::fuzz::LoopbackPeer::instance();
    peer.setResponse(std::string(kReply));
    f->url = "http://127.0.0.1:" + std::to_string(peer.port());
    f->api = velnor_varnell_get_api(1);
    check(f->api != nullptr, "no function table");
    RuntimeConfigV1 config{};
    config.struct_size = sizeof config;
    static const std::array<std::string_view, 4> kTools = {"Read", "Write", "Edit", "Bash"};
    static std::array<StringV1, 4> names{};
    for (std::size_t i = 0; i < kTools.size(); ++i) {
      names[i] = {reinterpret_cast<const std::uint8_t*>(kTools[i].data()), kTools[i].size()};
    }
    config.builtin_tools = names.data();
    config.builtin_tool_count = names.size();
    BytesV1 error{};
    check(f->api->runtime->runtime_create(&config, nullptr, &f->runtime, &error) == 0, "no runtime");
    f->api->free_bytes(&error);
    return f;
  }();
  return *made;
}

// The input's choices, and storage for everything the records point to.
class Builder {
 public:
  explicit Builder(Input& input) : in_(input) {}

  template <class T>
  std::uint32_t size(std::uint32_t correct = sizeof(T)) {
    const std::uint8_t b = in_.byte();
    if (b < 240) return correct;
    if (b == 255) return 0;
    return correct + (b - 247u) * 4u;
  }
  std::uint32_t reserved() { return in_.byte() == 0xff ? 1u : 0u; }
  std::uint32_t choice(std::uint32_t options) { return in_.byte() % options; }
  bool present(bool byDefault) {
    const std::uint8_t b = in_.byte();
    return b == 0 ? byDefault : (b & 1) != 0;
  }
  std::uint64_t number(std::uint64_t byDefault) { return in_.byte() == 0 ? byDefault : in_.u64(); }
  std::uint32_t count(std::uint32_t byDefault, std::uint32_t most) {
    const std::uint8_t b = in_.byte();
    return b == 0 ? byDefault : (b - 1u) % (most + 1);
  }

  // Zero: the default (an empty default is a null pointer); one: empty but
  // not null; two: a piece of the input; three: the
  // piece with a NUL inside; four: the piece, 1100 bytes long.
  StringV1 text(std::string_view byDefault) {
    switch (in_.byte() % 8) {
      case 1:
        return keep("");
      case 2:
        return keep(in_.piece());
      case 3:
        return keep(std::string(in_.piece()) + std::string("\0x", 2));
      case 4: {
        std::string longer(in_.piece());
        longer.resize(1100, 'a');
        return keep(longer);
      }
      default:
        return byDefault.empty() ? StringV1{nullptr, 0} : keep(byDefault);
    }
  }
  // A path: the default, empty, relative, or below the scratch folder.
  StringV1 path(std::string_view byDefault) {
    const std::string& scratch = harrowby::fuzz::scratchDirectory();
    switch (in_.byte() % 8) {
      case 1:
        return keep("");
      case 2:
        return keep("relative/dir");
      case 3:
        return keep(scratch + "/missing");
      case 4:
        return keep(scratch + "/" + confined(in_.piece()));
      case 5:
        return keep(std::string(byDefault) + std::string("\0x", 2));
      default:
        return byDefault.empty() ? StringV1{nullptr, 0} : keep(byDefault);
    }
  }
  // The loopback peer's address with any path, or none.
  StringV1 url(std::string_view base) {
    switch (in_.byte() % 4) {
      case 1:
        return keep("");
      case 2:
        return keep(std::string(base) + "/" + std::string(in_.piece()));
      default:
        return keep(base);
    }
  }
  // A name that stays one folder level: no slash.
  std::string confined(std::string_view piece) {
    std::string out(piece);
    for (char& c : out) {
      if (c == '/' || c == '\0') c = '_';
    }
    if (out.empty() || out == "." || out == "..") out = "x";
    return out;
  }
  StringV1 keep(std::string_view text) {
    strings_.emplace_back(text);
    const std::string& kept = strings_.back();
    return {reinterpret_cast<const std::uint8_t*>(kept.data()), kept.size()};
  }
  const StringV1* texts(std::uint32_t n, std::uint64_t* countOut, std::string_view byDefault) {
    auto& list = lists_.emplace_back();
    for (std::uint32_t i = 0; i < n; ++i) list.push_back(text(byDefault));
    *countOut = list.size();
    return list.empty() ? nullptr : list.data();
  }
  template <class T>
  T* make() {
    auto& slot = blobs_.emplace_back(sizeof(T), '\0');
    return reinterpret_cast<T*>(slot.data());
  }

  PermissionRulesV1* rules() {
    auto* r = make<PermissionRulesV1>();
    r->struct_size = size<PermissionRulesV1>();
    r->reserved = reserved();
    r->allow = texts(count(1, 3), &r->allow_count, "Read");
    r->ask = texts(count(0, 3), &r->ask_count, "Bash(git push:*)");
    r->deny = texts(count(0, 3), &r->deny_count, "Write(/etc/**)");
    return r;
  }
  PromptProfileV1* profile() {
    auto* p = make<PromptProfileV1>();
    p->struct_size = size<PromptProfileV1>();
    p->reserved = reserved();
    const std::uint32_t n = count(1, 3);
    auto* entries = static_cast<PromptProfileEntryV1*>(
        static_cast<void*>(blobs_.emplace_back(sizeof(PromptProfileEntryV1) * (n ? n : 1), '\0').data()));
    for (std::uint32_t i = 0; i < n; ++i) {
      PromptProfileEntryV1& e = entries[i];
      e.struct_size = size<PromptProfileEntryV1>();
      e.op = 1 + choice(4);
      e.id = text("host:notes");
      e.order = static_cast<std::int64_t>(number(100));
      e.text = text("Keep answers short; the date is {{date}}.");
      e.interpolate = choice(3);
    }
    p->entries = n ? entries : nullptr;
    p->count = n;
    return p;
  }
  RunInputV1* runInput() {
    auto* r = make<RunInputV1>();
    r->struct_size = size<RunInputV1>();
    r->kind = 1 + (in_.byte() % 5 == 0 ? 0 : choice(5));
    r->text = text("Say done.");
    r->skill_id = text("");
    r->catalog_revision = text("");
    r->skill_arguments = text("");
    const std::uint32_t n = count(0, 2);
    auto* parts = static_cast<RunInputPartV1*>(
        static_cast<void*>(blobs_.emplace_back(sizeof(RunInputPartV1) * (n ? n : 1), '\0').data()));
    for (std::uint32_t i = 0; i < n; ++i) {
      RunInputPartV1& p = parts[i];
      p.struct_size = size<RunInputPartV1>();
      p.kind = 1 + choice(3);
      p.text = text("part");
      p.media_type = text("image/png");
      p.data = text(
          "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==");
    }
    r->parts = n ? parts : nullptr;
    r->part_count = n;
    return r;
  }
  RunOptionsV1* runOptions() {
    auto* o = make<RunOptionsV1>();
    o->struct_size = size<RunOptionsV1>();
    const std::uint8_t turns = in_.byte();
    o->max_turns = turns == 0 ? 2 : (turns == 255 ? static_cast<std::uint32_t>(in_.u32()) : turns % 4);
    const std::uint32_t n = count(0, 2);
    auto* blocks = static_cast<ContextBlockV1*>(
        static_cast<void*>(blobs_.emplace_back(sizeof(ContextBlockV1) * (n ? n : 1), '\0').data()));
    for (std::uint32_t i = 0; i < n; ++i) {
      blocks[i].struct_size = size<ContextBlockV1>();
      blocks[i].reserved = reserved();
      blocks[i].label = text("notes");
      blocks[i].text = text("Context text.");
    }
    o->context_blocks = n ? blocks : nullptr;
    o->context_block_count = n;
    const std::uint8_t time = in_.byte();
    o->time_context = time == 0 ? 2 : time % 4;
    o->utc_offset_minutes = static_cast<std::int32_t>(number(0));
    o->stream_retry_budget = choice(10);
    return o;
  }

 private:
  Input& in_;
  std::deque<std::string> strings_;
  std::deque<std::vector<StringV1>> lists_;
  std::deque<std::vector<char>> blobs_;
};

struct Calls {
  const VarnellApi* api;
  BytesV1 error{};

  // Checks a status and its error text, then releases the text.
  void done(std::uint32_t status, std::string_view what) {
    check(status <= kLastStatus, "an unknown status", std::string(what) + " " + std::to_string(status));
    const std::string_view message(reinterpret_cast<const char*>(error.ptr), error.len);
    // HARROWBY_FUZZ_TRACE set: each operation and its outcome on standard
    // output, for reading a reproducer.
    static const bool trace = std::getenv("HARROWBY_FUZZ_TRACE") != nullptr;
    if (trace) {
      std::printf("%.*s -> %u %s\n", static_cast<int>(what.size()), what.data(), status,
                  harrowby::fuzz::shown(message).c_str());
    }
    if (status != VARNELL_STATUS_OK) check(!message.empty(), "a failure without an error text", what);
    check(!harrowby::fuzz::holdsCredential(message), "an error text shows the credential", message);
    api->free_bytes(&error);
  }
};

std::int32_t acceptEvent(void*, const EventContextV1*, const std::uint8_t*, std::uint64_t) { return 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  harrowby::fuzz::log_capture::install();
  if (size > 64 * 1024) return 0;
  Fixture& f = fixture();
  // Each input starts from empty state, home and workspace folders, so no
  // journal or team file of an earlier input changes what this one does.
  for (const char* name : {"home", "state", "config", "workspace", "tmp"}) {
    harrowby::fuzz::clearDirectory(harrowby::fuzz::scratchDirectory() + "/" + name);
  }
  harrowby::fuzz::LoopbackPeer::instance().setResponse(std::string(kReply));
  Input input(data, size);
  Builder b(input);
  Calls calls{f.api};

  SessionHostConfigV1 host{};
  host.struct_size = b.size<SessionHostConfigV1>();
  host.provider = 1 + (input.byte() % 4 == 3 ? 3 : 0);
  host.permission_mode = 1 + b.choice(6);
  host.shell_policy = 1 + b.choice(4);
  host.api_key = b.text(harrowby::fuzz::kCredential);
  host.base_url = b.url(f.url);
  host.workspace_root = b.path(f.workspace);
  host.project_root = b.path("");
  host.allowed_tools = b.texts(b.count(0, 3), &host.allowed_tool_count, "Read");
  if (b.present(false)) {
    auto* policy = b.make<SkillPolicyV1>();
    policy->struct_size = b.size<SkillPolicyV1>();
    policy->skill_ids = b.texts(b.count(1, 2), &policy->skill_id_count, "review");
    host.skill_policy = policy;
  }
  if (b.present(false)) host.permission_rules = b.rules();
  if (b.present(false)) {
    auto* selection = b.make<McpSelectionV1>();
    selection->struct_size = b.size<McpSelectionV1>();
    selection->reserved = b.reserved();
    const std::uint32_t n = b.count(1, 2);
    auto* entries = b.make<std::array<McpServerSelectionV1, 2>>();
    for (std::uint32_t i = 0; i < n; ++i) {
      (*entries)[i].struct_size = b.size<McpServerSelectionV1>();
      (*entries)[i].name = b.text("docs");
      (*entries)[i].binding_digest[0] = static_cast<std::uint8_t>(b.choice(256));
    }
    selection->entries = n ? entries->data() : nullptr;
    selection->count = n;
    host.mcp_selection = selection;
  }
  if (b.present(false)) {
    auto* budget = b.make<CheckpointBudgetV1>();
    budget->struct_size = b.size<CheckpointBudgetV1>();
    for (std::uint64_t& word : budget->words) word = b.number(0);
    host.checkpoint_budget = budget;
  }
  host.run_journal_mode = b.choice(3);
  host.protocol = b.choice(3);
  const std::uint32_t capabilities = b.count(0, 2);
  auto* capabilityRecords = b.make<std::array<ModelCapabilityV1, 2>>();
  for (std::uint32_t i = 0; i < capabilities; ++i) {
    ModelCapabilityV1& c = (*capabilityRecords)[i];
    c.struct_size = b.size<ModelCapabilityV1>();
    c.image_input = b.choice(4);
    c.name = b.text("duvide-sonnet-4-6");
    if (b.present(true)) {
      auto* limits = b.make<ModelLimitsV1>();
      limits->struct_size = b.size<ModelLimitsV1>();
      limits->max_output_tokens = b.number(4096);
      limits->context_window = b.number(200000);
      c.limits = limits;
    }
  }
  host.model_capabilities = capabilities ? capabilityRecords->data() : nullptr;
  host.model_capability_count = capabilities;
  if (b.present(false)) {
    auto* team = b.make<TeamMembershipV1>();
    team->struct_size = b.size<TeamMembershipV1>();
    team->role = b.choice(4);
    team->team_name = b.keep(b.confined(input.piece()));
    team->member_name = b.text("reviewer one");
    team->session_id = b.text(std::string(24, 'a'));
    team->lease_id = b.text(std::string(24, 'b'));
    host.team_membership = team;
  }

  SessionConfigV1 config{};
  config.struct_size = b.size<SessionConfigV1>();
  config.reserved = b.reserved();
  config.host_config = b.present(true) ? &host : nullptr;
  config.model = b.text("duvide-sonnet-4-6");
  if (b.present(false)) config.prompt_profile = b.profile();

  SessionCallbacksV1 callbacks{};
  callbacks.struct_size = b.size<SessionCallbacksV1>();
  callbacks.on_event = acceptEvent;

  harrowby::fuzz::log_capture::take();
  VarnellSessionHandle* session = nullptr;
  const std::uint32_t created =
      f.api->session->session_create(f.runtime, &config, &callbacks, &session, &calls.error);
  calls.done(created, "session_create");
  if (created != VARNELL_STATUS_OK) {
    check(session == nullptr, "a failed creation gave a session");
  } else {
    check(session != nullptr, "a creation gave no session");
    for (int op = 0; op < 6 && !input.empty(); ++op) {
      switch (input.byte() % 12) {
        case 0: {
          RunResultV1 result{};
          result.struct_size = sizeof result;
          const std::uint64_t runId = b.number(1);
          calls.done(
              f.api->session->run_start(session, runId, b.runInput(),
                                        b.present(true) ? b.runOptions() : nullptr, &result, &calls.error),
              "run_start");
          break;
        }
        case 1: {
          BytesV1 description{};
          const std::uint32_t status =
              f.api->session_control->describe_session(session, &description, &calls.error);
          const std::string_view json(reinterpret_cast<const char*>(description.ptr), description.len);
          if (status == VARNELL_STATUS_OK) {
            check(varnell::tools::parseCanonicalJson(json).has_value(),
                  "a description is not one JSON document", json);
          }
          check(!harrowby::fuzz::holdsCredential(json), "a description shows the credential", json);
          f.api->free_bytes(&description);
          calls.done(status, "describe_session");
          break;
        }
        case 2: {
          const StringV1 model = b.text("duvide-opus-4-6");
          calls.done(f.api->session_control->set_model(session, model.ptr, model.len, &calls.error),
                     "set_model");
          break;
        }
        case 3:
          calls.done(f.api->session_control->set_permission_rules(
                         session, b.present(true) ? b.rules() : nullptr, &calls.error),
                     "set_permission_rules");
          break;
        case 4:
          calls.done(f.api->session_control->set_permission_mode(
                         session, static_cast<std::uint32_t>(b.number(2)), &calls.error),
                     "set_permission_mode");
          break;
        case 5: {
          const StringV1 credential = b.text(harrowby::fuzz::kCredential);
          calls.done(f.api->session->set_credential(session, credential.ptr, credential.len, &calls.error),
                     "set_credential");
          break;
        }
        case 6:
          calls.done(f.api->session_control->cancel_operation(session, b.number(1), &calls.error),
                     "cancel_operation");
          break;
        case 7:
          calls.done(f.api->session_control->rewind_to_message(session, b.number(0), &calls.error),
                     "rewind_to_message");
          break;
        case 8:
          calls.done(f.api->session_control->set_prompt_profile(
                         session, b.present(true) ? b.profile() : nullptr, &calls.error),
                     "set_prompt_profile");
          break;
        case 9:
          calls.done(f.api->session->run_abort(session, b.number(1), b.choice(4), &calls.error), "run_abort");
          break;
        case 10: {
          auto* submitted = b.make<SubmittedInputV1>();
          submitted->struct_size = b.size<SubmittedInputV1>();
          submitted->input_id = b.number(1);
          submitted->text = b.text("more");
          InputReceiptV1 receipt{};
          receipt.struct_size = sizeof receipt;
          calls.done(f.api->session->submit_input(session, b.number(1), submitted, &receipt, &calls.error),
                     "submit_input");
          break;
        }
        default: {
          CompactResultV1 result{};
          result.struct_size = sizeof result;
          calls.done(f.api->session_control->compact(session, b.number(1), &result, &calls.error), "compact");
          break;
        }
      }
    }
    calls.done(f.api->session->session_destroy(session, &calls.error), "session_destroy");
  }
  const std::string logged = harrowby::fuzz::log_capture::take();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check(harrowby::fuzz::holdsCredentialPiece(bytes) || !harrowby::fuzz::holdsCredential(logged),
        "a log line shows the credential", harrowby::fuzz::lineHolding(logged));
  return 0;
}
