#include "engine/testing/https_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "engine/base/panic.hpp"
#include "engine/testing/test_tls.hpp"

namespace varnell::http::testing {

namespace {

constexpr std::size_t kMaxRequestHead = 1 << 20;

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) {
             return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
           };
           return lower(x) == lower(y);
         });
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

[[noreturn]] void setupFailed(std::string_view what) {
  ERR_print_errors_fp(stderr);
  panic(std::string("test server: ") + std::string(what));
}

// ---- certificates

std::string_view reasonFor(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

std::string statusAndHeaders(int status,
                             const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string head =
      "HTTP/1.1 " + std::to_string(status) + " " + std::string(reasonFor(status)) + "\r\n";
  for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
  return head;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [fieldName, value] : headers) {
    if (equalsIgnoreCase(fieldName, name)) return value;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------

struct ScriptedServer::State {
  struct Entry {
    Script script;
    bool readRequest = true;
  };

  ScriptedServerOptions options;
  SSL_CTX* ctx = nullptr;
  std::string caPem;
  int listenFd = -1;
  int wakeRead = -1;
  int wakeWrite = -1;
  std::uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> accepted{0};
  std::atomic<std::size_t> handshakeFailures{0};

  mutable std::mutex mutex;
  std::deque<Entry> scripts;
  std::vector<RecordedRequest> requests;

  std::thread thread;
  std::mutex workersMutex;
  std::vector<std::thread> workers;

  void run();
  void serve(int fd);
  // The next script; a 500 response when the queue is empty.
  Script takeScript();
};

namespace {

// The server's side of one connection.
class ServerConnection final : public Peer {
 public:
  ServerConnection(ScriptedServer::State& state, int fd) : state_(state), fd_(fd) {}
  ~ServerConnection() override {
    if (ssl_ != nullptr) {
      if (!failed_ && fd_ >= 0) {
        ERR_clear_error();
        SSL_shutdown(ssl_);
      }
      SSL_free(ssl_);
      ERR_clear_error();
    }
    if (fd_ >= 0) ::close(fd_);
  }

  // 1 ready, 0 timed out, -1 stopping or closed.
  int waitFor(short events, int timeoutMillis) {
    for (;;) {
      if (fd_ < 0 || state_.stopping.load()) return -1;
      pollfd entries[2] = {{fd_, events, 0}, {state_.wakeRead, POLLIN, 0}};
      int ready = ::poll(entries, 2, timeoutMillis);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return -1;
      if (entries[1].revents != 0) return -1;
      return ready == 0 ? 0 : 1;
    }
  }

  bool handshake(SSL_CTX* ctx) {
    ssl_ = SSL_new(ctx);
    if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1) return fail();
    SSL_set_accept_state(ssl_);
    for (;;) {
      ERR_clear_error();
      int result = SSL_accept(ssl_);
      if (result == 1) return true;
      int error = SSL_get_error(ssl_, result);
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        if (waitFor(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, -1) != 1) return fail();
        continue;
      }
      return fail();
    }
  }

  // >0 bytes, 0 end of stream, -1 failure or stopping.
  long readSome(char* buffer, std::size_t size) {
    for (;;) {
      if (fd_ < 0) return -1;
      if (ssl_ == nullptr) {
        ssize_t got = ::recv(fd_, buffer, size, 0);
        if (got >= 0) return got;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        if (waitFor(POLLIN, -1) != 1) return -1;
        continue;
      }
      ERR_clear_error();
      std::size_t got = 0;
      int ok = SSL_read_ex(ssl_, buffer, size, &got);
      if (ok == 1) return static_cast<long>(got);
      int error = SSL_get_error(ssl_, ok);
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        if (waitFor(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, -1) != 1) return -1;
        continue;
      }
      if (error == SSL_ERROR_ZERO_RETURN) return 0;
      fail();
      return -1;
    }
  }

  bool write(std::string_view bytes) override {
    while (!bytes.empty()) {
      if (fd_ < 0 || state_.stopping.load()) return false;
      if (ssl_ == nullptr) {
        ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent >= 0) {
          bytes.remove_prefix(static_cast<std::size_t>(sent));
          continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        if (waitFor(POLLOUT, -1) != 1) return false;
        continue;
      }
      ERR_clear_error();
      std::size_t sent = 0;
      int ok = SSL_write_ex(ssl_, bytes.data(), bytes.size(), &sent);
      if (ok == 1) {
        bytes.remove_prefix(sent);
        continue;
      }
      int error = SSL_get_error(ssl_, ok);
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        if (waitFor(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, -1) != 1) return false;
        continue;
      }
      return fail();
    }
    return true;
  }

  bool pause(std::uint64_t millis) override {
    pollfd wake{state_.wakeRead, POLLIN, 0};
    int ready = ::poll(&wake, 1, static_cast<int>(std::min<std::uint64_t>(millis, 1U << 30)));
    return ready == 0;
  }

  void waitForClientClose() override {
    char sink[4096];
    while (readSome(sink, sizeof(sink)) > 0) {
    }
  }

  void reset() override {
    if (fd_ < 0) return;
    linger option{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &option, sizeof(option));
    ::close(fd_);
    fd_ = -1;
    failed_ = true;
  }

  void closeWithoutNotify() override {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    failed_ = true;
  }

  const RecordedRequest* request() const override { return request_ ? &*request_ : nullptr; }

  void keepOpen(std::uint64_t idleCloseMillis, bool notify) override {
    keep_ = true;
    idleCloseMillis_ = idleCloseMillis;
    notifyOnIdleClose_ = notify;
  }

  // After a script: whether to wait for a next request, and if so whether
  // one began within the idle time (false: the connection was closed).
  bool takeKeep() {
    bool keep = keep_;
    keep_ = false;
    return keep;
  }

  bool awaitNextRequest() {
    if (fd_ < 0) return false;
    if (ssl_ != nullptr && SSL_pending(ssl_) > 0) return true;
    int timeout = idleCloseMillis_ == 0 ? -1 : static_cast<int>(idleCloseMillis_);
    int ready = waitFor(POLLIN, timeout);
    if (ready == 0) {
      if (notifyOnIdleClose_) {
        closeQuietly();
      } else {
        closeWithoutNotify();
      }
      return false;
    }
    return ready == 1;
  }

  void closeQuietly() {
    if (ssl_ != nullptr && !failed_) {
      ERR_clear_error();
      SSL_shutdown(ssl_);
      failed_ = true;  // no second close_notify
    }
    ::close(fd_);
    fd_ = -1;
  }

  // Reads one whole request; false when the client went away first.
  bool readRequest() {
    std::string data;
    std::size_t headEnd = std::string::npos;
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
      if (data.size() > kMaxRequestHead || !fill(data)) return false;
    }
    RecordedRequest request;
    request.head = data.substr(0, headEnd + 4);
    std::string_view lines(request.head);
    std::size_t lineEnd = lines.find("\r\n");
    std::string_view requestLine = lines.substr(0, lineEnd);
    std::size_t space = requestLine.find(' ');
    std::size_t secondSpace = requestLine.find(' ', space + 1);
    request.method = std::string(requestLine.substr(0, space));
    request.target = std::string(requestLine.substr(space + 1, secondSpace - space - 1));
    lines.remove_prefix(lineEnd + 2);
    while (!lines.empty()) {
      lineEnd = lines.find("\r\n");
      std::string_view line = lines.substr(0, lineEnd);
      lines.remove_prefix(lineEnd + 2);
      if (line.empty()) break;
      std::size_t colon = line.find(':');
      request.headers.emplace_back(std::string(line.substr(0, colon)),
                                   std::string(trim(line.substr(colon + 1))));
    }

    std::size_t position = headEnd + 4;
    auto need = [&](std::size_t bytes) {
      while (data.size() < position + bytes) {
        if (!fill(data)) return false;
      }
      return true;
    };
    auto line = [&](std::string& out) {
      for (;;) {
        std::size_t end = data.find("\r\n", position);
        if (end != std::string::npos) {
          out = data.substr(position, end - position);
          position = end + 2;
          return true;
        }
        if (!fill(data)) return false;
      }
    };
    auto encoding = request.header("transfer-encoding");
    if (encoding && equalsIgnoreCase(trim(*encoding), "chunked")) {
      for (;;) {
        std::string sizeLine;
        if (!line(sizeLine)) return false;
        std::size_t size = 0;
        std::from_chars(sizeLine.data(), sizeLine.data() + sizeLine.size(), size, 16);
        if (size == 0) {
          std::string trailer;
          do {
            if (!line(trailer)) return false;
          } while (!trailer.empty());
          break;
        }
        if (!need(size + 2)) return false;
        request.body += data.substr(position, size);
        position += size + 2;
      }
    } else if (auto length = request.header("content-length")) {
      std::size_t size = 0;
      std::from_chars(length->data(), length->data() + length->size(), size);
      if (!need(size)) return false;
      request.body = data.substr(position, size);
      position += size;
    }
    request.rawBody = data.substr(headEnd + 4, position - headEnd - 4);
    request_ = std::move(request);
    return true;
  }

 private:
  bool fill(std::string& data) {
    char buffer[16384];
    long got = readSome(buffer, sizeof(buffer));
    if (got <= 0) return false;
    data.append(buffer, static_cast<std::size_t>(got));
    return true;
  }

  bool fail() {
    failed_ = true;
    ERR_clear_error();
    return false;
  }

  ScriptedServer::State& state_;
  int fd_;
  SSL* ssl_ = nullptr;
  bool failed_ = false;
  bool keep_ = false;
  std::uint64_t idleCloseMillis_ = 0;
  bool notifyOnIdleClose_ = true;
  std::optional<RecordedRequest> request_;
};

}  // namespace

