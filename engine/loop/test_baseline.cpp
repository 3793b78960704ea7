#include "engine/loop/test_baseline.hpp"

#include <array>

#include "engine/verify/test_files.hpp"

namespace varnell::agent {

namespace {

constexpr std::uint64_t kLocateCap = 65536;
constexpr std::uint64_t kHeadCap = 4096;
constexpr std::uint64_t kStatusCap = 4194304;

std::string_view trimmed(std::string_view line) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\n')) {
    line.remove_suffix(1);
  }
  while (!line.empty() && (line.front() == ' ' || line.front() == '\r')) line.remove_prefix(1);
  return line;
}

using test_evidence::GitCapture;

}  // namespace

std::expected<gates::TestBaseline, Error> takeTestBaseline(
    std::string_view workspace, const std::atomic<std::uint8_t>* cancel) {
  gates::TestBaseline baseline;
  auto run = [&](std::string_view directory, std::span<const std::string_view> arguments,
                 std::uint64_t cap) -> std::expected<GitCapture, Error> {
    std::expected<GitCapture, Error> result =
        test_evidence::runGitCapture(directory, arguments, cancel, cap);
    if (!result && result.error() == Error::Aborted) return GitCapture{};  // counts as not run
    return result;
  };

  const std::array<std::string_view, 3> locate = {"rev-parse", "--show-toplevel",
                                                  "--show-prefix"};
  std::expected<GitCapture, Error> where = run(workspace, locate, kLocateCap);
  if (!where) return std::unexpected(where.error());
  if (where->kind == GitCapture::Kind::failed) {
    baseline.coverage = gates::TestCoverage::no_git;
    return baseline;
  }
  if (where->kind == GitCapture::Kind::notRun) {
    baseline.coverage = gates::TestCoverage::git_failed;
    return baseline;
  }
  const std::string_view output = where->output;
  const std::size_t firstEnd = output.find('\n');
  baseline.topLevel = trimmed(output.substr(0, firstEnd));
  if (firstEnd != std::string_view::npos) {
    const std::string_view rest = output.substr(firstEnd + 1);
    baseline.prefix = trimmed(rest.substr(0, rest.find('\n')));
  }

  const std::array<std::string_view, 4> head = {"rev-parse", "--verify", "--quiet",
                                                "HEAD^{commit}"};
  std::expected<GitCapture, Error> commit = run(baseline.topLevel, head, kHeadCap);
  if (!commit) return std::unexpected(commit.error());
  if (commit->kind == GitCapture::Kind::notRun) {
    baseline.coverage = gates::TestCoverage::git_failed;
    return baseline;
  }
  if (commit->kind == GitCapture::Kind::output) baseline.headCommit = trimmed(commit->output);

  const std::string_view pathspec =
      baseline.prefix.empty() ? std::string_view(":/") : std::string_view(baseline.prefix);
  const std::array<std::string_view, 7> status = {
      "status", "--porcelain=v1", "-z", "-uall", "--no-renames", "--", pathspec};
  std::expected<GitCapture, Error> listing = run(baseline.topLevel, status, kStatusCap);
  if (!listing) return std::unexpected(listing.error());
  if (listing->kind != GitCapture::Kind::output) {
    baseline.coverage = gates::TestCoverage::git_failed;
    return baseline;
  }
  if (listing->output.size() >= kStatusCap) baseline.overflow = true;

  std::string_view entries = listing->output;
  while (!entries.empty()) {
    const std::size_t end = entries.find('\0');
    const std::string_view entry = entries.substr(0, end);
    entries = end == std::string_view::npos ? std::string_view{} : entries.substr(end + 1);
    if (entry.size() < 4 || entry[0] == 'D' || entry[1] == 'D') continue;
    const std::string_view path = entry.substr(3);
    if (!test_evidence::isTestFileName(path)) continue;
    if (baseline.testFiles.size() == kMaxBaselineTestFiles) {
      baseline.overflow = true;
      break;
    }
    test_evidence::BoundedFile file = test_evidence::readFileBounded(baseline.topLevel, path);
    using Kind = test_evidence::BoundedFile::Kind;
    if (file.kind == Kind::missing) continue;
    if (file.kind != Kind::content) {
      baseline.overflow = true;
      continue;
    }
    baseline.testFiles.push_back({std::string(path), std::move(file.content)});
  }
  return baseline;
}

}  // namespace varnell::agent
