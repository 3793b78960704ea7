#include "engine/testing/model_server_process.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include <nlohmann/json.hpp>

#include "engine/base/clock.hpp"
#include "engine/base/proc.hpp"

extern char** environ;

#ifndef HARROWBY_SCRIPTED_MODEL_SERVER
#error "HARROWBY_SCRIPTED_MODEL_SERVER must name the scripted_model_server program"
#endif

namespace varnell::testing {
namespace {

constexpr std::uint64_t kInputGraceMs = 10000;
constexpr std::uint64_t kTerminateGraceMs = 5000;
constexpr std::uint64_t kWaitSliceMs = 10;

void closeFd(int& fd) noexcept {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void sleepMillis(std::uint64_t millis) noexcept {
  timespec request{static_cast<time_t>(millis / 1000), static_cast<long>((millis % 1000) * 1000000)};
  timespec remaining{};
  while (::nanosleep(&request, &remaining) != 0 && errno == EINTR) request = remaining;
}

// Whether the child ended within `millis`, and its wait status when it could
// be read.
struct Waited {
  bool ended = false;
  std::optional<int> status;
};

Waited waitFor(pid_t pid, std::uint64_t millis) noexcept {
  const std::uint64_t deadline = clock::monotonicMillis() + millis;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return {true, status};
    if (done < 0 && errno != EINTR) return {true, std::nullopt};  // nothing left to wait for
    if (clock::monotonicMillis() >= deadline) return {};
    sleepMillis(kWaitSliceMs);
  }
}

int exitValue(std::optional<int> status) noexcept {
  if (!status) return proc::kExitCodeUnknown;
  if (WIFEXITED(*status)) return WEXITSTATUS(*status);
  if (WIFSIGNALED(*status)) return -WTERMSIG(*status);
  return proc::kExitCodeUnknown;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) {
             return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
           };
           return lower(x) == lower(y);
         });
}

std::optional<std::uint16_t> portOf(std::string_view line) noexcept {
  constexpr std::string_view kPrefix = "PORT ";
  if (!line.starts_with(kPrefix)) return std::nullopt;
  line.remove_prefix(kPrefix.size());
  unsigned value = 0;
  const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), value);
  if (line.empty() || error != std::errc() || end != line.data() + line.size() || value == 0 ||
      value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::optional<ServedRequest> requestOf(const nlohmann::json& record) {
  if (!record.is_object()) return std::nullopt;
  auto field = [&record](const char* key) -> const nlohmann::json* {
    const auto found = record.find(key);
    return found == record.end() ? nullptr : &*found;
  };
  const nlohmann::json* sequence = field("seq");
  const nlohmann::json* connection = field("connection");
  const nlohmann::json* method = field("method");
  const nlohmann::json* target = field("target");
  const nlohmann::json* headers = field("headers");
  const nlohmann::json* body = field("body");
  const nlohmann::json* reply = field("reply");
  if (sequence == nullptr || !sequence->is_number_unsigned() || connection == nullptr ||
      !connection->is_number_unsigned() || method == nullptr || !method->is_string() ||
      target == nullptr || !target->is_string() || headers == nullptr || !headers->is_array() ||
      body == nullptr || !body->is_string() || reply == nullptr ||
      !(reply->is_null() || reply->is_number_unsigned())) {
    return std::nullopt;
  }
  ServedRequest request;
  request.sequence = sequence->get<std::uint64_t>();
  request.connection = connection->get<std::uint64_t>();
  request.method = method->get<std::string>();
  request.target = target->get<std::string>();
  request.body = body->get<std::string>();
  if (!reply->is_null()) request.reply = reply->get<std::size_t>();
  for (const nlohmann::json& pair : *headers) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
      return std::nullopt;
    }
    request.headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
  }
  return request;
}

}  // namespace

std::optional<std::string> ServedRequest::header(std::string_view name) const {
  for (const auto& [field, value] : headers) {
    if (equalsIgnoreCase(field, name)) return value;
  }
  return std::nullopt;
}