void ScriptedServer::State::run() {
  while (!stopping.load()) {
    pollfd entries[2] = {{listenFd, POLLIN, 0}, {wakeRead, POLLIN, 0}};
    int ready = ::poll(entries, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (entries[1].revents != 0) return;
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) continue;
    accepted.fetch_add(1);
    std::lock_guard lock(workersMutex);
    workers.emplace_back([this, fd] { serve(fd); });
  }
}

Script ScriptedServer::State::takeScript() {
  std::lock_guard lock(mutex);
  if (scripts.empty()) return respond(500, {}, "no scripted response");
  Script script = std::move(scripts.front().script);
  scripts.pop_front();
  return script;
}

void ScriptedServer::State::serve(int fd) {
  ServerConnection connection(*this, fd);
  if (ctx != nullptr && !connection.handshake(ctx)) {
    handshakeFailures.fetch_add(1);
    return;
  }
  bool readFirst = true;
  {
    std::lock_guard lock(mutex);
    if (!scripts.empty()) readFirst = scripts.front().readRequest;
  }
  for (;;) {
    if (readFirst) {
      if (!connection.readRequest()) return;
      std::lock_guard lock(mutex);
      requests.push_back(*connection.request());
    }
    Script script = takeScript();
    script(connection);
    if (!connection.takeKeep() || !connection.awaitNextRequest()) return;
    readFirst = true;
  }
}

