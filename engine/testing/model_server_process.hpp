// Runs the scripted model server (scripted_model_server) as a child process
// for a test: writes the script into a fresh private folder, starts the
// program there, waits for its "PORT <n>" line, and hands out the port, the
// authority's PEM file to trust and the requests the server recorded. The
// destructor stops the program and reaps it; no process is left behind, and
// the folder is removed. Should the test process die first, the program
// sees its standard input end and exits by itself.
//
// The script is a JSON array of replies, taken in order by successive
// POST /v1/messages requests. A reply is either
//   a message
//     {"content": [
//        {"type": "text", "text": "..."},
//        {"type": "thinking", "thinking": "...", "signature": "..."},   // signature optional
//        {"type": "tool_use", "id": "toolu_1", "name": "read", "input": {...}}],
//                                          // id optional, input default {}
//      "stop_reason": "end_turn",          // default tool_use with a tool_use block,
//                                          // else end_turn
//      "usage": {"input_tokens": 10, "output_tokens": 5,
//                "cache_read_input_tokens": 0, "cache_creation_input_tokens": 0},
//      "model": "...",            // default: the request's model
//      "chunks": 3,               // deltas per block (1..64)
//      "ping": true,              // a ping event after message_start
//      "error_event": {"type": "overloaded_error", "message": "..."},
//                                 // the stream ends with an error event in place
//                                 // of message_delta and message_stop
//      "stall_ms": N,             // pause once for N ms (or until the client goes
//                                 // away), then go on: a stream after
//                                 // "stall_after_events" events (default: just
//                                 // after the first delta), a plain reply
//                                 // before its head
//      "cut_after_bytes": N}      // N bytes of the body, then the connection is
//                                 // closed without a TLS close_notify
//   a hang-up before the response head
//     {"hang_up": "close"}        // or "reset"
//   or an error status
//     {"status": 529, "retry_after": "0", "error_type": "overloaded_error",
//      "message": "Overloaded"}   // all but status optional
// A streaming request gets the text/event-stream events, any other the JSON
// message object. Requests to other targets get 404, a body that is not a
// JSON object 400, and a request after the last reply a 500 api_error, or
// the last reply again with `repeatLast`. Full details:
// engine/testing/model_script.hpp.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/error.hpp"

namespace varnell::testing {

// One request as the server received it.
struct ServedRequest {
  std::uint64_t sequence = 0;    // 1, 2, ... in order of arrival
  std::uint64_t connection = 0;  // 1, 2, ... per accepted connection
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  std::string body;
  // The index of the script reply it was answered with; none for a 404, a
  // 400 or an exhausted script.
  std::optional<std::size_t> reply;

  // The first header of this name (compared without regard to case).
  std::optional<std::string> header(std::string_view name) const;
};

struct ModelServerOptions {
  std::string script;  // the script's JSON text
  bool plainHttp = false;
  bool repeatLast = false;
  // The program; empty: the scripted_model_server built with this tree.
  std::string program;
  // How long to wait for the "PORT" line.
  std::uint64_t readyTimeoutMs = 60000;
};

enum class StopHow : std::uint8_t {
  closeInput,  // end the program's standard input
  terminate,   // SIGTERM to its process group
};

class ModelServerProcess {
 public:
  // Failures: MkdirFailed, WriteFailed (the folder and the script), PipeFailed,
  // SpawnFailed, ChildExecFailed (the program could not be started),
  // SpawnError (it ended or wrote something else before its "PORT" line; its
  // standard error, shared with the test's, says why), Timeout.
  static std::expected<ModelServerProcess, Error> start(const ModelServerOptions& options);

  ModelServerProcess(ModelServerProcess&& other) noexcept;
  ModelServerProcess& operator=(ModelServerProcess&& other) noexcept;
  // stop(), then removes the folder.
  ~ModelServerProcess();

  std::uint16_t port() const noexcept;
  // "https://127.0.0.1:<port>" (http with plainHttp).
  std::string origin() const;
  // origin() + "/v1/messages": the base URL to give the engine.
  std::string messagesUrl() const;
  // The authority's PEM file; empty with plainHttp.
  const std::string& caPemPath() const noexcept;
  // Its text ("" with plainHttp).
  std::string caPem() const;
  const std::string& recordPath() const noexcept;
  pid_t pid() const noexcept;

  // The requests recorded so far, in order. Corrupt for a line that is not a
  // request record, ReadError when the file cannot be read.
  std::expected<std::vector<ServedRequest>, Error> requests() const;

  // Ends the program (when still running) and reaps it: `how` first; after
  // 10 s without an exit, SIGTERM to its group; after 5 s more, SIGKILL.
  // Gives its exit status, the negated signal that ended it, or
  // proc::kExitCodeUnknown when the status could not be read; the same value
  // on every later call.
  int stop(StopHow how = StopHow::closeInput) noexcept;

  struct Impl;

 private:
  explicit ModelServerProcess(std::unique_ptr<Impl> impl) noexcept;
  std::unique_ptr<Impl> impl_;
};

}  // namespace varnell::testing
