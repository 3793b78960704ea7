#include "engine/testing/scripted_model_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/base/clock.hpp"
#include "engine/testing/test_tls.hpp"

namespace varnell::testing {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kMessagesPath = "/v1/messages";
// The header the engine takes the server's request id from.
constexpr std::string_view kRequestIdHeader = "x-velnor-request-id";
constexpr std::size_t kMaxHeadBytes = 1 << 20;
constexpr std::size_t kMaxBodyBytes = std::size_t{256} << 20;
constexpr int kListenBacklog = 64;

bool equalsIgnoreCase(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) {
             return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
           };
           return lower(x) == lower(y);
         });
}

bool containsIgnoreCase(std::string_view text, std::string_view word) noexcept {
  if (word.size() > text.size()) return false;
  for (std::size_t i = 0; i + word.size() <= text.size(); ++i) {
    if (equalsIgnoreCase(text.substr(i, word.size()), word)) return true;
  }
  return false;
}

std::string_view trim(std::string_view text) noexcept {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool writeAll(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A server context holding a fresh leaf for "localhost" and 127.0.0.1, and
// the PEM text of the authority that signed it.
std::expected<SSL_CTX*, Error> makeServerContext(std::string& caPem, std::string& problem) {
  const std::string names[] = {"localhost", "127.0.0.1"};
  std::expected<ServerTls, std::string> tls = makeServerTls(names, "scripted model server authority");
  if (!tls) {
    problem = tls.error();
    return std::unexpected(Error::TlsInitializationFailed);
  }
  caPem = std::move(tls->caPem);
  return tls->context;
}

// ---------------------------------------------------------------------------
// One connection's bytes

class Wire {
 public:
  Wire(int fd, int wakeFd, const std::atomic<bool>& stopping) noexcept
      : fd_(fd), wakeFd_(wakeFd), stopping_(stopping) {}
  Wire(const Wire&) = delete;
  Wire& operator=(const Wire&) = delete;
  ~Wire() {
    if (ssl_ != nullptr) {
      if (!broken_ && fd_ >= 0) {
        ERR_clear_error();
        SSL_shutdown(ssl_);  // close_notify; the socket is non-blocking
      }
      SSL_free(ssl_);
      ERR_clear_error();
    }
    if (fd_ >= 0) ::close(fd_);
  }

  // Received bytes not consumed yet.
  std::string input;

  bool handshake(SSL_CTX* context) {
    ssl_ = SSL_new(context);
    if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1) return fail();
    SSL_set_accept_state(ssl_);
    for (;;) {
      ERR_clear_error();
      const int result = SSL_accept(ssl_);
      if (result == 1) return true;
      const int error = SSL_get_error(ssl_, result);
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        if (waitFor(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, std::nullopt) != 1) {
          return fail();
        }
        continue;
      }
      return fail();
    }
  }

  // Appends what arrives next to `input`; false at the end of the stream, a
  // failure or a stop.
  bool fill() {
    char buffer[16384];
    const long got = readSome(buffer, sizeof(buffer), std::nullopt);
    if (got <= 0) return false;
    input.append(buffer, static_cast<std::size_t>(got));
    return true;
  }

  bool write(std::string_view bytes) {
    while (!bytes.empty()) {
      if (fd_ < 0 || stopping_.load()) return false;
      if (ssl_ == nullptr) {
        const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent >= 0) {
          bytes.remove_prefix(static_cast<std::size_t>(sent));
          continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return fail();
        if (waitFor(POLLOUT, std::nullopt) != 1) return fail();
        continue;
      }
      ERR_clear_error();
      std::size_t sent = 0;
      const int ok = SSL_write_ex(ssl_, bytes.data(), bytes.size(), &sent);
      if (ok == 1) {
        bytes.remove_prefix(sent);
        continue;
      }
      const int error = SSL_get_error(ssl_, ok);
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        if (waitFor(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, std::nullopt) != 1) {
          return fail();
        }
        continue;
      }
      return fail();
    }
    return true;
  }

  bool writeChunk(std::string_view bytes) {
    char size[24];
    const auto end = std::to_chars(size, size + sizeof(size), bytes.size(), 16).ptr;
    std::string chunk(size, end);
    chunk += "\r\n";
    chunk += bytes;
    chunk += "\r\n";
    return write(chunk);
  }

  // Waits `millis`, keeping what the client sends meanwhile; true when the
  // time passed, false when the client went away or the server stops.
  bool pause(std::uint64_t millis) {
    const std::uint64_t deadline = clock::monotonicMillis() + millis;
    char buffer[16384];
    for (;;) {
      const long got = readSome(buffer, sizeof(buffer), deadline);
      if (got == kTimedOut) return true;
      if (got <= 0) return fail();
      input.append(buffer, static_cast<std::size_t>(got));
    }
  }

  // Ends the connection before anything is written: an orderly shutdown, or
  // with `reset` an abort the peer sees as a reset.
  void hangUp(bool reset) noexcept {
    if (fd_ < 0) return;
    if (reset) {
      const linger abort{1, 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    cut();
  }

  // Closes at once, without a TLS close_notify.
  void cut() noexcept {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    broken_ = true;
  }

 private:
  static constexpr long kTimedOut = -2;

  bool fail() noexcept {
    broken_ = true;
    ERR_clear_error();
    return false;
  }

  // 1 ready, 0 past the deadline, -1 stopping or failed.
  int waitFor(short events, std::optional<std::uint64_t> deadline) {
    for (;;) {
      if (fd_ < 0 || stopping_.load()) return -1;
      int timeout = -1;
      if (deadline) {
        const std::uint64_t now = clock::monotonicMillis();
        if (now >= *deadline) return 0;
        timeout = static_cast<int>(std::min<std::uint64_t>(*deadline - now, 1U << 30));
      }
      pollfd entries[2] = {{fd_, events, 0}, {wakeFd_, POLLIN, 0}};
      const int ready = ::poll(entries, 2, timeout);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0 || entries[1].revents != 0) return -1;
      if (ready == 0) continue;  // the deadline is checked above
      return 1;
    }
  }

  // >0 bytes, 0 end of stream, -1 failure or stopping, kTimedOut.
  long readSome(char* buffer, std::size_t size, std::optional<std::uint64_t> deadline) {
    for (;;) {
      if (fd_ < 0 || stopping_.load()) return -1;
      short wanted = POLLIN;
      if (ssl_ == nullptr) {
        const ssize_t got = ::recv(fd_, buffer, size, 0);
        if (got >= 0) return got;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      } else {
        ERR_clear_error();
        std::size_t got = 0;
        const int ok = SSL_read_ex(ssl_, buffer, size, &got);
        if (ok == 1) return static_cast<long>(got);
        const int error = SSL_get_error(ssl_, ok);
        if (error == SSL_ERROR_ZERO_RETURN) return 0;
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
          fail();
          return -1;
        }
        if (error == SSL_ERROR_WANT_WRITE) wanted = POLLOUT;
      }
      const int ready = waitFor(wanted, deadline);
      if (ready == 0) return kTimedOut;
      if (ready < 0) return -1;
    }
  }

  int fd_;
  int wakeFd_;
  const std::atomic<bool>& stopping_;
  SSL* ssl_ = nullptr;
  bool broken_ = false;
};

