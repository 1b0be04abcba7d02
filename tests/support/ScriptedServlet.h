// A stream producer servlet on loopback for producer and program tests.
//
// Answers every command with a ResponseXml document: by default
// "createInstance" hands out connection id 17 and every other command gets
// the empty result set; a test replaces the answer of any command. Each
// request is recorded as its command and its decoded parameters.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <zaminfo/common/TextUtil.h>

#include "support/LoopbackServer.h"
#include "support/ResponseXml.h"

namespace testsupport {

// Undoes the percent-escaping of a query value; a value that is not
// well-formed (the library never sends one) is kept as it came.
inline std::string percentDecode(const std::string& text) {
  std::string decoded;
  return zam::info::TextUtil::percentDecode(text, decoded) ? decoded : text;
}

// One command as the servlet saw it.
struct ServletRequest {
  std::string target;   // "/path/command?query", as sent
  std::string command;  // the last path element
  std::vector<std::pair<std::string, std::string>> parameters;  // decoded values

  // The decoded values of every parameter called name, in order.
  std::vector<std::string> values(const std::string& name) const {
    std::vector<std::string> found;
    for (const auto& p : parameters)
      if (p.first == name) found.push_back(p.second);
    return found;
  }
  std::string query() const {
    const size_t q = target.find('?');
    return q == std::string::npos ? std::string() : target.substr(q);
  }
};

inline ServletRequest parseTarget(const std::string& target) {
  ServletRequest request;
  request.target = target;
  const size_t q = target.find('?');
  const std::string path = target.substr(0, q);
  request.command = path.substr(path.rfind('/') + 1);
  if (q == std::string::npos) return request;
  const std::string query = target.substr(q + 1);
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string item = query.substr(start, end - start);
    const size_t eq = item.find('=');
    request.parameters.emplace_back(item.substr(0, eq),
                                    eq == std::string::npos ? "" : percentDecode(item.substr(eq + 1)));
    start = end + 1;
  }
  return request;
}

class ScriptedServlet {
 public:
  // Given the request, the body of the answer (an XML document).
  using Answer = std::function<std::string(const ServletRequest&)>;

  ScriptedServlet()
      : server_([this](const std::string& request) { return answer(request); }) {}

  // The servlet URL for the properties file.
  std::string url() const { return server_.url("/telo/StreamProducer"); }

  void on(const std::string& command, Answer answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_[command] = std::move(answer);
  }
  void on(const std::string& command, const std::string& body) {
    on(command, [body](const ServletRequest&) { return body; });
  }

  std::vector<ServletRequest> requests() const {
    std::vector<ServletRequest> result;
    for (const std::string& target : server_.targets()) result.push_back(parseTarget(target));
    return result;
  }
  std::vector<std::string> commands() const {
    std::vector<std::string> result;
    for (const ServletRequest& request : requests()) result.push_back(request.command);
    return result;
  }
  std::vector<std::string> targets() const { return server_.targets(); }

 private:
  std::string answer(const std::string& text) {
    const size_t start = text.find(' ');
    const size_t end = text.find(' ', start + 1);
    const ServletRequest request =
        parseTarget(start == std::string::npos ? "" : text.substr(start + 1, end - start - 1));
    Answer chosen;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = answers_.find(request.command);
      if (it != answers_.end()) chosen = it->second;
    }
    if (chosen) return LoopbackServer::ok(chosen(request));
    if (request.command == "createInstance")
      return LoopbackServer::ok(resultSetXml({"connectionId"}, {{"17"}}));
    return LoopbackServer::ok(resultSetXml({}, {}));
  }

  std::mutex mutex_;
  std::map<std::string, Answer> answers_;
  LoopbackServer server_;  // last: its thread starts after, and stops before, the rest
};

}  // namespace testsupport
