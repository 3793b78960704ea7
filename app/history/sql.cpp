#include "app/history/sql.hpp"

#include <cmath>
#include <limits>

#include "engine/base/text.hpp"

namespace sql {

std::optional<std::uint64_t> parameterBytes(std::span<const Value> values, std::uint64_t total) {
  for (const Value& value : values) {
    switch (value.tag) {
      case Value::Tag::null_value:
      case Value::Tag::integer:
        break;
      case Value::Tag::real:
        if (!std::isfinite(value.real)) return std::nullopt;
        break;
      case Value::Tag::text:
        if (value.bytes.find('\0') != std::string_view::npos || !varnell::text::isValidUtf8(value.bytes)) {
          return std::nullopt;
        }
        [[fallthrough]];
      case Value::Tag::blob:
        if (value.bytes.size() > std::numeric_limits<std::uint64_t>::max() - total) return std::nullopt;
        total += value.bytes.size();
        break;
    }
  }
  return total;
}

}  // namespace sql
