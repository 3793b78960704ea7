#include "engine/files/read.hpp"

#include <fcntl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <limits>
#include <new>
#include <optional>
#include <vector>

#include "engine/base/fs.hpp"
#include "engine/base/json.hpp"
#include "engine/base/text.hpp"
#include "engine/base/unique_fd.hpp"
#include "engine/base/wyhash.hpp"
#include "engine/files/contract.hpp"
#include "engine/files/read_shaping.hpp"
#include "engine/files/read_tracker.hpp"
#include "engine/tools/meta_tools.hpp"
#include "engine/tools/tool_context.hpp"

namespace varnell::files::read {
namespace {

constexpr std::string_view kDescription =
    "Reads a file from the local filesystem. You can access any file directly by using this tool.\n"
    "Assume this tool is able to read all files on the machine. If the User provides a path to a "
    "file assume that path is valid. It is okay to read a file that does not exist; an error will "
    "be returned.\n"
    "\n"
    "Usage:\n"
    "- The file_path parameter must be an absolute path, not a relative path\n"
    "- By default, it reads up to 2000 lines starting from the beginning of the file\n"
    "- Files larger than 256KB are rejected for a full read \u2014 pass offset+limit to read the "
    "lines you need\n"
    "- Very long single lines are truncated; the marker \"[line truncated]\" indicates this\n"
    "- You can optionally specify a line offset and limit (especially handy for long files), but "
    "it's recommended to read the whole file by not providing these parameters\n"
    "- When you already know which part of the file you need, only read that part. This can be "
    "important for larger files.\n"
    "- Results are returned using cat -n format, with line numbers starting at 1\n"
    "- This tool reads images (PNG, JPG, GIF, WEBP). When the active model supports image input "
    "the image is presented visually. When it does not, the call fails with error code "
    "capability_unsupported and the detail names which models on this route can view images; do "
    "not retry the same Read, pick another approach (switch model, or extract text/metadata with "
    "a script).\n"
    "- This tool cannot read PDF files. It has no PDF extraction or page-rendering path and no "
    "pages parameter; reading a .pdf here yields its raw bytes, not its contents.\n"
    "- Jupyter notebooks (.ipynb files) are read as their raw JSON, not as rendered cells; use "
    "NotebookEdit to modify a cell.\n"
    "- This tool can only read files, not directories. To read a directory, use an ls command via "
    "the Bash tool.\n"
    "- You will regularly be asked to read screenshots. If the user provides a path to a "
    "screenshot, ALWAYS use this tool to view the file at the path. This tool will work with all "
    "temporary file paths.\n"
    "- If you read a file that exists but has empty contents you will receive a system reminder "
    "warning in place of file contents.";

constexpr std::array<std::string_view, 10> kBlockedDevices = {
    "/dev/zero",   "/dev/random", "/dev/urandom", "/dev/null", "/dev/stdin",
    "/dev/stdout", "/dev/stderr", "/dev/full",    "/dev/tty",  "/dev/ptmx"};
constexpr std::string_view kBlockedDevicePrefix = "/dev/fd/";

struct ImageType {
  std::string_view extension;
  std::string_view mediaType;
};
constexpr std::array<ImageType, 5> kImageTypes = {{{".png", "image/png"},
                                                   {".jpg", "image/jpeg"},
                                                   {".jpeg", "image/jpeg"},
                                                   {".gif", "image/gif"},
                                                   {".webp", "image/webp"}}};

constexpr std::string_view kToolResultCache = "/.quillmarks/tool-results/";
constexpr std::string_view kExpiredText =
    "This cached tool-result file no longer exists (expired by cache TTL or evicted by size "
    "limit). Re-run the original tool to regenerate its output.";

// Read opens without waiting: a FIFO or a device that slipped past the
// refused list must not hold the tool thread; they are refused after fstat.
constexpr int kReadFlags = O_RDONLY | O_NONBLOCK;

constexpr std::string_view kNoImageModels =
    " cannot receive images on this route (image_input=false), and no model on this route declares "
    "image input. Extract what you need without viewing it (OCR / metadata / dimensions via a "
    "script), or ask the user to switch to a vision-capable provider. Do not retry this Read with "
    "the same model.";
constexpr std::string_view kImageModelsHead =
    " cannot receive images on this route (image_input=false). Models on this route that declare "
    "image input: ";
constexpr std::string_view kImageModelsTail =
    ". Switch with /model <id> and read the file again, or extract what you need without viewing it "
    "(OCR / metadata / dimensions via a script). Do not retry this Read with the same model.";

bool isBlockedDevice(std::string_view path) noexcept {
  return path.starts_with(kBlockedDevicePrefix) ||
         std::find(kBlockedDevices.begin(), kBlockedDevices.end(), path) != kBlockedDevices.end();
}

bool endsWithIgnoringAsciiCase(std::string_view text, std::string_view suffix) noexcept {
  if (text.size() < suffix.size()) return false;
  const std::string_view tail = text.substr(text.size() - suffix.size());
  return std::equal(tail.begin(), tail.end(), suffix.begin(), [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
  });
}

std::optional<std::string_view> imageMediaType(std::string_view path) noexcept {
  for (const ImageType& type : kImageTypes) {
    if (endsWithIgnoringAsciiCase(path, type.extension)) return type.mediaType;
  }
  return std::nullopt;
}

std::string errorObject(std::string_view message) {
  std::string out = "{\"error\":";
  json::appendQuoted(out, message);
  out.push_back('}');
  return out;
}

// What fstat said of the opened file; nothing when it failed.
struct Stat {
  i128 mtime = 0;
  std::uint64_t size = 0;
};

// The file's stat, or DevicePathBlocked for anything but a regular file or a
// directory.
std::expected<std::optional<Stat>, Error> statOpened(int fd) {
  std::expected<fs::FileInfo, Error> info = fs::FileInfo::fromFd(fd);
  if (!info) return std::optional<Stat>();
  if (!info->isRegularFile && !info->isDirectory) return std::unexpected(Error::DevicePathBlocked);
  return std::optional<Stat>(Stat{info->modifiedNanos, info->size});
}

// Standard base64 with "=" padding; an empty input gives the empty text.
std::string base64(std::string_view bytes) {
  const std::size_t length = 4 * ((bytes.size() + 2) / 3);
  std::string out(length + 1, '\0');  // EVP_EncodeBlock writes a terminating NUL
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(length);
  return out;
}

std::string imageRefusal(const tools::ToolContext& context, std::string_view mediaType,
                         const std::optional<Stat>& stat) {
  std::vector<std::string> models;
  if (context.hasImageModelList && context.listImageModels != nullptr) {
    std::expected<std::vector<std::string>, Error> listed = context.listImageModels(context.hostContext);
    if (listed) models = std::move(*listed);
  }
  std::string out = "Image file exists (";
  out.append(mediaType);
  if (stat) {
    out.append(", ");
    text::appendDecimal(out, stat->size);
    out.append(" bytes");
  }
  out.append(") but model \"");
  out.append(context.modelName.empty() ? std::string_view("the active model") : context.modelName);
  out.push_back('"');
  if (models.empty()) {
    out.append(kNoImageModels);
    return out;
  }
  tools::meta::NameList list;
  list.maxListed = kListedImageModels;
  for (const std::string& model : models) tools::meta::appendListedName(list, model);
  tools::meta::appendMoreSuffix(list);
  out.append(kImageModelsHead);
  out.append(list.text.view());
  out.append(kImageModelsTail);
  return out;
}

std::expected<std::string, Error> readImage(tools::ToolContext& context, const std::string& path,
                                            std::string_view mediaType) {
  std::expected<int, Error> opened = openFile(context, path, kReadFlags, 0, false);
  if (!opened) return std::unexpected(helperActive(context) ? opened.error() : Error::FileNotFound);
  const fs::UniqueFd fd(*opened);
  std::expected<std::optional<Stat>, Error> stat = statOpened(fd.get());
  if (!stat) return std::unexpected(stat.error());
  if (*stat && (*stat)->size > kMaxImageBytes) return std::unexpected(Error::ImageTooLarge);
  if (context.imageInputDeclared && !context.imageInput) {
    try {
      context.errorDetail = imageRefusal(context, mediaType, *stat);
    } catch (const std::bad_alloc&) {
      context.errorDetail.emplace();
    }
    return std::unexpected(Error::ImageInputUnsupported);
  }
  std::expected<std::string, Error> bytes = fs::readAllFd(fd.get(), kMaxImageBytes);
  if (!bytes) {
    return std::unexpected(bytes.error() == Error::FileTooLarge ? Error::ImageTooLarge : bytes.error());
  }
  std::string data = base64(*bytes);
  if (context.readTracker != nullptr && *stat) {
    context.readTracker->record(path, (*stat)->mtime, (*stat)->size, wyhash::hash(*bytes, 0));
  }
  std::string out = "{\"type\":\"image\",\"media_type\":";
  json::appendQuoted(out, mediaType);
  out.append(",\"data\":");
  json::appendQuoted(out, data);
  out.push_back('}');
  return out;
}

// The lines `offset` to `offset + limit - 1` of the data; nothing when line
// `offset` does not begin before the end of the data.
std::optional<std::string_view> selectLines(std::string_view data, std::uint64_t offset,
                                            std::uint64_t limit) noexcept {
  std::size_t start = 0;
  for (std::uint64_t line = 1; line < offset; ++line) {
    const std::size_t feed = data.find('\n', start);
    if (feed == std::string_view::npos) return std::nullopt;
    start = feed + 1;
  }
  if (start >= data.size()) return std::nullopt;
  std::size_t end = start;
  for (std::uint64_t taken = 0; taken < limit && end < data.size(); ++taken) {
    const std::size_t feed = data.find('\n', end);
    end = feed == std::string_view::npos ? data.size() : feed + 1;
  }
  return data.substr(start, end - start);
}

std::expected<std::string, Error> readText(tools::ToolContext& context, const std::string& path,
                                           std::string_view arguments) {
  const OutlineState outline;
  const std::optional<std::string_view> offsetText = argumentText(arguments, "offset");
  const std::optional<std::string_view> limitText = argumentText(arguments, "limit");
  const bool ranged = offsetText.has_value() || limitText.has_value();
  const std::uint64_t offset = (offsetText ? parseUnsigned(*offsetText) : std::nullopt).value_or(1);
  const std::uint64_t limit = (limitText ? parseUnsigned(*limitText) : std::nullopt).value_or(kDefaultLimit);
  if (offset == 0) return std::unexpected(Error::InvalidOffset);

  std::expected<int, Error> opened = openFile(context, path, kReadFlags, 0, false);
  if (!opened) {
    if (helperActive(context) && opened.error() != Error::FileNotFound) {
      return std::unexpected(opened.error());
    }
    if (path.find(kToolResultCache) != std::string::npos) return errorObject(kExpiredText);
    return std::unexpected(Error::FileNotFound);
  }
  const fs::UniqueFd fd(*opened);
  std::expected<std::optional<Stat>, Error> stat = statOpened(fd.get());
  if (!stat) return std::unexpected(stat.error());

  if (ranged && *stat && (*stat)->size >= kStreamingFromBytes) {
    return readRangeStreaming(context, path, fd.get(), (*stat)->mtime, (*stat)->size, offset, limit);
  }
  if (!ranged && *stat && (*stat)->size > kMaxUnrangedBytes) return tooLargeText((*stat)->size);

  std::expected<std::string, Error> data = readDescriptor(fd.get());
  if (!data) return std::unexpected(data.error());
  const std::optional<std::string_view> selection = selectLines(*data, offset, limit);
  if (!selection) return emptyRangeText(outline);
  // An empty selection (limit 0) showed the model nothing: it is not a read.
  if (selection->empty()) return std::string();
  if (context.readTracker != nullptr && *stat) {
    context.readTracker->record(path, (*stat)->mtime, (*stat)->size, wyhash::hash(*data, 0));
  }
  if (text::isValidUtf8(*selection)) return shapeSelection(*selection, offset);
  std::expected<std::string, Error> repaired = text::dupeUtf8Lossy(*selection);
  if (!repaired) return std::unexpected(repaired.error());
  return shapeSelection(*repaired, offset);
}

std::expected<std::string, Error> readCall(tools::ToolContext& context, std::string_view arguments) {
  std::optional<std::string> argument = stringArgument(arguments, "file_path");
  if (!argument) argument = stringArgument(arguments, "path");
  if (!argument) return std::unexpected(Error::MissingPath);
  if (argument->empty()) return std::unexpected(Error::EmptyPath);
  std::expected<std::string, Error> path = normalizeToolPath(context, *argument);
  if (!path) return std::unexpected(path.error());
  if (isBlockedDevice(*path)) return std::unexpected(Error::DevicePathBlocked);
  if (const std::optional<std::string_view> mediaType = imageMediaType(*path)) {
    return readImage(context, *path, *mediaType);
  }
  return readText(context, *path, arguments);
}

}  // namespace

std::expected<std::string, Error> runRead(tools::ToolOutcome&, tools::ToolContext& context,
                                          std::string_view arguments) {
  try {
    return readCall(context, arguments);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<std::string, Error> describeRead(const subagent::AgentConfig&) {
  try {
    return std::string(kDescription);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::string tooLargeText(std::uint64_t size) {
  std::string message = "file too large (";
  text::appendDecimal(message, size);
  message.append(" bytes, limit ");
  text::appendDecimal(message, kMaxUnrangedBytes);
  message.append("). Read a range with offset+limit to inspect the lines you need.");
  return errorObject(message);
}

std::string emptyRangeText(const OutlineState&) { return std::string(); }

}  // namespace varnell::files::read
