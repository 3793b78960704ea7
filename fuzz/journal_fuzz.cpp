// The run journal on file bytes: replay, and Journal::open on a state folder
// holding those bytes (and, when the input says so, a lease record).
//
// Input: a flags byte (bit 0 recover, bit 1 a lease record follows as a
// piece, bit 2 record a tool dispatch and finish the run after a successful
// open), then the journal's bytes.
//
// Properties:
//  - every integer the replay reads is the number written: integerValue
//    agrees with the decimal text, or refuses exactly the texts beyond the
//    signed 128-bit range;
//  - a journal that replays has one line per sequence number, each line's
//    sequence being its index;
//  - a clean journal (it replays, ends with a line feed, no lease left
//    behind, no unfinished run unless recovering) opens;
//  - whatever an open leaves in the file replays, with this run active, and
//    the next sequence the journal writes is the count of its lines; after
//    the run's events and end it replays with no run active.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "engine/base/int128.hpp"
#include "engine/base/tool_digest.hpp"
#include "engine/run/journal.hpp"
#include "engine/run/journal_replay.hpp"
#include "engine/tools/observation.hpp"
#include "fuzz/fuzz_support.hpp"

namespace {

using harrowby::fuzz::check;
using varnell::i128;
using varnell::u128;
using varnell::tools::CanonicalValue;
using Kind = CanonicalValue::Kind;
namespace journal = varnell::journal;

constexpr std::string_view kSession = "0123456789abcdef01234567";

std::string decimal(i128 value) {
  const bool negative = value < 0;
  u128 magnitude = negative ? static_cast<u128>(0) - static_cast<u128>(value) : static_cast<u128>(value);
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(magnitude % 10)));
    magnitude /= 10;
  } while (magnitude != 0);
  return negative ? "-" + digits : digits;
}

// An integer literal ("-"? digits) whose value lies outside the signed
// 128-bit range.
bool beyond128Bits(std::string_view text) {
  const bool negative = !text.empty() && text.front() == '-';
  std::string_view digits = negative ? text.substr(1) : text;
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  const std::string_view limit =
      negative ? "170141183460469231731687303715884105728" : "170141183460469231731687303715884105727";
  return digits.size() > limit.size() || (digits.size() == limit.size() && digits > limit);
}

