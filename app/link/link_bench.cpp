// Round trips over the execution link against a second process: a 64-byte
// call answered with 64 bytes and with 1 MiB, through the whole link (the
// caller's pending slot, the outbound writer, frames, the peer's reader,
// the reply's reassembly and the claim), with the peer answering on its
// reader thread and, as the execution process does, on a new thread per
// call. Next to each, the floor: the same bytes ping-ponged over a raw pipe
// pair with a second process that only reads and writes. Prints the times
// per round trip and their ratios to the floor. Each figure is the median of
// the round trips timed one by one, so that a busy machine's stalls do not
// swamp it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/link/frame.hpp"
#include "app/link/peer_testing.hpp"
#include "app/link/rpc.hpp"

namespace {

using namespace harrowby::link;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kCallBytes = 64;

// The median of `rounds` timed calls of `once`, in microseconds, after a
// tenth as many untimed ones.
template <class Once>
double medianMicros(int rounds, Once once) {
  for (int i = 0; i < rounds / 10 + 1; ++i) once();
  std::vector<double> times;
  times.reserve(static_cast<std::size_t>(rounds));
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    once();
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::nth_element(times.begin(), times.begin() + rounds / 2, times.end());
  return times[static_cast<std::size_t>(rounds / 2)];
}

// Microseconds per round trip over a plain pipe pair.
double rawRoundTrip(std::size_t replyBytes, int rounds) {
  peers::PeerProcess peer({peers::peerProgram(), "raw", std::to_string(kCallBytes),
                           std::to_string(replyBytes)});
  const std::vector<std::uint8_t> call(kCallBytes, 'c');
  std::vector<std::uint8_t> reply(replyBytes);
  frame::Reader reader(peer.output());
  auto once = [&] {
    if (!frame::writeAll(peer.input(), call) ||
        reader.readExact(reply) != frame::Reader::Status::ok) {
      std::fprintf(stderr, "raw round trip failed\n");
      std::exit(1);
    }
  };
  return medianMicros(rounds, once);
}

// Microseconds per call over the link; the peer answers the call with
// status 0 and as many bytes as the target says, on its reader thread or
// on a thread of its own per call.
double linkRoundTrip(std::size_t replyBytes, int rounds, bool threadPerCall) {
  peers::UiEnd link(threadPerCall ? std::vector<std::string>{"filler"}
                                  : std::vector<std::string>{"inline", "filler"});
  if (!link.ready()) {
    std::fprintf(stderr, "the link did not open\n");
    std::exit(1);
  }
  std::vector<std::uint8_t> request(kCallBytes, 0);
  request[0] = static_cast<std::uint8_t>(rpc::Method::snapshot);
  const std::uint64_t target = replyBytes - 2;
  for (int i = 0; i < 8; ++i) request[2 + i] = static_cast<std::uint8_t>(target >> (8 * i));
  auto once = [&] {
    auto reply = link.caller().call(request);
    if (!reply || reply->size() != replyBytes) {
      std::fprintf(stderr, "link round trip failed\n");
      std::exit(1);
    }
  };
  return medianMicros(rounds, once);
}

void compare(const char* what, std::size_t replyBytes, int rounds) {
  const double floor = rawRoundTrip(replyBytes, rounds);
  const double link = linkRoundTrip(replyBytes, rounds, false);
  const double threaded = linkRoundTrip(replyBytes, rounds / 4, true);
  std::printf("%s (%d rounds, medians): link %.1f us per round trip, raw pipe %.1f us, "
              "ratio %.2fx; with a thread per call at the peer %.1f us, ratio %.2fx\n",
              what, rounds, link, floor, link / floor, threaded, threaded / floor);
}

}  // namespace

int main() {
  compare("64-byte call, 64-byte reply", 64, 20000);
  compare("64-byte call, 1 MiB reply", 1 << 20, 1000);
  return 0;
}
