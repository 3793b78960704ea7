// 1000 turns, each a tool round with a small host tool, against the scripted
// model server answering at once over plain HTTP on loopback. Prints the
// engine's own CPU time per turn (the server runs in its own process) next
// to two floors measured in the same run:
//   - the read-only floor: a minimal client reading the same event-stream
//     replies over one keep-alive connection, sending a tiny request;
//   - the fair floor: a minimal client that, turn by turn, appends the very
//     request body the engine sent that turn (taken from the server's record)
//     behind a request head, writes it over one keep-alive connection and
//     reads the same reply.
// Besides the means over the run, it prints per-turn figures at turns 10,
// 100 and 1000 (the median of the ten turns ending there), so that growth
// with the conversation shows.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/interface/varnell.h"
#include "engine/testing/model_server_process.hpp"

namespace {

constexpr std::uint32_t kTurns = 1000;
constexpr std::array<std::uint32_t, 3> kReportTurns{10, 100, 1000};
constexpr std::uint32_t kWindow = 10;

double processCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// CPU seconds spent in each turn: marks[0] is the start, marks[t] the end
// of turn t.
std::vector<double> perTurn(const std::vector<double>& marks) {
  std::vector<double> out;
  for (std::size_t t = 1; t < marks.size(); ++t) out.push_back(marks[t] - marks[t - 1]);
  return out;
}

// The median CPU seconds of the kWindow turns ending at `turn` (1-based).
double windowMedian(const std::vector<double>& turns, std::uint32_t turn) {
  const std::size_t end = std::min<std::size_t>(turn, turns.size());
  const std::size_t begin = end > kWindow ? end - kWindow : 0;
  std::vector<double> window(turns.begin() + static_cast<std::ptrdiff_t>(begin),
                             turns.begin() + static_cast<std::ptrdiff_t>(end));
  if (window.empty()) return 0;
  std::nth_element(window.begin(), window.begin() + static_cast<std::ptrdiff_t>(window.size() / 2),
                   window.end());
  return window[window.size() / 2];
}

StringV1 str(const std::string& s) {
  return StringV1{reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The host tool marks the process CPU clock: its k-th call ends turn k's
// request and reply.
std::vector<double>* gEngineMarks = nullptr;

std::uint32_t lookup(void*, const HostCallV1*, const std::uint8_t*, std::uint64_t,
                     HostResultV1* result) {
  if (gEngineMarks != nullptr) gEngineMarks->push_back(processCpuSeconds());
  static const char kAnswer[] = "found: 42";
  result->ptr = reinterpret_cast<const std::uint8_t*>(kAnswer);
  result->len = sizeof kAnswer - 1;
  return 0;
}
void release(void*, HostResultV1*) {}
std::int32_t onEvent(void*, const EventContextV1*, const std::uint8_t*, std::uint64_t) { return 0; }

// The engine: one run of kTurns turns. Returns the CPU seconds it took, or
// a negative value on failure; `marks` gets the clock at the start and at
// every tool call.
double engineRun(const varnell::testing::ModelServerProcess& server, const std::string& workspace,
                 std::vector<double>& marks) {
  const VarnellApi* api = velnor_varnell_get_api(1);
  const std::string name = "lookup", description = "Looks a number up.",
                    schema = R"({"type":"object","properties":{"q":{"type":"string"}}})";
  HostToolV1 tool{};
  tool.struct_size = sizeof tool;
  tool.name = str(name);
  tool.description = str(description);
  tool.input_schema = str(schema);
  tool.execute = &lookup;
  tool.release = &release;
  RuntimeConfigV1 config{};
  config.struct_size = sizeof config;
  config.host_tools = &tool;
  config.host_tool_count = 1;
  VarnellRuntime* runtime = nullptr;
  if (api->runtime->runtime_create(&config, nullptr, &runtime, nullptr) != 0) return -1;

  const std::string key = "sk-bench", model = "duvide-sonnet-4-6", url = server.messagesUrl();
  SessionHostConfigV1 host{};
  host.struct_size = sizeof host;
  host.provider = 1;
  host.permission_mode = 1;
  host.shell_policy = 1;
  host.api_key = str(key);
  host.base_url = str(url);
  host.workspace_root = str(workspace);
  StringV1 allowed = str(name);
  host.allowed_tools = &allowed;
  host.allowed_tool_count = 1;
  SessionConfigV1 sessionConfig{};
  sessionConfig.struct_size = sizeof sessionConfig;
  sessionConfig.host_config = &host;
  sessionConfig.model = str(model);
  SessionCallbacksV1 callbacks{};
  callbacks.struct_size = sizeof callbacks;
  callbacks.on_event = &onEvent;
  VarnellSessionHandle* session = nullptr;
  if (api->session->session_create(runtime, &sessionConfig, &callbacks, &session, nullptr) != 0) {
    api->runtime->runtime_destroy(runtime, nullptr);
    return -1;
  }

  const std::string prompt = "Look the number up again and again.";
  RunInputV1 input{};
  input.struct_size = sizeof input;
  input.kind = 1;
  input.text = str(prompt);
  RunOptionsV1 options{};
  options.struct_size = sizeof options;
  options.max_turns = kTurns;
  options.time_context = 2;
  RunResultV1 result{};
  marks.reserve(kTurns + 1);
  gEngineMarks = &marks;
  const double start = processCpuSeconds();
  marks.push_back(start);
  const std::uint32_t status = api->session->run_start(session, 1, &input, &options, &result, nullptr);
  const double spent = processCpuSeconds() - start;
  gEngineMarks = nullptr;
  std::printf("engine run: status %u, stop code %u, turns %u, tool calls %u\n", status,
              result.stop_code, result.turn_count, result.tool_call_count);
  api->session->session_destroy(session, nullptr);
  api->runtime->runtime_destroy(runtime, nullptr);
  if (status != 0 || result.turn_count != kTurns || marks.size() != kTurns + 1) return -1;
  return spent;
}

// A minimal client on one keep-alive connection: per turn it writes a
// request and reads the chunked event-stream reply to its last chunk,
// counting the events.
class FloorClient {
 public:
  explicit FloorClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    buffer_.resize(1 << 16);
  }
  ~FloorClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  FloorClient(const FloorClient&) = delete;
  FloorClient& operator=(const FloorClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  std::uint64_t events() const { return events_; }
  std::uint64_t bytesRead() const { return bytesRead_; }

  bool exchange(std::string_view request) {
    for (std::size_t at = 0; at < request.size();) {
      const ssize_t n = ::write(fd_, request.data() + at, request.size() - at);
      if (n <= 0) return false;
      at += static_cast<std::size_t>(n);
    }
    // Head, then chunks until the last (size 0) one.
    bool headDone = false, done = false;
    sse_.clear();
    while (!done) {
      const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
      if (n <= 0) return false;
      bytesRead_ += static_cast<std::uint64_t>(n);
      pending_.append(buffer_.data(), static_cast<std::size_t>(n));
      if (!headDone) {
        const std::size_t end = pending_.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        pending_.erase(0, end + 4);
        headDone = true;
      }
      for (;;) {
        const std::size_t line = pending_.find("\r\n");
        if (line == std::string::npos) break;
        const std::size_t size = std::stoul(pending_.substr(0, line), nullptr, 16);
        if (pending_.size() < line + 2 + size + 2) break;
        sse_.append(pending_, line + 2, size);
        pending_.erase(0, line + 2 + size + 2);
        if (size == 0) {
          done = true;
          break;
        }
      }
    }
    for (std::size_t at = sse_.find("\n\n"); at != std::string::npos; at = sse_.find("\n\n", at + 2)) {
      ++events_;
    }
    return true;
  }

 private:
  int fd_ = -1;
  std::vector<char> buffer_;
  std::string pending_;
  std::string sse_;
  std::uint64_t events_ = 0;
  std::uint64_t bytesRead_ = 0;
};

void appendHead(std::string& out, std::size_t bodyBytes) {
  out.append("POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\n"
             "anthropic-version: 2023-06-01\r\ncontent-type: application/json\r\n"
             "Content-Length: ");
  out.append(std::to_string(bodyBytes));
  out.append("\r\n\r\n");
}

// The read-only floor: the same replies for a tiny request. Negative on
// failure.
double readOnlyFloorRun(const varnell::testing::ModelServerProcess& server) {
  FloorClient client(server.port());
  if (!client.connected()) return -1;
  const std::string body =
      R"({"model":"duvide-sonnet-4-6","max_tokens":1024,"stream":true,)"
      R"("messages":[{"role":"user","content":"Look the number up."}]})";
  std::string request;
  appendHead(request, body.size());
  request.append(body);
  const double start = processCpuSeconds();
  for (std::uint32_t turn = 0; turn < kTurns; ++turn) {
    if (!client.exchange(request)) return -1;
  }
  const double spent = processCpuSeconds() - start;
  std::printf("read-only floor: %llu events, %llu bytes read\n",
              static_cast<unsigned long long>(client.events()),
              static_cast<unsigned long long>(client.bytesRead()));
  return spent;
}

// The fair floor: turn t sends the body the engine sent in turn t, appended
// behind its head in one reused buffer. Negative on failure.
double fairFloorRun(const varnell::testing::ModelServerProcess& server,
                    const std::vector<std::string>& bodies, std::vector<double>& marks) {
  FloorClient client(server.port());
  if (!client.connected()) return -1;
  std::string request;
  std::uint64_t sent = 0;
  marks.reserve(bodies.size() + 1);
  const double start = processCpuSeconds();
  marks.push_back(start);
  for (const std::string& body : bodies) {
    request.clear();
    appendHead(request, body.size());
    request.append(body);
    sent += request.size();
    if (!client.exchange(request)) return -1;
    marks.push_back(processCpuSeconds());
  }
  const double spent = processCpuSeconds() - start;
  std::printf("fair floor: %llu events, %llu bytes written, %llu bytes read\n",
              static_cast<unsigned long long>(client.events()),
              static_cast<unsigned long long>(sent),
              static_cast<unsigned long long>(client.bytesRead()));
  return spent;
}

// The bodies of the engine's model requests, in the order they arrived.
std::vector<std::string> engineBodies(const varnell::testing::ModelServerProcess& server) {
  std::vector<std::string> bodies;
  auto requests = server.requests();
  if (!requests) return bodies;
  for (auto& request : *requests) {
    if (request.method == "POST" && request.target == "/v1/messages") {
      bodies.push_back(std::move(request.body));
    }
  }
  return bodies;
}

}  // namespace

int main() {
  // Every reply asks for the tool again, so the run goes on until its turn
  // limit.
  varnell::testing::ModelServerOptions options;
  options.script =
      R"([{"content":[{"type":"text","text":"Looking."},)"
      R"({"type":"tool_use","id":"toolu_1","name":"lookup","input":{"q":"n"}}],)"
      R"("usage":{"input_tokens":100,"output_tokens":20}}])";
  options.plainHttp = true;
  options.repeatLast = true;
  auto server = varnell::testing::ModelServerProcess::start(options);
  if (!server) {
    std::fprintf(stderr, "the scripted model server did not start\n");
    return 1;
  }
  char dir[] = "/tmp/turns_bench_XXXXXX";
  const std::string workspace = ::mkdtemp(dir);
  std::vector<double> engineMarks;
  const double engine = engineRun(*server, workspace, engineMarks);
  std::filesystem::remove_all(workspace);
  const std::vector<std::string> bodies = engineBodies(*server);
  if (engine < 0 || bodies.size() != kTurns) {
    std::fprintf(stderr, "benchmark failed: the engine run (%zu requests recorded)\n", bodies.size());
    return 1;
  }
  const double readOnly = readOnlyFloorRun(*server);
  std::vector<double> fairMarks;
  const double fair = fairFloorRun(*server, bodies, fairMarks);
  if (readOnly <= 0 || fair <= 0) {
    std::fprintf(stderr, "benchmark failed: a floor client\n");
    return 1;
  }

  std::printf("engine CPU per turn:          %.1f us\n", engine / kTurns * 1e6);
  std::printf("read-only floor CPU per turn: %.1f us\n", readOnly / kTurns * 1e6);
  std::printf("fair floor CPU per turn:      %.1f us\n", fair / kTurns * 1e6);
  std::printf("ratio to the read-only floor: %.1f\n", engine / readOnly);
  std::printf("ratio to the fair floor:      %.2f\n", engine / fair);
  const std::vector<double> engineTurns = perTurn(engineMarks);
  const std::vector<double> fairTurns = perTurn(fairMarks);
  for (std::uint32_t turn : kReportTurns) {
    const double e = windowMedian(engineTurns, turn);
    const double f = windowMedian(fairTurns, turn);
    std::printf("turn %4u: body %7zu bytes, engine %7.1f us, fair floor %6.1f us, ratio %.2f\n", turn,
                bodies[turn - 1].size(), e * 1e6, f * 1e6, f > 0 ? e / f : 0.0);
  }
  return 0;
}
