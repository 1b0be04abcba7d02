// A scripted HTTP peer on 127.0.0.1 for tests.
//
// Accepts connections one after another on an ephemeral port, reads each
// request up to its blank line, records it, writes what the script returns
// for it (raw bytes: status line, header and body as the test wants them)
// and closes the connection. Runs on its own thread until destroyed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class LoopbackServer {
 public:
  // Given the request text (request line and header), returns the raw answer.
  using Script = std::function<std::string(const std::string& request)>;

  explicit LoopbackServer(Script script);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by path.
  std::string url(const std::string& path = "") const;

  // The requests received so far, in order.
  std::vector<std::string> requests() const;
  // The request targets ("/path?query") received so far, in order.
  std::vector<std::string> targets() const;

  // A complete HTTP/1.1 200 answer with a Content-Length and the body.
  static std::string ok(const std::string& body);

 private:
  void run();

  Script script_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace testsupport
