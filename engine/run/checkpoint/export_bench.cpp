// Checkpoint export against a plain write: a 10,000-message session (every
// block kind) written through a sink that stores the stream in a temporary
// file in 64 KiB chunks, against writing the same number of bytes in the
// same chunks. Then restore of that stream from a source that reads the
// file in 64 KiB chunks, against reading the same number of bytes in the
// same chunks. Prints the ratios of the times at the end.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/bench_support.hpp"
#include "engine/run/checkpoint/checkpoint_testing.hpp"
#include "engine/run/checkpoint/restore.hpp"
#include "engine/run/checkpoint/writer.hpp"

namespace {

using varnell::checkpoint::testing::FakeSession;
namespace conversation = varnell::conversation;
namespace content = varnell::content;

constexpr const char* kExport = "BM_ExportCheckpoint";
constexpr const char* kPlain = "BM_PlainWrite";
constexpr const char* kRestore = "BM_RestoreCheckpoint";
constexpr const char* kPlainRead = "BM_PlainRead";
constexpr std::size_t kChunk = 65536;
constexpr int kMessages = 10000;

std::string filler(std::size_t length, char seed) {
  std::string out(length, ' ');
  for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<char>('a' + (seed + i * 7) % 26);
  return out;
}

// Every fourth message from the user (a request, or tool results with an
// image now and then), the rest from the assistant (thinking, text, a tool
// call, a reasoning item).
void fillSession(FakeSession& session) {
  session.budget.hardBytes = 1073741824;
  session.budget.softBytes = 1000000;
  for (int i = 0; i < kMessages; ++i) {
    conversation::Message m;
    const char seed = static_cast<char>(i % 26);
    if (i % 2 == 0) {
      m.role = conversation::Role::user;
      if (i % 4 == 0) {
        m.blocks.push_back(content::Block::text(filler(200, seed)));
      } else {
        m.blocks.push_back(content::Block::toolResult("toolu_" + std::to_string(i), filler(2048, seed), i % 8 == 2));
        if (i % 40 == 2) m.blocks.push_back(content::Block::image("image/png", std::string(4096, 'A')));
      }
    } else {
      m.role = conversation::Role::assistant;
      m.blocks.push_back(content::Block::thinking(filler(300, seed)));
      m.blocks.push_back(content::Block::text(filler(400, seed)));
      m.blocks.push_back(content::Block::toolUse("toolu_" + std::to_string(i + 1), "Read",
                                                 R"({"file_path":"/work/src/)" + filler(60, seed) + R"(.cpp"})"));
      if (i % 10 == 1) m.blocks.push_back(content::Block::reasoningItem("openai", "{" + filler(200, seed) + "}"));
    }
    session.conversation.appendMessage(std::move(m));
  }
}

// Buffers what the export hands it and writes it out in 64 KiB chunks.
struct FileSink {
  int fd = -1;
  std::vector<char> buffer;
  std::size_t used = 0;

  explicit FileSink(int file) : fd(file), buffer(kChunk) {}
  bool flush() {
    if (used != 0 && ::write(fd, buffer.data(), used) != static_cast<ssize_t>(used)) return false;
    used = 0;
    return true;
  }
  static std::int32_t write(void* context, const std::uint8_t* bytes, std::uint64_t length) {
    auto* self = static_cast<FileSink*>(context);
    while (length != 0) {
      const std::size_t n = std::min<std::size_t>(length, kChunk - self->used);
      std::memcpy(self->buffer.data() + self->used, bytes, n);
      self->used += n;
      bytes += n;
      length -= n;
      if (self->used == kChunk && !self->flush()) return 1;
    }
    return 0;
  }
};

struct TempFile {
  std::string path = "/tmp/checkpoint-bench-XXXXXX";
  int fd = -1;
  TempFile() {
    fd = ::mkstemp(path.data());
    if (fd < 0) std::abort();
  }
  ~TempFile() {
    ::close(fd);
    ::unlink(path.c_str());
  }
  void rewind() {
    if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) std::abort();
  }
};

std::uint64_t gStreamBytes = 0;

void BM_ExportCheckpoint(benchmark::State& state) {
  FakeSession session;
  fillSession(session);
  const varnell::checkpoint::Limits limits = varnell::checkpoint::testing::roomyLimits(kChunk);
  TempFile file;
  std::uint64_t calls = 0;
  for (auto _ : state) {
    file.rewind();
    FileSink sink(file.fd);
    CheckpointSinkV1 record{};
    record.struct_size = sizeof record;
    record.context = &sink;
    record.write = &FileSink::write;
    auto result = varnell::checkpoint::writeStream(session, limits, record);
    if (!result || !sink.flush()) {
      state.SkipWithError("export failed");
      return;
    }
    gStreamBytes = result->streamBytes;
    calls = result->writeCount;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * gStreamBytes));
  state.counters["stream_bytes"] = static_cast<double>(gStreamBytes);
  state.counters["sink_calls"] = static_cast<double>(calls);
}
BENCHMARK(BM_ExportCheckpoint)->Unit(benchmark::kMillisecond);

void BM_PlainWrite(benchmark::State& state) {
  if (gStreamBytes == 0) {
    state.SkipWithError("the export runs first");
    return;
  }
  const std::vector<char> chunk(kChunk, 'x');
  TempFile file;
  for (auto _ : state) {
    file.rewind();
    std::uint64_t left = gStreamBytes;
    while (left != 0) {
      const std::size_t n = std::min<std::uint64_t>(left, kChunk);
      if (::write(file.fd, chunk.data(), n) != static_cast<ssize_t>(n)) std::abort();
      left -= n;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * gStreamBytes));
}
BENCHMARK(BM_PlainWrite)->Unit(benchmark::kMillisecond);

