#include "engine/shell/results.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>

#include "engine/base/test_support.hpp"
#include "engine/base/text.hpp"
#include "engine/base/tool_digest.hpp"
#include "engine/tools/blob_store.hpp"
#include "engine/tools/spool.hpp"
#include "engine/tools/tool_context.hpp"

namespace varnell::shell::results {
namespace {

using nlohmann::json;
using varnell::testing::TempDir;

std::string sha256Hex(std::string_view bytes) {
  auto hash = tools::Sha256::create();
  hash->update(bytes);
  return tools::artifacts::digestHex(hash->finish());
}

// A spool file as a job leaves it: private, mode 0600.
std::string spoolFile(const TempDir& dir, std::string_view name, std::string_view bytes) {
  const std::string path = dir / name;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
  return path;
}

// Bytes that are never valid UTF-8.
std::string binary(std::size_t n) { return std::string(n, '\xff'); }

json channel(const std::string& members) { return json::parse("{" + members + "}"); }

class ChannelTest : public ::testing::Test {
 protected:
  std::string fileChannel(std::string_view bytes, std::uint64_t share,
                          std::string_view root = {}) {
    const std::string path = spoolFile(dir_, "channel", bytes);
    std::string out;
    auto written = writeFileChannel(out, "stdout", path, root.empty() ? root_.path() : root,
                                    share, &counters_, spools_);
    EXPECT_TRUE(written);
    return out;
  }

