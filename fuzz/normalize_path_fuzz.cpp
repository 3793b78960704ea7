// Path normalisation of paths a model names in tool arguments.
//
// Input: a flags byte (bit 0 resolve; bits 1-2 the home folder: none, a
// fixed one, or a piece of the input; bits 3-4 the base: none (the current
// folder), "/", a fixed one, or a piece of the input), the pieces, then the
// path.
//
// Properties of every normalised path:
//  - no empty, "." or ".." component, no trailing slash (the root aside),
//    no NUL;
//  - resolved against an absolute base it is absolute;
//  - a relative path without ".." components and without "~" stays inside
//    its base;
//  - normalising it again changes nothing (for results that the trimming
//    and the "~" expansion leave alone).
#include <algorithm>
#include <string>
#include <string_view>

#include "engine/permissions/mutations.hpp"
#include "fuzz/fuzz_support.hpp"

namespace {

using harrowby::fuzz::check;

bool hasBadComponent(std::string_view path) {
  if (path == "/") return false;
  std::string_view rest = path;
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  for (;;) {
    const std::size_t end = rest.find('/');
    const std::string_view piece = rest.substr(0, end);
    if (piece.empty() || piece == "." || piece == "..") return true;
    if (end == std::string_view::npos) return false;
    rest.remove_prefix(end + 1);
  }
}

bool hasDotDot(std::string_view path) {
  for (std::size_t start = 0;;) {
    const std::size_t end = path.find('/', start);
    if (path.substr(start, end - start) == "..") return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

bool normalisedAbsolute(std::string_view path) {
  return !path.empty() && path.front() == '/' && !hasBadComponent(path) &&
         harrowby::fuzz::trimmed(path) == path;
}

// The home and working folders come from the environment and getcwd: C
// strings, never holding a NUL.
std::string_view cString(std::string_view piece, std::string& storage) {
  storage.assign(piece);
  std::replace(storage.begin(), storage.end(), '\0', '_');
  return storage;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 64 * 1024) return 0;
  harrowby::fuzz::Input input(data, size);
  const std::uint8_t flags = input.byte();
  const bool resolve = (flags & 1) != 0;
  std::string homeText, baseText;
  std::string_view home;
  switch ((flags >> 1) & 3) {
    case 0:
      home = "";
      break;
    case 1:
      home = "/home/fuzz";
      break;
    default:
      home = cString(input.piece(), homeText);
      break;
  }
  std::string_view base;
  switch ((flags >> 3) & 3) {
    case 0:
      base = "";
      break;
    case 1:
      base = "/";
      break;
    case 2:
      base = "/work/project dir";
      break;
    default:
      base = cString(input.piece(), baseText);
      break;
  }
  const std::string_view path = input.rest();

  auto result = varnell::mutations::normalizePath(path, home, base, resolve);
  if (!result) return 0;
  const std::string& out = *result;
  check(out.find('\0') == std::string::npos, "a normalised path holds a NUL", out);
  check(!out.empty(), "a normalised path is empty", path);
  const bool userBase = ((flags >> 3) & 3) == 3;
  const bool userHome = ((flags >> 1) & 3) >= 2;
  if (!userBase && !userHome) {
    check(out == "." || !hasBadComponent(out), "a normalised path keeps an empty, . or .. component", out);
  }
  const std::string_view given = harrowby::fuzz::trimmed(path);
  const bool tilde = given == "~" || given.starts_with("~/");
  if (resolve && (base.empty() || normalisedAbsolute(base)) && (!tilde || normalisedAbsolute(home))) {
    check(out.front() == '/', "a resolved path is not absolute", out);
    check(!hasBadComponent(out), "a resolved path keeps an empty, . or .. component", out);
    if (!base.empty() && !given.empty() && given.front() != '/' && !tilde && !hasDotDot(given)) {
      const std::string inside = base == "/" ? std::string("/") : std::string(base) + "/";
      check(out == base || out.starts_with(inside), "a relative path without .. left its base", out);
    }
  }
  if (harrowby::fuzz::trimmed(out) == out && !out.starts_with("~") &&
      (!userBase || normalisedAbsolute(base))) {
    auto again = varnell::mutations::normalizePath(out, home, base, resolve);
    check(again.has_value() && *again == out, "normalising a normalised path changed it", out);
  }
  return 0;
}
