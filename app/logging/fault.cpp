#include "app/logging/fault.hpp"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <type_traits>
#include <cerrno>
#include <cstring>

#include "app/logging/engine.hpp"
#include "app/logging/logging.hpp"
#include "engine/base/clock.hpp"
#include "engine/base/panic.hpp"
#include "runtime/debug/root.hpp"

namespace fault {
namespace {

// ------------------------------------------------- record layout

constexpr std::size_t kFaultOffset = 160;
constexpr std::size_t kFramesOffset = 232;
constexpr std::size_t kBreadcrumbsOffset = 488;
constexpr std::uint64_t kMaxFrameStep = 16u * 1024u * 1024u;
constexpr std::size_t kAlternateStackBytes = 65536;
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};
constexpr std::size_t kSignalCount = std::size(kSignals);

static_assert(kFaultOffset + kFaultSectionBytes == kBreadcrumbsOffset);
static_assert(kBreadcrumbsOffset + kBreadcrumbCount * kBreadcrumbBytes == kRecordBytes);

template <typename T>
void put(unsigned char* at, T value) noexcept {
  using U = std::make_unsigned_t<T>;
  auto bits = static_cast<U>(value);
  for (std::size_t i = 0; i < sizeof(T); ++i) at[i] = static_cast<unsigned char>(bits >> (8 * i));
}

template <typename T>
T get(const unsigned char* at) noexcept {
  using U = std::make_unsigned_t<T>;
  U bits = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) bits |= static_cast<U>(static_cast<U>(at[i]) << (8 * i));
  return static_cast<T>(bits);
}

// ------------------------------------------------- process-wide state

struct Slot {
  std::atomic<std::uint64_t> taskId{0};
  std::atomic<std::uint64_t> runId{0};
  std::atomic<std::int64_t> startMs{0};
  std::atomic<std::uint64_t> thread{0};
  std::atomic<std::uint8_t> state{0};
};

std::atomic<bool> installed_{false};
alignas(8) unsigned char record_storage[kRecordBytes];
int record_handle = -1;
std::atomic<std::uint32_t> capture_attempts{0};
std::uint64_t frame_scratch[kMaxFrames];
Slot breadcrumbs[kBreadcrumbCount];
std::atomic<std::uint64_t> breadcrumb_cursor{0};
std::int64_t start_time = 0;

struct Posix {
  static struct sigaction previous[kSignalCount];
  alignas(16) static unsigned char alternate_stack[kAlternateStackBytes];
  static void handler(int signal, siginfo_t* info, void* context);
};
struct sigaction Posix::previous[kSignalCount];
alignas(16) unsigned char Posix::alternate_stack[kAlternateStackBytes];

std::int64_t wallMillisOrZero() noexcept {
  struct timespec now{};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return 0;
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

std::uint64_t threadId() noexcept { return static_cast<std::uint64_t>(::syscall(SYS_gettid)); }

// ------------------------------------------------- executable image

struct Image {
  std::uint8_t idKind = 0;
  unsigned char uuid[16] = {};
  std::uint64_t base = 0;
  std::uint64_t text = 0;
};

// The build id note among the program's note segments.
bool findBuildId(const dl_phdr_info* info, unsigned char (&uuid)[16]) noexcept {
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    if (header.p_type != PT_NOTE) continue;
    const auto* at = reinterpret_cast<const unsigned char*>(info->dlpi_addr + header.p_vaddr);
    const unsigned char* end = at + header.p_memsz;
    while (at + sizeof(ElfW(Nhdr)) <= end) {
      ElfW(Nhdr) note;
      std::memcpy(&note, at, sizeof note);
      const unsigned char* name = at + sizeof note;
      const unsigned char* desc = name + ((note.n_namesz + 3) & ~3u);
      const unsigned char* next = desc + ((note.n_descsz + 3) & ~3u);
      if (next > end) break;
      if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0 &&
          note.n_descsz >= 16) {
        std::memcpy(uuid, desc, 16);
        return true;
      }
      at = next;
    }
  }
  return false;
}