  TempDir dir_;
  TempDir root_;
  tools::OutputCounters counters_;
  tools::artifacts::OutputSpools spools_;
};

TEST_F(ChannelTest, EmptyChannel) {
  const std::string empty = sha256Hex("");
  const std::string expected =
      "\"stdout\":\"\",\"stdout_encoding\":\"utf-8\",\"stdout_captured_bytes\":0,"
      "\"stdout_original_bytes\":0,\"stdout_sha256\":\"" + empty +
      "\",\"stdout_capture_complete\":true,\"stdout_truncated\":false,"
      "\"stdout_artifact_id\":null,\"stdout_recoverable\":true";
  EXPECT_EQ(fileChannel("", 100), expected);
  std::string memory;
  ASSERT_TRUE(writeMemoryChannel(memory, "stdout", "", root_.path(), 100, true, nullptr, spools_));
  EXPECT_EQ(memory, expected);
  EXPECT_EQ(spools_.count, 0u);
}

TEST_F(ChannelTest, SmallPlainChannelIsInlineWhole) {
  const std::string text(1000, 'a');
  const json members = channel(fileChannel(text, 5000));
  EXPECT_EQ(members["stdout"], text);
  EXPECT_EQ(members["stdout_truncated"], false);
  EXPECT_TRUE(members["stdout_artifact_id"].is_null());
  EXPECT_EQ(members["stdout_recoverable"], true);
}

TEST_F(ChannelTest, LargePlainChannelKeepsHeadAndTailAndStagesTheWhole) {
  std::string text;
  for (int i = 0; text.size() < 1000000; ++i) text += "line " + std::to_string(i) + "\n";
  text.resize(1000000);
  const std::string out = fileChannel(text, 4000);
  const json members = channel(out);
  const std::string preview = members["stdout"];
  const std::size_t marker = preview.find(kOmissionMarker);
  ASSERT_NE(marker, std::string::npos);
  EXPECT_LE(marker, 2979u);
  EXPECT_EQ(preview.substr(0, marker), text.substr(0, marker));
  const std::string tail = preview.substr(marker + kOmissionMarker.size());
  EXPECT_LE(tail.size(), 1000u);
  EXPECT_TRUE(text.ends_with(tail));
  EXPECT_EQ(members["stdout_truncated"], true);
  EXPECT_EQ(members["stdout_capture_complete"], true);
  const std::string id = "sha256:" + sha256Hex(text);
  EXPECT_EQ(members["stdout_artifact_id"], id);
  EXPECT_EQ(members["stdout_recoverable"], true);
  EXPECT_NE(out.find("\"stdout_read\":{\"tool\":\"ReadArtifact\",\"artifact_id\":\"" + id +
                     "\",\"offset\":0,\"limit_max\":32768}"),
            std::string::npos);
  ASSERT_EQ(spools_.count, 1u);
  EXPECT_EQ(spools_.slots[0].fieldPrefix, "stdout");
  EXPECT_EQ(spools_.slots[0].inlineRetentionLimit, 65536u);
  EXPECT_EQ(varnell::testing::readText(spools_.slots[0].staged.temporaryPath), text);
  EXPECT_EQ(counters_.capturedBytes, 1000000u);
  EXPECT_EQ(counters_.spilledChannels, 1u);
  EXPECT_EQ(counters_.spilledBytes, 1000000u);
}

TEST_F(ChannelTest, BinaryChannelIsBase64WithHeadMarkerAndTail) {
  const std::string bytes = binary(100000);
  for (bool fromFile : {false, true}) {
    SCOPED_TRACE(fromFile ? "file" : "memory");
    auto preview = fromFile ? previewFile(spoolFile(dir_, "bin", bytes), bytes.size(), 1000)
                            : previewBytes(bytes, 1000);
    ASSERT_TRUE(preview);
    EXPECT_TRUE(preview->base64);
    EXPECT_EQ(preview->bytes, binary(543) + std::string(kOmissionMarker) + binary(183));
    EXPECT_EQ(preview->covered, 543u + 183u);
    EXPECT_EQ(text::base64Encode(preview->bytes).size(), 1000u);
  }
}

TEST_F(ChannelTest, TinyShareLeavesTheMarkerOut) {
  const std::string text(5000, 'a');
  auto plain = previewBytes(text, 20);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->bytes, std::string(20, 'a'));
  auto coded = previewBytes(binary(5000), 20);
  ASSERT_TRUE(coded);
  EXPECT_EQ(coded->bytes, binary(15));
  EXPECT_EQ(text::base64Encode(coded->bytes).size(), 20u);
}

TEST_F(ChannelTest, CutsNeverSplitACharacter) {
  const std::string euro = "\xE2\x82\xAC";
  std::string text;
  for (int i = 0; i < 2000; ++i) text += euro;
  auto preview = previewBytes(text, 200);
  ASSERT_TRUE(preview);
  EXPECT_TRUE(text::isValidUtf8(preview->bytes));
  EXPECT_FALSE(preview->base64);
}

TEST_F(ChannelTest, StorageFailuresShowInTheMembers) {
  // A third artifact in one call: the spools record holds two.
  const std::string big(10000, 'x');
  fileChannel(big + "1", 100);
  fileChannel(big + "2", 100);
  const json third = channel(fileChannel(big + "3", 100));
  EXPECT_TRUE(third["stdout_artifact_id"].is_null());
  EXPECT_EQ(third["stdout_storage_error"], "artifact_persist_failed");
  EXPECT_EQ(third["stdout_recoverable"], false);
  EXPECT_EQ(spools_.count, 2u);

  // No artifact root.
  tools::artifacts::OutputSpools fresh;
  std::string out;
  ASSERT_TRUE(writeMemoryChannel(out, "stderr", big, "", 100, true, nullptr, fresh));
  EXPECT_EQ(channel(out)["stderr_storage_error"], "artifact_store_unavailable");
  EXPECT_EQ(counters_.truncatedWithoutArtifact, 1u);
}

TEST_F(ChannelTest, UnsafeOrOversizedSpoolsAreNotHashed) {
  const std::string path = spoolFile(dir_, "shared", "hello");
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  std::string out;
  ASSERT_TRUE(writeFileChannel(out, "stdout", path, root_.path(), 100, nullptr, spools_));
  json members = channel(out);
  EXPECT_EQ(members["stdout_storage_error"], "artifact_store_unsafe");
  EXPECT_EQ(members["stdout_capture_complete"], false);
  EXPECT_TRUE(members["stdout_sha256"].is_null());

  const std::string linked = spoolFile(dir_, "linked", "hello");
  ASSERT_EQ(::link(linked.c_str(), (dir_ / "second-link").c_str()), 0);
  EXPECT_EQ(openArtifactNoFollow(linked).error(), Error::ArtifactUnsafeFile);

  const std::string huge = spoolFile(dir_, "huge", "");
  ASSERT_EQ(::truncate(huge.c_str(), static_cast<off_t>(kMaxArtifactBytes + 1)), 0);
  out.clear();
  ASSERT_TRUE(writeFileChannel(out, "stdout", huge, root_.path(), 100, nullptr, spools_));
  members = channel(out);
  EXPECT_EQ(members["stdout_storage_error"], "artifact_too_large");
  EXPECT_EQ(members["stdout_capture_complete"], false);
  EXPECT_EQ(members["stdout_captured_bytes"], kMaxArtifactBytes + 1);
}

TEST(EncodedLength, EscapeCostsOrFourThirds) {
  EXPECT_EQ(encodedLength("abc"), 3u);
  EXPECT_EQ(encodedLength("a\"b\\c\n\t\r"), 13u);
  EXPECT_EQ(encodedLength(std::string("\x01", 1)), 4u);  // not plain: base64
  EXPECT_EQ(encodedLength("\xff\xff\xff\xff"), 8u);
  EXPECT_EQ(escapeCost(0x0b), 6u);
  EXPECT_EQ(escapeCost('\f'), 2u);
}

// ---------------------------------------------------------------------------
// ReadArtifact

class ReadArtifactTest : public ::testing::Test {
 protected:
  std::string publish(std::string_view bytes) {
    auto spool = tools::artifacts::Spool::create(root_.path());
    EXPECT_TRUE(spool);
    EXPECT_TRUE(spool->append(bytes));
    auto staged = spool->finish();
    EXPECT_TRUE(staged);
    auto published = tools::artifacts::publishBlob(*staged);
    EXPECT_TRUE(published);
    return published->artifactId;
  }

