// The stored JSON form of run inputs and submissions (history rows).
//
// Input: a selector byte (bit 0: a submission instead of a run input), then
// the JSON text.
//
// Properties:
//  - a text the reader accepts is written back in the one stored form, and
//    reading that form gives the same form again;
//  - a restore either succeeds or refuses with TaskStoreCorrupt or
//    ProjectionCapacity, and leaves nothing allocated when it refuses;
//  - a restored input projects into a form that restores to itself, and its
//    release returns every buffer.
#include <memory_resource>
#include <string>

#include "app/history/run_input.hpp"
#include "fuzz/fuzz_support.hpp"

namespace {

using harrowby::fuzz::check;

class CountingResource : public std::pmr::memory_resource {
 public:
  std::size_t live = 0;

 private:
  void* do_allocate(std::size_t bytes, std::size_t align) override {
    ++live;
    return std::pmr::new_delete_resource()->allocate(bytes, align);
  }
  void do_deallocate(void* p, std::size_t bytes, std::size_t align) override {
    --live;
    std::pmr::new_delete_resource()->deallocate(p, bytes, align);
  }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
    return this == &other;
  }
};

persistence::HistoryLimits limits() {
  persistence::HistoryLimits l;
  l.max_text_bytes = 64;
  l.max_field_bytes = 16;
  return l;
}

void runInput(std::string_view json) {
  persistence::Arena arena;
  auto wire = persistence::readRunInputJson(arena, json);
  if (!wire) return;
  const std::string form = persistence::writeRunInputJson(*wire);
  persistence::Arena again;
  auto reread = persistence::readRunInputJson(again, form);
  check(reread.has_value(), "stored form reads back", form);
  check(persistence::writeRunInputJson(*reread) == form, "stored form is stable", form);

  CountingResource resource;
  persistence::Restore context = persistence::Restore::plain(&resource, limits());
  auto restored = persistence::restoreRunInput(context, *wire);
  if (!restored) {
    check(restored.error() == persistence::Error::TaskStoreCorrupt ||
              restored.error() == persistence::Error::ProjectionCapacity,
          "restore refuses with a stored-data error", form);
    check(resource.live == 0, "a refused restore leaves nothing", form);
    return;
  }
  persistence::Arena projected;
  auto wireAgain = persistence::projectInput(projected, *restored);
  check(wireAgain.has_value(), "restored input projects", form);
  const std::string first = persistence::writeRunInputJson(*wireAgain);
  auto second = persistence::restoreRunInput(context, *wireAgain);
  check(second.has_value(), "projected input restores", first);
  persistence::Arena projectedAgain;
  check(persistence::writeRunInputJson(*persistence::projectInput(projectedAgain, *second)) == first,
        "projection and restore agree", first);
  persistence::deinitRestoredRunInput(context, *second);
  persistence::deinitRestoredRunInput(context, *restored);
  check(resource.live == 0, "release returns every buffer", form);
}

void submission(std::string_view json) {
  persistence::Arena arena;
  auto wire = persistence::readSubmissionJson(arena, json);
  if (!wire) return;
  const std::string form = persistence::writeSubmissionJson(*wire);
  persistence::Arena again;
  auto reread = persistence::readSubmissionJson(again, form);
  check(reread.has_value() && persistence::writeSubmissionJson(*reread) == form,
        "stored submission form is stable", form);
  auto restored = persistence::restoreSubmission(*wire);
  if (!restored) {
    check(restored.error() == persistence::Error::TaskStoreCorrupt, "submission refusal", form);
    return;
  }
  auto restoredAgain = persistence::restoreSubmission(persistence::projectSubmission(*restored));
  check(restoredAgain.has_value() && restoredAgain->operation_id.view() ==
                                         restored->operation_id.view(),
        "submission projects and restores", form);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  harrowby::fuzz::Input input(data, size);
  const bool isSubmission = input.flag();
  const std::string_view json = input.rest();
  if (isSubmission) {
    submission(json);
  } else {
    runInput(json);
  }
  return 0;
}
