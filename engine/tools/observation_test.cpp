#include "engine/tools/observation.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/base/test_support.hpp"

namespace varnell::tools::observe {
namespace {

using exec::WriteEvidence;
using exec::WriteEvidenceRecord;

constexpr std::string_view kArgs = R"({"command":"ls"})";
constexpr std::string_view kArgsSha = "4cf29611a66934862f29acfcc817e30b905c1ab73d5e65831413eb6b454d49db";
constexpr std::string_view kOkSha = "2689367b205c16ce32ed4200942b8b8b1e262dfc70d9bc9fbc77c49699a4f1df";
constexpr std::string_view kCallIdSha = "5d7963c4f471e142f5a72214a9666fb164718f9ba1066a7862ac1c5041887940";
constexpr std::string_view kHelloSha = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
const std::string kZeros(64, '0');

// Records what the sink, the gate and the boundary are told, and answers as
// configured.
struct Recorder {
  std::vector<std::string> records;
  std::vector<std::uint8_t> variants;
  std::vector<ObservedCall> observed;
  std::vector<std::pair<std::string, std::uint8_t>> boundary;
  std::vector<DispatchOutcome> gate;
  bool sinkAccepts = true;
  bool boundaryAccepts = true;
  std::uint8_t gateStatus = 0;

  static bool record(void* self, const ObservationRecord& r) {
    auto* me = static_cast<Recorder*>(self);
    me->records.push_back(observationJson(r));
    me->variants.push_back(observationVariant(r));
    return me->sinkAccepts;
  }
  static void observe(void* self, const ObservedCall& call) { static_cast<Recorder*>(self)->observed.push_back(call); }
  static bool finishBoundary(void* self, std::string_view sha, std::uint8_t cls) {
    auto* me = static_cast<Recorder*>(self);
    me->boundary.emplace_back(std::string(sha), cls);
    return me->boundaryAccepts;
  }
  static std::uint8_t finishGate(void* self, const exec::ProjectRequest&, const WriteEvidenceRecord&, bool,
                                 DispatchOutcome outcome) {
    auto* me = static_cast<Recorder*>(self);
    me->gate.push_back(outcome);
    return me->gateStatus;
  }
};

class ObservationTest : public ::testing::Test {
 protected:
  ObservationState makeState(bool withSink = true) {
    ObservationState state;
    if (withSink) state.context.sink = {&recorder, &Recorder::record, &Recorder::observe, true};
    state.context.boundary = {&recorder, &Recorder::finishBoundary};
    state.context.origin = 1;
    state.context.agentDepth = 2;
    state.callId = "call-1";
    state.requestedName = "bash";
    state.dispatchedName = "Bash";
    state.startMs = 0;  // far in the past: elapsed is the clock reading
    state.writeEvidence = &evidence;
    return state;
  }

  Recorder recorder;
  WriteEvidence evidence;
};

TEST_F(ObservationTest, StartRecordIsTheJournalLine) {
  ObservationState state = makeState();
  ASSERT_TRUE(startObservation(state, {kArgs, true, 2, true}));
  EXPECT_TRUE(state.started);
  EXPECT_EQ(state.arguments, kArgs);
  ASSERT_EQ(recorder.records.size(), 1u);
  EXPECT_EQ(recorder.variants[0], 16);
  EXPECT_EQ(recorder.records[0],
            std::string(R"({"dispatch_started":{"schema_version":"quillmarks-tool-observation-v2","id":"call-1",)"
                        R"("requested_name":"bash","dispatched_name":"Bash","origin":"speculative_prefetch",)"
                        R"("agent_depth":2,"input_bytes":16,"input_sha256":")") +
                std::string(kArgsSha) +
                R"(","replay":{"read_only":{}},"file_target_state":"regular_existing","within_root":true}})");
}

