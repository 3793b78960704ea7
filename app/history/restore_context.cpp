#include "app/history/restore_context.hpp"

#include <limits>
#include <new>
#include <stdexcept>

namespace persistence {

Restore Restore::plain(std::pmr::memory_resource* resource, const HistoryLimits& limits) noexcept {
  Restore r;
  r.self = resource;
  r.allocator = resource;
  r.limits = limits;
  r.copy = &plain::copy;
  r.copyReceipt = &plain::copy;
  r.alloc = &plain::alloc;
  r.append = &plain::append;
  r.free = &plain::free;
  r.freeText = &plain::freeText;
  r.reserveBytes = &plain::reserveBytes;
  r.releaseBytes = &plain::releaseBytes;
  return r;
}

namespace plain {
namespace {
std::pmr::memory_resource* resourceOf(void* self) {
  return static_cast<std::pmr::memory_resource*>(self);
}
}  // namespace

std::expected<state::Text, Error> copy(void* self, std::string_view bytes, std::uint64_t limit) {
  if (bytes.size() > limit) return std::unexpected(Error::ProjectionCapacity);
  try {
    return state::Text(bytes, std::pmr::polymorphic_allocator<char>(resourceOf(self)));
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  } catch (const std::length_error&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<state::Text, Error> alloc(void* self, std::size_t length) {
  try {
    return state::Text(length, '\0', std::pmr::polymorphic_allocator<char>(resourceOf(self)));
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  } catch (const std::length_error&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<void, Error> append(void*, GrowableText& text, std::string_view bytes,
                                  std::uint64_t limit) {
  const std::size_t length = text.size();
  if (limit < length || limit - length < bytes.size()) {
    return std::unexpected(Error::ProjectionCapacity);
  }
  if (bytes.size() > std::numeric_limits<std::size_t>::max() - length) {
    return std::unexpected(Error::OutOfMemory);
  }
  const std::size_t total = length + bytes.size();
  try {
    if (text.capacity() < total) {
      constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
      std::size_t grown = total;
      std::size_t extra = total / 2 + 128;
      grown = extra > kMax - grown ? kMax : grown + extra;
      text.reserve(grown);
    }
    text.insert(text.end(), bytes.begin(), bytes.end());
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  } catch (const std::length_error&) {
    return std::unexpected(Error::OutOfMemory);
  }
  return {};
}

void free(void*, state::Text& bytes) {
  bytes.clear();
  bytes.shrink_to_fit();
}

void freeText(void*, GrowableText& text) {
  text.clear();
  text.shrink_to_fit();
}

std::expected<void, Error> reserveBytes(void*, std::uint64_t) { return {}; }

void releaseBytes(void*, std::uint64_t) {}

}  // namespace plain
}  // namespace persistence
