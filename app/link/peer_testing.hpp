// The UI side of a link to a real second process, for tests and
// benchmarks: starts a program on a pair of pipes (the link peer program by
// default), and, for a peer that serves, runs the identity exchange, the
// outbound channel, a pending-call table and the reader thread that files
// replies and events as they arrive.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/link/channel.hpp"
#include "app/link/frame.hpp"
#include "app/link/handshake.hpp"
#include "app/link/pending.hpp"
#include "app/link/rpc.hpp"
#include "engine/base/thread.hpp"

namespace harrowby::link::peers {

// The link peer program built next to the tests.
const char* peerProgram() noexcept;

// A child process whose standard input and output are pipes to us; its
// standard error is ours. Killed and reaped when the object goes.
class PeerProcess {
 public:
  // argv[0] is the program's path. Aborts when the child cannot be started.
  explicit PeerProcess(const std::vector<std::string>& argv);
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  int input() const noexcept { return input_; }    // the child's standard input
  int output() const noexcept { return output_; }  // the child's standard output
  pid_t pid() const noexcept { return pid_; }
  void closeInput() noexcept;
  void kill(int signal) noexcept;
  // The wait status.
  int wait() noexcept;

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::optional<int> status_;
};

// One arrival on the UI side, in the order the reader saw it.
struct Arrival {
  frame::Kind kind;
  std::uint64_t id;          // the reply's call id
  std::uint64_t sequence;    // the event's sequence
};

// The UI end of a link to `link_peer serve`.
class UiEnd {
 public:
  // Serves one callback of the peer: its request message, the whole reply
  // (status and result) to send back.
  using CallbackServer = std::function<std::expected<payload::Buffer, payload::Error>(
      std::span<const std::uint8_t> request)>;

  // Starts `link_peer serve` with the given further arguments. Without a
  // callback server a call from the peer stops the reading, as does a call
  // that is not a callback (9 bytes or fewer, a code outside 1 to 13).
  explicit UiEnd(const std::vector<std::string>& serveArguments = {},
                 CallbackServer serveCallback = {});
  ~UiEnd();  // stop frame, channels stopped, the peer's input closed, peer reaped
  UiEnd(const UiEnd&) = delete;
  UiEnd& operator=(const UiEnd&) = delete;

  // True once the exchange succeeded and the channels run.
  bool ready() const noexcept { return ready_; }
  rpc::Caller& caller() noexcept { return caller_; }
  channel::Outbound& outbound() noexcept { return outbound_; }
  PeerProcess& peer() noexcept { return peer_; }
  const handshake::Identity& peerIdentity() const noexcept { return peerIdentity_; }

  // The next event the reader filed, waiting up to `timeout`, and whether
  // the queue is empty after taking it.
  std::optional<rpc::EventFrame> takeEvent(std::chrono::milliseconds timeout, bool* nowEmpty);
  std::vector<Arrival> arrivals();
  // The number of callbacks answered so far.
  std::size_t callbacksServed();
  // Waits for the reader to end and returns how it ended.
  channel::EndReason readerEnd();

 private:
  bool deliver(frame::Kind kind, std::uint64_t id, std::span<const std::uint8_t> message);

  PeerProcess peer_;
  CallbackServer serveCallback_;
  frame::Reader reader_;
  channel::Outbound outbound_;
  pending::Table table_;
  rpc::Caller caller_;
  channel::Inbound inbound_;
  handshake::Identity peerIdentity_;
  bool ready_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<rpc::EventFrame> events_;
  std::vector<Arrival> arrivals_;
  std::size_t callbacksServed_ = 0;
  std::optional<channel::EndReason> end_;
  varnell::thread::Thread readerThread_;
};

}  // namespace harrowby::link::peers