  std::expected<std::string, Error> read(std::uint64_t budget, const std::string& arguments) {
    tools::ToolContext context;
    context.sessionStateRoot = root_.path();
    context.perResultBudget = budget;
    context.artifactReadCounters = &counters_;
    tools::ToolOutcome outcome;
    return runReadArtifact(outcome, context, arguments);
  }

  std::string args(const std::string& id, std::string_view rest = {}) {
    return "{\"artifact_id\":\"" + id + "\"" + std::string(rest) + "}";
  }

  TempDir root_;
  tools::ArtifactReadCounters counters_;
};

TEST_F(ReadArtifactTest, SmallTextComesWhole) {
  const std::string id = publish(std::string(100, 'q'));
  auto answer = read(25000, args(id));
  ASSERT_TRUE(answer) << errorName(answer.error());
  EXPECT_EQ(*answer, "{\"schema_version\":\"quillmarks.read-artifact.v1\",\"artifact_id\":\"" + id +
                         "\",\"offset\":0,\"returned_bytes\":100,\"total_bytes\":100,"
                         "\"next_offset\":null,\"truncated\":false,\"encoding\":\"utf-8\","
                         "\"data\":\"" + std::string(100, 'q') + "\"}");
  const json atEnd = json::parse(*read(25000, args(id, ",\"offset\":100")));
  EXPECT_EQ(atEnd["returned_bytes"], 0);
  EXPECT_EQ(atEnd["data"], "");
  EXPECT_TRUE(atEnd["next_offset"].is_null());
  EXPECT_EQ(counters_.reads, 2u);
  EXPECT_EQ(counters_.bytes, 100u);
}

TEST_F(ReadArtifactTest, PagesFitTheBudgetAndHashToTheId) {
  std::string text;
  for (int i = 0; text.size() < 1000; ++i) text += static_cast<char>('a' + i % 26);
  const std::string id = publish(text);
  const json first = json::parse(*read(1000, args(id)));
  EXPECT_EQ(first["returned_bytes"], 744);
  EXPECT_EQ(first["next_offset"], 744);
  EXPECT_EQ(first["truncated"], true);
  std::string all = first["data"];
  for (std::uint64_t offset = first["next_offset"]; ;) {
    const json page = json::parse(*read(1000, args(id, ",\"offset\":" + std::to_string(offset))));
    all += page["data"].get<std::string>();
    if (page["next_offset"].is_null()) break;
    offset = page["next_offset"];
  }
  EXPECT_EQ("sha256:" + sha256Hex(all), id);
}

TEST_F(ReadArtifactTest, BinaryIsBase64AndTextCutsAtCharacters) {
  const std::string bin = binary(2000);
  const json coded = json::parse(*read(1000, args(publish(bin))));
  EXPECT_EQ(coded["encoding"], "base64");
  EXPECT_EQ(coded["returned_bytes"], 558);
  EXPECT_EQ(coded["data"], text::base64Encode(bin.substr(0, 558)));

  // A three-byte character starting at byte 743 does not fit: the read ends before it.
  const std::string text = std::string(743, 'a') + "\xE2\x82\xAC" + std::string(100, 'b');
  const json cut = json::parse(*read(1000, args(publish(text))));
  EXPECT_EQ(cut["encoding"], "utf-8");
  EXPECT_EQ(cut["returned_bytes"], 743);
  EXPECT_EQ(cut["next_offset"], 743);
}

TEST_F(ReadArtifactTest, RefusedArguments) {
  const std::string id = publish("abc");
  EXPECT_EQ(read(1000, "{}").error(), Error::MissingArtifactId);
  EXPECT_EQ(read(1000, args(id, ",\"limit\":40000")).error(), Error::InvalidReadLimit);
  EXPECT_EQ(read(1000, args(id, ",\"limit\":0")).error(), Error::InvalidReadLimit);
  EXPECT_EQ(read(1000, args(id, ",\"limit\":\"100\"")).error(), Error::InvalidArtifactArgs);
  EXPECT_EQ(read(1000, args(id, ",\"offset\":-1")).error(), Error::InvalidArtifactArgs);
  EXPECT_EQ(read(1000, args(id, ",\"offset\":4")).error(), Error::InvalidReadOffset);
  EXPECT_EQ(read(1000, args("sha256:" + std::string(64, '0'))).error(), Error::ArtifactNotFound);
  EXPECT_EQ(read(1000, args("nope")).error(), Error::InvalidArtifactId);
}

}  // namespace
}  // namespace varnell::shell::results
