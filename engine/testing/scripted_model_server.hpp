// The scripted model server: a Messages-API endpoint on 127.0.0.1 that
// answers POST /v1/messages with the replies of a script (model_script.hpp),
// for end-to-end tests and benchmarks of the engine.
//
// It listens at an ephemeral port, over TLS with a certificate made at start
// in memory (an authority and a leaf for "localhost" and 127.0.0.1; the
// authority is written as PEM to the file the settings name) or, when asked,
// over plain HTTP. Every accepted connection gets a thread of its own and is
// served as HTTP/1.1 keep-alive until the client closes it or asks for
// "Connection: close".
//
// Every request received is appended to the record file as one JSON line,
// written with a single write before the reply goes out:
//   {"seq":1,"connection":1,"method":"POST","target":"/v1/messages",
//    "headers":[["Host","127.0.0.1:4711"],...],"body":"...","reply":0}
// "reply" is the index of the script reply it got, null when none (another
// path, a body that is not JSON, an exhausted script). Bytes of the head or
// body that are not UTF-8 show as U+FFFD.
//
// Requests to other targets get 404, a /v1/messages body that is not a JSON
// object gets 400, neither takes a reply. A request that finds the script
// exhausted gets the last reply again or, by default, a 500 api_error.
//
// Threads: start and the destructor on one thread; stop from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "engine/base/error.hpp"
#include "engine/testing/model_script.hpp"

namespace varnell::testing {

enum class WhenExhausted : std::uint8_t { answer500, repeatLast };

struct ModelServerSettings {
  Script script;
  std::string recordPath;  // appended to; created when missing
  std::string caPemPath;   // written (replaced); unused with plainHttp
  bool plainHttp = false;
  WhenExhausted whenExhausted = WhenExhausted::answer500;
};

class ModelServer {
 public:
  // Makes the certificates and writes the authority's PEM file, opens the
  // record file, listens and starts accepting. Failures: OpenFailed or
  // WriteFailed (the files), TlsInitializationFailed, ConnectFailed (the
  // socket); `problem` says more.
  static std::expected<std::unique_ptr<ModelServer>, Error> start(ModelServerSettings settings,
                                                                  std::string& problem);
  // Stops, then joins every thread; open connections are closed.
  ~ModelServer();
  ModelServer(const ModelServer&) = delete;
  ModelServer& operator=(const ModelServer&) = delete;

  std::uint16_t port() const noexcept;
  // Any thread: stops accepting; pauses end and connections close at once.
  void stop() noexcept;

  struct State;

 private:
  explicit ModelServer(std::unique_ptr<State> state) noexcept;
  std::unique_ptr<State> state_;
};

}  // namespace varnell::testing