// ---------------------------------------------------------------------------
// Requests and responses

struct HttpRequest {
  std::string method;
  std::string target;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string_view> header(std::string_view name) const {
    for (const auto& [field, value] : headers) {
      if (equalsIgnoreCase(field, name)) return value;
    }
    return std::nullopt;
  }
};

enum class Got : std::uint8_t { request, closed, malformed };

std::optional<std::size_t> decimal(std::string_view text, int base) {
  text = trim(text);
  std::size_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// One request from the connection; the bytes it took leave `wire.input`.
Got readRequest(Wire& wire, HttpRequest& request) {
  std::string& data = wire.input;
  std::size_t headEnd = std::string::npos;
  for (;;) {
    while (data.starts_with("\r\n")) data.erase(0, 2);  // blank lines before a request
    headEnd = data.find("\r\n\r\n");
    if (headEnd != std::string::npos) break;
    if (data.size() > kMaxHeadBytes) return Got::malformed;
    if (!wire.fill()) return data.empty() ? Got::closed : Got::malformed;
  }

  std::string_view head(data.data(), headEnd + 2);
  std::size_t lineEnd = head.find("\r\n");
  const std::string_view requestLine = head.substr(0, lineEnd);
  const std::size_t space = requestLine.find(' ');
  const std::size_t secondSpace =
      space == std::string_view::npos ? space : requestLine.find(' ', space + 1);
  if (secondSpace == std::string_view::npos) return Got::malformed;
  request.method = std::string(requestLine.substr(0, space));
  request.target = std::string(requestLine.substr(space + 1, secondSpace - space - 1));
  request.version = std::string(requestLine.substr(secondSpace + 1));
  head.remove_prefix(lineEnd + 2);
  while (!head.empty()) {
    lineEnd = head.find("\r\n");
    const std::string_view line = head.substr(0, lineEnd);
    head.remove_prefix(lineEnd + 2);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return Got::malformed;
    request.headers.emplace_back(std::string(line.substr(0, colon)),
                                 std::string(trim(line.substr(colon + 1))));
  }

  // A client that waits for leave to send its body gets it at once.
  const auto expect = request.header("expect");
  if (expect && containsIgnoreCase(*expect, "100-continue") && data.size() == headEnd + 4 &&
      !wire.write("HTTP/1.1 100 Continue\r\n\r\n")) {
    return Got::closed;
  }

  std::size_t position = headEnd + 4;
  auto need = [&](std::size_t bytes) {
    while (data.size() - position < bytes) {
      if (!wire.fill()) return false;
    }
    return true;
  };
  auto line = [&](std::string& out) {
    for (;;) {
      const std::size_t end = data.find("\r\n", position);
      if (end != std::string::npos) {
        out = data.substr(position, end - position);
        position = end + 2;
        return true;
      }
      if (data.size() - position > kMaxHeadBytes || !wire.fill()) return false;
    }
  };

  const auto encoding = request.header("transfer-encoding");
  if (encoding && containsIgnoreCase(*encoding, "chunked")) {
    for (;;) {
      std::string sizeLine;
      if (!line(sizeLine)) return Got::malformed;
      const auto size = decimal(sizeLine.substr(0, sizeLine.find(';')), 16);
      if (!size || *size > kMaxBodyBytes - request.body.size()) return Got::malformed;
      if (*size == 0) {
        std::string trailer;
        do {
          if (!line(trailer)) return Got::malformed;
        } while (!trailer.empty());
        break;
      }
      if (!need(*size + 2)) return Got::malformed;
      request.body.append(data, position, *size);
      position += *size + 2;
    }
  } else if (const auto length = request.header("content-length")) {
    const auto size = decimal(*length, 10);
    if (!size || *size > kMaxBodyBytes || !need(*size)) return Got::malformed;
    request.body.assign(data, position, *size);
    position += *size;
  }
  data.erase(0, position);
  return Got::request;
}

std::string_view reasonFor(int status) noexcept {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 413:
      return "Payload Too Large";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 529:
      return "Overloaded";
    default:
      return "Error";
  }
}

