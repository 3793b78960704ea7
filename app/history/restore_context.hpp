// The restore context: the limits and the operations through which a
// restore obtains every text that outlives it and charges every fixed size.
// The product runtime passes operations that charge a task's byte budget; a
// dry run passes the plain operations below, which only bound lengths and
// allocate from the memory resource given as self.
#pragma once

#include <cstdint>
#include <expected>
#include <memory_resource>
#include <string_view>
#include <vector>

#include "app/history/candidate.hpp"
#include "app/history/validation.hpp"
#include "app/runtime/state.hpp"

namespace persistence {

using GrowableText = std::pmr::vector<char>;

// Texts handed out by copy, copyReceipt and alloc come from `allocator`, so
// that moving them into restored records never copies them again.
struct Restore {
  void* self = nullptr;
  std::pmr::memory_resource* allocator = nullptr;
  HistoryLimits limits;
  std::expected<state::Text, Error> (*copy)(void* self, std::string_view bytes,
                                            std::uint64_t limit) = nullptr;
  std::expected<state::Text, Error> (*copyReceipt)(void* self, std::string_view bytes,
                                                   std::uint64_t limit) = nullptr;
  std::expected<state::Text, Error> (*alloc)(void* self, std::size_t length) = nullptr;
  std::expected<void, Error> (*append)(void* self, GrowableText& text, std::string_view bytes,
                                       std::uint64_t limit) = nullptr;
  void (*free)(void* self, state::Text& bytes) = nullptr;
  void (*freeText)(void* self, GrowableText& text) = nullptr;
  std::expected<void, Error> (*reserveBytes)(void* self, std::uint64_t count) = nullptr;
  void (*releaseBytes)(void* self, std::uint64_t count) = nullptr;

  // A context of the plain operations over `resource`.
  static Restore plain(std::pmr::memory_resource* resource, const HistoryLimits& limits) noexcept;
};

// The plain operations; self is a std::pmr::memory_resource.
namespace plain {
// ProjectionCapacity, allocating nothing, when the text is longer than the
// limit; an empty text allocates nothing.
std::expected<state::Text, Error> copy(void* self, std::string_view bytes, std::uint64_t limit);
std::expected<state::Text, Error> alloc(void* self, std::size_t length);
// ProjectionCapacity when the result would pass the limit; a capacity below
// the new length L + n grows to exactly (L + n) + (L + n) / 2 + 128.
std::expected<void, Error> append(void* self, GrowableText& text, std::string_view bytes,
                                  std::uint64_t limit);
void free(void* self, state::Text& bytes);
void freeText(void* self, GrowableText& text);
std::expected<void, Error> reserveBytes(void* self, std::uint64_t count);
void releaseBytes(void* self, std::uint64_t count);
}  // namespace plain

}  // namespace persistence
