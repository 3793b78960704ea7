#include "app/execution_server/link_testing.hpp"

namespace harrowby::execution_testing {

namespace frame = link::frame;
namespace payload = link::payload;

std::optional<Frame> readFrame(frame::Reader& reader) {
  std::array<std::uint8_t, frame::kHeaderBytes> head{};
  if (reader.readExact(head) != frame::Reader::Status::ok) return std::nullopt;
  auto header = frame::decode(head);
  if (!header) return std::nullopt;
  Frame out{*header, std::vector<std::uint8_t>(header->length)};
  if (reader.readExact(out.payload) != frame::Reader::Status::ok) return std::nullopt;
  return out;
}

bool writeFrame(int fd, frame::Kind kind, std::uint64_t id, std::span<const std::uint8_t> bytes) {
  return frame::write(fd, frame::Header{.id = id, .length = static_cast<std::uint32_t>(bytes.size()),
                                        .kind = kind, .final = true},
                      bytes);
}

std::vector<std::uint8_t> callPayload(std::uint16_t method, std::uint64_t target,
                                      std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> out(10 + body.size());
  payload::Writer writer(out);
  writer.u16(method);
  writer.u64(target);
  writer.fixed(body);
  writer.finish();
  return out;
}

std::vector<std::uint8_t> controlPayload(const link::control::Message& message) {
  auto encoded = payload::encode(message);
  return {encoded->view().begin(), encoded->view().end()};
}

link::rpc::SessionRoute sampleRoute() {
  link::rpc::SessionRoute route;
  route.routeKey = {7, 8};
  link::rpc::ModelDeclaration model;
  model.name = "duvide-sonnet-4-6";
  model.imageInput = true;
  route.models = {model};
  route.route.source = "builtin";
  route.route.model = "duvide-sonnet-4-6";
  route.credential = varnell::Secret("sk-test");
  route.workspace = "/work/space";
  route.trustRoot = "T";
  route.projectLabel = "project";
  return route;
}

std::vector<std::uint8_t> encodedRoute(const link::rpc::SessionRoute& route) {
  auto encoded = payload::encode(route);
  return {encoded->view().begin(), encoded->view().end()};
}

}  // namespace harrowby::execution_testing
