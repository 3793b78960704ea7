// The connection to one running language server: a child process spoken to
// in JSON-RPC 2.0 with "Content-Length" framing over its standard input and
// output. One reader thread per server dispatches what the server sends:
// answers to our requests, the diagnostics it publishes, and its own
// requests, which all get "method not found". Documents are synchronised
// with their full text; published diagnostics are kept per document path.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.hpp"
#include "engine/base/thread.hpp"

namespace varnell::lsp {

// Asked by the reader and every wait; true means "stop now". Must be safe
// to call from any thread.
struct StopCheck {
  void* context = nullptr;
  bool (*function)(void* context) = nullptr;
  bool enabled = false;
  bool stop() const { return enabled && function != nullptr && function(context); }
};

struct Diagnostic {
  std::string message;  // empty when absent or not a string
  std::string code;     // only a string code; numeric codes are dropped
  std::string source;
  std::uint32_t startLine = 0;  // 0-based, as sent
  std::uint32_t startCharacter = 0;  // UTF-16 code units
  std::uint32_t endLine = 0;
  std::uint32_t endCharacter = 0;
  std::uint8_t severity = 1;  // 1 error, 2 warning, 3 information, 4 hint
};

struct DocumentDiagnostics {
  std::vector<Diagnostic> list;  // in the order the server sent them
  std::uint64_t sequence = 0;    // publishSequence when stored
};

// The publication counters as they stood before a synchronisation.
struct SyncMark {
  std::uint64_t countedPublishes = 0;
  std::uint64_t publishSequence = 0;
};

// Request time limits.
inline constexpr std::uint64_t kInitializeLimitMs = 12000;
inline constexpr std::uint64_t kShutdownLimitMs = 2000;
// Longest header block and body the reader accepts.
inline constexpr std::size_t kMaxHeaderBytes = 8192;
inline constexpr std::size_t kMaxBodyBytes = 64u * 1024u * 1024u;

class Client {
 public:
  // Shuts the server down ("shutdown", "exit", then SIGTERM and SIGKILL to
  // its process group), joins the reader and releases everything.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The "initialize" request under rootUri, then "initialized".
  std::expected<void, Error> initialize(std::string_view rootUri);
  // The whole response message. Timeout (also when the server ended or the
  // stop check fired), NoResult, WriteFailed, OutOfMemory.
  std::expected<std::string, Error> request(std::string_view method, std::optional<std::string_view> params,
                                            std::uint64_t limitMs);
  std::expected<void, Error> notify(std::string_view method, std::optional<std::string_view> params);
  // One framed message, written whole (a per-client lock keeps concurrent
  // frames apart). WriteFailed when the server is gone, whatever the
  // process's SIGPIPE disposition.
  std::expected<void, Error> writeFrame(std::string_view body);
  // didOpen on first sight of the path, didChange with the next version
  // after that. OutOfMemory, NoSpaceLeft, WriteFailed.
  std::expected<SyncMark, Error> syncDocument(std::string_view path, std::string_view text);
  // True when the document is open and its last synchronised text is
  // `text`: the server already has it, and a server need not publish again
  // for a change that changes nothing.
  bool holdsText(std::string_view path, std::string_view text);
  // Copies of the document's last published diagnostics (empty when none).
  std::expected<std::vector<Diagnostic>, Error> copyDiagnostics(std::string_view path);
  // Waits until the server counts a publication after the mark (for any
  // document), the limit runs out, the server ends or the stop check fires.
  // A wait that runs out marks the document (and a server that never
  // published, the whole server) as not worth waiting for again until it
  // publishes.
  void waitForDiagnostics(std::string_view path, const SyncMark& mark, std::uint64_t limitMs);

  bool alive();
  SyncMark counters();
  pid_t pid() const noexcept { return pid_; }

 private:
  friend struct Server;
  Client() = default;

  void readerLoop();
  bool readMore();
  void dispatch(std::string_view body);
  void deliverResponse(std::uint64_t id, std::string_view body);
  void storePublication(std::string path, std::vector<Diagnostic> list);
  void markDiagnosticsTimedOut(const std::string& path);  // lock held
  void stopServer() noexcept;

  std::string receiveBuffer_;
  std::size_t scanStart_ = 0;
  StopCheck stopCheck_;
  pid_t pid_ = -1;
  int toServer_ = -1;
  int fromServer_ = -1;
  thread::Thread reader_;
  bool readerStarted_ = false;
  std::mutex writeLock_;

  std::mutex lock_;
  std::condition_variable changed_;
  struct Pending {
    std::optional<std::string> response;
    bool done = false;
  };
  std::map<std::uint64_t, Pending*> pending_;
  std::int64_t nextId_ = 1;
  std::map<std::string, DocumentDiagnostics, std::less<>> diagnostics_;
  struct OpenDocument {
    std::int64_t version = 0;
    std::uint64_t textHash = 0;  // of the text last sent
  };
  std::map<std::string, OpenDocument, std::less<>> documents_;
  std::uint64_t countedPublishes_ = 0;
  std::uint64_t publishSequence_ = 0;
  std::set<std::string, std::less<>> firstPublishSeen_;
  std::set<std::string, std::less<>> timedOutDocuments_;
  bool alive_ = true;
  bool skipFirstPublish_ = false;
  bool receivedAnyDiagnostics_ = false;
  bool noDiagnostics_ = false;
};

struct Server {
  // Starts the program (argv: its path first, then its arguments; no PATH
  // search) in a process group of its own, with the engine's environment,
  // standard error to "/dev/null", and starts the reader. SpawnFailed (an
  // exec failure leaves its detail in proc::lastChildFailure()),
  // SystemResources or Unexpected when the reader cannot start,
  // OutOfMemory.
  static std::expected<std::unique_ptr<Client>, Error> spawn(std::span<const std::string> argv,
                                                             bool skipFirstPublish, const StopCheck& stopCheck);
};

// The languageId sent with didOpen for the path's extension ("plaintext"
// for anything not listed).
std::string_view languageIdForPath(std::string_view path) noexcept;

}  // namespace varnell::lsp
