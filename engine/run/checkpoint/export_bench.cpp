// Checkpoint export against a plain write: a 10,000-message session (every
// block kind) written through a sink that stores the stream in a temporary
// file in 64 KiB chunks, against writing the same number of bytes in the
// same chunks. Prints the ratio of the two times at the end.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/base/bench_support.hpp"
#include "engine/run/checkpoint/checkpoint_testing.hpp"
#include "engine/run/checkpoint/writer.hpp"

namespace {

using varnell::checkpoint::testing::FakeSession;
namespace conversation = varnell::conversation;
namespace content = varnell::content;

constexpr const char* kExport = "BM_ExportCheckpoint";
constexpr const char* kPlain = "BM_PlainWrite";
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
  return 0;
}
