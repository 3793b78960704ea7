#include "engine/loop/json_repair.hpp"

#include <cstddef>

#include "engine/base/text.hpp"

namespace varnell::repair {
namespace {

constexpr bool isJsonSpace(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

constexpr bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

constexpr bool isHexDigit(char c) noexcept {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::size_t firstOpener(std::string_view text) noexcept { return text.find_first_of("{["); }

// A grammar-exact, non-recursive JSON validator.
class Validator {
 public:
  explicit Validator(std::string_view text) : text_(text) {}

  bool run() {
    skipSpace();
    for (;;) {
      // A value is expected here.
      if (atEnd()) return false;
      const char c = text_[pos_];
      if (c == '{' || c == '[') {
        ++pos_;
        skipSpace();
        const char closer = c == '{' ? '}' : ']';
        if (!atEnd() && text_[pos_] == closer) {
          ++pos_;  // an empty container is a finished value
        } else {
          open_.push_back(c);
          if (c == '{' && !memberName()) return false;
          continue;
        }
      } else if (!scalar()) {
        return false;
      }
      // A value has ended: close containers, or find the next element.
      for (;;) {
        skipSpace();
        if (open_.empty()) return atEnd();
        if (atEnd()) return false;
        const char top = open_.back();
        const char next = text_[pos_];
        if (next == ',') {
          ++pos_;
          skipSpace();
          if (top == '{' && !memberName()) return false;
          break;
        }
        if (next != (top == '{' ? '}' : ']')) return false;
        ++pos_;
        open_.pop_back();
      }
    }
  }

 private:
  bool atEnd() const noexcept { return pos_ >= text_.size(); }

  void skipSpace() noexcept {
    while (!atEnd() && isJsonSpace(text_[pos_])) ++pos_;
  }

  bool consume(char c) noexcept {
    if (atEnd() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  // A member name, white space, ':' and white space.
  bool memberName() noexcept {
    if (!string()) return false;
    skipSpace();
    if (!consume(':')) return false;
    skipSpace();
    return true;
  }

  bool scalar() noexcept {
    const char c = text_[pos_];
    if (c == '"') return string();
    if (c == '-' || isDigit(c)) return number();
    for (std::string_view word : {std::string_view("true"), std::string_view("false"),
                                  std::string_view("null")}) {
      if (text_.substr(pos_).starts_with(word)) {
        pos_ += word.size();
        return true;
      }
    }
    return false;
  }

  bool string() noexcept {
    if (!consume('"')) return false;
    while (!atEnd()) {
      const auto b = static_cast<unsigned char>(text_[pos_]);
      if (b == '"') {
        ++pos_;
        return true;
      }
      if (b < 0x20) return false;
      if (b == '\\') {
        ++pos_;
        if (atEnd()) return false;
        const char e = text_[pos_];
        if (e == 'u') {
          if (text_.size() - pos_ < 5) return false;
          for (std::size_t k = 1; k <= 4; ++k) {
            if (!isHexDigit(text_[pos_ + k])) return false;
          }
          pos_ += 5;
        } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' ||
                   e == 'r' || e == 't') {
          ++pos_;
        } else {
          return false;
        }
        continue;
      }
      if (b < 0x80) {
        ++pos_;
        continue;
      }
      const std::size_t n = text::utf8SequenceLength(text_.substr(pos_));
      if (n < 2) return false;
      pos_ += n;
    }
    return false;
  }

  bool digits() noexcept {
    const std::size_t start = pos_;
    while (!atEnd() && isDigit(text_[pos_])) ++pos_;
    return pos_ > start;
  }

  bool number() noexcept {
    consume('-');
    if (atEnd()) return false;
    if (text_[pos_] == '0') {
      ++pos_;
    } else if (!digits()) {
      return false;
    }
    if (consume('.') && !digits()) return false;
    if (!atEnd() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (!consume('+')) consume('-');
      if (!digits()) return false;
    }
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string open_;  // the open containers, '{' or '[', outermost first
};

}  // namespace

bool isValidJson(std::string_view text) { return Validator(text).run(); }

std::optional<std::string_view> firstBalancedJson(std::string_view text) noexcept {
  const std::size_t start = firstOpener(text);
  if (start == std::string_view::npos) return std::nullopt;
  StringState state;
  std::size_t depth = 0;
  for (std::size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (!state.structural(c)) continue;
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return text.substr(start, i + 1 - start);
    }
  }
  return std::nullopt;
}

std::string_view sliceFromFirstBracket(std::string_view text) noexcept {
  const std::size_t start = firstOpener(text);
  return start == std::string_view::npos ? text : text.substr(start);
}

std::string dropTrailingCommas(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  StringState state;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (state.structural(c) && c == ',') {
      std::size_t next = i + 1;
      while (next < text.size() && isJsonSpace(text[next])) ++next;
      if (next < text.size() && (text[next] == ']' || text[next] == '}')) continue;
    }
    out.push_back(c);
  }
  return out;
}

std::string closeOpenBrackets(std::string_view text) {
  std::string closers;  // innermost last
  StringState state;
  for (const char c : text) {
    if (!state.structural(c)) continue;
    if (c == '{') {
      closers.push_back('}');
    } else if (c == '[') {
      closers.push_back(']');
    } else if ((c == '}' || c == ']') && !closers.empty()) {
      closers.pop_back();
    }
  }
  std::string out;
  out.reserve(text.size() + closers.size());
  out.append(text);
  out.append(closers.rbegin(), closers.rend());
  return out;
}

}  // namespace varnell::repair