ScriptedServer::ScriptedServer(ScriptedServerOptions options) : state_(std::make_unique<State>()) {
  State& state = *state_;
  state.options = std::move(options);
  ::signal(SIGPIPE, SIG_IGN);

  if (state.options.tls) {
    auto tls = varnell::testing::makeServerTls(state.options.certificateNames, "varnell test authority");
    if (!tls) setupFailed(tls.error());
    state.ctx = tls->context;
    state.caPem = std::move(tls->caPem);
  }

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) setupFailed("pipe");
  state.wakeRead = pipeFds[0];
  state.wakeWrite = pipeFds[1];

  state.listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (state.listenFd < 0) setupFailed("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  if (::inet_pton(AF_INET, state.options.address.c_str(), &address.sin_addr) != 1) {
    setupFailed("listen address");
  }
  address.sin_port = 0;
  if (::bind(state.listenFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(state.listenFd, 16) != 0) {
    setupFailed("bind");
  }
  socklen_t length = sizeof(address);
  ::getsockname(state.listenFd, reinterpret_cast<sockaddr*>(&address), &length);
  state.port = ntohs(address.sin_port);
  state.thread = std::thread([&state] { state.run(); });
}

ScriptedServer::~ScriptedServer() {
  State& state = *state_;
  state.stopping.store(true);
  char wake = 'x';
  (void)!::write(state.wakeWrite, &wake, 1);
  state.thread.join();
  for (std::thread& worker : state.workers) worker.join();
  ::close(state.listenFd);
  ::close(state.wakeRead);
  ::close(state.wakeWrite);
  if (state.ctx != nullptr) SSL_CTX_free(state.ctx);
}