struct ModelServerProcess::Impl {
  std::string folder;
  std::string scriptPath;
  std::string recordPath;
  std::string caPath;  // empty with plain HTTP
  bool plainHttp = false;
  pid_t pid = -1;
  int input = -1;  // the write end of the program's standard input
  std::uint16_t port = 0;
  std::optional<int> exitStatus;

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    (void)stop(StopHow::closeInput);
    if (!folder.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    }
  }

  int stop(StopHow how) noexcept {
    if (exitStatus) return *exitStatus;
    if (pid <= 1) {
      closeFd(input);
      return 0;
    }
    if (how == StopHow::terminate) ::kill(-pid, SIGTERM);
    closeFd(input);
    Waited waited = waitFor(pid, kInputGraceMs);
    if (!waited.ended) {
      ::kill(-pid, SIGTERM);
      waited = waitFor(pid, kTerminateGraceMs);
    }
    if (!waited.ended) {
      ::kill(-pid, SIGKILL);
      waited = Waited{true, proc::reap(pid)};
    }
    exitStatus = exitValue(waited.status);
    pid = -1;
    return *exitStatus;
  }
};

ModelServerProcess::ModelServerProcess(std::unique_ptr<Impl> impl) noexcept
    : impl_(std::move(impl)) {}
ModelServerProcess::ModelServerProcess(ModelServerProcess&& other) noexcept = default;
ModelServerProcess& ModelServerProcess::operator=(ModelServerProcess&& other) noexcept = default;
ModelServerProcess::~ModelServerProcess() = default;

std::expected<ModelServerProcess, Error> ModelServerProcess::start(
    const ModelServerOptions& options) {
  auto impl = std::make_unique<Impl>();
  impl->plainHttp = options.plainHttp;

  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = (tmp != nullptr && *tmp != '\0') ? std::string(tmp) : std::string("/tmp");
  pattern += "/harrowby-model-server-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(Error::MkdirFailed);
  impl->folder = pattern;
  impl->scriptPath = impl->folder + "/script.json";
  impl->recordPath = impl->folder + "/requests.jsonl";
  if (!options.plainHttp) impl->caPath = impl->folder + "/ca.pem";
  {
    std::ofstream out(impl->scriptPath, std::ios::binary | std::ios::trunc);
    out << options.script;
    out.close();
    if (!out) return std::unexpected(Error::WriteFailed);
  }

  // Everything the child needs, made before the fork.
  const std::string program =
      options.program.empty() ? std::string(HARROWBY_SCRIPTED_MODEL_SERVER) : options.program;
  std::vector<std::string> arguments = {program, "--script", impl->scriptPath, "--record",
                                        impl->recordPath};
  if (options.plainHttp) {
    arguments.emplace_back("--plain-http");
  } else {
    arguments.emplace_back("--ca-file");
    arguments.push_back(impl->caPath);
  }
  if (options.repeatLast) arguments.emplace_back("--repeat-last");
  std::vector<const char*> argv;
  for (const std::string& argument : arguments) argv.push_back(argument.c_str());
  argv.push_back(nullptr);

  const std::optional<proc::PipeEnds> input = proc::pipeCloexec();
  const std::optional<proc::PipeEnds> output = input ? proc::pipeCloexec() : std::nullopt;
  const std::optional<proc::PipeEnds> status = output ? proc::openStatusPipe() : std::nullopt;
  if (!status) {
    for (const auto& ends : {input, output}) {
      if (ends) {
        ::close(ends->read);
        ::close(ends->write);
      }
    }
    return std::unexpected(Error::PipeFailed);
  }
  proc::ChildPlan plan;
  plan.argv = argv.data();
  plan.envp = environ;
  plan.cwd = impl->folder.c_str();
  plan.stdinRead = input->read;
  plan.stdinWrite = input->write;
  plan.stdoutRead = output->read;
  plan.stdoutWrite = output->write;
  plan.statusRead = status->read;
  plan.statusWrite = status->write;

  const pid_t pid = ::fork();
  if (pid == 0) {
    // The child: a process group of its own, the pipes on 0 and 1, standard
    // error shared with the test.
    ::setpgid(0, 0);
    ::close(plan.stdinWrite);
    ::close(plan.stdoutRead);
    ::close(plan.statusRead);
    const int error = proc::childSetupStdio(plan.stdinRead, plan.stdoutWrite, -1);
    if (error != 0) {
      proc::childReportFailure(plan.statusWrite, proc::kStageExec, error);
      ::_exit(127);
    }
    proc::childExec(plan);
  }
  ::close(input->read);
  ::close(output->write);
  ::close(status->write);
  int outputRead = output->read;
  if (pid < 0) {
    ::close(input->write);
    closeFd(outputRead);
    ::close(status->read);
    return std::unexpected(Error::SpawnFailed);
  }
  ::setpgid(pid, pid);  // as the child does; whichever runs first
  impl->pid = pid;
  impl->input = input->write;

  const proc::ExecStatus exec = proc::awaitExecStatus(status->read);
  ::close(status->read);
  if (exec.failed) {
    closeFd(outputRead);
    impl->stop(StopHow::terminate);
    return std::unexpected(Error::ChildExecFailed);
  }

  // The readiness line.
  std::string line;
  Error failure = Error::None;
  const std::uint64_t deadline = clock::monotonicMillis() + options.readyTimeoutMs;
  while (failure == Error::None) {
    const std::size_t newline = line.find('\n');
    if (newline != std::string::npos) {
      const auto port = portOf(line.substr(0, newline));
      if (port) {
        impl->port = *port;
        break;
      }
      failure = Error::SpawnError;
      break;
    }
    const std::uint64_t now = clock::monotonicMillis();
    if (now >= deadline) {
      failure = Error::Timeout;
      break;
    }
    pollfd entry{outputRead, POLLIN, 0};
    const int ready =
        ::poll(&entry, 1, static_cast<int>(std::min<std::uint64_t>(deadline - now, 100)));
    if (ready < 0 && errno != EINTR) failure = Error::SpawnError;
    if (ready <= 0) continue;
    char buffer[256];
    const ssize_t got = ::read(outputRead, buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      failure = Error::SpawnError;  // it ended before saying where it listens
      break;
    }
    line.append(buffer, static_cast<std::size_t>(got));
  }
  // Nothing more is read from it: it writes only that line.
  closeFd(outputRead);
  if (failure != Error::None) {
    impl->stop(StopHow::terminate);
    return std::unexpected(failure);
  }
  return ModelServerProcess(std::move(impl));
}

