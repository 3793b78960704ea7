// A language server for tests: speaks JSON-RPC with "Content-Length"
// framing on standard input and output and does what a script says. Tests
// put it on PATH under a server's command name; the script is the JSON file
// next to it named "<argv[0]>.script", and every message body it receives is
// appended, one per line, to "<argv[0]>.log".
//
// Script: {"start": [actions], "on": {"<method>": [[actions], [actions], ...]}}
// The k-th message of a method runs the k-th action list (the last one
// again once they run out). Actions, one key each:
//   {"reply": value}     answer the request with this result
//   {"send": value}      send the value as one framed message
//   {"raw": "text"}      write the text exactly (header and all)
//   {"publish": [diags]} publish these diagnostics for the message's document
//   {"sleep": ms}        pause
//   {"exit": code}       end at once
// In "send" and "raw", "$ID" becomes the message's id and "$URI" its
// document's uri. Without a rule: "initialize" and any other request are
// answered ({"capabilities":{}} or null), "exit" ends the server, other
// notifications are ignored.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::json;

std::string gSelf;

void writeAll(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(1, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ::_exit(3);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void sendFrame(const std::string& body) {
  writeAll("Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

void logBody(std::string_view body) {
  const int fd = ::open((gSelf + ".log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string line(body);
  line += '\n';
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

std::string substitute(std::string text, const std::string& id, const std::string& uri) {
  for (const auto& [key, value] : {std::pair<std::string, std::string>{"$ID", id}, {"$URI", uri}}) {
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
      text.replace(at, key.size(), value);
    }
  }
  return text;
}

void run(const Json& actions, const Json& message) {
  const std::string id = message.contains("id") ? message["id"].dump() : "null";
  std::string uri;
  if (message.contains("params") && message["params"].is_object()) {
    const Json& params = message["params"];
    if (params.contains("textDocument") && params["textDocument"].contains("uri")) {
      uri = params["textDocument"]["uri"].get<std::string>();
    }
  }
  for (const Json& action : actions) {
    if (action.contains("reply")) {
      sendFrame(Json{{"jsonrpc", "2.0"}, {"id", message["id"]}, {"result", action["reply"]}}.dump());
    } else if (action.contains("send")) {
      sendFrame(substitute(action["send"].dump(), id, uri));
    } else if (action.contains("raw")) {
      writeAll(substitute(action["raw"].get<std::string>(), id, uri));
    } else if (action.contains("publish")) {
      sendFrame(Json{{"jsonrpc", "2.0"},
                     {"method", "textDocument/publishDiagnostics"},
                     {"params", {{"uri", uri}, {"diagnostics", action["publish"]}}}}
                    .dump());
    } else if (action.contains("sleep")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(action["sleep"].get<int>()));
    } else if (action.contains("exit")) {
      ::_exit(action["exit"].get<int>());
    }
  }
}

}  // namespace

int main(int, char** argv) {
  gSelf = argv[0];
  Json script = Json::object();
  if (std::ifstream in(gSelf + ".script"); in) {
    std::stringstream text;
    text << in.rdbuf();
    script = Json::parse(text.str());
  }
  if (script.contains("start")) run(script["start"], Json::object());
  std::map<std::string, std::size_t> seen;
  std::string buffer;
  char chunk[4096];
  while (true) {
    const std::size_t end = buffer.find("\r\n\r\n");
    if (end != std::string::npos) {
      const std::size_t at = buffer.find("Content-Length: ");
      const std::size_t length = std::stoul(buffer.substr(at + 16, end - at - 16));
      if (buffer.size() >= end + 4 + length) {
        const std::string body = buffer.substr(end + 4, length);
        buffer.erase(0, end + 4 + length);
        logBody(body);
        const Json message = Json::parse(body);
        const std::string method = message.value("method", "");
        const bool isRequest = message.contains("id") && !method.empty();
        const std::size_t nth = seen[method]++;
        if (script.contains("on") && script["on"].contains(method)) {
          const Json& lists = script["on"][method];
          run(lists[std::min(nth, lists.size() - 1)], message);
        } else if (method == "exit") {
          return 0;
        } else if (method == "initialize") {
          sendFrame(Json{{"jsonrpc", "2.0"}, {"id", message["id"]}, {"result", {{"capabilities", Json::object()}}}}
                        .dump());
        } else if (isRequest) {
          sendFrame(Json{{"jsonrpc", "2.0"}, {"id", message["id"]}, {"result", nullptr}}.dump());
        }
        continue;
      }
    }
    const ssize_t n = ::read(0, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}