using HeaderList = std::vector<std::pair<std::string, std::string>>;

std::string responseHead(int status, const HeaderList& headers) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reasonFor(status)) + "\r\n";
  for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
  head += "\r\n";
  return head;
}

// What a request is answered with.
struct Decision {
  enum class Kind : std::uint8_t { notFound, badRequest, exhausted, reply };
  Kind kind = Kind::notFound;
  std::uint64_t sequence = 0;
  const ScriptReply* reply = nullptr;
  std::optional<std::size_t> replyIndex;
  bool stream = false;
  std::string model;
};

}  // namespace

// ---------------------------------------------------------------------------

struct ModelServer::State {
  ModelServerSettings settings;
  SSL_CTX* context = nullptr;
  int listenFd = -1;
  int wakeRead = -1;
  int wakeWrite = -1;
  int recordFd = -1;
  std::uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::thread acceptThread;

  std::mutex mutex;  // the fields below and the record file
  std::uint64_t sequence = 0;
  std::size_t nextReply = 0;

  ~State() {
    if (listenFd >= 0) ::close(listenFd);
    if (wakeRead >= 0) ::close(wakeRead);
    if (wakeWrite >= 0) ::close(wakeWrite);
    if (recordFd >= 0) ::close(recordFd);
    if (context != nullptr) SSL_CTX_free(context);
  }