bool isIntegerLiteral(std::string_view text) {
  std::string_view digits = !text.empty() && text.front() == '-' ? text.substr(1) : text;
  if (digits.empty()) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

void checkIntegers(const CanonicalValue& value) {
  const std::optional<i128> read = journal::integerValue(value);
  if (value.kind == Kind::integer) {
    check(read.has_value() && *read == value.integer, "a 64-bit integer reads as another value",
          std::to_string(value.integer));
  } else if (value.kind == Kind::numberText && isIntegerLiteral(value.text)) {
    if (beyond128Bits(value.text)) {
      check(!read.has_value(), "an integer beyond 128 bits was read", value.text);
    } else {
      check(read.has_value(), "an integer within 128 bits was refused", value.text);
      std::string expected(value.text);
      if (expected == "-0") expected = "0";
      check(decimal(*read) == expected, "an integer reads as another value", value.text);
    }
  } else {
    check(!read.has_value(), "a value that is no integer literal was read as one", value.text);
  }
  for (const CanonicalValue& item : value.items) checkIntegers(item);
}

std::vector<std::string_view> linesOf(std::string_view data) {
  std::vector<std::string_view> lines;
  std::size_t at = 0;
  while (at < data.size()) {
    std::size_t end = data.find('\n', at);
    if (end == std::string_view::npos) end = data.size();
    if (end > at) lines.push_back(data.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

void checkReplayed(std::string_view data, const journal::ReplayResult& result) {
  const std::vector<std::string_view> lines = linesOf(data);
  check(result.lineCount == lines.size(), "the replay counted another number of lines", data);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto parsed = varnell::tools::parseCanonicalJson(lines[i]);
    check(parsed.has_value(), "a replayed line does not parse", lines[i]);
    const CanonicalValue* sequence = varnell::tools::findMember(parsed->root, "sequence");
    check(sequence != nullptr && sequence->kind == Kind::integer &&
              sequence->integer == static_cast<std::int64_t>(i),
          "a replayed line's sequence is not its index", lines[i]);
  }
  check(result.abandoned.has_value() == result.tracker.active(), "an active run was not reported", data);
}

std::string readFile(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

void writeFile(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  check(fd >= 0, "cannot write a scratch file", path);
  check(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()), "short write", path);
  ::close(fd);
}

std::string observation(bool started) {
  if (started) {
    varnell::tools::observe::DispatchStarted record;
    record.callId = "toolu_fuzz";
    record.requestedName = "Read";
    record.dispatchedName = "Read";
    return varnell::tools::observe::observationJson(record);
  }
  varnell::tools::observe::DispatchFinished record;
  record.callId = "toolu_fuzz";
  record.requestedName = "Read";
  record.dispatchedName = "Read";
  return varnell::tools::observe::observationJson(record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  harrowby::fuzz::log_capture::install();
  if (size > 1024 * 1024) return 0;
  harrowby::fuzz::Input input(data, size);
  const std::uint8_t flags = input.byte();
  const bool recover = (flags & 1) != 0;
  const bool withLease = (flags & 2) != 0;
  const bool runEvents = (flags & 4) != 0;
  const std::string_view lease = withLease ? input.piece() : std::string_view();
  const std::string_view bytes = input.rest();

  for (std::string_view line : linesOf(bytes)) {
    if (auto parsed = varnell::tools::parseCanonicalJson(line); parsed && !parsed->overLimits) {
      checkIntegers(parsed->root);
    }
  }
  auto replayed = journal::replay(bytes, kSession);
  if (replayed) checkReplayed(bytes, *replayed);

  const std::string& directory = harrowby::fuzz::scratchDirectory();
  harrowby::fuzz::clearDirectory(directory);
  const std::string journalPath = directory + "/" + std::string(journal::kJournalFileName);
  if (!bytes.empty()) writeFile(journalPath, bytes);
  if (withLease) writeFile(directory + "/" + std::string(journal::kLockFileName), lease);

  journal::RunStartReport report;
  journal::RunStart start;
  start.prompt_present = true;
  start.report = &report;
  start.recover = recover;
  auto opened = journal::Journal::open(directory, kSession, start);
  const bool clean = replayed.has_value() && (bytes.empty() || bytes.back() == '\n') && !withLease &&
                     (recover || !replayed->tracker.active());
  if (clean && linesOf(bytes).size() > 0) {
    check(opened.has_value(), "a clean journal did not open",
          std::string(opened ? "" : varnell::errorName(opened.error())) + " " + std::string(bytes));
  }
  if (opened) {
    const std::string written = readFile(journalPath);
    auto after = journal::replay(written, kSession);
    check(after.has_value(), "the journal an open left behind does not replay", written);
    checkReplayed(written, *after);
    check(after->tracker.active(), "the opened run is not active in its journal", written);
    check(opened->nextSequence() == after->lineCount, "the next sequence is not the line count", written);
    if (runEvents) {
      check(opened->recordObservation(observation(true)).has_value(), "a dispatch start was refused");
      check(opened->recordObservation(observation(false)).has_value(), "a dispatch finish was refused");
      check(opened->finishRun("end_turn").has_value(), "the run did not finish");
      const std::string finished = readFile(journalPath);
      auto last = journal::replay(finished, kSession);
      check(last.has_value(), "a finished journal does not replay", finished);
      checkReplayed(finished, *last);
      check(!last->tracker.active(), "a finished run is still active", finished);
    }
  }
  harrowby::fuzz::log_capture::take();
  return 0;
}
