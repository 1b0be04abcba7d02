// The reference service started for one test: on 127.0.0.1, port 0 (the
// port it prints is read back), with the options given (a database, TLS
// files...). Stopped with SIGTERM when the object goes.
//
// However it ends, its standard error must hold no sanitizer report, and
// a stop on SIGTERM or SIGINT (the destructor's included) must end it with
// exit status 0: otherwise the test fails.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/TempDir.h"

namespace servicetest {

class TelodProcess {
 public:
  // With errorPath, telod's standard error (its log) goes to that file;
  // without, to a file of this object's, copied to the test's standard
  // error when telod has ended.
  explicit TelodProcess(const std::vector<std::string>& options = {},
                        const std::string& errorPath = "");
  ~TelodProcess();
  TelodProcess(const TelodProcess&) = delete;
  TelodProcess& operator=(const TelodProcess&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT" + path (or https when the service runs TLS).
  std::string url(const std::string& path) const;
  // Stops the service with sig and returns its wait status.
  int stop(int sig);
  ChildProcess& process() { return *process_; }

  static std::string binary();
  static std::string tarnmin();

 private:
  std::unique_ptr<testsupport::TempDir> scratch_;  // holds the log without errorPath
  std::string errorPath_;
  std::unique_ptr<ChildProcess> process_;
  uint16_t port_ = 0;
  bool https_ = false;
};

}  // namespace servicetest