TEST_F(ObservationTest, RefusedStartLeavesTheObservationUnstarted) {
  recorder.sinkAccepts = false;
  ObservationState state = makeState();
  EXPECT_FALSE(startObservation(state, {kArgs, false, 0, true}));
  EXPECT_FALSE(state.started);
  EXPECT_FALSE(finishObservation(state, DispatchOutcome::succeeded, "", "ok"));
  EXPECT_EQ(recorder.records.size(), 1u);
  EXPECT_TRUE(recorder.boundary.empty());

  ObservationState noSink = makeState(false);
  EXPECT_TRUE(startObservation(noSink, {kArgs, false, 0, true}));
  EXPECT_TRUE(noSink.started);
}

// Elapsed time depends on the clock; the rest of the line is fixed.
std::string withoutElapsed(const std::string& line) {
  auto at = line.find("\"elapsed_ms\":");
  if (at == std::string::npos) return line;
  auto end = line.find(',', at);
  return line.substr(0, at) + "\"elapsed_ms\":N" + line.substr(end);
}

struct FinishCase {
  const char* label;
  DispatchOutcome outcome;
  std::string_view errorName;
  std::optional<std::string_view> result;
  std::uint8_t boundaryClass;
  std::string expected;  // the finish line with elapsed_ms as N
};

TEST_F(ObservationTest, FinishRecordAndBoundaryClassPerOutcome) {
  const std::string head =
      R"({"dispatch_finished":{"schema_version":"quillmarks-tool-observation-v2","id":"call-1",)"
      R"("requested_name":"bash","dispatched_name":"Bash","origin":"speculative_prefetch","agent_depth":2,)";
  const std::string tail = R"(,"effect":null,"effect_valid":true}})";
  const std::vector<FinishCase> cases = {
      {"success", DispatchOutcome::succeeded, "", "ok", 0,
       head + R"("outcome":"succeeded","error_code":null,"elapsed_ms":N,"result_present":true,)" +
           R"("result_bytes":2,"result_sha256":")" + std::string(kOkSha) + "\"" + tail},
      {"structured tool error", DispatchOutcome::tool_error, "StructuredToolError", "ok", 1,
       head + R"("outcome":"tool_error","error_code":"StructuredToolError","elapsed_ms":N,)" +
           R"("result_present":true,"result_bytes":2,"result_sha256":")" + std::string(kOkSha) + "\"" + tail},
      {"waiting for the user", DispatchOutcome::pending, "UiPending", std::nullopt, 2,
       head + R"("outcome":"pending","error_code":"UiPending","elapsed_ms":N,"result_present":false,)" +
           R"("result_bytes":0,"result_sha256":")" + kZeros + "\"" + tail},
      {"host failure", DispatchOutcome::host_failed, "HostToolFailed", "ok", 1,
       head + R"("outcome":"host_failed","error_code":"HostToolFailed","elapsed_ms":N,)" +
           R"("result_present":true,"result_bytes":2,"result_sha256":")" + std::string(kOkSha) + "\"" + tail},
      // A rejected or fatal call is reported to the boundary as a failure.
      {"host rejection", DispatchOutcome::host_rejected, "HostToolRejected", "ok", 1,
       head + R"("outcome":"host_rejected","error_code":"HostToolRejected","elapsed_ms":N,)" +
           R"("result_present":true,"result_bytes":2,"result_sha256":")" + std::string(kOkSha) + "\"" + tail},
      {"fatal", DispatchOutcome::host_fatal, "ExecutionBoundaryRejected", std::nullopt, 1,
       head + R"("outcome":"host_fatal","error_code":"ExecutionBoundaryRejected","elapsed_ms":N,)" +
           R"("result_present":false,"result_bytes":0,"result_sha256":")" + kZeros + "\"" + tail},
  };
  for (const FinishCase& c : cases) {
    SCOPED_TRACE(c.label);
    recorder = Recorder{};
    ObservationState state = makeState();
    ASSERT_TRUE(startObservation(state, {kArgs, false, 0, true}));
    state.boundaryAdmitted = true;
    EXPECT_TRUE(finishObservation(state, c.outcome, c.errorName, c.result));
    ASSERT_EQ(recorder.records.size(), 2u);
    EXPECT_EQ(recorder.variants[1], 17);
    EXPECT_EQ(withoutElapsed(recorder.records[1]), c.expected);
    ASSERT_EQ(recorder.boundary.size(), 1u);
    EXPECT_EQ(recorder.boundary[0].first, kCallIdSha);
    EXPECT_EQ(recorder.boundary[0].second, c.boundaryClass);
    ASSERT_EQ(recorder.observed.size(), 1u);
    EXPECT_EQ(recorder.observed[0].arguments, kArgs);
    EXPECT_EQ(recorder.observed[0].outcome, c.outcome);
    EXPECT_EQ(recorder.observed[0].resultText, c.result);
  }
}