  void acceptLoop();
  void serve(int fd, std::uint64_t connection);
  Decision decide(const HttpRequest& request, std::uint64_t connection);
  bool answer(Wire& wire, const Decision& decision, bool keepAlive);
  bool answerStream(Wire& wire, const Decision& decision, const HeaderList& common);
  bool answerPlain(Wire& wire, const Decision& decision, const HeaderList& common);
};

void ModelServer::State::acceptLoop() {
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::list<Worker> workers;
  std::uint64_t connections = 0;
  while (!stopping.load()) {
    pollfd entries[2] = {{listenFd, POLLIN, 0}, {wakeRead, POLLIN, 0}};
    const int ready = ::poll(entries, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (entries[1].revents != 0) break;
    for (auto it = workers.begin(); it != workers.end();) {
      if (it->finished->load()) {
        it->thread.join();
        it = workers.erase(it);
      } else {
        ++it;
      }
    }
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        const timespec pause{0, 10 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
      }
      continue;
    }
    const std::uint64_t connection = ++connections;
    auto finished = std::make_shared<std::atomic<bool>>(false);
    try {
      std::thread thread([this, fd, connection, finished] {
        serve(fd, connection);
        finished->store(true);
      });
      workers.push_back(Worker{std::move(thread), std::move(finished)});
    } catch (...) {
      ::close(fd);
    }
  }
  for (Worker& worker : workers) worker.thread.join();
}

void ModelServer::State::serve(int fd, std::uint64_t connection) {
  Wire wire(fd, wakeRead, stopping);
  if (context != nullptr && !wire.handshake(context)) return;
  for (;;) {
    HttpRequest request;
    const Got got = readRequest(wire, request);
    if (got == Got::closed) return;
    if (got == Got::malformed) {
      const std::string body =
          renderErrorBody("invalid_request_error", "scripted model server: malformed request");
      wire.write(responseHead(400, {{"Content-Type", "application/json"},
                                    {"Content-Length", std::to_string(body.size())},
                                    {"Connection", "close"}}) +
                 body);
      return;
    }
    const auto connectionHeader = request.header("connection");
    const bool keepAlive = request.version == "HTTP/1.1" &&
                           !(connectionHeader && containsIgnoreCase(*connectionHeader, "close"));
    const Decision decision = decide(request, connection);
    if (!answer(wire, decision, keepAlive) || !keepAlive) return;
  }
}

