#include "engine/files/notebook.hpp"

#include <fcntl.h>
#include <time.h>

#include <cstdint>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>

#include "engine/base/fs.hpp"
#include "engine/base/json.hpp"
#include "engine/base/text.hpp"
#include "engine/base/unique_fd.hpp"
#include "engine/files/change_notice.hpp"
#include "engine/files/comment_guard.hpp"
#include "engine/files/contract.hpp"
#include "engine/files/diff.hpp"
#include "engine/files/mutation.hpp"
#include "engine/files/snapshots.hpp"
#include "engine/files/write.hpp"
#include "engine/tools/tool_context.hpp"

namespace varnell::files::notebook {
namespace {

using Json = nlohmann::ordered_json;

// Numbers that are not 64-bit integers are kept as their text, in a binary
// value (which no JSON text can produce) with this subtype.
constexpr std::uint8_t kNumberText = 0x4e;

// Builds the document like the library's own parser, except that
// fractional, exponent and oversized numbers keep their text.
class NumberKeepingParser : public nlohmann::detail::json_sax_dom_parser<Json> {
 public:
  explicit NumberKeepingParser(Json& document) : json_sax_dom_parser(document, false) {}

  bool number_float(number_float_t, const string_t& text) {
    binary_t bytes(std::vector<std::uint8_t>(text.begin(), text.end()), kNumberText);
    return binary(bytes);
  }
};

void renderValue(const Json& value, std::string& out, std::size_t depth) {
  const auto indent = [&](std::size_t level) { out.append(level * 2, ' '); };
  switch (value.type()) {
    case Json::value_t::object: {
      if (value.empty()) {
        out += "{}";
        return;
      }
      out += "{\n";
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ",\n";
        first = false;
        indent(depth + 1);
        json::appendQuoted(out, key);
        out += ": ";
        renderValue(member, out, depth + 1);
      }
      out += '\n';
      indent(depth);
      out += '}';
      return;
    }
    case Json::value_t::array: {
      if (value.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (i > 0) out += ",\n";
        indent(depth + 1);
        renderValue(value[i], out, depth + 1);
      }
      out += '\n';
      indent(depth);
      out += ']';
      return;
    }
    case Json::value_t::string:
      json::appendQuoted(out, value.get_ref<const std::string&>());
      return;
    case Json::value_t::binary: {
      const auto& bytes = value.get_binary();
      out.append(bytes.begin(), bytes.end());
      return;
    }
    default:
      out += value.dump();
      return;
  }
}

std::string render(const Json& root) {
  std::string out;
  renderValue(root, out, 0);
  return out;
}

std::string cellSource(const Json& cell) {
  if (!cell.is_object()) return {};
  const auto source = cell.find("source");
  if (source == cell.end()) return {};
  if (source->is_string()) return source->get<std::string>();
  std::string out;
  if (source->is_array()) {
    for (const Json& line : *source) {
      if (line.is_string()) out += line.get_ref<const std::string&>();
    }
  }
  return out;
}

bool cellTypeIs(const Json& cell, std::string_view type) {
  if (!cell.is_object()) return false;
  const auto found = cell.find("cell_type");
  return found != cell.end() && found->is_string() && found->get_ref<const std::string&>() == type;
}

std::optional<std::size_t> findCell(const Json& cells, std::string_view id) {
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const Json& cell = cells[i];
    if (!cell.is_object()) continue;
    const auto found = cell.find("id");
    if (found != cell.end() && found->is_string() && found->get_ref<const std::string&>() == id) return i;
  }
  return std::nullopt;
}

std::string language(const Json& root) {
  const auto metadata = root.find("metadata");
  if (metadata != root.end() && metadata->is_object()) {
    const auto info = metadata->find("language_info");
    if (info != metadata->end() && info->is_object()) {
      const auto name = info->find("name");
      if (name != info->end() && name->is_string() && !name->get_ref<const std::string&>().empty()) {
        return name->get<std::string>();
      }
    }
  }
  return "python";
}

Json newCell(std::string_view type, std::string_view source) {
  timespec now{};
  std::uint32_t low = 0;
  if (::clock_gettime(CLOCK_MONOTONIC, &now) == 0) {
    low = static_cast<std::uint32_t>(static_cast<std::uint64_t>(now.tv_sec) * 1000000000ULL +
                                     static_cast<std::uint64_t>(now.tv_nsec));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id = "new-";
  bool started = false;
  for (int shift = 28; shift >= 0; shift -= 4) {
    const unsigned digit = (low >> shift) & 0xF;
    if (digit != 0 || started || shift == 0) {
      id += kHex[digit];
      started = true;
    }
  }
  Json cell = Json::object();
  cell["cell_type"] = std::string(type);
  cell["metadata"] = Json::object();
  cell["source"] = std::string(source);
  cell["id"] = id;
  if (type == "code") {
    cell["execution_count"] = nullptr;
    cell["outputs"] = Json::array();
  }
  return cell;
}

}  // namespace

