// 1000 turns, each a tool round with a small host tool, against the scripted
// model server answering at once over plain HTTP on loopback. Prints the
// engine's own CPU time per turn (the server runs in its own process), the
// CPU time a minimal client spends reading the same event-stream bytes over
// one keep-alive connection (the floor), and their ratio.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/interface/varnell.h"
#include "engine/testing/model_server_process.hpp"

namespace {

constexpr std::uint32_t kTurns = 1000;

double processCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

StringV1 str(const std::string& s) {
  return StringV1{reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::uint32_t lookup(void*, const HostCallV1*, const std::uint8_t*, std::uint64_t,
                     HostResultV1* result) {
  static const char kAnswer[] = "found: 42";
  result->ptr = reinterpret_cast<const std::uint8_t*>(kAnswer);
  result->len = sizeof kAnswer - 1;
  return 0;
}
void release(void*, HostResultV1*) {}
std::int32_t onEvent(void*, const EventContextV1*, const std::uint8_t*, std::uint64_t) { return 0; }

// The engine: one run of kTurns turns. Returns the CPU seconds it took, or
// a negative value on failure.
double engineRun(const varnell::testing::ModelServerProcess& server, const std::string& workspace) {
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
  const double start = processCpuSeconds();
  const std::uint32_t status = api->session->run_start(session, 1, &input, &options, &result, nullptr);
  const double spent = processCpuSeconds() - start;
  std::printf("engine run: status %u, stop code %u, turns %u, tool calls %u\n", status,
              result.stop_code, result.turn_count, result.tool_call_count);
  api->session->session_destroy(session, nullptr);
  api->runtime->runtime_destroy(runtime, nullptr);
  if (status != 0 || result.turn_count != kTurns) return -1;
  return spent;
}

// The floor: the same replies read by a minimal client, one keep-alive
// connection, chunked bodies decoded and event lines counted.
double floorRun(const varnell::testing::ModelServerProcess& server, std::uint64_t& bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(server.port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
  const std::string body =
      R"({"model":"duvide-sonnet-4-6","max_tokens":1024,"stream":true,)"
      R"("messages":[{"role":"user","content":"Look the number up."}]})";
  const std::string request = "POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                              "Content-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  std::vector<char> buffer(1 << 16);
  std::string pending;
  std::uint64_t events = 0;
  const double start = processCpuSeconds();
  for (std::uint32_t turn = 0; turn < kTurns; ++turn) {
    if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return -1;
    // Head, then chunks until the last (size 0) one.
    bool headDone = false, done = false;
    std::string sse;
    while (!done) {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n <= 0) return -1;
      bytes += static_cast<std::uint64_t>(n);
      pending.append(buffer.data(), static_cast<std::size_t>(n));
      if (!headDone) {
        const std::size_t end = pending.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        pending.erase(0, end + 4);
        headDone = true;
      }
      for (;;) {
        const std::size_t line = pending.find("\r\n");
        if (line == std::string::npos) break;
        const std::size_t size = std::stoul(pending.substr(0, line), nullptr, 16);
        if (pending.size() < line + 2 + size + 2) break;
        sse.append(pending, line + 2, size);
        pending.erase(0, line + 2 + size + 2);
        if (size == 0) {
          done = true;
          break;
        }
      }
    }
    for (std::size_t at = sse.find("\n\n"); at != std::string::npos; at = sse.find("\n\n", at + 2)) {
      ++events;
    }
  }
  const double spent = processCpuSeconds() - start;
  ::close(fd);
  std::printf("floor client: %llu events, %llu bytes\n", static_cast<unsigned long long>(events),
              static_cast<unsigned long long>(bytes));
  return spent;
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
  const double engine = engineRun(*server, workspace);
  std::uint64_t bytes = 0;
  const double floor = floorRun(*server, bytes);
  std::filesystem::remove_all(workspace);
  if (engine < 0 || floor <= 0) {
    std::fprintf(stderr, "benchmark failed\n");
    return 1;
  }
  std::printf("engine CPU per turn: %.1f us\n", engine / kTurns * 1e6);
  std::printf("floor CPU per turn:  %.1f us\n", floor / kTurns * 1e6);
  std::printf("ratio: %.1f\n", engine / floor);
  return 0;
}