Decision ModelServer::State::decide(const HttpRequest& request, std::uint64_t connection) {
  Decision decision;
  const std::string_view path = std::string_view(request.target).substr(0, request.target.find('?'));
  Json body;
  if (request.method == "POST" && path == kMessagesPath) {
    body = Json::parse(request.body, nullptr, /*allow_exceptions=*/false);
    if (body.is_object()) {
      decision.kind = Decision::Kind::reply;
      if (const auto stream = body.find("stream"); stream != body.end() && stream->is_boolean()) {
        decision.stream = stream->get<bool>();
      }
      if (const auto model = body.find("model"); model != body.end() && model->is_string()) {
        decision.model = model->get<std::string>();
      }
    } else {
      decision.kind = Decision::Kind::badRequest;
    }
  }

  Json record;
  {
    std::lock_guard lock(mutex);
    decision.sequence = ++sequence;
    if (decision.kind == Decision::Kind::reply) {
      const std::vector<ScriptReply>& replies = settings.script.replies;
      if (nextReply < replies.size()) {
        decision.replyIndex = nextReply++;
      } else if (settings.whenExhausted == WhenExhausted::repeatLast && !replies.empty()) {
        decision.replyIndex = replies.size() - 1;
      } else {
        decision.kind = Decision::Kind::exhausted;
      }
      if (decision.replyIndex) decision.reply = &replies[*decision.replyIndex];
    }

    record["seq"] = decision.sequence;
    record["connection"] = connection;
    record["method"] = request.method;
    record["target"] = request.target;
    Json& headers = record["headers"] = Json::array();
    for (const auto& [name, value] : request.headers) headers.push_back(Json::array({name, value}));
    record["body"] = request.body;
    record["reply"] = decision.replyIndex ? Json(*decision.replyIndex) : Json(nullptr);
    const std::string line =
        record.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    // One write per line, so a reader never sees half a request.
    if (!writeAll(recordFd, line)) {
      std::fprintf(stderr, "scripted_model_server: writing the request record failed (errno %d)\n",
                   errno);
    }
  }
  return decision;
}

bool ModelServer::State::answer(Wire& wire, const Decision& decision, bool keepAlive) {
  HeaderList common = {
      {std::string(kRequestIdHeader), "req_scripted_" + std::to_string(decision.sequence)},
      {"Connection", keepAlive ? "keep-alive" : "close"},
  };
  auto error = [&](int status, std::string_view type, std::string_view message,
                   const std::optional<std::string>& retryAfter) {
    const std::string body = renderErrorBody(type, message);
    HeaderList headers = {{"Content-Type", "application/json"}};
    if (retryAfter) headers.emplace_back("Retry-After", *retryAfter);
    headers.insert(headers.end(), common.begin(), common.end());
    headers.emplace_back("Content-Length", std::to_string(body.size()));
    return wire.write(responseHead(status, headers) + body);
  };

  switch (decision.kind) {
    case Decision::Kind::notFound:
      return error(404, "not_found_error", "scripted model server: no such endpoint", std::nullopt);
    case Decision::Kind::badRequest:
      return error(400, "invalid_request_error",
                   "scripted model server: the body is not a JSON object", std::nullopt);
    case Decision::Kind::exhausted:
      return error(500, "api_error", "scripted model server: the script has no reply left",
                   std::nullopt);
    case Decision::Kind::reply:
      break;
  }
  const ScriptReply& reply = *decision.reply;
  if (reply.hangUp != ScriptReply::HangUp::none) {
    wire.hangUp(reply.hangUp == ScriptReply::HangUp::reset);
    return false;
  }
  if (reply.status != 200) {
    return error(reply.status, reply.errorType, reply.errorMessage, reply.retryAfter);
  }
  return decision.stream ? answerStream(wire, decision, common)
                         : answerPlain(wire, decision, common);
}

bool ModelServer::State::answerStream(Wire& wire, const Decision& decision,
                                      const HeaderList& common) {
  const ScriptReply& reply = *decision.reply;
  const RenderedStream rendered =
      renderStream(reply, ReplyContext{decision.sequence, decision.model});
  HeaderList headers = {{"Content-Type", "text/event-stream; charset=utf-8"},
                        {"Cache-Control", "no-cache"}};
  headers.insert(headers.end(), common.begin(), common.end());
  headers.emplace_back("Transfer-Encoding", "chunked");
  if (!wire.write(responseHead(200, headers))) return false;

  std::uint64_t sent = 0;
  for (std::size_t i = 0; i <= rendered.events.size(); ++i) {
    if (reply.stallMs && i == rendered.stallAfter && !wire.pause(*reply.stallMs)) return false;
    if (i == rendered.events.size()) break;
    const std::string& event = rendered.events[i];
    if (reply.cutAfterBytes && sent + event.size() > *reply.cutAfterBytes) {
      const std::size_t part = static_cast<std::size_t>(*reply.cutAfterBytes - sent);
      if (part > 0) wire.writeChunk(std::string_view(event).substr(0, part));
      wire.cut();
      return false;
    }
    if (!wire.writeChunk(event)) return false;
    sent += event.size();
  }
  if (reply.cutAfterBytes) {
    wire.cut();  // the whole stream fitted: still no end of the body
    return false;
  }
  return wire.write("0\r\n\r\n");
}