int readImage(dl_phdr_info* info, std::size_t, void* data) {
  auto& image = *static_cast<Image*>(data);
  bool textFound = false;
  bool baseFound = false;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    if (header.p_type != PT_LOAD) continue;
    if (!baseFound) {
      image.base = info->dlpi_addr + header.p_vaddr - header.p_offset;
      baseFound = true;
    }
    if (!textFound && (header.p_flags & PF_X) != 0) {
      image.text = header.p_vaddr;
      textFound = true;
    }
  }
  if (findBuildId(info, image.uuid)) image.idKind = 2;
  return 1;  // the first object is the program itself
}

void fillIdentity(const Identity& identity, std::int64_t startMs) noexcept {
  unsigned char* r = record_storage;
  std::memset(r, 0, kRecordBytes);
  std::memcpy(r, kRecordMagic.data(), 8);
  put<std::uint16_t>(r + 8, 1);
  put<std::uint16_t>(r + 10, kHeaderBytes);
  put<std::uint16_t>(r + 12, kFaultSectionBytes);
  put<std::uint16_t>(r + 14, kBreadcrumbBytes);
  put<std::uint16_t>(r + 16, kBreadcrumbCount);
  r[18] = static_cast<unsigned char>(identity.role);
  r[19] = static_cast<unsigned char>(identity.buildKind);
  r[20] = 2;
  r[21] = 2;
  r[22] = 1;
  put<std::uint32_t>(r + 24, kRecordBytes);
  put<std::uint32_t>(r + 28, static_cast<std::uint32_t>(::getpid()));
  put<std::int64_t>(r + 32, startMs);
  put<std::uint16_t>(r + 40, identity.engineRevision);
  Image image;
  ::dl_iterate_phdr(&readImage, &image);
  r[23] = image.idKind;
  if (image.idKind == 2) std::memcpy(r + 48, image.uuid, 16);
  put<std::uint64_t>(r + 64, image.base);
  put<std::uint64_t>(r + 72, image.text);
  std::memcpy(r + 80, identity.manifestDigest.data(), 32);
  std::string_view version = identity.productVersion.substr(0, 32);
  std::memcpy(r + 112, version.data(), version.size());
}

void writeRecord() noexcept {
  if (record_handle < 0) return;
  (void)::pwrite(record_handle, record_storage, kRecordBytes, 0);
}

// Return addresses along the frame-pointer chain.
__attribute__((no_sanitize("address"))) std::size_t walkFrames(std::uint64_t framePointer) noexcept {
  std::size_t count = 0;
  while (count < kMaxFrames && framePointer != 0 && framePointer % 8 == 0) {
    const auto* frame = reinterpret_cast<const std::uint64_t*>(framePointer);
    const std::uint64_t returnAddress = frame[1];
    if (returnAddress == 0) break;
    frame_scratch[count++] = returnAddress;
    const std::uint64_t next = frame[0];
    if (next <= framePointer || next - framePointer > kMaxFrameStep) break;
    framePointer = next;
  }
  return count;
}

void installHandlers() noexcept {
  stack_t current{};
  if (::sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) != 0) {
    stack_t ours{};
    ours.ss_sp = Posix::alternate_stack;
    ours.ss_size = kAlternateStackBytes;
    (void)::sigaltstack(&ours, nullptr);
  }
  for (std::size_t i = 0; i < kSignalCount; ++i) {
    struct sigaction action{};
    action.sa_sigaction = &Posix::handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_ONSTACK | SA_SIGINFO;
    (void)::sigaction(kSignals[i], &action, &Posix::previous[i]);
  }
}

