// The Bourne-shell lexer of the read-only check. All state sits in one
// frame on the stack; every construct it does not know ends the check with
// "not read-only".
#include "engine/permissions/command_analysis.hpp"

#include <array>
#include <cstddef>

#include "engine/base/platform_shell.hpp"

namespace varnell::command_analysis {
namespace {

constexpr std::size_t kMaxLine = 8192;
constexpr std::size_t kMaxWords = 256;

bool isBlank(char c) noexcept { return c == ' ' || c == '\t'; }
bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }
bool isControl(char c) noexcept {
  auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7F;
}
bool isNameStart(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool isNameChar(char c) noexcept { return isNameStart(c) || isDigit(c); }
// Characters that end an unquoted word.
bool endsWord(char c) noexcept {
  switch (c) {
    case ' ': case '\t': case '\n': case '&': case '(': case ')': case ';': case '|':
    case '<': case '>':
      return true;
    default:
      return false;
  }
}

enum class Scan { Fail, Word, Redirection };

class Lexer {
 public:
  explicit Lexer(std::string_view in) noexcept : in_(in) {}

  bool run() noexcept {
    const std::size_t n = in_.size();
    for (;;) {
      skipBlanks();
      if (pos_ == n) return finishCommand() && !(flags_.cdSeen && flags_.gitSeen);
      char c = in_[pos_];
      char next = pos_ + 1 < n ? in_[pos_ + 1] : '\0';
      switch (c) {
        case '\n':
          ++pos_;
          if (!finishCommand()) return false;
          continue;
        case ';':
          if (next == ';' || next == '&') return false;
          ++pos_;
          if (!finishCommand()) return false;
          continue;
        case '&':
          if (next != '&') return false;
          pos_ += 2;
          if (!finishCommand()) return false;
          continue;
        case '|':
          if (next == '&') return false;
          pos_ += next == '|' ? 2 : 1;
          if (!finishCommand()) return false;
          continue;
        case '#': case '(': case ')':
          return false;
        case '<': case '>':
          if (!redirection()) return false;
          continue;
        default:
          break;
      }
      Word w;
      Scan s = scanWord(false, w);
      if (s == Scan::Fail) return false;
      if (s == Scan::Redirection) continue;
      if (count_ == kMaxWords) return false;
      words_[count_++] = w;
    }
  }

 private:
  void skipBlanks() noexcept {
    while (pos_ < in_.size()) {
      if (isBlank(in_[pos_])) {
        ++pos_;
      } else if (in_[pos_] == '\\' && pos_ + 1 < in_.size() && in_[pos_ + 1] == '\n') {
        pos_ += 2;
      } else {
        break;
      }
    }
  }

  bool finishCommand() noexcept {
    if (count_ == 0) return true;
    bool ok = isReadOnlySimpleCommand(std::span<const Word>(words_.data(), count_), 0, flags_);
    count_ = 0;
    return ok;
  }

  bool put(char c) noexcept {
    if (used_ == kMaxLine) return false;
    buf_[used_++] = c;
    return true;
  }

  // At "$". Copies what it stands for into the word.
  bool parameter(bool inDoubleQuotes, Word& w) noexcept {
    const std::size_t n = in_.size();
    if (pos_ + 1 == n) {
      ++pos_;
      return put('$');
    }
    char c = in_[pos_ + 1];
    switch (c) {
      case '!': case '#': case '$': case '*': case '-': case '?': case '@':
        pos_ += 2;
        w.expansion = true;
        return put('$') && put(c);
      case '(': case '[': case '{':
        return false;
      case '\'': case '"':
        if (!inDoubleQuotes) return false;
        ++pos_;
        return put('$');
      default:
        break;
    }
    if (isDigit(c)) {
      pos_ += 2;
      w.expansion = true;
      return put('$') && put(c);
    }
    ++pos_;
    if (!put('$')) return false;
    if (!isNameStart(c)) return true;
    w.expansion = true;
    while (pos_ < n && isNameChar(in_[pos_]))
      if (!put(in_[pos_++])) return false;
    return true;
  }

  bool singleQuoted() noexcept {
    ++pos_;
    for (; pos_ < in_.size(); ++pos_) {
      char c = in_[pos_];
      if (c == '\'') {
        ++pos_;
        return true;
      }
      if (isControl(c) && c != '\t' && c != '\n') return false;
      if (!put(c)) return false;
    }
    return false;
  }

  bool doubleQuoted(Word& w) noexcept {
    ++pos_;
    const std::size_t n = in_.size();
    while (pos_ < n) {
      char c = in_[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '$') {
        if (!parameter(true, w)) return false;
        continue;
      }
      if (c == '`') return false;
      if (c == '\\' && pos_ + 1 < n) {
        char e = in_[pos_ + 1];
        if (e == '"' || e == '$' || e == '\\' || e == '`') {
          pos_ += 2;
          if (!put(e)) return false;
          continue;
        }
        if (e == '\n') {
          pos_ += 2;
          continue;
        }
      }
      if (isControl(c) && c != '\t' && c != '\n') return false;
      ++pos_;
      if (!put(c)) return false;
    }
    return false;
  }

  // A word up to an unquoted separator. A target word (after a redirection
  // operator) may not itself be a descriptor number before "<" or ">".
  Scan scanWord(bool target, Word& w) noexcept {
    const std::size_t start = used_;
    const std::size_t n = in_.size();
    bool quoted = false;
    w = Word{};
    while (pos_ < n) {
      char c = in_[pos_];
      if (c == '<' || c == '>') {
        if (w.glob) return Scan::Fail;
        std::string_view text(buf_.data() + start, used_ - start);
        bool descriptor = !quoted && !w.expansion && !text.empty();
        for (char d : text) descriptor = descriptor && isDigit(d);
        if (descriptor) {
          if (target) return Scan::Fail;
          used_ = start;
          return redirection() ? Scan::Redirection : Scan::Fail;
        }
        break;
      }
      if (endsWord(c)) break;
      switch (c) {
        case '$':
          if (!parameter(false, w)) return Scan::Fail;
          continue;
        case '*': case '?': case '[': case '{': case '}':
          w.glob = true;
          ++pos_;
          if (!put(c)) return Scan::Fail;
          continue;
        case '\'':
          quoted = true;
          if (!singleQuoted()) return Scan::Fail;
          continue;
        case '"':
          quoted = true;
          if (!doubleQuoted(w)) return Scan::Fail;
          continue;
        case '\\': {
          if (pos_ + 1 == n) return Scan::Fail;
          char e = in_[pos_ + 1];
          pos_ += 2;
          if (e == '\n') continue;
          if (isControl(e)) return Scan::Fail;
          quoted = true;
          if (!put(e)) return Scan::Fail;
          continue;
        }
        case '`':
          return Scan::Fail;
        default:
          break;
      }
      if (isControl(c)) return Scan::Fail;
      ++pos_;
      if (!put(c)) return Scan::Fail;
    }
    if (!quoted && used_ == start) return Scan::Fail;
    w.text = std::string_view(buf_.data() + start, used_ - start);
    return Scan::Word;
  }

  // After "<&" or ">&": digits or "-", then a separator or the end.
  bool duplication() noexcept {
    const std::size_t n = in_.size();
    if (pos_ < n && in_[pos_] == '-') {
      ++pos_;
    } else {
      std::size_t start = pos_;
      while (pos_ < n && isDigit(in_[pos_])) ++pos_;
      if (pos_ == start) return false;
    }
    if (pos_ == n) return true;
    char c = in_[pos_];
    return isBlank(c) || c == '\n' || c == '&' || c == ';' || c == '<' || c == '>' || c == '|';
  }

  bool targetWord(Word& w) noexcept {
    while (pos_ < in_.size() && isBlank(in_[pos_])) ++pos_;
    if (pos_ == in_.size()) return false;
    switch (in_[pos_]) {
      case '\n': case '#': case '&': case '(': case ')': case ';': case '<': case '>': case '|':
        return false;
      default:
        break;
    }
    return scanWord(true, w) == Scan::Word;
  }

  // At "<" or ">"; the redirection adds nothing to the command.
  bool redirection() noexcept {
    const std::size_t n = in_.size();
    char c = in_[pos_];
    char next = pos_ + 1 < n ? in_[pos_ + 1] : '\0';
    Word target;
    if (next == '&') {
      pos_ += 2;
      return duplication();
    }
    if (c == '<') {
      if (next == '(' || next == '<' || next == '>') return false;
      ++pos_;
      if (!targetWord(target)) return false;
      std::string_view t = target.text;
      return !(t.size() >= 9 && (t.starts_with("/dev/tcp/") || t.starts_with("/dev/udp/")));
    }
    if (next == '(') return false;
    pos_ += next == '>' || next == '|' ? 2 : 1;
    if (!targetWord(target)) return false;
    return !target.expansion && !target.glob && target.text == "/dev/null";
  }

  std::string_view in_;
  std::size_t pos_ = 0;
  std::size_t used_ = 0;
  std::size_t count_ = 0;
  LineFlags flags_;
  std::array<char, kMaxLine> buf_;
  std::array<Word, kMaxWords> words_;
};

}  // namespace

bool isReadOnlyCommandLine(std::uint8_t grammar, std::string_view text) noexcept {
  if (grammar != 0) return false;
  if (text.empty() || text.size() > kMaxLine) return false;
  Lexer lexer(text);
  return lexer.run();
}

std::uint8_t platformGrammar() noexcept {
  switch (core::shell::platformShell().kind) {
    case core::shell::ShellKind::sh:
    case core::shell::ShellKind::bash: return 0;
    case core::shell::ShellKind::powershell: return 1;
    case core::shell::ShellKind::cmd: return 2;
  }
  return 2;
}

}  // namespace varnell::command_analysis
