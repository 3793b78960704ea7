#include "app/history/run_input.hpp"

#include <gtest/gtest.h>

#include <string>

#include "app/history/history_model_testing.hpp"

namespace {

using history_testing::RecordingResource;
using persistence::Error;

constexpr const char* kHex = "0123456789abcdef0123456789abcdef";

std::string image(const std::string& media, const std::string& extra = "") {
  return R"({"kind":"image","format":"png","display_name":"shot.png","size_bytes":10,)"
         R"("redacted":false,"media":)" +
         media + R"(,"referenced":)" + (extra.empty() ? "null" : extra) +
         R"(,"original_name":null})";
}

std::string mediaOf(int size, int width, int height) {
  return std::string(R"({"original_name":")") + kHex + R"(","thumbnail_name":")" + kHex +
         R"(","thumbnail_size_bytes":)" + std::to_string(size) + R"(,"thumbnail_width":)" +
         std::to_string(width) + R"(,"thumbnail_height":)" + std::to_string(height) + "}";
}

std::string multimodal(const std::string& attachments) {
  return R"({"kind":"multimodal","text":null,"skill_id":null,"catalog_revision":null,)"
         R"("invocation_name":null,"display_name":null,"argument_values":null,"attachments":)" +
         attachments + R"(,"redacted":false})";
}

std::expected<state::RunInput, Error> restoreJson(const std::string& json,
                                                  std::pmr::memory_resource* resource) {
  persistence::Arena arena;
  auto wire = persistence::readRunInputJson(arena, json);
  if (!wire) return std::unexpected(wire.error());
  return persistence::restoreRunInput(
      persistence::Restore::plain(resource, history_testing::limits()), *wire);
}

TEST(RunInputRestore, StoredInputsTable) {
  const std::string skillHead =
      R"({"kind":"skill","text":null,"skill_id":"s","catalog_revision":"r","invocation_name":"i",)"
      R"("display_name":"d","argument_values":)";
  const std::string file =
      R"({"kind":"file","format":null,"display_name":"a.txt","size_bytes":3,"redacted":false,)"
      R"("media":null,"referenced":true,"original_name":")" +
      std::string(kHex) + R"("})";
  const struct {
    const char* name;
    std::string json;
    bool ok;
  } cases[] = {
      {"text null",
       R"({"kind":"text","text":null,"skill_id":null,"catalog_revision":null,"invocation_name":null,)"
       R"("display_name":null,"argument_values":null,"attachments":null,"redacted":false})",
       false},
      {"empty text",
       R"({"kind":"text","text":"","skill_id":null,"catalog_revision":null,"invocation_name":null,)"
       R"("display_name":null,"argument_values":null,"attachments":null,"redacted":false})",
       true},
      {"unknown kind",
       R"({"kind":"Text","text":"","skill_id":null,"catalog_revision":null,"invocation_name":null,)"
       R"("display_name":null,"argument_values":null,"attachments":null,"redacted":false})",
       false},
      {"missing key",
       R"({"kind":"text","text":"a","skill_id":null,"catalog_revision":null,"invocation_name":null,)"
       R"("display_name":null,"argument_values":null,"redacted":false})",
       false},
      {"unknown key",
       R"({"kind":"text","text":"a","skill_id":null,"catalog_revision":null,"invocation_name":null,)"
       R"("display_name":null,"argument_values":null,"attachments":null,"redacted":false,"x":1})",
       false},
      {"argument values null", skillHead + R"(null,"attachments":null,"redacted":false})", false},
      {"argument values empty", skillHead + R"([],"attachments":null,"redacted":false})", true},
      {"attachments null", multimodal("null"), false},
      {"attachments empty", multimodal("[]"), true},
      {"file attachment", multimodal("[" + file + "]"), true},
      {"image without format",
       multimodal(R"([{"kind":"image","format":null,"display_name":"a","size_bytes":1,)"
                  R"("redacted":false,"media":null,"referenced":null,"original_name":null}])"),
       false},
      {"file with format",
       multimodal(R"([{"kind":"file","format":"png","display_name":"a","size_bytes":1,)"
                  R"("redacted":false,"media":null,"referenced":null,"original_name":null}])"),
       false},
      {"media 256 by 1", multimodal("[" + image(mediaOf(163840, 256, 1)) + "]"), true},
      {"media width 257", multimodal("[" + image(mediaOf(10, 257, 1)) + "]"), false},
      {"media height 0", multimodal("[" + image(mediaOf(10, 10, 0)) + "]"), false},
      {"thumbnail 163841 bytes", multimodal("[" + image(mediaOf(163841, 10, 10)) + "]"), false},
      {"referenced false", multimodal("[" + image("null", "false") + "]"), false},
      {"upper-case original name",
       multimodal(R"([{"kind":"file","format":null,"display_name":"a","size_bytes":1,)"
                  R"("redacted":false,"media":null,"referenced":null,)"
                  R"("original_name":"0123456789ABCDEF0123456789ABCDEF"}])"),
       false},
      {"skill id without display name",
       R"({"kind":"multimodal","text":null,"skill_id":"s","catalog_revision":"r",)"
       R"("invocation_name":"i","display_name":null,"argument_values":null,"attachments":[],)"
       R"("redacted":false})",
       false},
  };
  for (const auto& c : cases) {
    RecordingResource resource;
    {
      auto restored = restoreJson(c.json, &resource);
      EXPECT_EQ(restored.has_value(), c.ok) << c.name;
      if (!c.ok && !restored) {
        EXPECT_EQ(restored.error(), Error::TaskStoreCorrupt) << c.name;
      }
    }
    EXPECT_EQ(resource.live, 0u) << c.name;
  }
}