void Posix::handler(int signal, siginfo_t* info, void* context) {
  CaptureEvent event;
  event.kind = signal == SIGABRT ? Kind::abort_signal : Kind::posix_signal;
  // A signal sent by a process carries its sender in place of an address.
  if (info != nullptr && info->si_code > 0) {
    event.address = reinterpret_cast<std::uint64_t>(info->si_addr);
  }
  if (context != nullptr) {
    const auto* uc = static_cast<const ucontext_t*>(context);
    event.instructionAddress = static_cast<std::uint64_t>(uc->uc_mcontext.gregs[REG_RIP]);
    event.stackPointer = static_cast<std::uint64_t>(uc->uc_mcontext.gregs[REG_RSP]);
    event.framePointer = static_cast<std::uint64_t>(uc->uc_mcontext.gregs[REG_RBP]);
  }
  const std::int32_t signalCode = info != nullptr ? info->si_code : 0;
  event.detail = static_cast<std::uint32_t>(signal) |
                 (static_cast<std::uint64_t>(static_cast<std::uint32_t>(signalCode)) << 32);
  event.code = -1;
  capture(event);

  std::size_t index = 0;
  while (index < kSignalCount && kSignals[index] != signal) ++index;
  if (index == kSignalCount) return;
  const struct sigaction& previous = Posix::previous[index];
  (void)::sigaction(signal, &previous, nullptr);
  if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
    previous.sa_sigaction(signal, info, context);
    return;
  }
  if ((previous.sa_flags & SA_SIGINFO) == 0 && previous.sa_handler != SIG_DFL &&
      previous.sa_handler != SIG_IGN) {
    previous.sa_handler(signal);
    return;
  }
  struct sigaction fallback{};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  (void)::sigaction(signal, &fallback, nullptr);
  (void)::kill(::getpid(), signal);
}

// ------------------------------------------------- reading

constexpr std::string_view kRecordNames[] = {"last-fault.bin", "last-execution-fault.bin"};
constexpr std::string_view kReportNames[] = {"last-fault.txt", "last-execution-fault.txt"};

std::optional<std::string> faultsPath(std::string_view dataRoot, std::string_view name) {
  if (dataRoot.empty() || dataRoot.front() != '/') return std::nullopt;
  std::string path = std::string(dataRoot) + "/" + std::string(kFaultsDirectory) + "/" + std::string(name);
  if (path.size() > kMaxPathBytes || path.find('\0') != std::string::npos) return std::nullopt;
  return path;
}

std::string textUntilZero(const unsigned char* at, std::size_t size) {
  const auto* end = static_cast<const unsigned char*>(std::memchr(at, 0, size));
  return std::string(reinterpret_cast<const char*>(at), end == nullptr ? size : static_cast<std::size_t>(end - at));
}

std::optional<RoleRecord> parseRecord(const unsigned char* r) {
  if (std::memcmp(r, kRecordMagic.data(), 8) != 0 || get<std::uint16_t>(r + 8) != 1 ||
      get<std::uint16_t>(r + 10) != kHeaderBytes || get<std::uint16_t>(r + 12) != kFaultSectionBytes ||
      get<std::uint16_t>(r + 14) != kBreadcrumbBytes || get<std::uint16_t>(r + 16) != kBreadcrumbCount ||
      get<std::uint32_t>(r + 24) != kRecordBytes || (r[18] != 1 && r[18] != 2)) {
    return std::nullopt;
  }
  RoleRecord record;
  record.role = static_cast<Role>(r[18]);
  record.buildKind = static_cast<BuildKind>(r[19] > 3 ? 0 : r[19]);
  record.systemCodes = {static_cast<std::uint8_t>(r[20] > 4 ? 0 : r[20]),
                        static_cast<std::uint8_t>(r[21] == 1 || r[21] == 2 ? r[21] : 0),
                        static_cast<std::uint8_t>(r[22] == 1 || r[22] == 2 ? r[22] : 0)};
  record.imageIdKind = r[23] == 1 || r[23] == 2 ? r[23] : 0;
  record.pid = get<std::uint32_t>(r + 28);
  record.startMs = get<std::int64_t>(r + 32);
  record.engineRevision = get<std::uint16_t>(r + 40);
  record.reserved = get<std::uint32_t>(r + 44);
  std::memcpy(record.imageUuid.data(), r + 48, 16);
  record.moduleBase = get<std::uint64_t>(r + 64);
  record.textAddress = get<std::uint64_t>(r + 72);
  std::memcpy(record.manifestDigest.data(), r + 80, 32);
  record.productVersion = textUntilZero(r + 112, 32);

  const unsigned char* f = r + kFaultOffset;
  if (f[0] != 0) {
    if (f[2] > kMaxFrames || f[0] > static_cast<unsigned char>(Kind::standard_segfault)) return std::nullopt;
    FaultSection section;
    section.kind = static_cast<Kind>(f[0]);
    section.attempts = f[1];
    section.frameCount = f[2];
    section.detail = get<std::uint64_t>(f + 4);
    const auto code = get<std::int32_t>(f + 12);
    if (code != -1) section.code = code;
    section.thread = get<std::uint64_t>(f + 16);
    section.address = get<std::uint64_t>(f + 24);
    section.instructionAddress = get<std::uint64_t>(f + 32);
    section.stackPointer = get<std::uint64_t>(f + 40);
    section.framePointer = get<std::uint64_t>(f + 48);
    section.captureMs = get<std::int64_t>(f + 56);
    for (std::size_t i = 0; i < kMaxFrames; ++i) {
      section.frames[i] = get<std::uint64_t>(r + kFramesOffset + 8 * i);
    }
    record.fault = section;
  }
  record.breadcrumbCursor = get<std::uint64_t>(f + 64);
  for (std::size_t i = 0; i < kBreadcrumbCount; ++i) {
    const unsigned char* b = r + kBreadcrumbsOffset + kBreadcrumbBytes * i;
    record.breadcrumbs[i] = Breadcrumb{get<std::uint64_t>(b), get<std::uint64_t>(b + 8),
                                       get<std::int64_t>(b + 16), get<std::uint64_t>(b + 24), b[32]};
  }
  return record;
}

