#include "engine/providers/request_body.hpp"

#include "engine/interface/json.hpp"
#include "engine/interface/text.hpp"

namespace varnell::provider {

CacheControl defaultCacheControl() { return CacheControl{"ephemeral", "", true}; }

}  // namespace varnell::provider

namespace varnell::anthropic {
namespace {

using content::RequestBlockKind;

void quoted(text::Buffer& out, std::string_view s) { json::appendQuoted(s, out); }

void writeBlock(text::Buffer& out, const content::RequestBlock& b) {
  switch (b.kind) {
    case RequestBlockKind::text:
      out.appendSlice(R"({"type":"text","text":)");
      quoted(out, b.a);
      out.append('}');
      break;
    case RequestBlockKind::thinking:
      out.appendSlice(R"({"type":"thinking","thinking":)");
      quoted(out, b.a);
      out.append('}');
      break;
    case RequestBlockKind::tool_use:
      out.appendSlice(R"({"type":"tool_use","id":)");
      quoted(out, b.a);
      out.appendSlice(R"(,"name":)");
      quoted(out, b.b);
      out.appendSlice(R"(,"input":)");
      out.appendSlice(b.c.empty() ? std::string_view("{}") : b.c);
      out.append('}');
      break;
    case RequestBlockKind::tool_result:
      out.appendSlice(R"({"type":"tool_result","tool_use_id":)");
      quoted(out, b.a);
      out.appendSlice(R"(,"content":)");
      quoted(out, b.b);
      if (b.isError) out.appendSlice(R"(,"is_error":true)");
      out.append('}');
      break;
    case RequestBlockKind::image:
      out.appendSlice(R"({"type":"image","source":{"type":"base64","media_type":)");
      quoted(out, b.a);
      out.appendSlice(R"(,"data":)");
      quoted(out, b.b);
      out.appendSlice("}}");
      break;
    case RequestBlockKind::reasoning_item:
      break;
  }
}

}  // namespace

std::string writeRequestBody(const provider::ModelRequest& request) {
  text::Buffer out;
  out.appendSlice(R"({"model":)");
  quoted(out, request.model);
  out.appendSlice(R"(,"max_tokens":)");
  out.appendSlice(std::to_string(request.maxTokens));
  out.appendSlice(R"(,"messages":[)");
  bool firstMessage = true;
  for (const auto& message : request.messages) {
    if (!firstMessage) out.append(',');
    firstMessage = false;
    out.appendSlice(message.role == conversation::Role::assistant ? R"({"role":"assistant","content":[)"
                                                                  : R"({"role":"user","content":[)");
    bool firstBlock = true;
    for (const auto& block : message.blocks) {
      if (block.kind == RequestBlockKind::reasoning_item) continue;
      if (!firstBlock) out.append(',');
      firstBlock = false;
      writeBlock(out, block);
    }
    out.appendSlice("]}");
  }
  out.append(']');
  if (request.system && !request.system->empty()) {
    out.appendSlice(R"(,"system":)");
    quoted(out, *request.system);
  }
  if (request.tools) {
    out.appendSlice(R"(,"tools":[)");
    bool firstTool = true;
    for (const auto& tool : *request.tools) {
      if (!firstTool) out.append(',');
      firstTool = false;
      out.appendSlice(R"({"name":)");
      quoted(out, tool.name);
      out.appendSlice(R"(,"description":)");
      quoted(out, tool.description);
      out.appendSlice(R"(,"input_schema":)");
      out.appendSlice(tool.rawInputSchema.empty() ? std::string_view(R"({"type":"object"})")
                                                  : std::string_view(tool.rawInputSchema));
      out.append('}');
    }
    out.append(']');
  }
  out.appendSlice(request.stream ? R"(,"stream":true})" : R"(,"stream":false})");
  return std::string(out.view());
}

}  // namespace varnell::anthropic