std::uint16_t ModelServerProcess::port() const noexcept { return impl_->port; }

std::string ModelServerProcess::origin() const {
  return std::string(impl_->plainHttp ? "http" : "https") + "://127.0.0.1:" +
         std::to_string(impl_->port);
}

std::string ModelServerProcess::messagesUrl() const { return origin() + "/v1/messages"; }

const std::string& ModelServerProcess::caPemPath() const noexcept { return impl_->caPath; }

std::string ModelServerProcess::caPem() const {
  if (impl_->caPath.empty()) return {};
  std::ifstream in(impl_->caPath, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const std::string& ModelServerProcess::recordPath() const noexcept { return impl_->recordPath; }

pid_t ModelServerProcess::pid() const noexcept { return impl_->pid; }

std::expected<std::vector<ServedRequest>, Error> ModelServerProcess::requests() const {
  std::ifstream in(impl_->recordPath, std::ios::binary);
  if (!in) return std::unexpected(Error::ReadError);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<ServedRequest> requests;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) break;  // only whole lines count
    const auto record =
        nlohmann::json::parse(text.begin() + static_cast<std::ptrdiff_t>(start),
                              text.begin() + static_cast<std::ptrdiff_t>(end), nullptr, false);
    auto request = requestOf(record);
    if (!request) return std::unexpected(Error::Corrupt);
    requests.push_back(std::move(*request));
    start = end + 1;
  }
  return requests;
}

int ModelServerProcess::stop(StopHow how) noexcept { return impl_->stop(how); }

}  // namespace varnell::testing