TEST(RunInputRestore, SubmissionsTable) {
  const struct {
    std::string operation;
    std::string received;
    bool ok;
  } cases[] = {
      {"op-1", "8640000000000000", true},  {"op-1", "8640000000000001", false},
      {"op-1", "0", false},                {"op 1", "null", false},
      {std::string(64, 'a'), "null", true}, {std::string(65, 'a'), "null", false},
  };
  for (const auto& c : cases) {
    std::string json = R"({"presentation_state":"anchored","presentation_order":4,"operation_id":")" +
                       c.operation + R"(","received_at_unix_ms":)" + c.received +
                       R"(,"anchor_run_id":null,"after_output_count":2})";
    persistence::Arena arena;
    auto wire = persistence::readSubmissionJson(arena, json);
    ASSERT_TRUE(wire) << json;
    auto restored = persistence::restoreSubmission(*wire);
    EXPECT_EQ(restored.has_value(), c.ok) << json;
    if (restored) {
      EXPECT_EQ(restored->presentation_order, 4u);
      EXPECT_EQ(restored->operation_id.view(), c.operation);
      EXPECT_EQ(persistence::writeSubmissionJson(persistence::projectSubmission(*restored)), json);
    } else {
      EXPECT_EQ(restored.error(), Error::TaskStoreCorrupt);
    }
  }
}

TEST(RunInputRestore, FailureAtTheThirdArgumentReleasesTheFirstTwo) {
  RecordingResource resource;
  persistence::Restore context = persistence::Restore::plain(&resource, history_testing::limits());
  int frees = 0;
  struct Counting {
    persistence::Restore* inner;
    int* frees;
  } counting{&context, &frees};
  persistence::Restore r = context;
  r.self = &counting;
  r.copy = [](void* self, std::string_view bytes, std::uint64_t limit) {
    auto* c = static_cast<Counting*>(self);
    return c->inner->copy(c->inner->self, bytes, limit);
  };
  r.free = [](void* self, state::Text& bytes) {
    auto* c = static_cast<Counting*>(self);
    ++*c->frees;
    c->inner->free(c->inner->self, bytes);
  };
  const std::string longValue(40, 'v');  // beyond the short-string buffer
  const std::string tooLong(r.limits.max_text_bytes + 1, 'x');
  const persistence::Text args[] = {longValue, longValue, tooLong};
  persistence::RunInputWire wire{"skill", {}, "s", "r", "i", "d", args, {}, false};
  auto restored = persistence::restoreRunInput(r, wire);
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error(), Error::ProjectionCapacity);
  EXPECT_EQ(frees, 2);
  EXPECT_EQ(resource.live, 0u);
  EXPECT_GT(resource.allocations, 0u);
}

state::Text T(const char* text) { return state::Text(text); }