void appendHex(std::string& out, std::uint64_t value) {
  char digits[16];
  auto end = std::to_chars(digits, digits + sizeof digits, value, 16).ptr;
  out.append(digits, end);
}

void appendReportHeader(std::string& out, std::string_view version, BuildKind build,
                        std::uint32_t pid, std::int64_t startMs) {
  out += "  build: ";
  out += version;
  out += ' ';
  out += buildKindName(build);
  out += " (pid ";
  out += std::to_string(pid);
  out += ", started at unix ms ";
  out += std::to_string(startMs);
  out += ")\n";
}

// The first `size` bytes of the file, all of them or nothing.
bool readWhole(int fd, unsigned char* out, std::size_t size) {
  return engine::systemFileIo().readAt(fd, reinterpret_cast<char*>(out), size, 0) ==
         static_cast<std::int64_t>(size);
}

void cutReport(std::string& text) {
  if (text.size() > kReportBytes) text.resize(kReportBytes);
}

}  // namespace


// ------------------------------------------------- names

std::string_view kindName(Kind kind) noexcept {
  static constexpr std::string_view kNames[] = {
      "none",         "windows_unhandled_exception", "windows_vectored_exception", "posix_signal",
      "abort_signal", "program_panic",               "standard_segfault"};
  const auto index = static_cast<std::size_t>(kind);
  return index < std::size(kNames) ? kNames[index] : kNames[0];
}

std::string_view buildKindName(BuildKind kind) noexcept {
  static constexpr std::string_view kNames[] = {"unknown", "development", "release", "automation"};
  const auto index = static_cast<std::size_t>(kind);
  return index < std::size(kNames) ? kNames[index] : kNames[0];
}

std::string_view installErrorName(InstallError error) noexcept {
  switch (error) {
    case InstallError::AlreadyInstalled:
      return "AlreadyInstalled";
    case InstallError::DataRootTooLong:
      return "DataRootTooLong";
    case InstallError::DirectoryUnavailable:
      return "DirectoryUnavailable";
    case InstallError::RecordFileUnavailable:
      return "RecordFileUnavailable";
    case InstallError::RecordFileAsynchronous:
      break;
  }
  return "RecordFileAsynchronous";
}

std::string_view recordFileName(Role role) noexcept {
  return kRecordNames[role == Role::execution ? 1 : 0];
}

std::string_view reportFileName(Role role) noexcept {
  return kReportNames[role == Role::execution ? 1 : 0];
}

// ------------------------------------------------- capture

