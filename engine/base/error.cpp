#include "engine/base/error.hpp"

namespace varnell {

std::string_view errorName(Error error) noexcept {
  switch (error) {
    case Error::None:
      return "None";
#define VARNELL_ERROR_CASE(name) \
  case Error::name:              \
    return #name;
    VARNELL_ERRORS(VARNELL_ERROR_CASE)
#undef VARNELL_ERROR_CASE
  }
  return "Unknown";
}

}  // namespace varnell
