// Tool calls started while the model's reply is still streaming. Each runs
// on its own thread; the tool round later adopts its result instead of
// running the call again. Whatever happens to the reply (a failed stream, a
// re-send, a refused candidate, an abort), the threads are joined before
// their records go: reset() and the destructor both wait for every call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace varnell::agent {

// What a finished call hands the tool round.
struct EarlyResult {
  std::string content;
  bool isError = false;
  // Files the call captured its output into; removed when the call is
  // discarded without being adopted.
  std::vector<std::string> captureFiles;
};

// The checks and the runner of an early start; every check left empty
// counts as passed except `run`, without which nothing starts early.
struct EarlyStartHooks {
  bool hasPreToolUseHooks = false;
  // True when the call must be confirmed by the user.
  std::function<bool(std::string_view id, std::string_view name)> mustConfirm;
  // The tool's flags word when the run knows the tool (bit 24: may start
  // early); nothing when it does not.
  std::function<std::optional<std::uint32_t>(std::string_view name)> toolFlags;
  bool hasToolLookup = false;
  // The canonical arguments text, or nothing when the input cannot be
  // canonicalised.
  std::function<std::optional<std::string>(std::string_view input)> canonicalArguments;
  std::function<bool(std::string_view name, std::string_view canonical)> mayRunConcurrently;
  std::function<bool(std::string_view name, std::string_view canonical)> permissionAllows;
  std::function<EarlyResult(const std::string& id, const std::string& name,
                            const std::string& canonical)>
      run;
};

class StreamedToolRuns {
 public:
  StreamedToolRuns() = default;
  StreamedToolRuns(const StreamedToolRuns&) = delete;
  StreamedToolRuns& operator=(const StreamedToolRuns&) = delete;
  ~StreamedToolRuns() { reset(); }

  // Starts the call on its own thread.
  void start(std::string id, std::string name, std::string canonical,
             const std::function<EarlyResult(const std::string&, const std::string&,
                                             const std::string&)>& run);

  // Waits for the call with `id` and takes its result; nothing when no call
  // with that id was started (or it was already taken).
  std::optional<EarlyResult> take(std::string_view id);

  // Joins every call, removes the capture files of results nobody took and
  // forgets them all.
  void reset();

  std::size_t size() const;

 private:
  struct Entry {
    std::string id;
    std::string name;
    std::string canonical;
    std::optional<EarlyResult> result;
    std::thread thread;
    bool taken = false;
  };
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Entry>> entries_;
};

}  // namespace varnell::agent