bool ModelServer::State::answerPlain(Wire& wire, const Decision& decision,
                                     const HeaderList& common) {
  const ScriptReply& reply = *decision.reply;
  if (reply.stallMs && !wire.pause(*reply.stallMs)) return false;
  const std::string body = renderMessage(reply, ReplyContext{decision.sequence, decision.model});
  const int status = reply.errorEvent ? statusForErrorType(reply.errorType) : 200;
  HeaderList headers = {{"Content-Type", "application/json"}};
  headers.insert(headers.end(), common.begin(), common.end());
  headers.emplace_back("Content-Length", std::to_string(body.size()));
  if (!wire.write(responseHead(status, headers))) return false;
  if (reply.cutAfterBytes) {
    const std::size_t part =
        static_cast<std::size_t>(std::min<std::uint64_t>(*reply.cutAfterBytes, body.size()));
    wire.write(std::string_view(body).substr(0, part));
    wire.cut();
    return false;
  }
  return wire.write(body);
}

// ---------------------------------------------------------------------------

ModelServer::ModelServer(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}

std::expected<std::unique_ptr<ModelServer>, Error> ModelServer::start(ModelServerSettings settings,
                                                                      std::string& problem) {
  ::signal(SIGPIPE, SIG_IGN);  // a write to a client that left fails with EPIPE
  auto state = std::make_unique<State>();
  state->settings = std::move(settings);
  const ModelServerSettings& s = state->settings;

  if (!s.plainHttp) {
    std::string caPem;
    auto context = makeServerContext(caPem, problem);
    if (!context) return std::unexpected(context.error());
    state->context = *context;
    const int fd = ::open(s.caPemPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      problem = "cannot open the authority file " + s.caPemPath;
      return std::unexpected(Error::OpenFailed);
    }
    const bool written = writeAll(fd, caPem);
    if (::close(fd) != 0 || !written) {
      problem = "cannot write the authority file " + s.caPemPath;
      return std::unexpected(Error::WriteFailed);
    }
  }

  state->recordFd = ::open(s.recordPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (state->recordFd < 0) {
    problem = "cannot open the record file " + s.recordPath;
    return std::unexpected(Error::OpenFailed);
  }

  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    problem = "pipe failed";
    return std::unexpected(Error::PipeFailed);
  }
  state->wakeRead = wake[0];
  state->wakeWrite = wake[1];

  state->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof(address);
  if (state->listenFd < 0 ||
      ::bind(state->listenFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(state->listenFd, kListenBacklog) != 0 ||
      ::getsockname(state->listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    problem = "cannot listen on 127.0.0.1 (errno " + std::to_string(errno) + ")";
    return std::unexpected(Error::ConnectFailed);
  }
  state->port = ntohs(address.sin_port);

  State* raw = state.get();
  try {
    state->acceptThread = std::thread([raw] { raw->acceptLoop(); });
  } catch (...) {
    problem = "cannot start the accepting thread";
    return std::unexpected(Error::ResourceLimit);
  }
  return std::unique_ptr<ModelServer>(new ModelServer(std::move(state)));
}

ModelServer::~ModelServer() {
  stop();
  if (state_->acceptThread.joinable()) state_->acceptThread.join();
}

std::uint16_t ModelServer::port() const noexcept { return state_->port; }

void ModelServer::stop() noexcept {
  state_->stopping.store(true);
  const char wake = 'x';
  (void)!::write(state_->wakeWrite, &wake, 1);
}

}  // namespace varnell::testing