std::expected<void, InstallError> install(const Identity& identity) {
  if (installed_.load()) return std::unexpected(InstallError::AlreadyInstalled);
  std::string directory = std::string(identity.dataRoot) + "/" + std::string(kFaultsDirectory);
  if (directory.size() > kMaxPathBytes) return std::unexpected(InstallError::DataRootTooLong);
  engine::FileIo& io = engine::systemFileIo();
  if (io.makeDirectory(directory) != 0) return std::unexpected(InstallError::DirectoryUnavailable);
  const int directoryFd = io.openDirectory(directory);
  if (directoryFd < 0) return std::unexpected(InstallError::DirectoryUnavailable);
  const std::string name(recordFileName(identity.role));
  const int fd = ::openat(directoryFd, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    ::close(directoryFd);
    return std::unexpected(InstallError::RecordFileUnavailable);
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_NONBLOCK) != 0) {
    ::close(fd);
    ::close(directoryFd);
    return std::unexpected(InstallError::RecordFileAsynchronous);
  }
  start_time = wallMillisOrZero();
  fillIdentity(identity, start_time);
  record_handle = fd;
  installHandlers();
  installed_.store(true);
  ::close(directoryFd);
  return {};
}

bool installed() noexcept { return installed_.load(); }

std::optional<std::int64_t> installedStartTime() noexcept {
  if (!installed_.load()) return std::nullopt;
  return start_time;
}

void capture(const CaptureEvent& event) noexcept {
  if (!installed_.load()) return;
  if (capture_attempts.fetch_add(1) != 0) return;
  unsigned char* f = record_storage + kFaultOffset;
  f[0] = static_cast<unsigned char>(event.kind);
  f[1] = 1;
  f[2] = 0;
  f[3] = 0;
  put<std::uint64_t>(f + 4, event.detail);
  put<std::int32_t>(f + 12, event.code);
  put<std::uint64_t>(f + 16, threadId());
  put<std::uint64_t>(f + 24, event.address);
  put<std::uint64_t>(f + 32, event.instructionAddress);
  put<std::uint64_t>(f + 40, event.stackPointer);
  put<std::uint64_t>(f + 48, event.framePointer);
  put<std::int64_t>(f + 56, wallMillisOrZero());
  put<std::uint64_t>(f + 64, breadcrumb_cursor.load());
  std::memset(record_storage + kFramesOffset, 0, kMaxFrames * 8);
  for (std::size_t i = 0; i < kBreadcrumbCount; ++i) {
    unsigned char* b = record_storage + kBreadcrumbsOffset + kBreadcrumbBytes * i;
    const Slot& slot = breadcrumbs[i];
    const std::uint8_t state = slot.state.load();
    put<std::uint64_t>(b, slot.taskId.load());
    put<std::uint64_t>(b + 8, slot.runId.load());
    put<std::int64_t>(b + 16, slot.startMs.load());
    put<std::uint64_t>(b + 24, slot.thread.load());
    b[32] = state;
    std::memset(b + 33, 0, 7);
  }
  writeRecord();

  const std::size_t count = walkFrames(event.framePointer);
  if (count == 0) return;
  f[2] = static_cast<unsigned char>(count);
  const std::uint32_t attempts = capture_attempts.load();
  f[1] = static_cast<unsigned char>(attempts > 255 ? 255 : attempts);
  for (std::size_t i = 0; i < count; ++i) put<std::uint64_t>(record_storage + kFramesOffset + 8 * i, frame_scratch[i]);
  writeRecord();
}

void capturePanic(std::optional<std::uintptr_t> returnAddress) noexcept {
  CaptureEvent event;
  event.kind = Kind::program_panic;
  event.instructionAddress = returnAddress.value_or(0);
  event.code = -1;
  capture(event);
}

std::uint32_t beginRun(std::uint64_t taskId, std::uint64_t runId) noexcept {
  const std::uint64_t start = breadcrumb_cursor.fetch_add(1) % kBreadcrumbCount;
  for (std::size_t i = 0; i < kBreadcrumbCount; ++i) {
    const std::size_t index = (start + i) % kBreadcrumbCount;
    Slot& slot = breadcrumbs[index];
    std::uint8_t state = slot.state.load();
    if (state == 1 || state == 3 || !slot.state.compare_exchange_strong(state, 3)) continue;
    slot.taskId.store(taskId);
    slot.runId.store(runId);
    slot.startMs.store(wallMillisOrZero());
    slot.thread.store(threadId());
    slot.state.store(1);
    return static_cast<std::uint32_t>(index);
  }
  return kNoSlot;
}