TEST_F(ObservationTest, FinishesOnceAndUnwindClosesAnOpenObservation) {
  ObservationState state = makeState();
  ASSERT_TRUE(startObservation(state, {kArgs, false, 0, true}));
  EXPECT_TRUE(finishObservation(state, DispatchOutcome::succeeded, "", "ok"));
  EXPECT_FALSE(finishObservation(state, DispatchOutcome::succeeded, "", "ok"));
  unwindObservation(state);
  EXPECT_EQ(recorder.records.size(), 2u);

  recorder = Recorder{};
  ObservationState open = makeState();
  ASSERT_TRUE(startObservation(open, {kArgs, false, 0, true}));
  unwindObservation(open);
  EXPECT_TRUE(open.finished);
  ASSERT_EQ(recorder.records.size(), 2u);
  EXPECT_NE(recorder.records[1].find(R"("outcome":"host_fatal","error_code":"DispatchObservationUnwound")"),
            std::string::npos);
  EXPECT_NE(recorder.records[1].find(R"("result_present":false,"result_bytes":0)"), std::string::npos);
}

TEST_F(ObservationTest, RefusalsMakeTheFinishFalse) {
  exec::ProjectRequest* noRequest = nullptr;
  // The gate is handed the request only to pass on; the test's gate never reads it.
  const auto* someRequest = reinterpret_cast<const exec::ProjectRequest*>(&recorder);

  struct Case {
    const char* label;
    bool gate;
    const exec::ProjectRequest* request;
    std::uint8_t gateStatus;
    bool sinkAccepts;
    bool boundaryAccepts;
    bool expected;
    std::size_t finishRecords;
  };
  const std::vector<Case> cases = {
      {"all accept", true, someRequest, 0, true, true, true, 1},
      {"gate without a project request sends nothing", true, noRequest, 0, true, true, false, 0},
      {"gate refuses", true, someRequest, 1, true, true, false, 1},
      {"sink refuses", false, nullptr, 0, false, true, false, 1},
      {"boundary refuses", false, nullptr, 0, true, false, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    recorder = Recorder{};
    ObservationState state = makeState();
    if (c.gate) state.context.projectGate = {&recorder, &Recorder::finishGate, true};
    state.projectRequest = c.request;
    ASSERT_TRUE(startObservation(state, {kArgs, false, 0, true}));
    state.boundaryAdmitted = true;
    recorder.gateStatus = c.gateStatus;
    recorder.sinkAccepts = c.sinkAccepts;
    recorder.boundaryAccepts = c.boundaryAccepts;
    EXPECT_EQ(finishObservation(state, DispatchOutcome::succeeded, "", "ok"), c.expected);
    EXPECT_EQ(recorder.records.size() - 1, c.finishRecords);
    EXPECT_TRUE(recorder.observed.size() <= 1u);
    if (!c.sinkAccepts) {
      EXPECT_TRUE(recorder.observed.empty());
    }
  }
}

class ReobservationTest : public ::testing::Test {
 protected:
  void write(const std::string& path, std::string_view bytes) {
    varnell::testing::writeText(path, std::string(bytes));
  }
  WriteEvidence evidenceFor(const std::string& path, std::uint64_t beforeBytes, std::string_view beforeSha) {
    WriteEvidence e;
    e.targetPath = path;
    e.record.target = true;
    e.record.beforeState = WriteEvidenceRecord::kKnown;
    e.record.beforeBytes = beforeBytes;
    std::copy(beforeSha.begin(), beforeSha.end(), e.record.beforeSha256.begin());
    return e;
  }
  static std::string sha(const WriteEvidenceRecord& r) { return {r.afterSha256.data(), r.afterSha256.size()}; }

  varnell::testing::TempDir dir{"varnell-observe-"};
};

TEST_F(ReobservationTest, AfterStateOfTheWrittenFile) {
  const std::string file = dir / "a.txt";
  write(file, "hello");
  const std::string link = dir / "link";
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);

  struct Case {
    const char* label;
    std::string path;
    std::uint64_t beforeBytes;
    std::string beforeSha;
    std::uint8_t state;
    std::uint64_t afterBytes;
    std::string afterSha;
  };
  const std::vector<Case> cases = {
      {"same bytes", file, 5, std::string(kHelloSha), WriteEvidenceRecord::kUnchanged, 5, std::string(kHelloSha)},
      {"same size, other bytes", file, 5, kZeros, WriteEvidenceRecord::kChanged, 5, std::string(kHelloSha)},
      {"other size: not read", file, 3, std::string(kHelloSha), WriteEvidenceRecord::kChanged, 5, kZeros},
      {"symbolic link", link, 5, std::string(kHelloSha), WriteEvidenceRecord::kUnobserved, 0, kZeros},
      {"missing file", dir / "gone", 5, std::string(kHelloSha), WriteEvidenceRecord::kUnobserved, 0, kZeros},
      {"directory", dir.path(), 5, std::string(kHelloSha), WriteEvidenceRecord::kUnobserved, 0, kZeros},
      {"no path", "", 5, std::string(kHelloSha), WriteEvidenceRecord::kUnobserved, 0, kZeros},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    WriteEvidence e = evidenceFor(c.path, c.beforeBytes, c.beforeSha);
    reobserveWriteTarget(e);
    EXPECT_EQ(e.record.afterState, c.state);
    EXPECT_EQ(e.record.afterBytes, c.afterBytes);
    EXPECT_EQ(sha(e.record), c.afterSha);
    EXPECT_TRUE(e.record.taken);
    EXPECT_TRUE(e.record.target);
  }
}

