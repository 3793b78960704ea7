// Build step: packs the rows of syntax_rows.txt into the stored language
// table (the "HLZ1" row format, zlib-compressed) and writes it out as a C++
// byte array. Usage: syntax_pack <rows.txt> <out.cpp>

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "syntax_pack: %s\n", what.c_str());
  std::exit(1);
}

std::vector<std::string> splitOn(std::string_view text, char separator, bool skipEmpty) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(separator, start);
    const std::string_view part = text.substr(start, end == std::string_view::npos ? end : end - start);
    if (!(skipEmpty && part.empty())) parts.emplace_back(part);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

void putByte(std::string& out, std::size_t value, const std::string& what) {
  if (value > 0xff) fail(what + " is too long");
  out.push_back(static_cast<char>(value));
}

void putShort(std::string& out, std::size_t value, const std::string& what) {
  if (value > 0xffff) fail(what + " is too long");
  out.push_back(static_cast<char>(value & 0xff));
  out.push_back(static_cast<char>(value >> 8));
}

void putText(std::string& out, const std::string& text, const std::string& what) {
  putByte(out, text.size(), what);
  out += text;
}

// A space-separated list stored as NUL-separated texts.
void putNulList(std::string& out, const std::string& field, const std::string& what) {
  std::string joined;
  for (const std::string& item : splitOn(field, ' ', true)) {
    if (!joined.empty()) joined.push_back('\0');
    joined += item;
  }
  putShort(out, joined.size(), what);
  out += joined;
}

void putDelimiters(std::string& out, const std::string& field, const std::string& row) {
  const std::vector<std::string> items = splitOn(field, ' ', true);
  putByte(out, items.size(), row + " delimiters");
  for (std::string item : items) {
    bool multiline = false;
    std::uint8_t escape = 1;
    if (item.ends_with("(m)")) {
      multiline = true;
      item.resize(item.size() - 3);
    } else if (item.ends_with("(d)")) {
      escape = 2;
      item.resize(item.size() - 3);
    }
    std::string quote;
    if (item == "dq") quote = "\"";
    else if (item == "sq") quote = "'";
    else if (item == "dq3") quote = "\"\"\"";
    else if (item == "sq3") quote = "'''";
    else if (item == "grave") quote = "`";
    else fail(row + ": unknown delimiter " + item);
    putText(out, quote, row);
    putText(out, quote, row);
    out.push_back(multiline ? 1 : 0);
    out.push_back(static_cast<char>(escape));
  }
}

void putTexts(std::string& out, const std::string& field, const std::string& what) {
  const std::vector<std::string> items = splitOn(field, ' ', true);
  putByte(out, items.size(), what);
  for (const std::string& item : items) putText(out, item, what);
}

void putPairs(std::string& out, const std::string& field, const std::string& what) {
  const std::vector<std::string> items = splitOn(field, ' ', true);
  if (items.size() % 2 != 0) fail(what + ": block comment without a closer");
  putByte(out, items.size() / 2, what);
  for (const std::string& item : items) putText(out, item, what);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) fail("usage: syntax_pack <rows.txt> <out.cpp>");
  std::ifstream in(argv[1]);
  if (!in) fail(std::string("cannot read ") + argv[1]);
  std::string rows;
  std::size_t count = 0;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line.front() == '#') continue;
    const std::vector<std::string> fields = splitOn(line, '|', false);
    if (fields.size() != 8) fail("row needs 8 fields: " + line);
    const std::string& name = fields[0];
    putText(rows, name, name);
    putNulList(rows, fields[1], name + " extensions");
    putNulList(rows, fields[2], name + " aliases");
    putNulList(rows, fields[3], name + " keywords");
    putDelimiters(rows, fields[4], name);
    putTexts(rows, fields[5], name + " line comments");
    putPairs(rows, fields[6], name + " block comments");
    putTexts(rows, fields[7], name + " number prefixes");
    ++count;
  }
  std::string data = "HLZ1";
  data.push_back(1);
  putShort(data, count, "row count");
  data += rows;

  uLongf packedSize = compressBound(static_cast<uLong>(data.size()));
  std::vector<unsigned char> packed(packedSize);
  if (compress2(packed.data(), &packedSize, reinterpret_cast<const Bytef*>(data.data()),
                static_cast<uLong>(data.size()), Z_BEST_COMPRESSION) != Z_OK) {
    fail("compression failed");
  }
  packed.resize(packedSize);

  std::ostringstream out;
  out << "// Generated from syntax_rows.txt by syntax_pack; do not edit.\n"
      << "#include <cstddef>\n\nnamespace varnell::files::syntax::packed {\n"
      << "extern const unsigned char kTable[];\nextern const std::size_t kTableSize;\n"
      << "const unsigned char kTable[] = {";
  for (std::size_t i = 0; i < packed.size(); ++i) {
    out << (i % 16 == 0 ? "\n  " : " ") << static_cast<unsigned>(packed[i]) << ",";
  }
  out << "\n};\nconst std::size_t kTableSize = " << packed.size() << ";\n}  // namespace varnell::files::syntax::packed\n";
  std::ofstream file(argv[2], std::ios::binary | std::ios::trunc);
  file << out.str();
  if (!file) fail(std::string("cannot write ") + argv[2]);
  return 0;
}