std::expected<std::string, Error> runNotebookEdit(tools::ToolOutcome&, tools::ToolContext& context,
                                                  std::string_view arguments) {
  try {
    const std::optional<std::string> rawPath = stringArgument(arguments, "notebook_path");
    if (!rawPath) return std::unexpected(Error::MissingNotebookPath);
    if (rawPath->empty()) return std::unexpected(Error::EmptyNotebookPath);
    std::expected<std::string, Error> normalized = normalizeToolPath(context, *rawPath);
    if (!normalized) return std::unexpected(normalized.error());
    const std::string& path = *normalized;
    if (!path.ends_with(".ipynb")) return std::unexpected(Error::NotANotebook);
    const std::string newSource = stringArgument(arguments, "new_source").value_or("");
    const std::optional<std::string> cellId = stringArgument(arguments, "cell_id");
    const std::string cellType = stringArgument(arguments, "cell_type").value_or("code");
    if (cellType != "code" && cellType != "markdown") return std::unexpected(Error::InvalidCellType);
    const bool typeGiven = argumentText(arguments, "cell_type").has_value();
    const std::string mode = stringArgument(arguments, "edit_mode").value_or("replace");
    if (mode != "replace" && mode != "insert" && mode != "delete") return std::unexpected(Error::InvalidEditMode);
    if (mode != "insert" && (!cellId || cellId->empty())) return std::unexpected(Error::MissingCellId);

    std::expected<int, Error> opened = openFile(context, path, O_RDONLY | O_CLOEXEC, 0, false);
    if (!opened) return std::unexpected(helperActive(context) ? opened.error() : Error::FileNotFound);
    std::string original;
    {
      const fs::UniqueFd fd(*opened);
      std::expected<std::string, Error> bytes = fs::readAllFd(fd.get(), kMaxNotebookBytes);
      if (!bytes) {
        const Error error = bytes.error();
        return std::unexpected(error == Error::FileTooLarge || error == Error::OutOfMemory ? error : Error::ReadError);
      }
      original = std::move(*bytes);
    }

    Json root;
    NumberKeepingParser parser(root);
    if (!Json::sax_parse(original, &parser) || root.is_discarded()) return std::unexpected(Error::InvalidJson);
    if (!root.is_object()) return std::unexpected(Error::InvalidNotebook);
    const auto cellsAt = root.find("cells");
    if (cellsAt == root.end()) return std::unexpected(Error::MissingCellsField);
    Json& cells = *cellsAt;
    if (!cells.is_array()) return std::unexpected(Error::InvalidCellsField);

    std::string oldText;
    std::string guardOld;
    bool markdown = false;
    bool code = false;
    if (mode == "insert") {
      std::size_t at = 0;
      if (cellId) {
        const std::optional<std::size_t> found = findCell(cells, *cellId);
        if (!found) return std::unexpected(Error::CellNotFound);
        at = *found + 1;
      }
      cells.insert(cells.begin() + static_cast<std::ptrdiff_t>(at), newCell(cellType, newSource));
      code = cellType == "code";
      markdown = cellType == "markdown";
    } else {
      const std::optional<std::size_t> found = findCell(cells, *cellId);
      if (!found) return std::unexpected(Error::CellNotFound);
      Json& cell = cells[*found];
      oldText = cellSource(cell);
      if (mode == "replace") {
        if (!cell.is_object()) return std::unexpected(Error::InvalidCell);
        const bool wasCode = cellTypeIs(cell, "code");
        cell["source"] = newSource;
        if (typeGiven) cell["cell_type"] = cellType;
        code = typeGiven ? cellType == "code" : cellTypeIs(cell, "code");
        markdown = typeGiven ? cellType == "markdown" : cellTypeIs(cell, "markdown");
        if (wasCode) guardOld = oldText;
      } else {
        markdown = cellTypeIs(cell, "markdown");
        cells.erase(cells.begin() + static_cast<std::ptrdiff_t>(*found));
      }
    }
    const std::string_view newText = mode == "delete" ? std::string_view() : std::string_view(newSource);
    const std::optional<std::string> lang = markdown ? std::nullopt : std::optional<std::string>(language(root));
    if (mode != "delete" && code) {
      if (auto guarded = comment_guard::checkLanguageEdit(context, path, *lang, guardOld, newText); !guarded) {
        return std::unexpected(guarded.error());
      }
    }

    const std::string rendered = render(root);
    std::expected<int, Error> output = openFile(context, path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644, false);
    if (!output) return std::unexpected(helperActive(context) ? output.error() : Error::WriteError);
    {
      const fs::UniqueFd fd(*output);
      if (auto written = replaceContent(fd.get(), rendered, {mutation::BeforeState::known, original}); !written) {
        return std::unexpected(written.error());
      }
    }
    if (context.editSnapshots != nullptr) context.editSnapshots->put(context.snapshotKey, oldText, newText);

    std::optional<std::string> git;
    if (std::expected<diff::StructuredPatch, Error> patch = diff::computeStructuredPatch(oldText, newText)) {
      if (std::expected<std::string, Error> text = diff::writeGitDiff(path, patch->hunks)) git = std::move(*text);
    }
    FileChangeNotice notice;
    notice.path = path;
    notice.beforeBytes = original.size();
    notice.afterBytes = rendered.size();
    notice.kind = ChangeKind::modified;
    notice.status = rendered == original ? ChangeStatus::no_change : ChangeStatus::applied;
    if (git) notice.diff = *git;
    notice.diffComplete = git.has_value();
    notifyFileChange(context, notice);

    std::string result = "{\"success\":true,\"path\":";
    json::appendQuoted(result, path);
    result += ",\"mode\":";
    json::appendQuoted(result, mode);
    result += ",\"cells_after\":";
    text::appendDecimal(result, cells.size());
    if (lang) {
      result += ",\"lang\":";
      json::appendQuoted(result, *lang);
    }
    if (git) {
      result += ",\"gitDiff\":";
      json::appendQuoted(result, *git);
    }
    result += '}';
    return result;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace varnell::files::notebook