TEST_F(ReobservationTest, FinishWritesTheEffectOnce) {
  const std::string file = dir / "new.txt";
  write(file, "hello");
  Recorder recorder;
  ObservationState state;
  state.context.sink = {&recorder, &Recorder::record, nullptr, true};
  state.callId = "c";
  state.requestedName = "Write";
  state.dispatchedName = "Write";
  WriteEvidence e;
  e.targetPath = file;
  e.record.target = true;  // a new file: before state missing, 0 bytes
  e.keep = false;
  state.writeEvidence = &e;
  ASSERT_TRUE(startObservation(state, {"{}", false, 1, true}));
  ASSERT_TRUE(finishObservation(state, DispatchOutcome::succeeded, "", "done"));
  ASSERT_EQ(recorder.records.size(), 2u);
  const std::string effect = R"("effect":{"file_mutation_v1":{"path_sha256":")" + kZeros +
                             R"(","before_state":"missing","before_sha256":")" + kZeros +
                             R"(","after_sha256":")" + kZeros +
                             R"(","before_bytes":0,"after_bytes":5,"change":"changed"}},"effect_valid":false}})";
  EXPECT_TRUE(recorder.records[1].ends_with(effect)) << recorder.records[1];
  EXPECT_NE(recorder.records[0].find(R"("file_target_state":"missing")"), std::string::npos);
}

TEST_F(ReobservationTest, FifoInTheTargetsPlaceDoesNotHang) {
  const std::string fifo = dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Nobody ever opens the write end: a blocking open would wait forever.
  EXPECT_EXIT(
      {
        ::alarm(60);
        WriteEvidence e;
        e.targetPath = fifo;
        e.record.target = true;
        reobserveWriteTarget(e);
        std::_Exit(e.record.afterState == WriteEvidenceRecord::kUnobserved ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace varnell::tools::observe
