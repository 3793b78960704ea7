// scripted_model_server: a Messages-API model endpoint on 127.0.0.1 that
// answers from a script, for the engine's end-to-end tests and benchmarks.
//
//   scripted_model_server --script FILE --record FILE --ca-file FILE [--repeat-last]
//   scripted_model_server --script FILE --record FILE --plain-http [--repeat-last]
//
//   --script FILE    the replies, a JSON array (below)
//   --record FILE    every request received is appended as one JSON line:
//                    {"seq":1,"connection":1,"method":"POST",
//                     "target":"/v1/messages","headers":[["Host","..."],...],
//                     "body":"...","reply":0}
//                    ("reply": the script index it got, null when none)
//   --ca-file FILE   HTTPS with a certificate made at start for "localhost"
//                    and 127.0.0.1; the authority that signed it is written
//                    here as PEM, for the client to trust
//   --plain-http     plain HTTP instead of HTTPS
//   --repeat-last    once the script is used up, answer with its last reply
//                    again (default: a 500 api_error)
//
// Once it listens it prints exactly one line, "PORT <n>", on standard output.
// It exits with status 0 on SIGTERM, SIGINT or when its standard input
// reaches its end (so a test that dies takes it along); bad arguments or a
// bad script exit with 2 before that line, a failed start with 1.
//
// The script: a JSON array of replies taken in order by successive
// POST /v1/messages requests. A reply is either
//   a message
//     {"content": [                         // blocks, in order
//        {"type": "text", "text": "..."},
//        {"type": "thinking", "thinking": "...", "signature": "..."},
//        {"type": "tool_use", "id": "toolu_1", "name": "read", "input": {...}}],
//      "stop_reason": "end_turn",           // default tool_use when a tool_use
//                                           // block is present, else end_turn
//      "usage": {"input_tokens": 10, "output_tokens": 5,
//                "cache_read_input_tokens": 0, "cache_creation_input_tokens": 0},
//      "model": "...",          // default: the request's model, else "duvide-haiku-4"
//      "chunks": 3,             // deltas per block (1..64)
//      "ping": true,            // a ping event after message_start
//      "error_event": {"type": "overloaded_error", "message": "..."},
//                               // an error event instead of message_delta and
//                               // message_stop (status 529/500/... when the
//                               // request does not stream)
//      "stall_ms": N,           // pause once for N ms, or until the client
//                               // goes away, then go on; a stream pauses
//                               // after "stall_after_events" events (default:
//                               // after the first delta), a plain reply
//                               // before its head
//      "cut_after_bytes": N}    // send N bytes of the body, then close the
//                               // connection without a TLS close_notify
//   or an error status
//     {"status": 529, "retry_after": "0", "error_type": "overloaded_error",
//      "message": "Overloaded"}
//     (a JSON error body {"type":"error","error":{"type":...,"message":...}}
//      and a Retry-After header when retry_after is given).
// A request with "stream": true gets text/event-stream (message_start,
// content_block_start / content_block_delta / content_block_stop per block,
// message_delta, message_stop), chunked; any other gets the JSON message.
// Full details: engine/testing/model_script.hpp.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "engine/testing/model_script.hpp"
#include "engine/testing/scripted_model_server.hpp"

namespace {

int gSignalPipe = -1;

extern "C" void onStopSignal(int) {
  const int saved = errno;
  const char byte = 's';
  (void)!::write(gSignalPipe, &byte, 1);
  errno = saved;
}

int usage(std::string_view problem) {
  std::fprintf(stderr,
               "scripted_model_server: %.*s\n"
               "usage: scripted_model_server --script FILE --record FILE "
               "(--ca-file FILE | --plain-http) [--repeat-last]\n",
               static_cast<int>(problem.size()), problem.data());
  return 2;
}

// Returns when standard input ends or a stop signal arrives.
void waitForStop(int signalFd) {
  for (;;) {
    pollfd entries[2] = {{STDIN_FILENO, POLLIN, 0}, {signalFd, POLLIN, 0}};
    const int ready = ::poll(entries, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (entries[1].revents != 0) return;
    if ((entries[0].revents & POLLNVAL) != 0) return;
    if (entries[0].revents != 0) {
      char buffer[4096];
      const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof(buffer));
      if (got == 0) return;
      if (got < 0 && errno != EINTR && errno != EAGAIN) return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace varnell::testing;

  int signalPipe[2];
  if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::perror("scripted_model_server: pipe");
    return 1;
  }
  gSignalPipe = signalPipe[1];
  struct sigaction action {};
  action.sa_handler = &onStopSignal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  std::string scriptPath;
  ModelServerSettings settings;
  bool haveCaFile = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return !out.empty();
    };
    if (arg == "--script") {
      if (!value(scriptPath)) return usage("--script needs a file");
    } else if (arg == "--record") {
      if (!value(settings.recordPath)) return usage("--record needs a file");
    } else if (arg == "--ca-file") {
      if (!value(settings.caPemPath)) return usage("--ca-file needs a file");
      haveCaFile = true;
    } else if (arg == "--plain-http") {
      settings.plainHttp = true;
    } else if (arg == "--repeat-last") {
      settings.whenExhausted = WhenExhausted::repeatLast;
    } else {
      return usage("unknown argument " + std::string(arg));
    }
  }
  if (scriptPath.empty() || settings.recordPath.empty()) {
    return usage("--script and --record are required");
  }
  if (settings.plainHttp == haveCaFile) return usage("give either --ca-file or --plain-http");

  std::ifstream in(scriptPath, std::ios::binary);
  if (!in) return usage("cannot read the script " + scriptPath);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::string problem;
  auto script = parseScript(text, problem);
  if (!script) return usage("bad script: " + problem);
  settings.script = std::move(*script);

  auto server = ModelServer::start(std::move(settings), problem);
  if (!server) {
    std::fprintf(stderr, "scripted_model_server: %s (%s)\n", problem.c_str(),
                 std::string(varnell::errorName(server.error())).c_str());
    return 1;
  }
  std::printf("PORT %u\n", static_cast<unsigned>((*server)->port()));
  std::fflush(stdout);

  waitForStop(signalPipe[0]);
  server->reset();  // closes every connection and joins every thread
  ::close(signalPipe[0]);
  ::close(signalPipe[1]);
  return 0;
}