void finishRun(std::uint32_t slot, std::uint64_t taskId, std::uint64_t runId) noexcept {
  if (slot >= kBreadcrumbCount) return;
  Slot& entry = breadcrumbs[slot];
  if (entry.taskId.load() != taskId || entry.runId.load() != runId) return;
  std::uint8_t running = 1;
  entry.state.compare_exchange_strong(running, 2);
}

// ------------------------------------------------- records and reports

std::optional<RoleRecord> readRoleRecord(std::string_view dataRoot, Role role) {
  auto path = faultsPath(dataRoot, recordFileName(role));
  if (!path) return std::nullopt;
  const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  unsigned char bytes[kRecordBytes];
  const bool whole = readWhole(fd, bytes, kRecordBytes);
  ::close(fd);
  if (!whole) return std::nullopt;
  return parseRecord(bytes);
}

void describeFault(std::string& out, const RoleRecord& record) {
  if (!record.fault) return;
  const FaultSection& fault = *record.fault;
  out += "  fault: ";
  out += kindName(fault.kind);
  out += " code 0x";
  appendHex(out, static_cast<std::uint32_t>(fault.detail));
  out += " at unix ms ";
  out += std::to_string(fault.captureMs);
  out += "\n  thread: ";
  out += std::to_string(fault.thread);
  out += "  address: 0x";
  appendHex(out, fault.address);
  out += "  ip: 0x";
  appendHex(out, fault.instructionAddress);
  out += "  module base: 0x";
  appendHex(out, record.moduleBase);
  out += "\n  frames:";
  for (std::size_t i = 0; i < fault.frameCount && i < kMaxFrames; ++i) {
    out += " 0x";
    appendHex(out, fault.frames[i]);
  }
  out += "\n";
  std::size_t running = 0;
  for (const Breadcrumb& crumb : record.breadcrumbs) running += crumb.state == 1 ? 1 : 0;
  if (running == 0) {
    out += "  no Task was executing a Run.\n";
    return;
  }
  out += "  ";
  out += std::to_string(running);
  out += " interrupted Run(s):\n";
  for (const Breadcrumb& crumb : record.breadcrumbs) {
    if (crumb.state != 1) continue;
    out += "    Task ";
    out += std::to_string(crumb.taskId);
    out += " Run ";
    out += std::to_string(crumb.runId);
    out += " started at unix ms ";
    out += std::to_string(crumb.startMs);
    out += " on thread ";
    out += std::to_string(crumb.thread);
    if (crumb.thread == fault.thread) out += " (the faulting thread)";
    out += "\n";
  }
}