// Every restored text lives in the context's resource.
void expectFrom(const state::RunInput& input, std::pmr::memory_resource* resource) {
  auto check = [&](const state::Text& text) {
    EXPECT_EQ(text.get_allocator().resource(), resource) << text;
  };
  auto checkSkill = [&](const state::SkillSelection& s) {
    for (const state::Text* t : {&s.skill_id, &s.catalog_revision, &s.invocation_name,
                                 &s.display_name}) {
      check(*t);
    }
  };
  if (const auto* text = std::get_if<state::TextInput>(&input)) {
    check(text->text);
  } else if (const auto* skill = std::get_if<state::SkillInput>(&input)) {
    checkSkill(skill->skill);
    for (const state::Text& value : skill->argument_values) check(value);
  } else {
    const auto& multi = std::get<state::MultimodalInput>(input);
    if (multi.text) check(*multi.text);
    if (multi.skill) checkSkill(*multi.skill);
    for (const state::Attachment& a : multi.attachments) check(a.display_name);
  }
}

TEST(RunInputProjection, ProjectsWritesAndRestoresFieldForField) {
  state::MultimodalInput multi;
  multi.text = T("look at this");
  multi.skill = state::SkillSelection{T("skill-1"), T("rev-9"), T("review"), T("Review")};
  state::Attachment shot;
  shot.display_name = T("shot.png");
  shot.size_bytes = 2048;
  shot.format = state::ImageFormat::webp;
  shot.referenced = true;
  shot.media = state::MediaIdentity{100, 256, 1, {}, {}};
  std::fill(shot.media->original_name.begin(), shot.media->original_name.end(), 'a');
  std::fill(shot.media->thumbnail_name.begin(), shot.media->thumbnail_name.end(), 'b');
  state::Attachment notes;
  notes.display_name = T("notes \"1\".txt");
  notes.size_bytes = 5;
  notes.is_file = true;
  notes.redacted = true;
  notes.accepted_original.emplace();
  std::fill(notes.accepted_original->begin(), notes.accepted_original->end(), 'c');
  multi.attachments.push_back(shot);
  multi.attachments.push_back(notes);
  state::SkillInput skill{state::SkillSelection{T("s"), T("r"), T("i"), T("d")}, {}, true};

  const state::RunInput inputs[] = {state::TextInput{T("hi"), false}, state::RunInput(multi),
                                    state::RunInput(skill)};
  for (const state::RunInput& input : inputs) {
    persistence::Arena arena;
    auto wire = persistence::projectInput(arena, input);
    ASSERT_TRUE(wire);
    std::string json = persistence::writeRunInputJson(*wire);
    if (input.index() == 2) {  // multimodal
      EXPECT_NE(json.find(R"("argument_values":null)"), std::string::npos) << json;
      EXPECT_NE(json.find(R"("referenced":null)"), std::string::npos) << json;
      EXPECT_EQ(json.find("false,\"original_name\""), std::string::npos) << json;
    }
    if (input.index() == 1) {  // skill
      EXPECT_NE(json.find(R"("argument_values":[])"), std::string::npos);
    }
    persistence::Arena readArena;
    auto read = persistence::readRunInputJson(readArena, json);
    ASSERT_TRUE(read) << json;
    EXPECT_EQ(persistence::writeRunInputJson(*read), json);
    RecordingResource resource;
    persistence::Restore r = persistence::Restore::plain(&resource, history_testing::limits());
    auto restored = persistence::restoreRunInput(r, *read);
    ASSERT_TRUE(restored) << json;
    expectFrom(*restored, &resource);
    persistence::Arena again;
    EXPECT_EQ(persistence::writeRunInputJson(*persistence::projectInput(again, *restored)), json);
    persistence::deinitRestoredRunInput(r, *restored);
    EXPECT_EQ(resource.live, 0u);
  }
  // Empty attachment list: [] and never null.
  state::MultimodalInput empty;
  persistence::Arena arena;
  std::string json = persistence::writeRunInputJson(*persistence::projectInput(arena, empty));
  EXPECT_NE(json.find(R"("attachments":[])"), std::string::npos) << json;
}

TEST(RunInputProjection, OutOfMemoryLeavesNothingAllocated) {
  state::SkillInput skill{state::SkillSelection{T("s"), T("r"), T("i"), T("d")}, {}, false};
  skill.argument_values.push_back(T("one"));
  RecordingResource resource;
  resource.failAt = 1;
  persistence::Arena arena(&resource);
  auto wire = persistence::projectInput(arena, skill);
  ASSERT_FALSE(wire);
  EXPECT_EQ(wire.error(), Error::OutOfMemory);
  EXPECT_EQ(resource.live, 0u);
}

}  // namespace
