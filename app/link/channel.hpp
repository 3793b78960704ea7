// The two channels of one end of the link. Outbound: any thread submits
// messages into two bounded queues (data and control); one writer thread
// writes them as frames, cutting large messages into 64 KiB fragments and
// slipping queued control messages in between them. Inbound: a loop on the
// owner's reader thread that reads and checks frames, reassembles messages
// under a size limit per kind and hands each whole message to the owner.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "app/link/frame.hpp"
#include "app/link/payload.hpp"
#include "engine/base/thread.hpp"

namespace harrowby::link::channel {

enum class Error : std::uint8_t { InvalidLimits, OutOfMemory, SystemResources, Unexpected };

std::string_view errorName(Error error) noexcept;

// Queue sizes; both ends use the defaults.
struct Config {
  std::size_t dataCapacity = 256;          // messages of every kind but 8
  std::size_t dataBytes = 68'157'440;      // 65 MiB; also the largest message
  std::size_t controlCapacity = 32;        // kind-8 messages
  std::size_t controlBytes = 65'536;       // at least 65,536
};

inline constexpr std::size_t kWriterStackBytes = 262'144;

enum class Submitted : std::uint8_t { queued, does_not_fit, closed };

class Outbound {
 public:
  Outbound() = default;
  Outbound(const Outbound&) = delete;
  Outbound& operator=(const Outbound&) = delete;
  ~Outbound() { stop(); }

  // Checks the configuration (InvalidLimits), allocates both queues
  // (OutOfMemory) and starts the writer on `outputFd`, which the channel
  // does not own (SystemResources or Unexpected when the thread cannot be
  // started). On failure nothing stays allocated.
  std::expected<void, Error> start(int outputFd, const Config& config);

  // Copies the payload (OutOfMemory when it cannot) into the control queue
  // for kind 8 and the data queue otherwise. does_not_fit for a payload
  // larger than the queue's byte capacity, and without `wait` when the queue
  // is full; with `wait` it waits for room. closed once stopping or after a
  // write failed. Kinds 1, 3 and 9 carry no payload and a control message is
  // at most 65,536 bytes: anything else is a broken invariant.
  std::expected<Submitted, Error> submit(frame::Kind kind, std::uint64_t id,
                                         std::span<const std::uint8_t> payload, bool wait);
  // The same for a payload the caller hands over: it is queued as it is,
  // without a copy (and wiped and freed when it is not queued).
  Submitted submit(frame::Kind kind, std::uint64_t id, payload::Buffer payload, bool wait);

  // Wakes every waiter, lets the writer write what is queued (unless it has
  // failed), joins it and frees what is left. Later submits answer closed.
  void stop();

  const Config& config() const noexcept { return config_; }

 private:
  struct Entry {
    std::uint64_t id = 0;
    frame::Kind kind = frame::Kind::call;
    payload::Buffer payload;
  };
  struct Ring {
    std::vector<Entry> entries;
    std::size_t read = 0;
    std::size_t write = 0;
    std::size_t count = 0;
    std::size_t bytes = 0;
    void push(Entry&& entry);
    Entry pop();
    void clear() noexcept;
  };

  void writerMain();
  // Writes one message frame by frame; false on a write error.
  bool writeMessage(const Entry& entry);

  int fd_ = -1;
  Config config_;
  Ring data_;
  Ring control_;
  bool started_ = false;
  bool stopping_ = false;
  bool failed_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  varnell::thread::Thread writer_;
};

// The largest message accepted per kind; all must be above 0.
struct Limits {
  std::size_t event = 5'065'536;   // 5,000,000 + 65,536
  std::size_t call = 68'157'440;
  std::size_t reply = 68'157'440;
  std::size_t kind6 = 262'144;
  std::size_t kind7 = 65'536;
};

enum class End : std::uint8_t {
  ended = 0,          // a stop frame, or the input ended (also part way)
  stopped = 1,        // the delivery function asked to stop
  read_failed = 2,
  out_of_memory = 3,  // the message buffer could not grow
  violation = 4,
};

enum class Violation : std::uint8_t {
  frame_header = 0,
  message_too_large = 1,
  interleaved_fragment = 2,
};

struct EndReason {
  End end = End::ended;
  Violation violation = Violation::frame_header;  // for End::violation only

  friend bool operator==(const EndReason&, const EndReason&) = default;
};

std::string_view endName(End end) noexcept;
std::string_view violationName(Violation violation) noexcept;

// Receives one whole message on the reader thread; the bytes belong to the
// channel and are wiped after the call. Returns true to stop reading.
using Deliver = std::function<bool(frame::Kind kind, std::uint64_t id,
                                   std::span<const std::uint8_t> message)>;

class Inbound {
 public:
  static constexpr std::size_t kShrinkAbove = 1'048'576;

  Inbound() = default;
  Inbound(const Inbound&) = delete;
  Inbound& operator=(const Inbound&) = delete;
  ~Inbound();

  // InvalidLimits for a limit of 0; OutOfMemory when the buffers cannot be
  // had. `reader` must outlive the channel.
  std::expected<void, Error> init(frame::Reader& reader, const Limits& limits, Deliver deliver);

  // Reads until one of the ends, on the calling thread.
  EndReason run();

 private:
  std::size_t limitOf(frame::Kind kind) const noexcept;
  std::size_t largestLimit() const noexcept;
  bool grow(std::size_t needed) noexcept;

  frame::Reader* reader_ = nullptr;
  Limits limits_;
  Deliver deliver_;
  payload::Buffer message_;
  payload::Buffer control_;
  bool assembling_ = false;
  frame::Kind kind_ = frame::Kind::call;
  std::uint64_t id_ = 0;
  std::size_t have_ = 0;
};

}  // namespace harrowby::link::channel