void writeReport(std::string_view dataRoot, Role role, std::string_view text) {
  auto path = faultsPath(dataRoot, reportFileName(role));
  if (!path) return;
  const int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

std::optional<RunMarker> readMarker(int lockFd) {
  unsigned char m[kMarkerBytes];
  if (!readWhole(lockFd, m, kMarkerBytes) || std::memcmp(m, kMarkerMagic.data(), 8) != 0 ||
      get<std::uint16_t>(m + 8) != 1 || get<std::uint16_t>(m + 10) != kMarkerBytes ||
      (m[24] != 1 && m[24] != 2)) {
    return std::nullopt;
  }
  RunMarker marker;
  marker.pid = get<std::uint32_t>(m + 12);
  marker.startMs = get<std::int64_t>(m + 16);
  marker.role = static_cast<Role>(m[24]);
  marker.buildKind = static_cast<BuildKind>(m[25] > 3 ? 0 : m[25]);
  marker.exitState = m[26] > 1 ? 0 : m[26];
  marker.productVersion = textUntilZero(m + 32, 32);
  return marker;
}

bool writeMarker(int lockFd, const RunMarker& marker) {
  unsigned char m[kMarkerBytes] = {};
  std::memcpy(m, kMarkerMagic.data(), 8);
  put<std::uint16_t>(m + 8, 1);
  put<std::uint16_t>(m + 10, kMarkerBytes);
  put<std::uint32_t>(m + 12, marker.pid);
  put<std::int64_t>(m + 16, marker.startMs);
  m[24] = static_cast<unsigned char>(marker.role);
  m[25] = static_cast<unsigned char>(marker.buildKind);
  m[26] = marker.exitState;
  const std::string_view version = std::string_view(marker.productVersion).substr(0, 32);
  std::memcpy(m + 32, version.data(), version.size());
  return ::pwrite(lockFd, m, kMarkerBytes, 0) == static_cast<ssize_t>(kMarkerBytes);
}

bool markCleanExit(int lockFd) {
  const unsigned char stopped = 1;
  return ::pwrite(lockFd, &stopped, 1, 26) == 1;
}

std::string reportPreviousExit(std::string_view dataRoot, int lockFd,
                               const std::optional<RoleRecord>& previousRecord,
                               std::string_view productVersion) {
  const std::optional<RunMarker> previous = readMarker(lockFd);
  RunMarker current;
  current.pid = static_cast<std::uint32_t>(::getpid());
  current.startMs = installedStartTime().value_or(varnell::clock::wallMillis());
  current.role = Role::ui;
  current.buildKind = BuildKind::development;
  current.exitState = 0;
  current.productVersion = std::string(productVersion);
  (void)writeMarker(lockFd, current);
  if (!previous) return {};
  const bool matched = previousRecord && previousRecord->fault && previousRecord->pid == previous->pid &&
                       previousRecord->startMs == previous->startMs;
  if (previous->exitState == 1 && !matched) return {};

  std::string text = "The previous run did not exit cleanly.\n";
  appendReportHeader(text, previous->productVersion, previous->buildKind, previous->pid, previous->startMs);
  if (matched) {
    describeFault(text, *previousRecord);
  } else {
    text +=
        "  no fault record for this exit: the process died without dispatching a fault, so the Runs "
        "it interrupted are unknown.\n";
  }
  cutReport(text);
  writeReport(dataRoot, Role::ui, text);
  if (!text.empty() && logging::installed.load()) {
    logging::message(engine::Level::warn, "previous unclean exit fault=" +
                                              std::string(matched ? "true" : "false") +
                                              " report_bytes=" + std::to_string(text.size()));
  }
  return text;
}

std::string reportExecutionFault(std::string_view dataRoot, std::uint32_t pid,
                                 std::int64_t spawnTimeMs) {
  const std::optional<RoleRecord> record = readRoleRecord(dataRoot, Role::execution);
  if (!record || record->role != Role::execution || record->pid != pid || !record->fault ||
      record->startMs < spawnTimeMs) {
    return {};
  }
  std::string text = "The execution process ended with a fault.\n";
  appendReportHeader(text, record->productVersion, record->buildKind, record->pid, record->startMs);
  describeFault(text, *record);
  cutReport(text);
  writeReport(dataRoot, Role::execution, text);
  if (!text.empty() && logging::installed.load()) {
    logging::message(engine::Level::warn, "execution fault report bytes=" + std::to_string(text.size()));
  }
  return text;
}

}  // namespace fault

namespace app {
namespace {

void panicHook(std::string_view message, std::uintptr_t returnAddress) noexcept {
  capturePanic(message, returnAddress == 0 ? std::nullopt : std::optional<std::uintptr_t>(returnAddress));
}

}  // namespace

void capturePanic(std::string_view message, std::optional<std::uintptr_t> returnAddress) noexcept {
  fault::capturePanic(returnAddress);
  debug::root::capturePanic(message, returnAddress);
}

void installPanicHandler() noexcept { varnell::setPanicHook(&panicHook); }

std::uint32_t beginRunBreadcrumb(void*, std::uint64_t taskId, std::uint64_t runId) noexcept {
  return fault::beginRun(taskId, runId);
}

void finishRunBreadcrumb(void*, std::uint32_t slot, std::uint64_t taskId, std::uint64_t runId) noexcept {
  fault::finishRun(slot, taskId, runId);
}

}  // namespace app