// The exported stream, kept in a file for the restore runs.
TempFile* gStreamFile = nullptr;


// Reads the file in 64 KiB chunks and hands the reader what it asks for.
struct FileSource {
  int fd = -1;
  std::vector<char> buffer;
  std::size_t used = 0;
  std::size_t filled = 0;

  explicit FileSource(int file) : fd(file), buffer(kChunk) {}
  static std::int32_t read(void* context, std::uint8_t* out, std::uint64_t capacity, std::uint64_t* count) {
    auto* self = static_cast<FileSource*>(context);
    if (self->used == self->filled) {
      const ssize_t got = ::read(self->fd, self->buffer.data(), kChunk);
      if (got < 0) return 1;
      self->used = 0;
      self->filled = static_cast<std::size_t>(got);
    }
    const std::size_t n = std::min<std::uint64_t>(capacity, self->filled - self->used);
    if (n != 0) std::memcpy(out, self->buffer.data() + self->used, n);
    self->used += n;
    *count = n;
    return 0;
  }
};

// A runtime that offers nothing and keeps the restored state only until
// the next restore.
struct BenchRuntime final : varnell::checkpoint::RestoreRuntime {
  std::optional<varnell::checkpoint::RestoredState> last;
  std::expected<void, varnell::Error> acquireUse() override { return {}; }
  void releaseUse() noexcept override {}
  varnell::checkpoint::RestoreOffer offer() override { return {}; }
  std::expected<varnell::checkpoint::Established, varnell::Error> establish(
      varnell::checkpoint::RestoredState& state) override {
    last = std::move(state);
    return varnell::checkpoint::Established{last->checkpoint.checkpointGeneration, last->rebound.policyGeneration, 0};
  }
};

void BM_RestoreCheckpoint(benchmark::State& state) {
  if (gStreamFile == nullptr) {
    FakeSession session;
    fillSession(session);
    static TempFile file;
    FileSink sink(file.fd);
    CheckpointSinkV1 record{};
    record.struct_size = sizeof record;
    record.context = &sink;
    record.write = &FileSink::write;
    auto result = varnell::checkpoint::writeStream(session, varnell::checkpoint::testing::roomyLimits(kChunk), record);
    if (!result || !sink.flush()) {
      state.SkipWithError("export failed");
      return;
    }
    gStreamBytes = result->streamBytes;
    gStreamFile = &file;
  }
  const varnell::checkpoint::Limits limits = varnell::checkpoint::testing::roomyLimits(kChunk);
  varnell::checkpoint::RestoreParameters params;
  params.policy.workingDirectory = "/work";
  BenchRuntime runtime;
  for (auto _ : state) {
    if (::lseek(gStreamFile->fd, 0, SEEK_SET) != 0) std::abort();
    FileSource source(gStreamFile->fd);
    CheckpointSourceV1 record{};
    record.struct_size = sizeof record;
    record.context = &source;
    record.read = &FileSource::read;
    varnell::skills::SessionSkillBinding skills;
    varnell::checkpoint::RestoreOutcome outcome;
    varnell::checkpoint::readStream(outcome, runtime, params, skills, record, limits);
    if (outcome.error != varnell::Error::None) {
      state.SkipWithError("restore failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * gStreamBytes));
  state.counters["stream_bytes"] = static_cast<double>(gStreamBytes);
}
BENCHMARK(BM_RestoreCheckpoint)->Unit(benchmark::kMillisecond);

void BM_PlainRead(benchmark::State& state) {
  if (gStreamFile == nullptr) {
    state.SkipWithError("the restore runs first");
    return;
  }
  std::vector<char> chunk(kChunk);
  for (auto _ : state) {
    if (::lseek(gStreamFile->fd, 0, SEEK_SET) != 0) std::abort();
    std::uint64_t left = gStreamBytes;
    while (left != 0) {
      const std::size_t n = std::min<std::uint64_t>(left, kChunk);
      if (::read(gStreamFile->fd, chunk.data(), n) != static_cast<ssize_t>(n)) std::abort();
      left -= n;
    }
    benchmark::DoNotOptimize(chunk.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * gStreamBytes));
}
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const auto times = varnell::bench::runBenchmarks(argc, argv);
  if (!times) return 1;
  const auto exported = times->find(kExport);
  const auto plain = times->find(kPlain);
  if (exported != times->end() && plain != times->end() && plain->second > 0) {
    std::printf("\nRATIO export time / plain write time = %.2fx (%.2f ms vs %.2f ms for %llu bytes)\n",
                exported->second / plain->second, exported->second * 1e3, plain->second * 1e3,
                static_cast<unsigned long long>(gStreamBytes));
  }
  const auto restored = times->find(kRestore);
  const auto read = times->find(kPlainRead);
  if (restored != times->end() && read != times->end() && read->second > 0) {
    std::printf("RATIO restore time / plain read time = %.2fx (%.2f ms vs %.2f ms for %llu bytes)\n",
                restored->second / read->second, restored->second * 1e3, read->second * 1e3,
                static_cast<unsigned long long>(gStreamBytes));
  }
  return 0;
}