std::uint16_t ScriptedServer::port() const noexcept { return state_->port; }
const std::string& ScriptedServer::caPem() const noexcept { return state_->caPem; }

std::string ScriptedServer::url(std::string_view target, std::string_view host) const {
  return std::string(state_->options.tls ? "https://" : "http://") + std::string(host) + ":" +
         std::to_string(state_->port) + std::string(target);
}

void ScriptedServer::push(Script script, bool readRequest) {
  std::lock_guard lock(state_->mutex);
  state_->scripts.push_back(State::Entry{std::move(script), readRequest});
}

std::vector<RecordedRequest> ScriptedServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::size_t ScriptedServer::connectionsAccepted() const noexcept { return state_->accepted.load(); }
std::size_t ScriptedServer::handshakeFailures() const noexcept {
  return state_->handshakeFailures.load();
}

// ---------------------------------------------------------------------------
// Scripts

Script respond(int status, std::vector<std::pair<std::string, std::string>> headers,
               std::string body) {
  bool framed = std::any_of(headers.begin(), headers.end(), [](const auto& header) {
    return equalsIgnoreCase(header.first, "content-length") ||
           equalsIgnoreCase(header.first, "transfer-encoding");
  });
  if (!framed) headers.emplace_back("Content-Length", std::to_string(body.size()));
  std::string bytes = statusAndHeaders(status, headers) + "\r\n" + body;
  return respondRaw(std::move(bytes));
}

Script respondChunked(int status, std::vector<std::pair<std::string, std::string>> headers,
                      std::vector<std::string> pieces, std::string trailers) {
  headers.emplace_back("Transfer-Encoding", "chunked");
  std::string bytes = statusAndHeaders(status, headers) + "\r\n";
  for (const std::string& piece : pieces) {
    char size[20];
    auto end = std::to_chars(size, size + sizeof(size), piece.size(), 16).ptr;
    bytes += std::string(size, end) + "\r\n" + piece + "\r\n";
  }
  bytes += "0\r\n" + trailers + "\r\n";
  return respondRaw(std::move(bytes));
}

Script respondRaw(std::string bytes) {
  return [bytes = std::move(bytes)](Peer& peer) { peer.write(bytes); };
}

Script respondInPieces(std::vector<std::string> pieces, std::uint64_t pauseMillis) {
  return [pieces = std::move(pieces), pauseMillis](Peer& peer) {
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (i > 0 && !peer.pause(pauseMillis)) return;
      if (!peer.write(pieces[i])) return;
    }
  };
}

Script stallAfter(std::string bytes) {
  return [bytes = std::move(bytes)](Peer& peer) {
    if (peer.write(bytes)) peer.waitForClientClose();
  };
}

Script closeWithoutResponse() {
  return [](Peer&) {};
}

Script resetWithoutResponse() {
  return [](Peer& peer) { peer.reset(); };
}

Script keepingOpen(Script script, std::uint64_t idleCloseMillis, bool notify) {
  return [script = std::move(script), idleCloseMillis, notify](Peer& peer) {
    script(peer);
    peer.keepOpen(idleCloseMillis, notify);
  };
}

}  // namespace varnell::http::testing
