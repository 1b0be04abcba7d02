// The reference service started for one test: on 127.0.0.1, port 0 (the
// port it prints is read back), with the options given (a database, TLS
// files...). Stopped with SIGTERM when the object goes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ChildProcess.h"

namespace servicetest {

class TelodProcess {
 public:
  // With errorPath, telod's standard error (its log) goes to that file.
  explicit TelodProcess(const std::vector<std::string>& options = {},
                        const std::string& errorPath = "");

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT" + path (or https when the service runs TLS).
  std::string url(const std::string& path) const;
  // Stops the service with sig and returns its wait status.
  int stop(int sig);
  ChildProcess& process() { return *process_; }

  static std::string binary();
  static std::string tarnmin();

 private:
  std::unique_ptr<ChildProcess> process_;
  uint16_t port_ = 0;
  bool https_ = false;
};

}  // namespace servicetest
