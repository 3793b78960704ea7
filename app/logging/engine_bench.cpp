// The log engine's throughput: 1,000,000 records with fields of about 100
// bytes, submitted in batches of 100, each batch followed by a flush so that
// nothing is dropped, written by the engine as JSON lines (rotation and
// pruning included). Next to it the floor: the same number of lines of the
// same length written with 64 KiB buffered writes into a file in the same
// folder. Prints lines per second of both and their ratio. The transport's
// benchmark (transport_bench.cpp) shares this binary.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "app/logging/engine.hpp"

namespace {

constexpr std::uint64_t kRecords = 1'000'000;
constexpr std::uint64_t kBatch = 100;
constexpr std::size_t kFloorBuffer = 64 * 1024;

using Clock = std::chrono::steady_clock;

// Counts the lines the writer stores and any drop report among them.
class CountingIo : public engine::FileIo {
 public:
  std::int64_t writeAt(int fd, const char* bytes, std::size_t size, std::uint64_t offset) override {
    lines.fetch_add(1, std::memory_order_relaxed);
    bytesWritten.fetch_add(size, std::memory_order_relaxed);
    if (::memmem(bytes, size, "\"log.dropped\"", 13) != nullptr) drops.fetch_add(1);
    return FileIo::writeAt(fd, bytes, size, offset);
  }
  std::atomic<std::uint64_t> lines{0};
  std::atomic<std::uint64_t> bytesWritten{0};
  std::atomic<std::uint64_t> drops{0};
};

contract::Fields benchHeader() {
  contract::Header header;
  header.os = "linux";
  header.uiLanguage = contract::LanguageTag::init("en-US");
  return contract::Fields::header(header);
}

double engineRun(const std::string& dir, CountingIo& io) {
  engine::EngineConfig config;
  config.kind = engine::ProcessKind::ui;
  config.directory = dir;
  config.header = benchHeader();
  config.io = &io;
  // {"message":"..."} of 100 bytes.
  const contract::Fields fields =
      contract::Fields::legacy("request finished status=200 bytes=18734 route=/v1/messages "
                               "model=catalog attempt=1 ok",
                               false);
  engine::Engine log;
  if (!log.start(std::move(config))) {
    std::fprintf(stderr, "the engine did not start\n");
    std::exit(1);
  }
  const auto start = Clock::now();
  for (std::uint64_t done = 0; done < kRecords; done += kBatch) {
    for (std::uint64_t i = 0; i < kBatch; ++i) {
      log.submit(engine::Level::info, engine::Event::legacy_harrowby, fields);
    }
    log.flush(Clock::now() + std::chrono::seconds(30));
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  log.close(Clock::now() + std::chrono::seconds(30));
  std::printf("fields %zu bytes\n", static_cast<std::size_t>(fields.length));
  return seconds;
}

double floorRun(const std::string& path, std::size_t lineBytes) {
  std::string line(lineBytes - 1, 'l');
  line += '\n';
  std::string buffer;
  buffer.reserve(kFloorBuffer);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::exit(1);
  auto flush = [&] {
    std::size_t done = 0;
    while (done < buffer.size()) {
      const ssize_t n = ::write(fd, buffer.data() + done, buffer.size() - done);
      if (n <= 0) std::exit(1);
      done += static_cast<std::size_t>(n);
    }
    buffer.clear();
  };
  const auto start = Clock::now();
  for (std::uint64_t i = 0; i < kRecords; ++i) {
    if (buffer.size() + line.size() > kFloorBuffer) flush();
    buffer += line;
  }
  flush();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  return seconds;
}

}  // namespace

// transport_bench.cpp
int transportBench();

namespace {

int logEngineBench() {
  char pattern[] = "/tmp/log-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const std::string dir = pattern;
  CountingIo io;
  const double engineSeconds = engineRun(dir + "/logs", io);
  const std::uint64_t lines = io.lines.load();
  // Header lines aside, every record must have been written.
  if (io.drops.load() != 0 || lines < kRecords) {
    std::fprintf(stderr, "records were dropped: %llu lines, %llu drop reports\n",
                 static_cast<unsigned long long>(lines), static_cast<unsigned long long>(io.drops.load()));
    return 1;
  }
  const std::size_t lineBytes = static_cast<std::size_t>(io.bytesWritten.load() / lines);
  const double floorSeconds = floorRun(dir + "/logs/floor.out", lineBytes);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);

  const double engineRate = static_cast<double>(kRecords) / engineSeconds;
  const double floorRate = static_cast<double>(kRecords) / floorSeconds;
  std::printf("log engine: %llu records in batches of %llu with a flush after each, %zu-byte lines, "
              "%llu lines written (headers included)\n",
              static_cast<unsigned long long>(kRecords), static_cast<unsigned long long>(kBatch), lineBytes,
              static_cast<unsigned long long>(lines));
  std::printf("engine: %.0f lines/s (%.3f s)\n", engineRate, engineSeconds);
  std::printf("floor, 64 KiB buffered writes: %.0f lines/s (%.3f s)\n", floorRate, floorSeconds);
  std::printf("ratio (floor / engine): %.1fx\n", floorRate / engineRate);
  return 0;
}

}  // namespace

// "log" or "transport" runs that benchmark alone; nothing runs both.
int main(int argc, char** argv) {
  std::string only = argc > 1 ? argv[1] : "";
  int status = 0;
  if (only.empty() || only == "log") status |= logEngineBench();
  if (only.empty() || only == "transport") status |= transportBench();
  return status;
}
