#include "app/link/peer_testing.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "app/link/rpc_callback.hpp"
#include "engine/base/proc.hpp"

extern char** environ;

#ifndef HARROWBY_LINK_PEER
#error "HARROWBY_LINK_PEER must name the link peer program"
#endif

namespace harrowby::link::peers {

const char* peerProgram() noexcept { return HARROWBY_LINK_PEER; }

PeerProcess::PeerProcess(const std::vector<std::string>& argv) {
  ::signal(SIGPIPE, SIG_IGN);  // as the program does at start-up
  std::vector<const char*> args;
  for (const std::string& arg : argv) args.push_back(arg.c_str());
  args.push_back(nullptr);
  const auto toChild = varnell::proc::pipeCloexec();
  const auto fromChild = varnell::proc::pipeCloexec();
  if (!toChild || !fromChild) std::abort();
  varnell::proc::ChildPlan plan;
  plan.argv = args.data();
  plan.envp = environ;
  plan.stdinRead = toChild->read;
  plan.stdoutWrite = fromChild->write;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    ::close(toChild->write);
    ::close(fromChild->read);
    if (varnell::proc::childSetupStdio(plan.stdinRead, plan.stdoutWrite, -1) != 0) ::_exit(127);
    varnell::proc::childExec(plan);
  }
  ::close(toChild->read);
  ::close(fromChild->write);
  if (pid_ < 0) std::abort();
  input_ = toChild->write;
  output_ = fromChild->read;
}

PeerProcess::~PeerProcess() {
  closeInput();
  if (!status_) {
    kill(SIGKILL);
    wait();
  }
  if (output_ >= 0) ::close(output_);
}

void PeerProcess::closeInput() noexcept {
  if (input_ >= 0) ::close(input_);
  input_ = -1;
}

void PeerProcess::kill(int signal) noexcept {
  if (!status_ && pid_ > 0) ::kill(pid_, signal);
}

int PeerProcess::wait() noexcept {
  if (!status_) {
    auto status = varnell::proc::reap(pid_);
    status_ = status.value_or(-1);
  }
  return *status_;
}

namespace {

std::vector<std::string> serveCommand(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {peerProgram(), "serve"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return argv;
}

}  // namespace

UiEnd::UiEnd(const std::vector<std::string>& serveArguments, CallbackServer serveCallback)
    : peer_(serveCommand(serveArguments)),
      serveCallback_(std::move(serveCallback)),
      reader_(peer_.output()), caller_(table_, outbound_, [this] {
        table_.close();
      }) {
  auto exchanged =
      exchangeIdentityDetailed(peer_.input(), reader_, handshake::Role::ui, handshake::local());
  if (!exchanged || !*exchanged) return;
  peerIdentity_ = **exchanged;
  if (!table_.init(128) || !outbound_.start(peer_.input(), channel::Config{})) return;
  if (!inbound_.init(reader_, channel::Limits{},
                     [this](frame::Kind kind, std::uint64_t id, std::span<const std::uint8_t> m) {
                       return deliver(kind, id, m);
                     })) {
    return;
  }
  auto thread = varnell::thread::start(channel::kWriterStackBytes, [this] {
    const channel::EndReason end = inbound_.run();
    table_.close();
    std::lock_guard lock(mutex_);
    end_ = end;
    changed_.notify_all();
  });
  if (!thread) return;
  readerThread_ = std::move(*thread);
  ready_ = true;
}

UiEnd::~UiEnd() {
  if (ready_) (void)outbound_.submit(frame::Kind::stop, 0, payload::Buffer{}, false);
  outbound_.stop();
  peer_.closeInput();
  readerThread_.join();
  peer_.wait();
}

bool UiEnd::deliver(frame::Kind kind, std::uint64_t id, std::span<const std::uint8_t> message) {
  switch (kind) {
    case frame::Kind::reply: {
      auto copy = payload::Buffer::copyOf(message);
      if (!copy) return true;
      {
        std::lock_guard lock(mutex_);
        arrivals_.push_back({kind, id, 0});
      }
      table_.deposit(id, std::move(*copy));
      return false;
    }
    case frame::Kind::event: {
      auto event = rpc::decodeEvent(message);
      if (!event) return true;
      std::lock_guard lock(mutex_);
      arrivals_.push_back({kind, 0, event->sequence});
      events_.push_back(std::move(*event));
      changed_.notify_all();
      return false;
    }
    case frame::Kind::notice:
      return false;
    case frame::Kind::call: {
      // Served on the reader thread: the tests' callbacks are quick.
      if (!serveCallback_ || !rpc::decodeCallbackHead(message)) return true;
      auto reply = serveCallback_(message);
      if (!reply) return true;
      if (outbound_.submit(frame::Kind::reply, id, std::move(*reply), true) !=
          channel::Submitted::queued) {
        return true;
      }
      std::lock_guard lock(mutex_);
      ++callbacksServed_;
      return false;
    }
    case frame::Kind::control: {
      auto decoded = payload::decodeExact<control::Message>(message);
      return !decoded || decoded->tag != control::Tag::pong;
    }
    default:
      return true;
  }
}

std::optional<rpc::EventFrame> UiEnd::takeEvent(std::chrono::milliseconds timeout, bool* nowEmpty) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, timeout, [this] { return !events_.empty(); })) return std::nullopt;
  rpc::EventFrame event = std::move(events_.front());
  events_.pop_front();
  if (nowEmpty != nullptr) *nowEmpty = events_.empty();
  return event;
}

std::size_t UiEnd::callbacksServed() {
  std::lock_guard lock(mutex_);
  return callbacksServed_;
}

std::vector<Arrival> UiEnd::arrivals() {
  std::lock_guard lock(mutex_);
  return arrivals_;
}

channel::EndReason UiEnd::readerEnd() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return end_.has_value(); });
  return *end_;
}

}  // namespace harrowby::link::peers
