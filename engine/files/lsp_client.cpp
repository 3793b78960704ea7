#include "engine/files/lsp_client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <limits>
#include <new>

#include <nlohmann/json.hpp>

#include "engine/base/clock.hpp"
#include "engine/base/proc.hpp"
#include "engine/base/text.hpp"
#include "engine/base/wyhash.hpp"
#include "engine/files/lsp_servers.hpp"

extern char** environ;

namespace varnell::lsp {
namespace {

using Json = nlohmann::json;

constexpr std::size_t kReadSlice = 8192;
constexpr int kReaderPollMs = 100;
constexpr std::uint64_t kWaitSliceMs = 150;
constexpr std::size_t kReaderStackBytes = 16u * 1024u * 1024u;
// The largest version number didChange writes (16 decimal digits).
constexpr std::int64_t kMaxVersion = 9999999999999999;

constexpr std::string_view kCapabilities =
    R"(,"capabilities":{"textDocument":{"publishDiagnostics":{"relatedInformation":false},)"
    R"("documentSymbol":{"hierarchicalDocumentSymbolSupport":true}},"general":{"positionEncodings":["utf-16"]}},)"
    R"("workspaceFolders":null})";

struct LanguageId {
  std::string_view extension;
  std::string_view id;
};
constexpr LanguageId kLanguageIds[] = {
    {"zig", "zig"}, {"py", "python"}, {"ts", "typescript"}, {"tsx", "typescriptreact"},
    {"js", "javascript"}, {"jsx", "javascriptreact"}, {"go", "go"}, {"rs", "rust"},
    {"c", "c"}, {"cpp", "cpp"}, {"h", "c"},
};

std::uint64_t textHash(std::string_view text) noexcept { return wyhash::hash(text, 0); }

i128 nowNanos() noexcept { return clock::monotonicNanos(); }

std::chrono::nanoseconds slice(i128 remaining) {
  const i128 cap = static_cast<i128>(kWaitSliceMs) * 1000000;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(remaining < cap ? remaining : cap));
}

// Writes every byte, with SIGPIPE blocked on this thread so that a dead
// reader gives EPIPE whatever the process's disposition is; a SIGPIPE the
// write raised is consumed before the mask is put back.
bool writeAll(int fd, std::string_view a, std::string_view b) noexcept {
  sigset_t pipeOnly;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  sigset_t previous;
  ::pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
  sigset_t pendingBefore;
  sigemptyset(&pendingBefore);
  ::sigpending(&pendingBefore);
  const bool wasPending = sigismember(&pendingBefore, SIGPIPE) == 1;
  bool ok = fd >= 0;
  bool brokePipe = false;
  for (std::string_view part : {a, b}) {
    while (ok && !part.empty()) {
      const ssize_t n = ::write(fd, part.data(), part.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = false;
        brokePipe = n < 0 && errno == EPIPE;
        break;
      }
      part.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  if (brokePipe && !wasPending) {
    const timespec zero{};
    while (::sigtimedwait(&pipeOnly, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return ok;
}

std::string_view trimBlanks(std::string_view text) noexcept {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The value of the first "Content-Length" line of a header block, or
// nothing when there is none or its value is not an unsigned decimal.
std::optional<std::uint64_t> contentLength(std::string_view header) noexcept {
  while (true) {
    const std::size_t end = header.find("\r\n");
    const std::string_view line = header.substr(0, end);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && equalsIgnoringCase(trimBlanks(line.substr(0, colon)), "content-length")) {
      const std::string_view value = trimBlanks(line.substr(colon + 1));
      if (value.empty() || value.size() > 19) return std::nullopt;
      std::uint64_t n = 0;
      for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
      }
      return n;
    }
    if (end == std::string_view::npos) return std::nullopt;
    header.remove_prefix(end + 2);
  }
}

// A non-negative integer member that fits 32 bits; 0 when absent or of
// another kind; nothing when it is an integer beyond 32 bits (the
// diagnostic is then skipped).
std::optional<std::uint32_t> position(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return 0u;
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(v);
  }
  const auto v = it->get<std::int64_t>();
  if (v < 0) return 0u;
  if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

std::string stringMember(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<Diagnostic> readDiagnostic(const Json& element) {
  if (!element.is_object()) return std::nullopt;
  const auto range = element.find("range");
  if (range == element.end() || !range->is_object()) return std::nullopt;
  const auto start = range->find("start");
  if (start == range->end() || !start->is_object()) return std::nullopt;
  auto end = range->find("end");
  if (end == range->end()) end = start;
  if (!end->is_object()) return std::nullopt;
  Diagnostic d;
  const auto sl = position(*start, "line");
  const auto sc = position(*start, "character");
  const auto el = position(*end, "line");
  const auto ec = position(*end, "character");
  if (!sl || !sc || !el || !ec) return std::nullopt;
  d.startLine = *sl;
  d.startCharacter = *sc;
  d.endLine = *el;
  d.endCharacter = *ec;
  d.severity = 1;
  const auto severity = element.find("severity");
  if (severity != element.end() && severity->is_number_integer()) {
    if (severity->is_number_unsigned()) {
      const auto v = severity->get<std::uint64_t>();
      d.severity = v >= 1 && v <= 3 ? static_cast<std::uint8_t>(v) : 4;
    } else {
      const auto v = severity->get<std::int64_t>();
      d.severity = v >= 1 && v <= 3 ? static_cast<std::uint8_t>(v) : 4;
    }
  }
  d.message = stringMember(element, "message");
  d.code = stringMember(element, "code");
  d.source = stringMember(element, "source");
  return d;
}

std::string composeMessage(std::string_view head, std::string_view method, std::optional<std::string_view> params) {
  std::string body(head);
  body += "\"method\":";
  appendJsonQuoted(body, method);
  if (params) {
    body += ",\"params\":";
    body += *params;
  }
  body += '}';
  return body;
}

}  // namespace

std::string_view languageIdForPath(std::string_view path) noexcept {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "plaintext";
  const std::string_view extension = name.substr(dot + 1);
  for (const LanguageId& row : kLanguageIds) {
    if (row.extension == extension) return row.id;
  }
  return "plaintext";
}

std::expected<std::unique_ptr<Client>, Error> Server::spawn(std::span<const std::string> argv,
                                                           bool skipFirstPublish, const StopCheck& stopCheck) {
  std::unique_ptr<Client> client;
  std::vector<const char*> execArgv;
  try {
    client.reset(new Client());
    for (const std::string& arg : argv) execArgv.push_back(arg.c_str());
    execArgv.push_back(nullptr);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  if (argv.empty()) return std::unexpected(Error::SpawnFailed);

  proc::clearLastChildFailure();
  std::unique_lock startLock(proc::spawnLock());
  std::optional<proc::PipeEnds> input = proc::pipeCloexec();
  std::optional<proc::PipeEnds> output = input ? proc::pipeCloexec() : std::nullopt;
  std::optional<proc::PipeEnds> status = output ? proc::openStatusPipe() : std::nullopt;
  auto closeEnds = [](std::optional<proc::PipeEnds>& ends) {
    if (!ends) return;
    if (ends->read >= 0) ::close(ends->read);
    if (ends->write >= 0) ::close(ends->write);
    ends.reset();
  };
  if (!status) {
    closeEnds(input);
    closeEnds(output);
    return std::unexpected(Error::SpawnFailed);
  }
  proc::ChildPlan plan;
  plan.argv = execArgv.data();
  plan.envp = environ;
  plan.stdinRead = input->read;
  plan.stdinWrite = input->write;
  plan.stdoutRead = output->read;
  plan.stdoutWrite = output->write;
  plan.statusRead = status->read;
  plan.statusWrite = status->write;
  const pid_t pid = ::fork();
  if (pid < 0) {
    closeEnds(input);
    closeEnds(output);
    closeEnds(status);
    return std::unexpected(Error::SpawnFailed);
  }
  if (pid == 0) proc::childStart(plan);
  ::close(input->read);
  ::close(output->write);
  ::close(status->write);
  ::setpgid(pid, pid);
  startLock.unlock();

  const proc::ExecStatus exec = proc::awaitExecStatus(status->read);
  ::close(status->read);
  if (exec.failed) {
    ::close(input->write);
    ::close(output->read);
    (void)proc::reap(pid);
    proc::recordChildFailure(proc::ChildFailure{static_cast<std::uint32_t>(exec.childErrno),
                                                static_cast<std::uint8_t>(exec.stage)});
    return std::unexpected(Error::SpawnFailed);
  }

  client->pid_ = pid;
  client->toServer_ = input->write;
  client->fromServer_ = output->read;
  client->skipFirstPublish_ = skipFirstPublish;
  client->stopCheck_ = stopCheck;
  Client* raw = client.get();
  std::expected<thread::Thread, Error> reader = thread::start(kReaderStackBytes, [raw] { raw->readerLoop(); });
  if (!reader) {
    client->stopServer();
    return std::unexpected(reader.error() == Error::OutOfMemory      ? Error::OutOfMemory
                           : reader.error() == Error::SpawnFailed ? Error::SystemResources
                                                                  : Error::Unexpected);
  }
  client->reader_ = std::move(*reader);
  client->readerStarted_ = true;
  return client;
}

void Client::stopServer() noexcept {
  if (toServer_ >= 0) {
    ::close(toServer_);
    toServer_ = -1;
  }
  if (pid_ > 0) {
    proc::killGroupAndReap(pid_);
    pid_ = -1;
  }
  if (readerStarted_) {
    reader_.join();
    readerStarted_ = false;
  }
  if (fromServer_ >= 0) {
    ::close(fromServer_);
    fromServer_ = -1;
  }
}

Client::~Client() {
  (void)request("shutdown", std::nullopt, kShutdownLimitMs);
  (void)notify("exit", std::nullopt);
  {
    std::lock_guard guard(writeLock_);
    if (toServer_ >= 0) {
      ::close(toServer_);
      toServer_ = -1;
    }
  }
  stopServer();
}

std::expected<void, Error> Client::writeFrame(std::string_view body) {
  char header[64] = "Content-Length: ";
  std::size_t n = std::string_view("Content-Length: ").size();
  n = static_cast<std::size_t>(std::to_chars(header + n, header + sizeof header - 4, body.size()).ptr - header);
  header[n++] = '\r';
  header[n++] = '\n';
  header[n++] = '\r';
  header[n++] = '\n';
  std::lock_guard guard(writeLock_);
  if (!writeAll(toServer_, std::string_view(header, n), body)) return std::unexpected(Error::WriteFailed);
  return {};
}

std::expected<void, Error> Client::notify(std::string_view method, std::optional<std::string_view> params) {
  std::string body;
  try {
    body = composeMessage(R"({"jsonrpc":"2.0",)", method, params);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  return writeFrame(body);
}

std::expected<std::string, Error> Client::request(std::string_view method, std::optional<std::string_view> params,
                                                  std::uint64_t limitMs) {
  Pending pending;
  std::uint64_t id = 0;
  std::string body;
  try {
    std::unique_lock guard(lock_);
    id = static_cast<std::uint64_t>(nextId_++);
    pending_.emplace(id, &pending);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  auto unregister = [&] {
    std::lock_guard guard(lock_);
    pending_.erase(id);
  };
  try {
    std::string head = R"({"jsonrpc":"2.0","id":)";
    text::appendDecimal(head, id);
    head += ',';
    body = composeMessage(head, method, params);
  } catch (const std::bad_alloc&) {
    unregister();
    return std::unexpected(Error::OutOfMemory);
  }
  if (std::expected<void, Error> sent = writeFrame(body); !sent) {
    unregister();
    return std::unexpected(sent.error());
  }
  std::unique_lock guard(lock_);
  const i128 deadline = nowNanos() + static_cast<i128>(limitMs) * 1000000;
  while (!pending.done) {
    if (!alive_ || stopCheck_.stop()) break;
    const i128 remaining = deadline - nowNanos();
    if (remaining < 1) break;
    changed_.wait_for(guard, slice(remaining));
  }
  pending_.erase(id);
  guard.unlock();
  if (!pending.done) return std::unexpected(Error::Timeout);
  if (!pending.response) return std::unexpected(Error::NoResult);
  return std::move(*pending.response);
}

std::expected<void, Error> Client::initialize(std::string_view rootUri) {
  std::string params;
  try {
    params = "{\"processId\":";
    text::appendDecimal(params, static_cast<std::uint64_t>(::getpid()));
    params += ",\"rootUri\":";
    appendJsonQuoted(params, rootUri);
    params += kCapabilities;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  if (std::expected<std::string, Error> answer = request("initialize", params, kInitializeLimitMs); !answer) {
    return std::unexpected(answer.error());
  }
  return notify("initialized", "{}");
}

std::expected<SyncMark, Error> Client::syncDocument(std::string_view path, std::string_view text) {
  SyncMark mark;
  std::optional<std::int64_t> version;
  {
    std::lock_guard guard(lock_);
    mark = {countedPublishes_, publishSequence_};
    if (auto it = documents_.find(path); it != documents_.end()) version = it->second.version;
  }
  if (version && *version >= kMaxVersion) return std::unexpected(Error::NoSpaceLeft);
  std::string params;
  try {
    params = "{\"textDocument\":{\"uri\":";
    appendJsonQuoted(params, fileUri(path));
    if (!version) {
      params += ",\"languageId\":";
      appendJsonQuoted(params, languageIdForPath(path));
      params += ",\"version\":0,\"text\":";
      appendJsonQuoted(params, text);
      params += "}}";
    } else {
      params += ",\"version\":";
      text::appendDecimal(params, static_cast<std::uint64_t>(*version + 1));
      params += "},\"contentChanges\":[{\"text\":";
      appendJsonQuoted(params, text);
      params += "}]}";
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  if (std::expected<void, Error> sent = notify(version ? "textDocument/didChange" : "textDocument/didOpen", params);
      !sent) {
    return std::unexpected(sent.error());
  }
  try {
    std::lock_guard guard(lock_);
    documents_.insert_or_assign(std::string(path), OpenDocument{version ? *version + 1 : 0, textHash(text)});
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  return mark;
}

bool Client::holdsText(std::string_view path, std::string_view text) {
  const std::uint64_t hash = textHash(text);
  std::lock_guard guard(lock_);
  const auto it = documents_.find(path);
  return it != documents_.end() && it->second.textHash == hash;
}

std::expected<std::vector<Diagnostic>, Error> Client::copyDiagnostics(std::string_view path) {
  std::lock_guard guard(lock_);
  try {
    const auto it = diagnostics_.find(path);
    if (it == diagnostics_.end()) return std::vector<Diagnostic>();
    return it->second.list;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

void Client::markDiagnosticsTimedOut(const std::string& path) {
  if (!receivedAnyDiagnostics_) noDiagnostics_ = true;
  try {
    timedOutDocuments_.insert(path);
  } catch (const std::bad_alloc&) {
  }
}

void Client::waitForDiagnostics(std::string_view path, const SyncMark& mark, std::uint64_t limitMs) {
  std::unique_lock guard(lock_);
  if (noDiagnostics_ || timedOutDocuments_.contains(path)) return;
  const i128 deadline = nowNanos() + static_cast<i128>(limitMs) * 1000000;
  if (alive_) {
    while (countedPublishes_ <= mark.countedPublishes) {
      if (stopCheck_.stop()) break;
      const i128 remaining = deadline - nowNanos();
      if (remaining < 1) break;
      changed_.wait_for(guard, slice(remaining));
      if (!alive_) break;
    }
  }
  if (countedPublishes_ > mark.countedPublishes || !alive_ || stopCheck_.stop()) return;
  if (auto it = diagnostics_.find(path); it != diagnostics_.end() && it->second.sequence > mark.publishSequence) {
    return;
  }
  try {
    markDiagnosticsTimedOut(std::string(path));
  } catch (const std::bad_alloc&) {
  }
}

bool Client::alive() {
  std::lock_guard guard(lock_);
  return alive_;
}

SyncMark Client::counters() {
  std::lock_guard guard(lock_);
  return {countedPublishes_, publishSequence_};
}

// Appends what the server sent next; false when the reader must end (end
// of file, a read error, the stop check, no memory).
bool Client::readMore() {
  if (stopCheck_.enabled) {
    while (true) {
      if (stopCheck_.stop()) return false;
      pollfd p{fromServer_, POLLIN, 0};
      const int ready = ::poll(&p, 1, kReaderPollMs);
      if (ready > 0) break;
      if (ready < 0 && errno != EINTR) return false;
    }
  }
  char chunk[kReadSlice];
  ssize_t n;
  do {
    n = ::read(fromServer_, chunk, sizeof chunk);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  try {
    const std::size_t needed = receiveBuffer_.size() + static_cast<std::size_t>(n);
    if (receiveBuffer_.capacity() < needed) receiveBuffer_.reserve(needed + needed / 2 + 128);
    receiveBuffer_.append(chunk, static_cast<std::size_t>(n));
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

void Client::readerLoop() {
  while (true) {
    const std::size_t end = receiveBuffer_.find("\r\n\r\n", scanStart_);
    if (end == std::string::npos) {
      if (receiveBuffer_.size() - scanStart_ > kMaxHeaderBytes) break;
      if (!readMore()) break;
      continue;
    }
    const std::optional<std::uint64_t> length =
        contentLength(std::string_view(receiveBuffer_).substr(scanStart_, end - scanStart_));
    if (!length) {
      scanStart_ = end + 4;
      continue;
    }
    if (*length > kMaxBodyBytes) break;
    const std::size_t bodyStart = end + 4;
    if (receiveBuffer_.size() - bodyStart < *length) {
      if (!readMore()) break;
      continue;
    }
    std::string body;
    try {
      body.assign(receiveBuffer_, bodyStart, *length);
    } catch (const std::bad_alloc&) {
      break;
    }
    receiveBuffer_.erase(0, bodyStart + *length);
    scanStart_ = 0;
    dispatch(body);
  }
  std::lock_guard guard(lock_);
  alive_ = false;
  changed_.notify_all();
}

void Client::dispatch(std::string_view body) {
  try {
    const Json message = Json::parse(body, nullptr, false);
    if (!message.is_object()) return;
    const auto id = message.find("id");
    const auto method = message.find("method");
    const bool hasId = id != message.end() && !id->is_null();
    const bool hasMethod = method != message.end() && method->is_string();
    if (hasMethod && hasId) {
      if (!id->is_number_integer()) return;
      std::string reply = R"({"jsonrpc":"2.0","id":)";
      if (id->is_number_unsigned()) {
        text::appendDecimal(reply, id->get<std::uint64_t>());
      } else {
        const auto value = id->get<std::int64_t>();
        if (value < 0) reply += '-';
        text::appendDecimal(reply, value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value));
      }
      reply += R"(,"error":{"code":-32601,"message":"method not found"}})";
      (void)writeFrame(reply);
      return;
    }
    if (hasMethod) {
      if (method->get_ref<const std::string&>() != "textDocument/publishDiagnostics") return;
      const auto params = message.find("params");
      if (params == message.end() || !params->is_object()) return;
      const auto uri = params->find("uri");
      if (uri == params->end() || !uri->is_string()) return;
      std::vector<Diagnostic> list;
      if (const auto all = params->find("diagnostics"); all != params->end() && all->is_array()) {
        for (const Json& element : *all) {
          if (std::optional<Diagnostic> d = readDiagnostic(element)) list.push_back(std::move(*d));
        }
      }
      storePublication(uriPath(uri->get_ref<const std::string&>()), std::move(list));
      return;
    }
    if (!hasId) return;
    const auto result = message.find("result");
    const auto error = message.find("error");
    if (result == message.end() && (error == message.end() || error->is_null())) return;
    if (!id->is_number_integer() || !id->is_number_unsigned()) return;
    deliverResponse(id->get<std::uint64_t>(), body);
  } catch (const std::bad_alloc&) {
  } catch (const Json::exception&) {
  }
}

void Client::deliverResponse(std::uint64_t id, std::string_view body) {
  std::lock_guard guard(lock_);
  const auto it = pending_.find(id);
  if (it == pending_.end()) return;
  try {
    it->second->response.emplace(body);
  } catch (const std::bad_alloc&) {
    it->second->response.reset();
  }
  it->second->done = true;
  changed_.notify_all();
}

void Client::storePublication(std::string path, std::vector<Diagnostic> list) {
  std::lock_guard guard(lock_);
  try {
    DocumentDiagnostics& slot = diagnostics_[path];
    ++publishSequence_;
    slot.list = std::move(list);
    slot.sequence = publishSequence_;
  } catch (const std::bad_alloc&) {
    return;
  }
  receivedAnyDiagnostics_ = true;
  noDiagnostics_ = false;
  if (auto it = timedOutDocuments_.find(path); it != timedOutDocuments_.end()) timedOutDocuments_.erase(it);
  if (skipFirstPublish_ && !firstPublishSeen_.contains(path)) {
    try {
      firstPublishSeen_.insert(path);
      return;
    } catch (const std::bad_alloc&) {
    }
  }
  ++countedPublishes_;
  changed_.notify_all();
}

}  // namespace varnell::lsp
