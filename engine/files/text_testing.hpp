// Texts the file tools' tests read, write and diff.
#pragma once

#include <cstddef>
#include <string>

namespace varnell::files::testing {

// `count` lines of `width` bytes each, line feed included; line i starts
// with "i:" (numbered from 1) and is filled up with "x".
inline std::string linesOf(std::size_t count, std::size_t width) {
  std::string out;
  out.reserve(count * width);
  for (std::size_t i = 0; i < count; ++i) {
    std::string line = std::to_string(i + 1) + ":";
    line.resize(width - 1, 'x');
    out += line + "\n";
  }
  return out;
}

}  // namespace varnell::files::testing
